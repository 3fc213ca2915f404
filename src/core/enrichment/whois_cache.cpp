#include "core/enrichment/whois_cache.h"

#include "core/enrichment/whois_lookup.h"
#include "core/platform/background_thread.h"
#include "core/probing/hop_monitor.h"

#include <system_error>
#include <thread>

namespace corvane {

WhoisLookup default_whois_lookup() {
    return [](const std::string& ip) { return try_whois(ip); };
}

void prefetch_whois_for_hops(const std::vector<HopInfo>& hops, std::shared_ptr<WhoisCache> cache,
                             const WhoisLookup& lookup) {
    if (!cache)
        return;
    for (const auto& hop : hops) {
        if (cache->contains(hop.ip))
            continue;
        // The lock is not held during the lookup: it takes seconds and the UI reads the cache.
        cache->put(hop.ip, lookup(hop.ip));
    }
}

void start_prefetch_whois(std::vector<HopInfo> hops, std::shared_ptr<WhoisCache> cache, WhoisLookup lookup) {
    try {
        start_background_thread([hops = std::move(hops), cache = std::move(cache), lookup = std::move(lookup)] {
            try {
                prefetch_whois_for_hops(hops, cache, lookup);
            } catch (...) {
                // A failed lookup leaves the cache as it is; nothing is reported.
            }
        });
    } catch (const std::system_error&) {
        // No thread to be had: the hops stay without records.
    }
}

void _whois_bg(const std::shared_ptr<HopMonitor>& monitor, const WhoisLookup& lookup) {
    if (!monitor)
        return;
    monitor->set_whois(std::make_shared<const WhoisInfo>(lookup(monitor->hop.ip)));
}

std::function<void(const std::shared_ptr<HopMonitor>&)> whois_bg_starter(WhoisLookup lookup) {
    return [lookup = std::move(lookup)](const std::shared_ptr<HopMonitor>& monitor) {
        try {
            start_background_thread([monitor, lookup] {
                try {
                    _whois_bg(monitor, lookup);
                } catch (...) {
                    // The record stays absent.
                }
            });
        } catch (const std::system_error&) {
            // No thread to be had: the record stays absent and probing goes on.
        }
    };
}

} // namespace corvane
