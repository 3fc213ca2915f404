#include "core/history/csv_log.h"

#include "core/probing/number.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

namespace corvane {

namespace fs = std::filesystem;

namespace {

bool needs_quotes(std::string_view field) {
    return field.find_first_of(",\"\r\n") != std::string_view::npos;
}

void append_field(std::string& out, std::string_view field) {
    if (!needs_quotes(field)) {
        out += field;
        return;
    }
    out += '"';
    for (char c : field) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

// Text from other people's servers (host names, SIP reasons, AS numbers and names) that a
// spreadsheet would run as a formula gets a leading single quote, its usual mark for plain text.
std::string outside_text(const std::string& text) {
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos)
        return "'" + text;
    return text;
}

// A time statistic: empty when absent and when exactly 0.
std::string time_field(const std::optional<Num>& v) {
    if (!v || as_double(*v) == 0.0)
        return {};
    return format_plain(*v);
}
std::string time_field(const std::optional<double>& v) {
    if (!v || *v == 0.0)
        return {};
    return format_plain(*v);
}

// A row's fields go to `put(index, text)`, in increasing order of index: into a CsvRow, or
// straight into the file's text (LineWriter), which the many summary rows of a minute take.
template <typename Put> void put_stats(const Put& put, const ProbeStats& st) {
    put(9, format_plain(round1(st.win_loss)));
    put(10, time_field(st.avg_rtt));
    put(11, time_field(st.p95_rtt));
    put(12, time_field(st.jitter));
    put(13, format_plain(st.sent_total));
    put(14, format_plain(round1(st.loss_total)));
}

void put_stats(CsvRow& r, const ProbeStats& st) {
    put_stats([&](std::size_t i, std::string v) { r[i] = std::move(v); }, st);
}

// Appends one line field by field; the fields not given are empty.
class LineWriter {
public:
    explicit LineWriter(std::string& out) : out_(out) {}
    void operator()(std::size_t i, std::string_view field) const {
        skip_to(i);
        if (i)
            out_ += ',';
        append_field(out_, field);
        next_ = i + 1;
    }
    void end() const {
        skip_to(CSV_FIELDS);
        out_ += "\r\n";
    }

private:
    void skip_to(std::size_t i) const {
        for (; next_ < i; ++next_)
            if (next_)
                out_ += ',';
    }
    std::string& out_;
    mutable std::size_t next_ = 0;
};

template <typename Put>
void icmp_summary_fields(const Put& put, const std::string& ts, const std::string& key, const HopView& m,
                         const std::string& network_choice) {
    put(0, ts);
    put(1, "icmp");
    put(2, key);
    put(3, std::to_string(m.hop.hop));
    put(4, m.hop.ip);
    put(5, "ICMP-" + network_choice);
    put(6, outside_text(m.hop.name));
    if (m.whois) {
        put(7, outside_text(m.whois->asn));
        put(8, outside_text(m.whois->org));
    }
    put_stats(put, m.stats);
    put(15, "summary");
}

fs::path utf8_path(const std::string& s) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

std::string utf8_text(const fs::path& p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

std::string describe(const std::string& path, const std::error_code& ec) {
    return path + ": " + ec.message();
}

std::error_code last_error() {
    return std::error_code(errno ? errno : EIO, std::generic_category());
}

} // namespace

void append_csv_line(std::string& out, const CsvRow& row) {
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i)
            out += ',';
        append_field(out, row[i]);
    }
    out += "\r\n";
}

std::string csv_line(const CsvRow& row) {
    std::string out;
    append_csv_line(out, row);
    return out;
}

std::string csv_header_line() {
    CsvRow r;
    for (std::size_t i = 0; i < CSV_FIELDS; ++i)
        r[i] = std::string(CSV_HEADER[i]);
    return csv_line(r);
}

CsvRow icmp_summary_row(const std::string& ts, const std::string& key, const HopView& m,
                        const std::string& network_choice) {
    CsvRow r;
    icmp_summary_fields([&](std::size_t i, std::string_view v) { r[i] = v; }, ts, key, m, network_choice);
    return r;
}

CsvRow sip_summary_row(const std::string& ts, const std::string& key, const SipView& p,
                       const std::string& sip_server_ip, const std::string& network_choice) {
    CsvRow r;
    r[0] = ts;
    r[1] = "sip";
    r[2] = key;
    r[3] = std::to_string(p.port);
    r[4] = sip_server_ip;
    r[5] = "SIP-" + network_choice;
    r[6] = outside_text(p.stats.last_status);
    put_stats(r, p.stats);
    r[15] = "summary";
    return r;
}

CsvRow icmp_alert_row(const std::string& ts, const std::string& key, const HopView& m) {
    CsvRow r;
    r[0] = ts;
    r[1] = "icmp";
    r[2] = key;
    r[3] = std::to_string(m.hop.hop);
    r[4] = m.hop.ip;
    r[5] = "ICMP-ALERT";
    r[6] = outside_text(m.hop.name);
    put_stats(r, m.stats);
    r[15] = "alert";
    r[16] = "ICMP alert";
    return r;
}

CsvRow sip_alert_row(const std::string& ts, const std::string& key, const SipView& p,
                     const std::string& sip_server_ip) {
    CsvRow r;
    r[0] = ts;
    r[1] = "sip";
    r[2] = key;
    r[3] = std::to_string(p.port);
    r[4] = sip_server_ip;
    r[5] = p.proto + "-ALERT";
    r[6] = outside_text(p.stats.last_status);
    put_stats(r, p.stats);
    r[15] = "alert";
    r[16] = "SIP alert";
    return r;
}

