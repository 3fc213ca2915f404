// The voice class along the path: every interval one UDP probe per hop toward the target, each
// with the TTL of its hop, all from one source port to the target's SIP port and marked with one
// DSCP, so that they take the path (and the queue) of the call's signalling. Each hop answers with
// its time exceeded report (the destination with port unreachable), which quotes the IP header as
// the hop received it: the DSCP there is the marking that survived so far. Per hop the probe keeps
// loss, delay and jitter of its own rounds (never mixed into the hop's echo figures) and what the
// hop quoted.
//
// Matching: every probe of a round carries a UDP length of its own (12 + TTL + 64 x (round mod 4)
// payload bytes), and the first 8 bytes of the UDP header are in every quote (RFC 792), so a report
// names its probe without varying the ports, which would move the probes onto other ECMP paths.
//
// Threads: start() and stop() belong to the owner's thread; the probe runs its rounds on a thread of
// its own; view() may be called from any thread and copies under the probe's lock.
#pragma once

#include "core/platform/mutex.h"
#include "core/platform/path_probe.h"
#include "core/probing/quoted_header.h"
#include "core/probing/window_stats.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane {

// The DSCP in-path probes carry unless the settings name another: EF, as voice is marked.
inline constexpr int VOICE_CLASS_DSCP = 46;
inline constexpr int VOICE_CLASS_DEFAULT_PORT = 5060;
inline constexpr int CLASS_PROBE_MAX_HOPS = 48;

// What one hop said in a round of in-path probes.
struct ClassAnswer {
    int ttl = 0;
    std::string from;                          // the reporter
    std::optional<double> rtt_ms;              // none: no report in time
    bool answers = false;                      // time exceeded or port unreachable: the probe got this far
    bool destination = false;                  // port unreachable from the target itself
    std::optional<std::uint8_t> traffic_class; // quoted
    std::uint8_t quoted_ttl = 0;
    std::vector<MplsLabel> mpls;
};

// One hop's figures for the voice class.
struct ClassHop {
    int hop = 0;
    std::string ip;          // the latest reporter; empty while none answered
    ProbeStats stats;        // of the in-path probes only
    std::optional<int> dscp; // quoted by the latest report
    std::optional<int> ecn;
    bool remarked = false;             // the latest quote's DSCP differs from the one sent
    bool ttl_or_checksum_only = false; // the quote differs from what was sent only in TTL/checksum
    bool destination = false;          // the latest answer came from the target itself
    std::vector<MplsLabel> mpls;
    std::vector<std::string> reporters; // every address that ever answered for this hop, in order seen
};

struct ClassView {
    int dscp = VOICE_CLASS_DSCP; // sent
    std::uint16_t source_port = 0;
    std::uint16_t port = VOICE_CLASS_DEFAULT_PORT;
    std::int64_t rounds = 0;
    std::vector<ClassHop> hops; // hop 1 first, up to the first that is the destination
    // The first hop whose quote says the marking was changed before it; none while kept.
    std::optional<int> changed_at_hop;
    std::string why_not; // set when the probe cannot run here
    // Whether the reports carry the quoted header: false where they come from the error queue (no
    // CAP_NET_RAW), which gives loss and delay of the class but no DSCP seen.
    bool quotes = true;
};

// What the voice class view says while its reports carry no quoted header.
inline constexpr const char* NO_QUOTES_TEXT =
    "DSCP not seen: without CAP_NET_RAW the hops' reports come without the header they quote";

// The text of the marking in the overview: "EF kept to the destination", "EF cleared at hop 3",
// "EF changed to AF41 at hop 3"; empty before any hop answered.
std::string marking_text(const ClassView& view);
// "EF cleared between hop 2 (198.51.100.2) and hop 3 (203.0.113.10)"; empty while kept.
std::string marking_change_detail(const ClassView& view);

// The rows of the voice class view, in VOICE_CLASS_TABLE_COLUMNS' order: a hop's DSCP by name
// ("EF", "DF", "AF41"), empty where it never answered.
std::vector<std::vector<std::string>> voice_class_rows(const ClassView& view);

// The status line of a start whose in-path probes cannot run here.
std::string voice_class_unavailable_text(const std::string& why_not);

// The probe's round logic without sockets: what to send and what a report means.
class ClassRounds {
public:
    ClassRounds(std::string target, std::uint16_t port, std::uint16_t source_port, int dscp, int max_hops);
    // The payload of the probe with `ttl` in round `round`.
    std::vector<std::uint8_t> payload(int ttl, std::int64_t round) const;
    // Which probe of `round` the report answers (its TTL), read into `answer`; none for a report
    // of anything else (another program's, an older round's).
    std::optional<int> match(const PathReport& report, std::int64_t round, ClassAnswer& answer) const;
    int max_hops() const { return max_hops_; }

private:
    std::string target_;
    std::array<std::uint8_t, 4> target_bytes_{};
    std::uint16_t port_;
    std::uint16_t source_port_;
    int dscp_;
    int max_hops_;
};

struct ClassProbeOptions {
    std::string target; // IPv4 address
    std::uint16_t port = VOICE_CLASS_DEFAULT_PORT;
    std::optional<std::string> source;
    int dscp = VOICE_CLASS_DSCP;
    int max_hops = 30; // the discovered path's length
    int window = 60;
    double interval = 1.0;
    int timeout_ms = 1000;
};

class ClassProbe {
public:
    explicit ClassProbe(ClassProbeOptions options);
    ~ClassProbe();
    ClassProbe(const ClassProbe&) = delete;
    ClassProbe& operator=(const ClassProbe&) = delete;

    // Opens the sockets (in the calling thread's network namespace) and starts the rounds. False,
    // with view().why_not saying why, when this system cannot probe so.
    bool start();
    // Ends the rounds and waits for the thread (at most one receive slice).
    void stop();
    ClassView view() const;

    // Folds one finished round into the figures (the thread's own; public for tests).
    void add_round(const std::vector<ClassAnswer>& answers);

private:
    void run();

    const ClassProbeOptions options_;
    std::unique_ptr<PathSocket> socket_;
    std::unique_ptr<ClassRounds> rounds_;
    std::atomic<bool> running_{false};
    std::thread thread_;
    Mutex stop_mutex_;
    CondVar stop_cv_;

    struct HopState {
        std::deque<ProbeSample> window;
        std::int64_t sent = 0;
        std::int64_t recv = 0;
        ClassHop last;
    };
    mutable Mutex mutex_;
    std::vector<HopState> hops_ GUARDED_BY(mutex_);
    std::int64_t round_count_ GUARDED_BY(mutex_) = 0;
    std::uint16_t source_port_ GUARDED_BY(mutex_) = 0;
    bool quotes_ GUARDED_BY(mutex_) = true;
    std::string why_not_ GUARDED_BY(mutex_);
};

} // namespace corvane
