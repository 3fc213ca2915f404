#include "core/platform/message_digest.h"

#include <windows.h>

#include <bcrypt.h>

namespace corvane {
namespace {

// One hash (or, with a key, one HMAC) through CNG. Empty on any failure.
std::string cng_hash(LPCWSTR algorithm, std::string_view key, std::string_view data, bool hmac) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (BCryptOpenAlgorithmProvider(&alg, algorithm, nullptr, hmac ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0) != 0)
        return {};
    std::string out;
    DWORD length = 0, got = 0;
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (BCryptGetProperty(alg, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length), sizeof length, &got, 0) ==
            0 &&
        BCryptCreateHash(alg, &hash, nullptr, 0,
                         hmac ? reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())) : nullptr,
                         hmac ? static_cast<ULONG>(key.size()) : 0, 0) == 0) {
        std::string result(length, '\0');
        if (BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                           static_cast<ULONG>(data.size()), 0) == 0 &&
            BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(result.data()), length, 0) == 0)
            out = std::move(result);
        BCryptDestroyHash(hash);
    }
    BCryptCloseAlgorithmProvider(alg, 0);
    return out;
}

} // namespace

std::string md5_digest(std::string_view data) { return cng_hash(BCRYPT_MD5_ALGORITHM, {}, data, false); }

std::string sha256_digest(std::string_view data) { return cng_hash(BCRYPT_SHA256_ALGORITHM, {}, data, false); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
    return cng_hash(BCRYPT_SHA256_ALGORITHM, key, data, true);
}

} // namespace corvane
