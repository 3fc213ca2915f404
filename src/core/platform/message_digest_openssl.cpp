#include "core/platform/message_digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace corvane {
namespace {

std::string digest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1)
        return {};
    return std::string(reinterpret_cast<const char*>(out), len);
}

} // namespace

std::string md5_digest(std::string_view data) { return digest(EVP_md5(), data); }

std::string sha256_digest(std::string_view data) { return digest(EVP_sha256(), data); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // An empty key still needs a valid pointer.
    static const unsigned char none = 0;
    const unsigned char* k = key.empty() ? &none : reinterpret_cast<const unsigned char*>(key.data());
    if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), out, &len))
        return {};
    return std::string(reinterpret_cast<const char*>(out), len);
}

} // namespace corvane
