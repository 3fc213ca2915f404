// The STAMP Session-Reflector: stateful per session (the sender's address, port and SSID), each
// with its own sequence numbers, so that a sender can tell which way a packet was lost; the
// sender's TTL copied from the packet; RFC 8972's SSID and Class-of-Service TLV answered; other
// TLVs returned with the U flag. A reply is never longer than its request. Sessions are bounded
// in all and per address; the idle ones make way for new ones.
//
// StampReflector is the pure part (bytes and arrival facts in, reply out) and is not
// thread-safe; run_reflector() drives it over sockets on the calling thread.
#pragma once

#include "core/platform/datagram.h"
#include "core/stream/stamp_packet.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct ReflectorOptions {
    StampMode mode = StampMode::unauthenticated;
    StampKey key;
    std::size_t max_sessions = 4096;
    std::size_t max_sessions_per_address = 64;
    double idle_seconds = 300.0; // a session unheard this long may make way for a new one
};

struct ReflectorReply {
    std::string bytes;
    std::uint8_t tclass = 0; // the traffic class to send it with
    bool new_session = false;
    std::uint16_t ssid = 0;
};

struct ReflectorCounters {
    std::uint64_t received = 0;
    std::uint64_t reflected = 0;
    std::uint64_t dropped = 0; // too short, failed HMAC, or over a session limit
};

class StampReflector {
public:
    explicit StampReflector(ReflectorOptions options);

    // The reply to `request`, stamped as sent at `send_time` with the given clock state; none
    // when the request is dropped.
    std::optional<ReflectorReply> reflect(const Datagram& request, WallTime send_time, const ClockSync& clock);

    std::size_t session_count() const { return sessions_.size(); }
    const ReflectorCounters& counters() const { return counters_; }

private:
    struct Key {
        IpEndpoint from;
        std::uint16_t ssid = 0;
        friend auto operator<=>(const Key&, const Key&) = default;
    };
    struct Session {
        std::uint32_t next_seq = 0;
        WallTime last_seen{};
    };
    Session* session_for(const Key& key, WallTime now, bool& created);

    ReflectorOptions options_;
    std::map<Key, Session> sessions_;
    std::map<IpAddress, std::size_t> per_address_;
    ReflectorCounters counters_;
};

// Serves every socket in `sockets` until `stop` is set (checked at least every 200 ms); each new
// session is told to `on_session` (sender, SSID). Returns the counters.
ReflectorCounters run_reflector(std::vector<DatagramSocket>& sockets, const ReflectorOptions& options,
                                const std::atomic<bool>& stop,
                                const std::function<void(const IpEndpoint&, std::uint16_t)>& on_session);

} // namespace corvane
