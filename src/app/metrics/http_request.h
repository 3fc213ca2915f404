// What the metrics endpoint reads of a request itself, whatever server carries it: the user and
// password of an Authorization header, and where a method and path lead. Pure functions, fed with
// outside bytes; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct Credentials {
    std::string user;
    std::string password;
    friend bool operator==(const Credentials&, const Credentials&) = default;
};

// The user and password of an Authorization header's value: "Basic" in any letter case, spaces
// or tabs, then "user:password" (split at the first ':') in standard base64 with its padding and
// nothing after it. Absent for anything else. The bytes are as sent: a NUL stays a NUL.
std::optional<Credentials> basic_credentials(std::string_view value);

enum class Route { metrics, not_found, method_not_allowed };

// GET and HEAD of /metrics (the path without its query) are the metrics; other paths are not
// found, other methods not allowed.
Route route_request(std::string_view method, std::string_view path);

// Whether an Accept-Encoding header's value takes gzip: "gzip", "x-gzip" or "*" in any letter
// case, with no q of 0 ("gzip;q=0" refuses it).
bool accepts_gzip(std::string_view accept_encoding);

} // namespace corvane