CsvRow analysis_row(const std::string& ts, const std::string& key, const std::string& text) {
    CsvRow r;
    r[0] = ts;
    r[1] = "analysis";
    r[2] = key;
    r[15] = "analysis";
    r[16] = text;
    return r;
}

namespace {

// Each hop monitor, then each SIP probe, of a due summary pass; the minute of the reading as
// queue_summary_rows returns it.
template <typename Icmp, typename Sip>
std::optional<std::int64_t> summary_rows(const TargetView& tw, const WallClock& clock,
                                         std::optional<std::int64_t> previous_minute, Icmp icmp, Sip sip) {
    if (!tw.running)
        return std::nullopt;
    // Ticks drift past whole seconds, so some minutes have no tick in their first second: the
    // first tick of each minute writes the summaries instead.
    const std::int64_t ms = epoch_ms(clock.now());
    const std::int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    const std::int64_t minute = secs >= 0 ? secs / 60 : -((-secs + 59) / 60);
    const bool due = previous_minute ? minute != *previous_minute : secs % 60 == 0;
    if (due) {
        for (const auto& m : tw.monitors)
            icmp(m);
        for (const auto& p : tw.sip_monitors)
            sip(p);
    }
    return minute;
}

} // namespace

std::optional<std::int64_t> queue_summary_rows(const TargetView& tw, const std::string& tick_ts, const WallClock& clock,
                                               std::optional<std::int64_t> previous_minute,
                                               std::vector<CsvRow>& queue) {
    return summary_rows(
        tw, clock, previous_minute,
        [&](const HopView& m) { queue.push_back(icmp_summary_row(tick_ts, tw.key, m, tw.network_choice)); },
        [&](const SipView& p) {
            queue.push_back(sip_summary_row(tick_ts, tw.key, p, tw.sip_server_ip, tw.network_choice));
        });
}

std::optional<std::int64_t> queue_summary_rows(const TargetView& tw, const std::string& tick_ts, const WallClock& clock,
                                               std::optional<std::int64_t> previous_minute, CsvBatch& queue) {
    return summary_rows(
        tw, clock, previous_minute,
        [&](const HopView& m) {
            const LineWriter line(queue.text);
            icmp_summary_fields(line, tick_ts, tw.key, m, tw.network_choice);
            line.end();
            ++queue.rows;
        },
        [&](const SipView& p) { queue.add(sip_summary_row(tick_ts, tw.key, p, tw.sip_server_ip, tw.network_choice)); });
}

namespace {

// Appends `data` to the log at `path`. A file that this write creates (the first use, a change of
// path, or a folder removed meanwhile) starts with the header, so the log never becomes a
// headerless table. A write that fails leaves the file as it found it: cut back to its old length,
// or removed when this write created it (so that the next one writes the header).
std::optional<std::string> append_with_header(const std::string& path, const std::string& data) {
    const fs::path p = utf8_path(path);
    std::error_code ec;
    const bool existed = fs::exists(fs::symlink_status(p, ec));
    if (!existed) {
        const fs::path parent = p.parent_path();
        if (!parent.empty()) {
            fs::create_directories(parent, ec);
            if (ec)
                return describe(utf8_text(parent), ec);
        }
    }
    std::optional<std::uintmax_t> old_size;
    if (existed) {
        const std::uintmax_t size = fs::file_size(p, ec);
        if (!ec)
            old_size = size;
    }
    errno = 0;
    std::ofstream out(p, std::ios::binary | std::ios::app);
    if (!out)
        return describe(path, last_error());
    if (!existed)
        out << csv_header_line();
    out << data;
    out.close();
    if (!out.fail())
        return std::nullopt;
    const std::string failed = describe(path, last_error());
    if (!existed)
        fs::remove(p, ec);
    else if (old_size)
        fs::resize_file(p, *old_size, ec);
    return failed;
}

} // namespace

std::optional<std::string> CsvLog::_ensure_csv(const std::string& csv_log_path) {
    csv_path = csv_log_path;
    return append(std::string(), 0);
}

std::optional<std::string> CsvLog::append(const std::string& data, std::size_t rows) {
    auto err = append_with_header(csv_path, data);
    if (err) {
        lost_rows_ += rows;
    } else if (lost_rows_ > 0) {
        std::string line(lost_rows_ == 1 ? LOG_WRITE_RESUMED_ONE : LOG_WRITE_RESUMED);
        if (const auto n = line.find("{n}"); n != std::string::npos)
            line.replace(n, 3, std::to_string(lost_rows_));
        resumed_ = std::move(line);
        lost_rows_ = 0;
    }
    return err;
}

std::optional<std::string> CsvLog::append_rows(const std::vector<CsvRow>& rows) {
    CsvBatch batch;
    for (const auto& r : rows)
        batch.add(r);
    return append_batch(batch);
}

std::optional<std::string> CsvLog::append_batch(const CsvBatch& rows) {
    if (rows.empty())
        return std::nullopt;
    if (auto err = append(rows.text, rows.rows))
        return std::string(LOG_WRITE_FAILED) + *err;
    return std::nullopt;
}

bool CsvLog::write_analysis_row(const std::string& ts, const std::string& key, const std::string& text) {
    return !append(csv_line(analysis_row(ts, key, text)), 1);
}

std::optional<std::string> CsvLog::take_resumed_report() {
    return std::exchange(resumed_, std::nullopt);
}

} // namespace corvane
