#include "core/probing/whois_info.h"

namespace corvane {

bool WhoisCache::contains(const std::string& ip) const {
    MutexLock g(mutex_);
    return entries_.count(ip) != 0;
}

std::shared_ptr<const WhoisInfo> WhoisCache::get(const std::string& ip) const {
    MutexLock g(mutex_);
    auto it = entries_.find(ip);
    return it == entries_.end() ? nullptr : it->second;
}

void WhoisCache::put(const std::string& ip, WhoisInfo info) {
    auto record = std::make_shared<const WhoisInfo>(std::move(info));
    MutexLock g(mutex_);
    entries_[ip] = std::move(record);
    shared_.reset();
}

std::map<std::string, WhoisInfo> WhoisCache::snapshot() const { return *shared_snapshot(); }

std::shared_ptr<const std::map<std::string, WhoisInfo>> WhoisCache::shared_snapshot() const {
    MutexLock g(mutex_);
    if (!shared_) {
        auto out = std::make_shared<std::map<std::string, WhoisInfo>>();
        for (const auto& [ip, record] : entries_)
            out->emplace(ip, *record);
        shared_ = std::move(out);
    }
    return shared_;
}

} // namespace corvane
