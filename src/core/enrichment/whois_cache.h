// How ASN records are fetched in the background: the prefetch that fills a target's cache
// (WhoisCache) after a discovery, and the lookup that a hop monitor starts for its own hop.
//
// Thread safety: the background threads are detached and hold shared ownership of what they
// write to, so a lookup that ends after its monitor or target was dropped writes into memory
// that is still valid and that nobody reads any more.
#pragma once

#include "core/probing/hop_info.h"
#include "core/probing/whois_info.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane {

class HopMonitor;

// One full lookup of an address; try_whois unless a test replaces it.
using WhoisLookup = std::function<WhoisInfo(const std::string& ip)>;
WhoisLookup default_whois_lookup();

// Looks up, one after the other and in path order, every hop address that `cache` does not hold
// and stores each result; an address that occurs twice is looked up once.
void prefetch_whois_for_hops(const std::vector<HopInfo>& hops, std::shared_ptr<WhoisCache> cache,
                             const WhoisLookup& lookup = default_whois_lookup());

// Runs prefetch_whois_for_hops on a new detached thread with its own copy of `hops`.
void start_prefetch_whois(std::vector<HopInfo> hops, std::shared_ptr<WhoisCache> cache,
                          WhoisLookup lookup = default_whois_lookup());

// The monitor's own lookup: stores the full lookup of its hop address, whole, as its record.
void _whois_bg(const std::shared_ptr<HopMonitor>& monitor, const WhoisLookup& lookup = default_whois_lookup());

// A callback for HopMonitor::on_thread_start: it starts one detached thread that runs
// _whois_bg for the monitor, holding the monitor's shared_ptr until the lookup has ended.
std::function<void(const std::shared_ptr<HopMonitor>&)> whois_bg_starter(WhoisLookup lookup = default_whois_lookup());

} // namespace corvane
