// The AS record of an address, and the store of records that a target keeps by hop address.
// Absent (no result yet) is a null pointer where a record is held; a present record may have
// every field empty, which means the lookup found nothing.
//
// Thread safety: WhoisCache's entries are GUARDED_BY its own mutex; every operation may run on
// any thread.
#pragma once

#include "core/platform/mutex.h"

#include <map>
#include <memory>
#include <string>

namespace corvane {

struct WhoisInfo {
    std::string asn;   // AS number as text, for example "64500"
    std::string org;   // organisation: network name, else the AS description
    std::string descr; // AS description, else the same as org

    friend bool operator==(const WhoisInfo&, const WhoisInfo&) = default;
};

class WhoisCache {
public:
    bool contains(const std::string& ip) const;
    // The record of `ip`, or null when the cache has none.
    std::shared_ptr<const WhoisInfo> get(const std::string& ip) const;
    // Stores or replaces the record of `ip`; the later store wins.
    void put(const std::string& ip, WhoisInfo info);
    std::map<std::string, WhoisInfo> snapshot() const;
    // The same, shared: one copy made after each change, however often it is read.
    std::shared_ptr<const std::map<std::string, WhoisInfo>> shared_snapshot() const;

private:
    mutable Mutex mutex_;
    std::map<std::string, std::shared_ptr<const WhoisInfo>> entries_ GUARDED_BY(mutex_);
    // The copy of entries_ until the next put; null before the first read after one.
    mutable std::shared_ptr<const std::map<std::string, WhoisInfo>> shared_ GUARDED_BY(mutex_);
};

} // namespace corvane
