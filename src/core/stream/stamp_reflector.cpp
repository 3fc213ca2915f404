#include "core/stream/stamp_reflector.h"

#include "core/platform/socket.h"

#include <chrono>

namespace corvane {

StampReflector::StampReflector(ReflectorOptions options) : options_(std::move(options)) {}

StampReflector::Session* StampReflector::session_for(const Key& key, WallTime now, bool& created) {
    created = false;
    if (auto it = sessions_.find(key); it != sessions_.end())
        return &it->second;
    auto idle = [&](const Session& s) {
        return now - s.last_seen > std::chrono::duration_cast<WallTime::duration>(
                                       std::chrono::duration<double>(options_.idle_seconds));
    };
    auto forget = [&](std::map<Key, Session>::iterator it) {
        if (auto pa = per_address_.find(it->first.from.address); pa != per_address_.end() && --pa->second == 0)
            per_address_.erase(pa);
        return sessions_.erase(it);
    };
    auto count_of = [&](const IpAddress& a) -> std::size_t {
        const auto it = per_address_.find(a);
        return it == per_address_.end() ? 0 : it->second;
    };
    if (count_of(key.from.address) >= options_.max_sessions_per_address) {
        // This address's own idle sessions may make way; nobody else's.
        for (auto it = sessions_.begin();
             it != sessions_.end() && count_of(key.from.address) >= options_.max_sessions_per_address;)
            it = it->first.from.address == key.from.address && idle(it->second) ? forget(it) : std::next(it);
        if (count_of(key.from.address) >= options_.max_sessions_per_address)
            return nullptr;
    }
    if (sessions_.size() >= options_.max_sessions) {
        for (auto it = sessions_.begin(); it != sessions_.end();)
            it = idle(it->second) ? forget(it) : std::next(it);
        if (sessions_.size() >= options_.max_sessions)
            return nullptr;
    }
    ++per_address_[key.from.address];
    created = true;
    return &sessions_[key];
}

std::optional<ReflectorReply> StampReflector::reflect(const Datagram& request, WallTime send_time,
                                                      const ClockSync& clock) {
    ++counters_.received;
    const SenderParse in = parse_sender(request.bytes, options_.mode, options_.key);
    if (in.status != StampParse::ok) {
        ++counters_.dropped;
        return std::nullopt;
    }
    bool created = false;
    Session* session = session_for({request.from, in.packet.ssid}, request.received, created);
    if (!session) {
        ++counters_.dropped;
        return std::nullopt;
    }
    session->last_seen = request.received;

    ReflectorPacket out;
    out.seq = session->next_seq++;
    out.timestamp = ntp_timestamp(send_time);
    out.error_estimate = ErrorEstimate::covering(clock.error_seconds, clock.synchronised).field();
    out.ssid = in.packet.ssid;
    out.receive_timestamp = ntp_timestamp(request.received);
    out.sender_seq = in.packet.seq;
    out.sender_timestamp = in.packet.timestamp;
    out.sender_error_estimate = in.packet.error_estimate;
    out.sender_ttl = request.ttl.value_or(0);

    ReflectorReply reply;
    // Without a Class-of-Service request the answer goes back as the request came.
    reply.tclass = static_cast<std::uint8_t>(request.tclass.value_or(0) & 0xfc);
    out.trailer = in.packet.trailer;
    for (auto& tlv : out.trailer.tlvs) {
        switch (tlv.type) {
        case kTlvExtraPadding:
            break;
        case kTlvHmac:
            if (!in.tlv_hmac_ok)
                tlv.flags |= kTlvIntegrity;
            break;
        case kTlvClassOfService:
            if (auto cos = ClassOfService::parse(tlv.value)) {
                cos->dscp2 = static_cast<std::uint8_t>(request.tclass.value_or(0) >> 2);
                cos->ecn = static_cast<std::uint8_t>(request.tclass.value_or(0) & 0x03);
                cos->rp = 0;
                reply.tclass = static_cast<std::uint8_t>(cos->dscp1 << 2);
                tlv.value = cos->value();
            } else {
                tlv.flags |= kTlvMalformed;
            }
            break;
        default:
            tlv.flags |= kTlvUnrecognized;
            break;
        }
    }
    reply.bytes = encode_reflector(out, options_.mode, options_.key);
    if (reply.bytes.size() > request.bytes.size()) {
        // Never more out than in: a reply that would grow is not sent.
        --session->next_seq;
        ++counters_.dropped;
        return std::nullopt;
    }
    reply.new_session = created;
    reply.ssid = in.packet.ssid;
    ++counters_.reflected;
    return reply;
}

ReflectorCounters run_reflector(std::vector<DatagramSocket>& sockets, const ReflectorOptions& options,
                                const std::atomic<bool>& stop,
                                const std::function<void(const IpEndpoint&, std::uint16_t)>& on_session) {
    StampReflector reflector(options);
    std::vector<PollItem> items(sockets.size());
    // The clock's state changes slowly; it is asked once a second, not once a packet.
    ClockSync clock = clock_sync();
    auto clock_asked = std::chrono::steady_clock::now();
    while (!stop.load()) {
        for (std::size_t i = 0; i < sockets.size(); ++i)
            items[i] = {sockets[i].native_handle(), true, false, false, false};
        if (poll_sockets(items, 200) == 0)
            continue;
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            if (!items[i].readable)
                continue;
            // Whatever is waiting, a bounded batch at a time so that no socket starves the others.
            for (int n = 0; n < 64; ++n) {
                auto d = sockets[i].receive(0);
                if (!d)
                    break;
                if (std::chrono::steady_clock::now() - clock_asked > std::chrono::seconds(1)) {
                    clock = clock_sync();
                    clock_asked = std::chrono::steady_clock::now();
                }
                auto reply = reflector.reflect(*d, system_wall_clock().now(), clock);
                if (!reply)
                    continue;
                if (reply->new_session && on_session)
                    on_session(d->from, reply->ssid);
                sockets[i].set_tclass(reply->tclass);
                sockets[i].send_to(reply->bytes, d->from);
            }
        }
    }
    return reflector.counters();
}

} // namespace corvane
