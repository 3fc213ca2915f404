#include "cli.h"

#include "core/history/history_db.h"
#include "core/platform/clock.h"
#include "core/platform/process_signals.h"
#include "core/platform/resolve.h"
#include "core/platform/socket.h"
#include "core/platform/utf8.h"
#include "core/probing/address.h"
#include "core/settings/app_settings.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <thread>

namespace corvane::cli {

std::string number_text(double value) {
    std::ostringstream out;
    out << std::setprecision(12) << value;
    return out.str();
}

std::map<std::string, Command>& registry() {
    static std::map<std::string, Command> commands;
    return commands;
}

Registration::Registration(Command c) {
    auto name = c.name;
    registry().emplace(std::move(name), std::move(c));
}

Args::Args(const std::vector<std::string>& args, const std::vector<std::string>& value_options,
           const std::vector<std::string>& flag_options) {
    auto known = [](const std::vector<std::string>& list, const std::string& n) {
        for (const auto& o : list)
            if (o == n)
                return true;
        return false;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() > 2 && a.starts_with("--")) {
            std::string name = a.substr(2);
            std::optional<std::string> inline_value;
            if (auto eq = name.find('='); eq != std::string::npos) {
                inline_value = name.substr(eq + 1);
                name = name.substr(0, eq);
            }
            if (known(value_options, name)) {
                if (inline_value) {
                    values_[name] = *inline_value;
                } else if (i + 1 < args.size()) {
                    values_[name] = args[++i];
                } else {
                    throw UsageError("option --" + name + " needs a value");
                }
                ordered_.push_back({name, {positional_.size(), values_[name]}});
            } else if (known(flag_options, name) && !inline_value) {
                flags_.push_back(name);
            } else {
                throw UsageError("unknown option " + a);
            }
        } else {
            positional_.push_back(a);
        }
    }
}

namespace {

std::int64_t time_option(const Args& args, const std::string& name, std::int64_t fallback) {
    const auto text = args.get(name);
    if (!text)
        return fallback;
    const auto t = parse_iso_time(*text);
    if (!t)
        throw BadValue("--" + name + " takes an ISO 8601 time such as 2026-03-01T14:05, not '" + *text + "'");
    return *t;
}

} // namespace

TimeRange time_range(const Args& args) {
    const std::int64_t now = epoch_second(system_wall_clock().now());
    TimeRange r;
    r.to = time_option(args, "to", now + 1);
    r.from = time_option(args, "from", r.to - 86400);
    if (r.from >= r.to)
        throw BadValue("--from must be before --to");
    return r;
}

std::optional<std::string> Args::get(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end())
        return std::nullopt;
    return it->second;
}

std::vector<std::pair<std::size_t, std::string>> Args::all(const std::string& name) const {
    std::vector<std::pair<std::size_t, std::string>> out;
    for (const auto& [n, given] : ordered_)
        if (n == name)
            out.push_back(given);
    return out;
}

bool Args::flag(const std::string& name) const {
    for (const auto& f : flags_)
        if (f == name)
            return true;
    return false;
}

std::string Args::text(const std::string& name, const std::string& fallback) const {
    return get(name).value_or(fallback);
}

long long Args::integer(const std::string& name, long long fallback, long long min, long long max) const {
    auto v = get(name);
    if (!v)
        return fallback;
    long long out = 0;
    auto res = std::from_chars(v->data(), v->data() + v->size(), out);
    if (res.ec != std::errc() || res.ptr != v->data() + v->size() || out < min || out > max)
        throw BadValue("--" + name + " takes a whole number from " + std::to_string(min) + " to " +
                       std::to_string(max) + ", not '" + *v + "'");
    return out;
}

double Args::real(const std::string& name, double fallback, double min, double max) const {
    auto v = get(name);
    if (!v)
        return fallback;
    double out = 0;
    auto res = std::from_chars(v->data(), v->data() + v->size(), out);
    if (res.ec != std::errc() || res.ptr != v->data() + v->size() || !std::isfinite(out) || out < min ||
        out > max)
        throw BadValue("--" + name + " takes a number from " + number_text(min) + " to " + number_text(max) +
                       ", not '" + *v + "'");
    return out;
}

std::optional<std::string> engine_option(const Args& args) {
    auto engine = args.get("engine");
    if (engine && !is_probe_engine(*engine))
        throw UsageError("--engine takes system or native");
    return engine;
}

std::string read_password_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw BadValue("cannot read the password file " + replace_controls(path));
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

void require_resolvable(const std::string& host, FamilyChoice family) {
    if (!is_ip_literal(host) && resolve_host(host, family).empty())
        throw BadValue("cannot resolve " + host);
}

FamilyChoice family_option(const std::optional<std::string>& text) {
    if (!text)
        return FamilyChoice::automatic;
    const auto choice = parse_family_choice(*text);
    if (!choice)
        throw UsageError("--family takes 4, 6 or auto, not '" + *text + "'");
    return *choice;
}

namespace {
std::atomic<bool> g_stop{false};
extern "C" void on_stop_signal(int) {
    g_stop.store(true);
}
} // namespace

void install_stop_signals() {
    on_stop_signals(on_stop_signal);
}

bool stop_requested() {
    return g_stop.load();
}

void request_stop() {
    g_stop.store(true);
}

void sleep_unless_stopped(double seconds) {
    using Clock = std::chrono::steady_clock;
    const auto end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (!stop_requested() && Clock::now() < end)
        std::this_thread::sleep_for(
            std::min<Clock::duration>(std::chrono::milliseconds(50), end - Clock::now()));
}

} // namespace corvane::cli
