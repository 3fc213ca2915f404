// The AS record of an address. Absent (no result yet) is a null pointer where it is held;
// a present record may have every field empty, which means the lookup found nothing.
#pragma once

#include <string>

namespace corvane {

struct WhoisInfo {
    std::string asn;   // AS number as text, for example "64500"
    std::string org;   // organisation: network name, else the AS description
    std::string descr; // AS description, else the same as org

    friend bool operator==(const WhoisInfo&, const WhoisInfo&) = default;
};

} // namespace corvane
