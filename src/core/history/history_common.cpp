// The parts of the history that do not need the database.
#include "core/history/history_db.h"

#include "core/probing/number.h"
#include "core/probing/window_stats.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <numeric>

namespace corvane {

namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The seconds of a broken-down time read as if it were UTC.
std::int64_t as_utc(const std::tm& t) {
    return days_from_civil(t.tm_year + 1900, static_cast<unsigned>(t.tm_mon + 1),
                           static_cast<unsigned>(t.tm_mday)) *
               86400 +
           t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
}

// Reads `n` digits at `i`.
std::optional<int> digits(const std::string& s, std::size_t& i, std::size_t n) {
    if (i + n > s.size())
        return std::nullopt;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const char c = s[i + k];
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    i += n;
    return v;
}

} // namespace

std::optional<std::int64_t> parse_iso_time(const std::string& text) {
    std::size_t i = 0;
    const auto y = digits(text, i, 4);
    if (!y || i >= text.size() || text[i++] != '-')
        return std::nullopt;
    const auto mo = digits(text, i, 2);
    if (!mo || i >= text.size() || text[i++] != '-')
        return std::nullopt;
    const auto d = digits(text, i, 2);
    if (!d || *mo < 1 || *mo > 12 || *d < 1 || *d > 31)
        return std::nullopt;
    int h = 0, mi = 0, se = 0;
    if (i < text.size() && (text[i] == 'T' || text[i] == ' ')) {
        ++i;
        const auto hh = digits(text, i, 2);
        if (!hh || i >= text.size() || text[i++] != ':')
            return std::nullopt;
        const auto mm = digits(text, i, 2);
        if (!mm)
            return std::nullopt;
        h = *hh;
        mi = *mm;
        if (i < text.size() && text[i] == ':') {
            ++i;
            const auto ss = digits(text, i, 2);
            if (!ss)
                return std::nullopt;
            se = *ss;
        }
        if (h > 23 || mi > 59 || se > 60)
            return std::nullopt;
    }
    std::tm t{};
    t.tm_year = *y - 1900;
    t.tm_mon = *mo - 1;
    t.tm_mday = *d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = se;
    if (i == text.size()) {
        t.tm_isdst = -1;
        const std::time_t local = std::mktime(&t);
        if (local == static_cast<std::time_t>(-1))
            return std::nullopt;
        return static_cast<std::int64_t>(local);
    }
    const std::int64_t utc = as_utc(t);
    if (text[i] == 'Z' && i + 1 == text.size())
        return utc;
    if (text[i] != '+' && text[i] != '-')
        return std::nullopt;
    const int sign = text[i++] == '-' ? -1 : 1;
    const auto oh = digits(text, i, 2);
    if (!oh)
        return std::nullopt;
    if (i < text.size() && text[i] == ':')
        ++i;
    const auto om = digits(text, i, 2);
    if (!om || i != text.size() || *oh > 23 || *om > 59)
        return std::nullopt;
    return utc - sign * (*oh * 3600 + *om * 60);
}

std::string iso_local_time(std::int64_t second) {
    const std::tm t = local_tm_of(static_cast<std::time_t>(second));
    const std::int64_t offset = as_utc(t) - second;
    char out[80];
    const std::int64_t off = offset < 0 ? -offset : offset;
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, offset < 0 ? '-' : '+',
                  static_cast<int>(off / 3600), static_cast<int>(off % 3600 / 60));
    return out;
}

MinuteFigures minute_figures(int rounds, int lost, const std::vector<std::int64_t>& rtts,
                             const std::vector<double>& exact) {
    MinuteFigures f;
    f.rounds = rounds;
    f.lost = lost;
    if (rtts.empty())
        return f;
    const auto [lo, hi] = std::minmax_element(rtts.begin(), rtts.end());
    f.min_ms = *lo;
    f.max_ms = *hi;
    const double sum = static_cast<double>(std::accumulate(rtts.begin(), rtts.end(), std::int64_t{0}));
    f.mean_ms = round1(sum / static_cast<double>(rtts.size()));
    f.p95_ms = round1(*percentile(rtts, 95));
    if (exact.size() == rtts.size()) {
        const auto [elo, ehi] = std::minmax_element(exact.begin(), exact.end());
        f.min_exact_ms = *elo;
        f.max_exact_ms = *ehi;
        f.mean_exact_ms = std::accumulate(exact.begin(), exact.end(), 0.0) / static_cast<double>(exact.size());
    }
    return f;
}

} // namespace corvane
