// What the metrics endpoint reads of a request itself: the first line of the input is the method
// and path, the rest the Authorization header's value. Credentials read back from the same bytes
// that sent them, and only GET or HEAD of /metrics reach the metrics.
#include "fuzz_check.h"

#include "app/metrics/http_request.h"

#include <string>

namespace {

std::string base64(const std::string& in) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size())
            v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size())
            v |= static_cast<unsigned char>(in[i + 2]);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += i + 1 < in.size() ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? digits[v & 63] : '=';
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    const std::string_view text = fuzz::text_of(data, size);
    const auto newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    const std::string_view value =
        newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);

    const auto space = line.find(' ');
    const std::string_view method = line.substr(0, space);
    const std::string_view path =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    const Route route = route_request(method, path);
    const bool get = method == "GET" || method == "HEAD";
    FUZZ_CHECK((route == Route::method_not_allowed) == !get);
    FUZZ_CHECK((route == Route::metrics) == (get && path.substr(0, path.find('?')) == "/metrics"));

    const auto credentials = basic_credentials(value);
    if (credentials) {
        FUZZ_CHECK(credentials->user.find(':') == std::string::npos);
        FUZZ_CHECK(value.size() > 6);
        // One spelling only: what was read is exactly what a client would have sent for it.
        const std::string encoded = base64(credentials->user + ":" + credentials->password);
        FUZZ_CHECK(value.size() >= encoded.size() && value.substr(value.size() - encoded.size()) == encoded);
        FUZZ_CHECK(basic_credentials("Basic " + encoded) == credentials);
    }
    return 0;
}
