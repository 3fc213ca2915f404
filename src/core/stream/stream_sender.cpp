#include "core/stream/stream_sender.h"

#include "core/platform/background_thread.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace corvane {
namespace {

using Steady = std::chrono::steady_clock;
constexpr double kKeepSeconds = 70.0;

WallTime::duration seconds_of(double s) {
    return std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(s));
}

} // namespace

const std::vector<double>& stream_rtt_bounds() {
    static const std::vector<double> bounds = [] {
        std::vector<double> b;
        // Three significant digits keep the bounds' texts short: 0.000274, not 0.0002743999999999999.
        for (double v = 0.0001; v <= 1.0; v *= 1.4) {
            char text[32];
            std::snprintf(text, sizeof text, "%.3g", v);
            b.push_back(std::strtod(text, nullptr));
        }
        return b;
    }();
    return bounds;
}

SenderPacket stream_test_packet(const StreamOptions& o, std::uint32_t seq, WallTime now, const ClockSync& clock) {
    SenderPacket p;
    p.seq = seq;
    p.timestamp = ntp_timestamp(now);
    p.error_estimate = ErrorEstimate::covering(clock.error_seconds, clock.synchronised).field();
    p.ssid = o.ssid;
    std::size_t size = o.mode == StampMode::authenticated ? kStampAuthSize + 4 + kStampHmacSize : kStampBaseSize;
    if (o.class_of_service) {
        ClassOfService cos;
        cos.dscp1 = static_cast<std::uint8_t>(o.dscp);
        p.trailer.tlvs.push_back({0, kTlvClassOfService, cos.value()});
        size += 8;
    }
    if (o.profile.udp_payload >= size + 4)
        p.trailer.tlvs.push_back({0, kTlvExtraPadding, std::string(o.profile.udp_payload - size - 4, '\0')});
    if (o.mode == StampMode::authenticated && p.trailer.tlvs.empty())
        p.trailer.tlvs.push_back({0, kTlvExtraPadding, {}});
    return p;
}

std::shared_ptr<StreamSender> StreamSender::create(StreamOptions options) {
    return std::shared_ptr<StreamSender>(new StreamSender(std::move(options)));
}

StreamSender::StreamSender(StreamOptions options) : options_(std::move(options)) {
    done_future_ = done_.get_future();
}

StreamSender::~StreamSender() = default;

bool StreamSender::start() {
    if (started_)
        return running.load();
    socket_ = DatagramSocket::open(options_.reflector.address.family());
    if (!socket_.valid())
        return false;
    socket_.set_tclass(static_cast<std::uint8_t>(options_.dscp << 2));
    started_ = true;
    running = true;
    start_background_thread([self = shared_from_this()] { self->run(self); });
    return true;
}

void StreamSender::stop() {
    running = false;
    if (started_)
        done_future_.wait_for(std::chrono::seconds(2));
}

void StreamSender::run(std::shared_ptr<StreamSender> self) {
    const auto interval = std::chrono::duration_cast<Steady::duration>(
        std::chrono::duration<double>(options_.profile.interval_seconds));
    auto next = Steady::now();
    std::uint32_t seq = 0;
    ClockSync clock = clock_sync();
    auto clock_asked = Steady::now();
    while (running.load()) {
        auto now = Steady::now();
        if (now >= next) {
            if (now - clock_asked > std::chrono::seconds(1)) {
                clock = clock_sync();
                clock_asked = now;
            }
            const WallTime wall = system_wall_clock().now();
            const SenderPacket p = stream_test_packet(options_, seq, wall, clock);
            const std::string bytes = encode_sender(p, options_.mode, options_.key);
            {
                MutexLock lock(mutex_);
                StreamPacket rec;
                rec.seq = seq;
                rec.sent_at = wall;
                rec.t1 = p.timestamp;
                packets_.push_back(rec);
                settle(wall);
            }
            socket_.send_to(bytes, options_.reflector);
            ++seq;
            ++sent_;
            next += interval;
            // A sender held up for longer than a packet keeps to its grid from now on rather than
            // sending the missed packets in a burst.
            if (Steady::now() - next > interval)
                next = Steady::now() + interval;
            continue;
        }
        const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        // Everything waiting is read, then at most until the next send.
        if (auto d = socket_.receive(static_cast<int>(wait_ms))) {
            take_answer(*d);
            while (auto more = socket_.receive(0))
                take_answer(*more);
        }
    }
    done_.set_value();
    (void)self;
}

