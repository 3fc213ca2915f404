// The full ASN lookup of one address: the RDAP client first, the bulk whois service when that
// yields nothing, and a record with empty fields when both fail. Blocks for seconds: call it
// only from background threads. Thread-safe.
#pragma once

#include "core/enrichment/rdap_client.h"
#include "core/probing/whois_info.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// The steps of the full lookup, replaceable for tests.
using RdapStep = std::function<std::optional<RdapResult>(const std::string& address,
                                                         const std::vector<std::string>& methods)>;
using BulkStep = std::function<std::optional<WhoisInfo>(const std::string& address)>;

// The record that an RDAP result gives: asn as given; org the network name, else the AS
// description; descr the AS description, else org. Empty fields count as missing.
WhoisInfo whois_from_rdap(const RdapResult& r);

// Always a present record, possibly with every field empty; empty at once, without asking any
// service, for an address that no public registry knows (IpAddress::is_local_use, either family). Control characters
// in its fields are replaced (replace_controls), whichever service gave them.
WhoisInfo try_whois(const std::string& ip);
WhoisInfo try_whois(const std::string& ip, const RdapStep& rdap, const BulkStep& bulk);

} // namespace corvane
