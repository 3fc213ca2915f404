// The part of poll_sockets (socket.h) that BSD sockets and Winsock share: the PollItems as the
// system's poll records and their readiness back. Only for socket_posix.cpp and socket_win.cpp.
#pragma once

#include "core/platform/socket.h"

#include <chrono>
#include <thread>
#include <vector>

namespace corvane::detail {

// The system's event bits: to read, to write, and what else counts as readable (an error, a hang-up).
struct PollBits {
    short in, out, error;
};

// `poll(records, count, ms)` is the system's poll over `Record`s (fd, events, revents).
template <class Record, class Poll>
std::size_t poll_items(std::span<PollItem> items, int timeout_ms, PollBits bits, Poll poll) {
    timeout_ms = timeout_ms < 0 ? 0 : timeout_ms;
    // With nothing to wait for, only the time (WSAPoll refuses an empty set).
    if (items.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return 0;
    }
    std::vector<Record> records(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        PollItem& item = items[i];
        item.readable = item.writable = false;
        records[i].fd = static_cast<decltype(records[i].fd)>(item.socket);
        records[i].events =
            static_cast<short>((item.want_read ? bits.in : 0) | (item.want_write ? bits.out : 0));
        records[i].revents = 0;
    }
    if (poll(records.data(), records.size(), timeout_ms) <= 0)
        return 0;
    std::size_t ready = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i].readable = (records[i].revents & (bits.in | bits.error)) != 0;
        items[i].writable = (records[i].revents & bits.out) != 0;
        ready += items[i].readable || items[i].writable;
    }
    return ready;
}

} // namespace corvane::detail