void StreamSender::take_answer(const Datagram& d) {
    if (d.from != options_.reflector)
        return;
    const ReflectorParse in = parse_reflector(d.bytes, options_.mode, options_.key);
    // A reflector of RFC 8762 alone leaves the SSID zero; the sender's own timestamp still has to
    // come back.
    if (in.status != StampParse::ok || (in.packet.ssid != options_.ssid && in.packet.ssid != 0))
        return;
    const ReflectorPacket& r = in.packet;
    MutexLock lock(mutex_);
    if (packets_.empty() || r.sender_seq < packets_.front().seq || r.sender_seq > packets_.back().seq)
        return;
    StreamPacket& p = packets_[r.sender_seq - packets_.front().seq];
    if (p.t1 != r.sender_timestamp)
        return; // not the packet we sent under this number
    if (p.answered) {
        if (p.reflector_seq == r.seq)
            ++p.repeated_answers;
        else
            ++p.extra_reflector_seqs;
        return;
    }
    p.answered = true;
    p.reflector_seq = r.seq;
    p.t2 = r.receive_timestamp;
    p.t3 = r.timestamp;
    p.t4 = ntp_timestamp(d.received);
    p.synchronised = ErrorEstimate::from_field(r.error_estimate).synchronised &&
                     ErrorEstimate::from_field(r.sender_error_estimate).synchronised;
    p.arrival = ++arrivals_;
    p.reverse_tclass = d.tclass;
    p.sender_ttl = r.sender_ttl;
    for (const auto& tlv : r.trailer.tlvs)
        if (tlv.type == kTlvClassOfService && !(tlv.flags & (kTlvUnrecognized | kTlvMalformed)))
            if (auto cos = ClassOfService::parse(tlv.value))
                p.forward_tclass = static_cast<std::uint8_t>(cos->dscp2 << 2 | cos->ecn);
}

void StreamSender::settle(WallTime now) {
    // Packets whose answer time is over go into the totals, in whole one-second batches so that
    // the split by direction has answers on both sides of each gap.
    const WallTime due = now - seconds_of(options_.answer_wait_seconds);
    if (packets_.empty())
        return;
    const std::uint32_t base = packets_.front().seq;
    std::size_t first = settled_seq_ > base ? settled_seq_ - base : 0;
    std::size_t end = first;
    while (end < packets_.size() && packets_[end].sent_at <= due)
        ++end;
    if (end > first && packets_[end - 1].sent_at - packets_[first].sent_at >= std::chrono::seconds(1)) {
        const std::vector<StreamPacket> batch(packets_.begin() + static_cast<std::ptrdiff_t>(first),
                                              packets_.begin() + static_cast<std::ptrdiff_t>(end));
        const StreamFigures f = stream_figures(batch, {options_.buffer_ms, options_.profile.codec});
        totals_.sent += f.sent;
        totals_.forward_lost += f.forward.lost;
        totals_.reverse_lost += f.reverse.lost;
        totals_.forward_discarded += f.forward.discarded;
        totals_.reverse_discarded += f.reverse.discarded;
        const auto& bounds = stream_rtt_bounds();
        for (const auto& p : batch) {
            if (!p.answered)
                continue;
            const double rtt = ntp_difference(p.t4, p.t1) - ntp_difference(p.t3, p.t2);
            const auto at = std::lower_bound(bounds.begin(), bounds.end(), rtt) - bounds.begin();
            ++totals_.rtt_counts[static_cast<std::size_t>(at)];
            totals_.rtt_sum_seconds += rtt;
        }
        settled_seq_ = batch.back().seq + 1;
    }
    while (!packets_.empty() && packets_.front().sent_at < now - seconds_of(kKeepSeconds))
        packets_.pop_front();
}

StreamFigures StreamSender::figures(double window_seconds) const {
    const WallTime now = system_wall_clock().now();
    const WallTime due = now - seconds_of(options_.answer_wait_seconds);
    const WallTime from = due - seconds_of(window_seconds);
    std::vector<StreamPacket> window;
    {
        MutexLock lock(mutex_);
        for (const auto& p : packets_)
            if (p.sent_at > from && p.sent_at <= due)
                window.push_back(p);
    }
    return stream_figures(window, {options_.buffer_ms, options_.profile.codec});
}

StreamTotals StreamSender::totals() const {
    MutexLock lock(mutex_);
    return totals_;
}

} // namespace corvane
