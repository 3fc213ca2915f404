#include "core/sip/digest.h"

#include "core/sip/hash.h"

#include <cctype>
#include <cstdio>

namespace corvane::sip {
namespace {

std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

struct Algorithm {
    std::string (*hash)(std::string_view);
    bool sess;
};

std::optional<Algorithm> algorithm_of(std::string_view name) {
    const std::string a = upper(name);
    if (a == "MD5")
        return Algorithm{md5_hex, false};
    if (a == "MD5-SESS")
        return Algorithm{md5_hex, true};
    if (a == "SHA-256")
        return Algorithm{sha256_hex, false};
    if (a == "SHA-256-SESS")
        return Algorithm{sha256_hex, true};
    return std::nullopt;
}

bool offers(const DigestChallenge& c, std::string_view qop) {
    for (const auto& q : c.qop)
        if (upper(q) == upper(qop))
            return true;
    return false;
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string nc_text(unsigned nc) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", nc);
    return buf;
}

} // namespace

std::optional<std::string> digest_response(const DigestChallenge& c, const DigestInput& in) {
    const auto alg = algorithm_of(c.algorithm);
    if (!alg)
        return std::nullopt;
    // What the server sent goes back in our header: a line break there would start a header of its own.
    const auto has_control = [](std::string_view s) {
        for (unsigned char ch : s)
            if (ch < 0x20 || ch == 0x7F)
                return true;
        return false;
    };
    if (has_control(c.realm) || has_control(c.nonce) || (c.opaque && has_control(*c.opaque)))
        return std::nullopt;
    const bool qop = !c.qop.empty();
    if (qop && !offers(c, "auth"))
        return std::nullopt;
    const auto H = alg->hash;
    std::string ha1 = H(in.user + ":" + c.realm + ":" + in.password);
    if (alg->sess)
        ha1 = H(ha1 + ":" + c.nonce + ":" + in.cnonce);
    const std::string ha2 = H(in.method + ":" + in.uri);
    if (qop)
        return H(ha1 + ":" + c.nonce + ":" + nc_text(in.nc) + ":" + in.cnonce + ":auth:" + ha2);
    return H(ha1 + ":" + c.nonce + ":" + ha2);
}

std::optional<std::string> authorization_value(const DigestChallenge& c, const DigestInput& in) {
    const auto response = digest_response(c, in);
    if (!response)
        return std::nullopt;
    std::string v = "Digest username=" + quoted(in.user) + ", realm=" + quoted(c.realm) +
                    ", nonce=" + quoted(c.nonce) + ", uri=" + quoted(in.uri) + ", response=" + quoted(*response) +
                    ", algorithm=" + c.algorithm;
    if (!c.qop.empty())
        v += ", qop=auth, nc=" + nc_text(in.nc) + ", cnonce=" + quoted(in.cnonce);
    if (c.opaque)
        v += ", opaque=" + quoted(*c.opaque);
    return v;
}

bool safe_sip_word(std::string_view text) {
    if (text.empty() || text.size() > 256)
        return false;
    for (unsigned char c : text) {
        if (c < 0x21 || c == 0x7F || c == '"' || c == '\\' || c == '<' || c == '>' || c == '@')
            return false;
    }
    return true;
}

} // namespace corvane::sip
