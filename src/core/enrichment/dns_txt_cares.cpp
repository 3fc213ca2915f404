// TXT queries through c-ares, driven by the platform's poll over its sockets until the answer or
// the deadline.
#include "core/enrichment/dns_txt.h"

#include "core/platform/socket.h"
#include "core/settings/number_text.h"

#include <ares.h>

#include <chrono>
#include <climits>
#include <mutex>

namespace corvane {
namespace {

// DNS class IN and record type TXT.
constexpr int DNS_CLASS_IN = 1;
constexpr int DNS_TYPE_TXT = 16;

struct QueryState {
    bool done = false;
    std::optional<std::vector<std::string>> records;
};

void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
    auto* q = static_cast<QueryState*>(arg);
    q->done = true;
    if (status != ARES_SUCCESS)
        return;
    ares_txt_ext* txt = nullptr;
    if (ares_parse_txt_reply_ext(abuf, alen, &txt) != ARES_SUCCESS)
        return;
    std::vector<std::string> records;
    for (ares_txt_ext* t = txt; t; t = t->next) {
        if (t->record_start || records.empty())
            records.emplace_back();
        records.back().append(reinterpret_cast<const char*>(t->txt), t->length);
    }
    ares_free_data(txt);
    q->records = std::move(records);
}

// "host:port" or "host" as the "address:port" that c-ares takes; none when it does not resolve.
std::optional<std::string> server_csv(const std::string& server) {
    std::string host = server;
    long long port = 53;
    if (auto colon = server.rfind(':'); colon != std::string::npos) {
        host = server.substr(0, colon);
        const auto p = parse_plain_whole(server.substr(colon + 1));
        if (!p || *p < 1 || *p > 65535)
            return std::nullopt;
        port = *p;
    }
    const auto e = resolve_ipv4(host, port);
    if (!e)
        return std::nullopt;
    return ipv4_text(e->address) + ":" + std::to_string(port);
}

} // namespace

bool dns_txt_available() { return true; }

std::optional<std::vector<std::string>> dns_txt(const std::string& name, const std::optional<std::string>& server,
                                                double timeout_seconds) {
    static std::once_flag init_once;
    static int init_status = ARES_SUCCESS;
    std::call_once(init_once, [] {
        // c-ares leaves starting the system's sockets to the program.
        init_status = sockets_ready() ? ares_library_init(ARES_LIB_INIT_ALL) : ARES_ENOTINITIALIZED;
    });
    if (init_status != ARES_SUCCESS || !(timeout_seconds > 0))
        return std::nullopt;

    std::optional<std::string> csv;
    if (server) {
        csv = server_csv(*server);
        if (!csv)
            return std::nullopt;
    }
    ares_options opts{};
    opts.timeout = static_cast<int>(timeout_seconds * 1000 / 2) + 1; // two tries within the time-out
    opts.tries = 2;
    int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    ares_channel channel = nullptr;
    if (ares_init_options(&channel, &opts, mask) != ARES_SUCCESS)
        return std::nullopt;
    if (csv && ares_set_servers_ports_csv(channel, csv->c_str()) != ARES_SUCCESS) {
        ares_destroy(channel);
        return std::nullopt;
    }

    QueryState q;
    ares_query(channel, name.c_str(), DNS_CLASS_IN, DNS_TYPE_TXT, on_answer, &q);
    using Clock = std::chrono::steady_clock;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_seconds));
    while (!q.done) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero())
            break;
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        const int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
        PollItem items[ARES_GETSOCK_MAXNUM];
        std::size_t n = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            PollItem item;
            item.socket = static_cast<NativeSocket>(socks[i]);
            item.want_read = ARES_GETSOCK_READABLE(bits, i);
            item.want_write = ARES_GETSOCK_WRITABLE(bits, i);
            if (item.want_read || item.want_write)
                items[n++] = item;
        }
        timeval tv_max{}, tv{};
        const auto left_us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
        tv_max.tv_sec = static_cast<decltype(tv_max.tv_sec)>(left_us / 1000000);
        tv_max.tv_usec = static_cast<decltype(tv_max.tv_usec)>(left_us % 1000000);
        const timeval* t = ares_timeout(channel, &tv_max, &tv);
        long long wait_ms = static_cast<long long>(t->tv_sec) * 1000 + (t->tv_usec + 999) / 1000;
        if (wait_ms > INT_MAX)
            wait_ms = INT_MAX;
        if (n == 0 && wait_ms == 0)
            wait_ms = 1;
        const bool any = poll_sockets(std::span(items, n), static_cast<int>(wait_ms)) > 0;
        for (std::size_t i = 0; i < n; ++i) {
            const auto fd = static_cast<ares_socket_t>(items[i].socket);
            if (items[i].readable || items[i].writable)
                ares_process_fd(channel, items[i].readable ? fd : ARES_SOCKET_BAD,
                                items[i].writable ? fd : ARES_SOCKET_BAD);
        }
        if (!any)
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD); // lets c-ares handle its time-outs
    }
    ares_destroy(channel); // calls on_answer with ARES_EDESTRUCTION when still pending
    return q.records;
}

} // namespace corvane
