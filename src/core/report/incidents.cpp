#include "core/report/incidents.h"

#include <algorithm>
#include <map>

namespace corvane {
namespace {

std::int64_t floor_minute(std::int64_t t) {
    return t / 60 * 60 - (t % 60 < 0 ? 60 : 0);
}

// Rounds and lost of one series over [from, to), and per minute.
struct Loss {
    std::int64_t rounds = 0, lost = 0;
    std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> minutes;
    double pc() const { return rounds ? 100.0 * static_cast<double>(lost) / static_cast<double>(rounds) : 0; }
};

Loss loss_of(const std::vector<HistoryRow>& rows, int hop, const std::string& name, std::int64_t from,
             std::int64_t to) {
    Loss l;
    for (const HistoryRow& r : rows) {
        if (r.series.hop != hop || r.series.name != name || r.second + r.period <= from || r.second >= to)
            continue;
        l.rounds += r.rounds;
        l.lost += r.lost;
        auto& m = l.minutes[floor_minute(r.second)];
        m.first += r.rounds;
        m.second += r.lost;
    }
    return l;
}

} // namespace

std::vector<Incident> build_incidents(const ReportData& d, const std::vector<HistoryRow>& rows,
                                      std::int64_t now) {
    std::vector<Incident> out;
    std::map<std::string, std::size_t> open; // by series: the episode not yet over
    const std::optional<PathRecord>& path = d.path;
    for (const HistoryEvent& e : d.events) {
        if (e.kind == "alert") {
            if (open.count(e.name))
                continue; // a reminder within the episode
            Incident i;
            i.kind = "alert";
            i.start = e.second;
            i.series = e.name;
            open[e.name] = out.size();
            out.push_back(std::move(i));
        } else if (e.kind == "resolved") {
            if (auto it = open.find(e.name); it != open.end()) {
                out[it->second].end = e.second;
                open.erase(it);
            }
        } else if (e.kind == "route") {
            if (!open.empty())
                continue; // part of an episode under way
            Incident i;
            i.kind = "route";
            i.start = e.second;
            i.end = e.second;
            i.text = e.text;
            out.push_back(std::move(i));
        }
    }
    for (Incident& i : out) {
        if (i.kind != "alert")
            continue;
        if (path)
            for (const PathHop& h : path->hops)
                if (h.ip == i.series)
                    i.alert_hop = h;
        const std::int64_t end = i.end.value_or(now) + 1;
        // The alert fires once the loss has lasted a while: look from a minute before it.
        const std::int64_t from = i.start - 60;
        // A SIP probe's alert (its series at hop 0) has its own worst minute, and no path position.
        const Loss alert = i.alert_hop ? loss_of(rows, i.alert_hop->hop, i.alert_hop->ip, from, end)
                                       : loss_of(rows, 0, i.series, from, end);
        for (const auto& [minute, rl] : alert.minutes)
            if (rl.first > 0) {
                const double pc = 100.0 * static_cast<double>(rl.second) / static_cast<double>(rl.first);
                i.worst_loss_pc = std::max(i.worst_loss_pc.value_or(0.0), pc);
            }
        if (!i.alert_hop)
            continue;
        // Where it began: the first hop on the path whose loss comes to half the alert hop's.
        if (alert.lost > 0)
            for (const PathHop& h : path->hops) {
                if (h.hop > i.alert_hop->hop)
                    break;
                if (loss_of(rows, h.hop, h.ip, from, end).pc() >= alert.pc() / 2) {
                    i.loss_began = h;
                    break;
                }
            }
    }
    return out;
}

std::optional<std::vector<Incident>> read_incidents(const std::string& path, const std::string& target,
                                                    std::int64_t from, std::int64_t to, std::int64_t now,
                                                    std::string* error) {
    auto d = read_report_data(path, target, from, to, error);
    if (!d)
        return std::nullopt;
    const HistoryRead rows = read_history(path, target, from - 60, to);
    if (!rows.error.empty()) {
        if (error)
            *error = rows.error;
        return std::nullopt;
    }
    return build_incidents(*d, rows.rows, now);
}

std::string duration_text(std::int64_t s) {
    s = std::max<std::int64_t>(0, s);
    auto two = [](std::int64_t v) { return std::string(v < 10 ? "0" : "") + std::to_string(v); };
    if (s >= 3600)
        return std::to_string(s / 3600) + " h " + two(s % 3600 / 60) + " min";
    if (s >= 60)
        return std::to_string(s / 60) + " min " + two(s % 60) + " s";
    return std::to_string(s) + " s";
}

} // namespace corvane
