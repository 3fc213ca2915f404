// ICMP echo sent and received by the program itself, without starting a ping process. One
// implementation per platform (icmp_posix.cpp: ICMP datagram sockets, else one shared raw socket;
// icmp_win.cpp: IcmpSendEcho2Ex); CMake compiles exactly one.
//
// Thread safety: an IcmpEngine may be used from any number of threads; each IcmpEcho from one
// thread at a time (a hop monitor's own). Both may be dropped in any order: a channel keeps what it
// needs of its engine alive. EchoRounds are called on the engine's own thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace corvane {

// One monitor's echo channel, sending from the source address it was opened with.
class IcmpEcho {
public:
    virtual ~IcmpEcho() = default;
    // One echo request to `ip`, waiting at most timeout_ms: the reply's round-trip time in
    // milliseconds, or none when no echo reply came from `ip` in time (an error report such as
    // time exceeded or unreachable, a reply from another address, a send that failed).
    virtual std::optional<double> echo(const std::string& ip, int timeout_ms) = 0;
    // Whether the last echo() could not be sent at all: no route from here, or the link is down.
    virtual bool last_unsent() const { return false; }
    // Whether the last echo() timed out while this machine's own receive buffer dropped replies:
    // its answer may have been one of them, so the round says nothing about the network.
    virtual bool last_overloaded() const { return false; }
};

// What one echo round came to.
struct EchoOutcome {
    std::optional<double> ms; // the reply's round-trip time; none: no reply in time
    bool unsent = false;      // the request could not be sent (no route, link down)
    bool overloaded = false;  // timed out while this machine's receive buffer dropped replies
};

// One party to a periodic echo (a hop monitor). The engine calls it on its own thread, one call at a
// time, and keeps it alive until ended(); calls must be quick, as they delay every other echo.
class EchoRounds {
public:
    virtual ~EchoRounds() = default;
    // A round is about to be sent: whether this party takes it. False leaves the echo for good.
    virtual bool begin_round() = 0;
    // A round this party took has ended. Several may be in flight; they end in the order they began.
    virtual void end_round(const EchoOutcome& outcome) = 0;
    // The party has left (begin_round said false) and its last round has ended; it is never called
    // again.
    virtual void ended() = 0;
};

class IcmpEngine {
public:
    virtual ~IcmpEngine() = default;
    // How the echoes travel: "datagram socket", "raw socket" or "IcmpSendEcho2Ex".
    virtual const char* path() const = 0;
    // A channel from `source` (an IPv4 address; none: the system chooses). A source that cannot
    // be bound gives a channel whose every echo is lost.
    virtual std::unique_ptr<IcmpEcho> open(const std::optional<std::string>& source) = 0;
    // Joins `rounds` to the periodic echo to `ip` (an IPv4 address) from `source`: one request every
    // `interval` seconds, whether or not the last one was answered; each round ends at its reply,
    // an error report or timeout_ms. Every party with the same address, source, interval and
    // time-out shares the same requests; a new party takes the next round. False when this engine
    // does not run rounds itself: the caller then sends each round through a channel of open().
    virtual bool join_rounds(const std::optional<std::string>& source, const std::string& ip, double interval,
                             int timeout_ms, std::shared_ptr<EchoRounds> rounds) {
        (void)source, (void)ip, (void)interval, (void)timeout_ms, (void)rounds;
        return false;
    }
};

struct IcmpOpenResult {
    std::shared_ptr<IcmpEngine> engine; // null when this process may not send ICMP itself
    std::string why_not;                // then: what was tried and what the system answered
};

// Opens the engine. On Linux it tries an ICMP datagram socket (allowed when
// net.ipv4.ping_group_range admits one of the process's groups), then a raw socket (CAP_NET_RAW);
// its sockets live in the network namespace of the thread that opens each channel.
// `receive_buffer`: the bytes each receiving socket may hold; 0 for the engine's own choice.
IcmpOpenResult open_icmp_engine(int receive_buffer = 0);

// Whether the headless monitor probes with this engine when nothing names one: on Linux, where
// datagram sockets or CAP_NET_RAW are the usual way; on Windows the system ping stays its default.
bool icmp_engine_by_default();

} // namespace corvane
