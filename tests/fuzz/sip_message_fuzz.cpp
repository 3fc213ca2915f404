// SIP messages from servers and far ends: whole messages, stream framing, digest challenges and
// SIP URIs.
#include "fuzz_check.h"

#include "core/sip/digest.h"
#include "core/sip/sip_message.h"
#include "core/sip/sip_uri.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::sip;
    const std::string_view text = corvane::fuzz::text_of(data, size);
    if (const auto len = stream_message_length(text); len && *len > 0) {
        FUZZ_CHECK(*len <= text.size());
        // A framed message is whole: the same length again on its own.
        FUZZ_CHECK(stream_message_length(text.substr(0, *len)) == len);
    }
    if (const auto m = parse_sip_message(text)) {
        FUZZ_CHECK(m->body.size() <= text.size());
        if (m->is_response)
            FUZZ_CHECK(m->code >= 100 && m->code <= 699);
        else
            FUZZ_CHECK(!m->method.empty() && !m->uri.empty());
        for (const auto& h : m->headers) {
            FUZZ_CHECK(!h.name.empty());
            FUZZ_CHECK(h.name.find_first_of("\r\n:") == std::string::npos);
            FUZZ_CHECK(h.value.find_first_of("\r\n") == std::string::npos);
        }
        (void)m->cseq();
        (void)m->header_param("Via", "branch");
        for (const auto& v : m->headers_named("WWW-Authenticate")) {
            if (const auto c = parse_digest_challenge(v)) {
                DigestInput in{"u", "p", "REGISTER", "sip:example.test", "cn", 1};
                // Whatever the server said, our header stays one line.
                if (const auto a = authorization_value(*c, in))
                    FUZZ_CHECK(a->find_first_of("\r\n") == std::string::npos);
            }
        }
    }
    (void)parse_digest_challenge(text);
    // A URI as typed, or as a Contact carries it: what is taken goes back into requests as one line.
    if (const auto u = parse_sip_uri(text)) {
        const std::string back = uri_text(*u);
        FUZZ_CHECK(back.find_first_of("\r\n \t<>\"") == std::string::npos);
        FUZZ_CHECK(parse_sip_uri(back).has_value());
    }
    return 0;
}
