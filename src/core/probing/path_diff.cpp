#include "core/probing/path_diff.h"

#include <algorithm>
#include <map>
#include <set>

namespace corvane {

namespace {

using HopMap = std::map<int, HopInfo>;

void add_other(HopInfo& hop, const std::string& ip) {
    if (ip != hop.ip && std::find(hop.others.begin(), hop.others.end(), ip) == hop.others.end())
        hop.others.push_back(ip);
}

// One hop per hop number: the first record keeps its address, later records of the same number
// (tracert prints one line per responder) add theirs to the others.
HopMap by_number(const std::vector<HopInfo>& hops) {
    HopMap map;
    for (const HopInfo& h : hops) {
        auto [it, fresh] = map.try_emplace(h.hop, h);
        if (fresh)
            continue;
        add_other(it->second, h.ip);
        for (const auto& ip : h.others)
            add_other(it->second, ip);
    }
    return map;
}

std::vector<std::string> addresses(const HopInfo& h) {
    std::vector<std::string> all{h.ip};
    all.insert(all.end(), h.others.begin(), h.others.end());
    return all;
}

bool share_address(const HopInfo& a, const HopInfo& b) {
    for (const auto& ip : addresses(a))
        if (ip == b.ip || std::find(b.others.begin(), b.others.end(), ip) != b.others.end())
            return true;
    return false;
}

HopInfo merged(const HopInfo& kept, const HopInfo& seen) {
    HopInfo h = kept;
    for (const auto& ip : addresses(seen))
        add_other(h, ip);
    return h;
}

// Only the destination answers at every TTL from its own on: when its replies at that TTL were
// lost, the trace goes on and finds it one or more hops further out. The destination found last,
// beyond its known number with nothing answering in between, is the same hop at that number.
HopMap at_known_number(const HopMap& running, HopMap traced) {
    if (running.empty() || traced.empty())
        return traced;
    const auto& [known, destination] = *running.rbegin();
    auto last = std::prev(traced.end());
    if (last->first <= known || !share_address(last->second, destination))
        return traced;
    if (traced.lower_bound(known) != last)
        return traced; // something else answered in between: the path did change
    HopInfo moved = last->second;
    moved.hop = known;
    traced.erase(last);
    traced.emplace(known, std::move(moved));
    return traced;
}

std::string hop_text(const HopMap& map, int n) {
    const auto it = map.find(n);
    return it == map.end() ? "(none)" : it->second.ip;
}

} // namespace

PathDiff diff_paths(const std::vector<HopInfo>& running, const std::vector<HopInfo>& traced,
                    std::optional<int> alert_hop) {
    PathDiff diff;
    diff.alert_hop = alert_hop;
    const HopMap old_hops = by_number(running);
    const HopMap new_hops = at_known_number(old_hops, by_number(traced));
    if (new_hops.empty() || old_hops.empty()) {
        // Nothing answered (no news), or the first path of a target (no change of one).
        for (const auto& [n, h] : new_hops.empty() ? old_hops : new_hops)
            diff.path.push_back(h);
        if (old_hops.empty())
            diff.joined = diff.path;
        return diff;
    }

    const int old_last = old_hops.rbegin()->first;
    std::map<std::string, int> old_number; // every address known on the running path
    std::set<std::string> old_main;
    for (const auto& [n, h] : old_hops) {
        old_main.insert(h.ip);
        for (const auto& ip : addresses(h))
            old_number.try_emplace(ip, n);
    }

    for (const auto& [n, h] : new_hops) {
        const auto old = old_hops.find(n);
        if (old != old_hops.end()) {
            diff.changed = diff.changed || !share_address(h, old->second);
            continue;
        }
        if (n > old_last)
            diff.changed = true;
        for (const auto& ip : addresses(h))
            diff.changed = diff.changed || old_number.count(ip) > 0;
    }

    HopMap path;
    if (!diff.changed) {
        path = old_hops;
        for (const auto& [n, h] : new_hops) {
            auto it = path.find(n);
            if (it == path.end())
                path.emplace(n, h); // answered for the first time inside the path
            else
                it->second = merged(it->second, h);
        }
    } else {
        std::set<std::string> new_addresses;
        for (const auto& [n, h] : new_hops)
            for (const auto& ip : addresses(h))
                new_addresses.insert(ip);
        const int new_last = new_hops.rbegin()->first;
        for (const auto& [n, h] : new_hops) {
            const auto old = old_hops.find(n);
            if (old != old_hops.end() && share_address(h, old->second)) {
                path.emplace(n, merged(old->second, h));
                continue;
            }
            // A fresh hop that holds an address monitored before keeps that address, so that its
            // monitor goes on.
            HopInfo fresh = h;
            for (const auto& ip : addresses(h)) {
                if (ip != h.ip && old_main.count(ip)) {
                    fresh = merged(HopInfo{n, ip, "", {}}, h);
                    break;
                }
            }
            path.emplace(n, std::move(fresh));
        }
        // A running hop that did not answer this time stays while the trace went on past it and
        // none of its addresses turned up elsewhere.
        for (const auto& [n, h] : old_hops) {
            if (new_hops.count(n) || n > new_last)
                continue;
            bool moved = false;
            for (const auto& ip : addresses(h))
                moved = moved || new_addresses.count(ip) > 0;
            if (!moved)
                path.emplace(n, h);
        }
    }
    for (const auto& [n, h] : path)
        diff.path.push_back(h);

    // Monitors follow addresses: match every hop of the new path to an unused running hop of the
    // same address.
    const std::vector<HopInfo>& old_list = running;
    std::vector<bool> used(old_list.size(), false);
    for (const HopInfo& h : diff.path) {
        bool found = false;
        for (std::size_t i = 0; i < old_list.size() && !found; ++i) {
            if (!used[i] && old_list[i].ip == h.ip) {
                used[i] = true;
                found = true;
            }
        }
        if (!found)
            diff.joined.push_back(h);
    }
    for (std::size_t i = 0; i < old_list.size(); ++i)
        if (!used[i])
            diff.left.push_back(old_list[i]);

    if (!diff.changed)
        return diff;

    const int path_last = path.rbegin()->first;
    if (alert_hop) {
        const int a = *alert_hop;
        std::optional<int> to;
        if (const auto old = old_hops.find(a); old != old_hops.end())
            for (const auto& [n, h] : path)
                if (!to && h.ip == old->second.ip)
                    to = n;
        if (!to)
            to = (a == old_last || !path.count(a)) ? path_last : a;
        diff.alert_hop = to;
    }

    std::set<int> numbers;
    for (const auto& [n, h] : old_hops)
        numbers.insert(n);
    for (const auto& [n, h] : path)
        numbers.insert(n);
    std::string changes;
    for (int n : numbers) {
        const std::string before = hop_text(old_hops, n), after = hop_text(path, n);
        if (before == after)
            continue;
        changes += (changes.empty() ? "#" : ", #") + std::to_string(n) + " " + before + " \u2192 " + after;
    }
    diff.text = "Route changed: " + changes;
    if (alert_hop) {
        diff.text += *diff.alert_hop == *alert_hop ? "; alert hop stays #" + std::to_string(*alert_hop)
                                                   : "; alert hop #" + std::to_string(*alert_hop) +
                                                         " \u2192 #" + std::to_string(*diff.alert_hop);
    }
    diff.text += ".";
    return diff;
}

} // namespace corvane
