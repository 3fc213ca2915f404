// corvane-cli history export: the rounds (or, where the seconds are no longer kept, the minute
// aggregates) of one target's hops and SIP probes from the history database, as CSV or JSON.
#include "cli.h"

#include "core/history/history_db.h"
#include "core/platform/clock.h"
#include "core/settings/paths.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <iostream>

namespace corvane::cli {
namespace {

constexpr const char* kColumns[] = {"time",   "target", "host",    "hop",    "address", "period_s",
                                    "rounds", "lost",   "mean_ms", "min_ms", "max_ms",  "p95_ms"};

std::string number(double v) {
    if (std::floor(v) == v && std::fabs(v) < 1e15)
        return std::to_string(static_cast<long long>(v));
    char out[32];
    std::snprintf(out, sizeof out, "%.1f", v);
    return out;
}

template <typename T> std::string number(const std::optional<T>& v) {
    return v ? number(static_cast<double>(*v)) : std::string();
}

// A CSV field, quoted when it holds a separator, a quote or a line break.
std::string csv_field(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos)
        return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

int cmd_history(const std::vector<std::string>& raw) {
    Args args(raw, {"target", "from", "to", "format", "history"});
    if (args.positional().size() != 1 || args.positional()[0] != "export")
        throw UsageError("expects export");
    const auto target = args.get("target");
    if (!target || target->empty())
        throw UsageError("export needs --target T");
    const std::string format = args.text("format", "csv");
    if (format != "csv" && format != "json")
        throw UsageError("--format takes csv or json");
    const auto [from, to] = time_range(args);

    const std::string path = args.text("history", path_beside(CONFIG_PATH(), HISTORY_FILE_NAME));
    const HistoryRead read = read_history(path, *target, from, to);
    if (!read.error.empty()) {
        std::cerr << "corvane-cli history export: " << read.error << std::endl;
        return 1;
    }
    // A target the database has never seen is a mistake (a typo, the wrong file), not an empty range.
    if (read.rows.empty() && read_series_list(path, *target).empty()) {
        std::cerr << "corvane-cli history export: nothing recorded for " << *target << " in " << path
                  << std::endl;
        return 1;
    }
    // A second holds one value, the mean of its rounds: its min, max and p95 are that value.
    std::vector<HistoryRow> rows = read.rows;
    for (HistoryRow& r : rows)
        if (r.period == 1 && r.mean_ms) {
            const auto whole = static_cast<std::int64_t>(std::llround(*r.mean_ms));
            if (!r.min_ms)
                r.min_ms = whole;
            if (!r.max_ms)
                r.max_ms = whole;
            if (!r.p95_ms)
                r.p95_ms = *r.mean_ms;
            if (!r.min_exact_ms)
                r.min_exact_ms = *r.mean_ms;
            if (!r.max_exact_ms)
                r.max_exact_ms = *r.mean_ms;
        }
    // A least or greatest time as measured where it has a fraction, else its whole milliseconds.
    const auto extreme = [](const std::optional<std::int64_t>& whole,
                            const std::optional<double>& exact) -> std::optional<double> {
        if (exact && std::floor(*exact) != *exact)
            return exact;
        return whole ? std::optional<double>(static_cast<double>(*whole)) : std::nullopt;
    };
    if (format == "csv") {
        std::string line;
        for (const char* c : kColumns)
            line += (line.empty() ? "" : ",") + std::string(c);
        std::cout << line << "\n";
        for (const HistoryRow& r : rows) {
            const std::string fields[] = {iso_local_time(r.second),
                                          r.series.target,
                                          r.series.host,
                                          r.series.hop ? std::to_string(r.series.hop) : std::string(),
                                          r.series.name,
                                          std::to_string(r.period),
                                          std::to_string(r.rounds),
                                          std::to_string(r.lost),
                                          number(r.mean_ms),
                                          number(extreme(r.min_ms, r.min_exact_ms)),
                                          number(extreme(r.max_ms, r.max_exact_ms)),
                                          number(r.p95_ms)};
            line.clear();
            for (const std::string& f : fields)
                line += (line.empty() ? "" : ",") + csv_field(f);
            std::cout << line << "\n";
        }
    } else {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        const auto opt = [](const auto& v) {
            return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
        };
        for (const HistoryRow& r : rows) {
            nlohmann::ordered_json o;
            o["time"] = iso_local_time(r.second);
            o["target"] = r.series.target;
            o["host"] = r.series.host;
            o["hop"] = r.series.hop ? nlohmann::ordered_json(r.series.hop) : nlohmann::ordered_json();
            o["address"] = r.series.name;
            o["period_s"] = r.period;
            o["rounds"] = r.rounds;
            o["lost"] = r.lost;
            o["mean_ms"] = opt(r.mean_ms);
            // Whole milliseconds stay JSON integers.
            const auto min = extreme(r.min_ms, r.min_exact_ms), max = extreme(r.max_ms, r.max_exact_ms);
            o["min_ms"] = min && *min != std::floor(*min) ? opt(min) : opt(r.min_ms);
            o["max_ms"] = max && *max != std::floor(*max) ? opt(max) : opt(r.max_ms);
            o["p95_ms"] = opt(r.p95_ms);
            out.push_back(std::move(o));
        }
        std::cout << out.dump(1) << "\n";
    }
    std::cout.flush();
    return 0;
}

const Registration reg{
    {"history", "export --target T [--from TIME] [--to TIME] [--format csv|json] [--history FILE]",
     "Print a target's rounds from the history database, per hop and SIP probe: one row per second while "
     "the seconds are kept, per-minute aggregates before that. T: the host as typed or the window's key "
     "(\"192.0.2.1 [1]\"); TIME: ISO 8601, local time unless it carries an offset; by default the last 24 "
     "hours. Exit 1 when the database cannot be read or holds nothing of T.",
     cmd_history,
     "Options:\n"
     "  --target T          the host as typed or the window's key (required)\n"
     "  --from TIME         the first second (default: 24 hours before --to)\n"
     "  --to TIME           the end, not included (default: now)\n"
     "  --format csv|json   the output's form (default: csv)\n"
     "  --history FILE      the database (default: corvane_history.db beside the settings file)\n"
     "Exit status: 0 printed (a header alone when T has no rounds in the range); 1 the database cannot be "
     "read "
     "or holds nothing of T; 2 bad arguments.\n"}};

} // namespace
} // namespace corvane::cli
