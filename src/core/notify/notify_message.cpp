#include "core/notify/notify_message.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace corvane {

const char* notify_kind_name(NotifyKind kind) {
    switch (kind) {
    case NotifyKind::alert:
        return "alert";
    case NotifyKind::reminder:
        return "reminder";
    case NotifyKind::resolved:
        return "resolved";
    case NotifyKind::route:
        return "route";
    case NotifyKind::test:
        break;
    }
    return "test";
}

namespace {

// The chat services' short code of the emoji that opens a message of each kind.
const char* short_code(NotifyKind kind) {
    switch (kind) {
    case NotifyKind::alert:
        return ":rotating_light:";
    case NotifyKind::reminder:
        return ":alarm_clock:";
    case NotifyKind::resolved:
        return ":white_check_mark:";
    case NotifyKind::route:
        return ":twisted_rightwards_arrows:";
    case NotifyKind::test:
        break;
    }
    return "";
}

// Slack reads <...> as its own control sequences (<!channel>, <@user>, <url|text>) and & as the
// start of an entity, in code blocks too; our own texts hold none of the three, so escaping the
// whole message touches only what came from other people's servers.
std::string slack_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

std::string slack_text(const NotifyMessage& m) {
    if (m.kind == NotifyKind::test)
        return slack_escaped(m.line);
    std::string out =
        std::string(short_code(m.kind)) + " *" + m.title + "* \u2014 " + m.target + "\n" + m.line;
    for (const auto& [caption, table] : m.tables) {
        out += "\n";
        if (!caption.empty())
            out += "_" + caption + "_\n";
        out += fenced_snapshot(table);
    }
    return slack_escaped(out);
}

SnapshotTable one_line_cells(const SnapshotTable& table) {
    SnapshotTable out = table;
    for (auto& row : out.rows)
        for (auto& cell : row)
            for (auto& c : cell)
                if (c == '\n' || c == '\r' || c == '\t')
                    c = ' ';
    return out;
}

std::string plain_text(const NotifyMessage& m) {
    if (m.kind == NotifyKind::test)
        return m.line;
    std::string out = m.title + " \u2014 " + m.target + "\n" + m.line;
    for (const auto& [caption, table] : m.tables) {
        out += "\n";
        if (!caption.empty())
            out += "\n" + caption;
        for (const auto& l : one_line_cells(table).lines())
            out += "\n" + l;
    }
    return out;
}

std::string iso_utc(double epoch_seconds) {
    using namespace std::chrono;
    const auto secs = static_cast<std::int64_t>(std::floor(epoch_seconds));
    const sys_seconds t{seconds(secs)};
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> hms{t - day};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buf;
}

} // namespace corvane
