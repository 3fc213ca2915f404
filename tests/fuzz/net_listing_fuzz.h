// Shared by the two listing fuzzers: the input's first line gives the values a listing is
// searched for (address, gateway, interface index, interface name, netmask, blank-separated);
// the rest is the listing.
#pragma once

#include "fuzz_check.h"

#include "core/netconfig/net_dialect.h"
#include "core/platform/utf8.h"
#include "core/probing/address.h"

#include <string>
#include <vector>

namespace corvane::fuzz {

struct ListingInput {
    std::string ip, gateway, if_name, mask;
    int if_index = 0;
    std::string_view listing;
};

inline ListingInput split_listing_input(std::string_view text) {
    const std::size_t lf = text.find('\n');
    const std::string_view head = text.substr(0, lf);
    ListingInput in;
    in.listing = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < head.size() && words.size() < 5) {
        const std::size_t blank = head.find(' ', i);
        words.emplace_back(head.substr(i, blank == std::string_view::npos ? blank : blank - i));
        i = blank == std::string_view::npos ? head.size() : blank + 1;
    }
    words.resize(5);
    in.ip = words[0];
    in.gateway = words[1];
    for (char c : words[2])
        if (c >= '0' && c <= '9' && in.if_index < 100000)
            in.if_index = in.if_index * 10 + (c - '0');
    in.if_name = words[3];
    in.mask = words[4];
    return in;
}

// Rules that hold for every dialect.
inline void check_listing_rules(const NetDialect& dialect, const ListingInput& in) {
    for (const auto& entry : dialect.parse_interfaces(in.listing)) {
        FUZZ_CHECK(entry.index >= 0);
        FUZZ_CHECK(!entry.name.empty());
        FUZZ_CHECK(entry.name.find_first_of("\r\n") == std::string::npos);
    }
    // An address is only found where its text stands.
    if (dialect.addresses_contain(in.listing, in.ip))
        FUZZ_CHECK(in.listing.find(in.ip) != std::string_view::npos);
    if (contains_whole_address(in.listing, in.ip))
        FUZZ_CHECK(in.listing.find(in.ip) != std::string_view::npos);
    if (dialect.routes_contain(in.listing, in.ip, in.gateway, in.if_index, in.if_name))
        FUZZ_CHECK(in.listing.find(in.gateway) != std::string_view::npos);
    // A well-formed address between blanks is always a whole address.
    if (is_ipv4_literal(in.ip))
        FUZZ_CHECK(contains_whole_address(std::string(in.listing) + "\n " + in.ip + " \n", in.ip));
}

} // namespace corvane::fuzz
