// The Session-Sender of a voice stream: one thread that sends a profile's test packets on its
// grid, marked with the voice DSCP, and reads the reflector's answers (kernel arrival times where
// the system gives them) between sends. It keeps the last 70 s of packets, from which figures()
// works out each direction's figures over a window. Totals since the start are counted as
// packets leave the kept span's answer time.
//
// Thread safety: start() and stop() from the owner's thread; figures(), sent() and totals() from
// any thread. The thread holds its own shared_ptr, so the sender outlives its owner's copy
// until the thread ends.
#pragma once

#include "core/platform/datagram.h"
#include "core/platform/mutex.h"
#include "core/stream/stamp_packet.h"
#include "core/stream/stream_figures.h"
#include "core/stream/stream_profile.h"

#include <atomic>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <vector>

namespace corvane {

struct StreamOptions {
    IpEndpoint reflector;
    StreamProfile profile = *stream_profile("g711");
    int dscp = 46; // EF
    StampMode mode = StampMode::unauthenticated;
    StampKey key;
    std::uint16_t ssid = 0;
    double buffer_ms = 60.0;
    // Ask the reflector for the marking it received (RFC 8972's Class-of-Service TLV).
    bool class_of_service = true;
    // How long an answer may take before its packet counts as lost.
    double answer_wait_seconds = 1.0;
};

// Upper bounds of the stream's round-trip buckets in seconds: from 0.1 ms growing by 1.4 to a
// second, three significant digits (0.0001 ... 0.882, 27 bounds), then +Inf.
const std::vector<double>& stream_rtt_bounds();

struct StreamTotals {
    std::int64_t sent = 0; // settled: had their time to be answered
    // The round trips of the settled answers: counts per bucket of stream_rtt_bounds(), the last
    // one +Inf, not cumulative; their sum in seconds.
    std::vector<std::uint64_t> rtt_counts = std::vector<std::uint64_t>(stream_rtt_bounds().size() + 1, 0);
    double rtt_sum_seconds = 0.0;
    std::int64_t forward_lost = 0;
    std::int64_t reverse_lost = 0;
    std::int64_t forward_discarded = 0;
    std::int64_t reverse_discarded = 0;
};

// The test packet a profile sends: the base packet, the Class-of-Service TLV when asked for, and
// Extra Padding up to the profile's size (never under STAMP's own).
SenderPacket stream_test_packet(const StreamOptions& o, std::uint32_t seq, WallTime now, const ClockSync& clock);

class StreamSender : public std::enable_shared_from_this<StreamSender> {
public:
    static std::shared_ptr<StreamSender> create(StreamOptions options);
    ~StreamSender();

    // Opens the socket and starts the thread; false when no socket could be had.
    bool start();
    // Stops sending and waits (up to 2 s) for the thread to end.
    void stop();

    const StreamOptions& options() const { return options_; }
    std::int64_t sent() const { return sent_.load(); }
    // The figures of the packets sent in the last `window_seconds` that have had their time to be
    // answered.
    StreamFigures figures(double window_seconds) const;
    StreamTotals totals() const;

    std::atomic<bool> running{false};

private:
    explicit StreamSender(StreamOptions options);
    void run(std::shared_ptr<StreamSender> self);
    void take_answer(const Datagram& d);
    void settle(WallTime now) REQUIRES(mutex_);

    StreamOptions options_;
    DatagramSocket socket_;
    std::atomic<std::int64_t> sent_{0};
    std::promise<void> done_;
    std::future<void> done_future_;
    bool started_ = false;

    mutable Mutex mutex_;
    std::deque<StreamPacket> packets_ GUARDED_BY(mutex_);
    std::uint64_t arrivals_ GUARDED_BY(mutex_) = 0;
    std::uint32_t settled_seq_ GUARDED_BY(mutex_) = 0; // packets below it are in totals_
    StreamTotals totals_ GUARDED_BY(mutex_);
};

} // namespace corvane
