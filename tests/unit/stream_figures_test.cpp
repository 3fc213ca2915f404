// A voice stream's figures from packet records made by hand: loss split by direction through the
// reflector's sequence numbers, duplicates, reordering, RFC 3550 jitter, delay only when
// synchronised, de-jitter discards, BurstR and MOS; and the reflector's answers.
#include "core/stream/stamp_reflector.h"
#include "core/stream/stream_figures.h"
#include "core/stream/stream_sender.h"
#include "core/stream/stream_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace corvane {
namespace {

constexpr std::uint64_t kSecond = 1ull << 32;
std::uint64_t ms(double v) {
    return static_cast<std::uint64_t>(std::llround(v / 1000.0 * static_cast<double>(kSecond)));
}

// Packets every 20 ms; `forward_lost` never reach the reflector, `reverse_lost` reach it but
// their answers do not come back. Each way's transit is 10 ms plus `extra(seq)`.
std::vector<StreamPacket> stream(int n, const std::set<int>& forward_lost, const std::set<int>& reverse_lost,
                                 double (*fwd_extra)(int) = nullptr, double (*rev_extra)(int) = nullptr,
                                 bool synced = false) {
    std::vector<StreamPacket> out;
    std::uint32_t r = 0;
    std::uint64_t arrival = 0;
    const std::uint64_t base = 1000 * kSecond;
    for (int i = 0; i < n; ++i) {
        StreamPacket p;
        p.seq = static_cast<std::uint32_t>(i);
        p.t1 = base + ms(20.0 * i);
        if (!forward_lost.count(i)) {
            p.reflector_seq = r++;
            p.t2 = p.t1 + ms(10.0 + (fwd_extra ? fwd_extra(i) : 0.0));
            p.t3 = p.t2 + ms(0.1);
            p.t4 = p.t3 + ms(10.0 + (rev_extra ? rev_extra(i) : 0.0));
            if (!reverse_lost.count(i)) {
                p.answered = true;
                p.arrival = ++arrival;
                p.synchronised = synced;
                p.forward_tclass = 46 << 2;
                p.reverse_tclass = 46 << 2;
            }
        }
        out.push_back(p);
    }
    return out;
}

std::set<int> every(int step, int from, int n) {
    std::set<int> s;
    for (int i = from; i < n; i += step)
        s.insert(i);
    return s;
}

TEST(StreamFigures, LossIsSplitByDirection) {
    const struct {
        const char* name;
        std::set<int> fwd, rev;
        std::int64_t want_fwd, want_rev;
    } cases[] = {
        {"none", {}, {}, 0, 0},
        {"forward every tenth", every(10, 5, 500), {}, 50, 0},
        {"reverse every tenth", {}, every(10, 5, 500), 0, 50},
        {"both, in one gap", {100, 101}, {102, 103, 104}, 2, 3},
        {"a forward burst", {200, 201, 202, 203, 204, 205}, {}, 6, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StreamFigures f = stream_figures(stream(500, c.fwd, c.rev), {});
        EXPECT_EQ(f.sent, 500);
        EXPECT_EQ(f.forward.lost, c.want_fwd);
        EXPECT_EQ(f.reverse.lost, c.want_rev);
        EXPECT_DOUBLE_EQ(f.forward.loss_pc, 100.0 * c.want_fwd / 500);
        EXPECT_DOUBLE_EQ(f.reverse.loss_pc, 100.0 * c.want_rev / (500 - c.want_fwd));
    }
}

TEST(StreamFigures, LossAtTheEdgesIsSharedAsInside) {
    // Lost before the first answer and after the last: split as the loss between answers was.
    std::set<int> rev = every(10, 5, 100);
    rev.insert({0, 1, 98, 99});
    const StreamFigures f = stream_figures(stream(100, {}, rev), {});
    EXPECT_EQ(f.forward.lost + f.reverse.lost, 14);
    EXPECT_EQ(f.forward.lost, 0);
    // Nothing answered at all: all of it counts forward.
    const StreamFigures none = stream_figures(stream(50, every(1, 0, 50), {}), {});
    EXPECT_EQ(none.forward.lost, 50);
    EXPECT_DOUBLE_EQ(none.forward.loss_pc, 100.0);
    ASSERT_TRUE(none.forward.quality);
    EXPECT_DOUBLE_EQ(none.forward.quality->mos, 1.0);
}

TEST(StreamFigures, BurstsRaiseBurstRAndLowerMos) {
    // The same 10 % of loss, spread out or in runs of ten.
    std::set<int> bursts;
    for (int start = 50; start < 1000; start += 100)
        for (int i = 0; i < 10; ++i)
            bursts.insert(start + i);
    const StreamFigures spread = stream_figures(stream(1000, every(10, 5, 1000), {}), {});
    const StreamFigures runs = stream_figures(stream(1000, bursts, {}), {});
    EXPECT_EQ(spread.forward.lost, 100);
    EXPECT_EQ(runs.forward.lost, 100);
    EXPECT_NEAR(spread.forward.burst_ratio, 1.0, 0.15);
    EXPECT_GT(runs.forward.burst_ratio, 5.0);
    ASSERT_TRUE(spread.forward.quality && runs.forward.quality);
    EXPECT_LT(runs.forward.quality->mos, spread.forward.quality->mos);
    // The way without loss scores better than the way with it.
    EXPECT_GT(spread.reverse.quality->mos, spread.forward.quality->mos);
    EXPECT_DOUBLE_EQ(burst_ratio(100, 0, 0), 1.0);
    EXPECT_NEAR(burst_ratio(1000, 100, 10), 1.0 / (10.0 / 900 + 10.0 / 100), 1e-12);
}

TEST(StreamFigures, JitterOnOneWayOnly) {
    // Forward transits alternate +0/+6 ms: every |D| is 6 ms, so J approaches 6 ms; reverse is steady.
    auto alternate = [](int i) { return i % 2 ? 6.0 : 0.0; };
    const StreamFigures f = stream_figures(stream(500, {}, {}, alternate), {});
    EXPECT_NEAR(f.forward.jitter_ms, 6.0, 0.1);
    EXPECT_NEAR(f.reverse.jitter_ms, 0.0, 0.01);
    EXPECT_EQ(f.forward.discarded, 0);
    // RFC 3550's estimator: J += (|D| - J) / 16.
    EXPECT_DOUBLE_EQ(interarrival_jitter({0, 16}), 1.0);
    EXPECT_DOUBLE_EQ(interarrival_jitter({0, 16, 16}), 1.0 - 1.0 / 16);
}

TEST(StreamFigures, LateArrivalsAreDiscardedByTheBuffer) {
    // Every 50th answer comes back 80 ms late: beyond a 60 ms buffer, within a 100 ms one.
    auto late = [](int i) { return i % 50 == 7 ? 80.0 : 0.0; };
    const StreamFigures f60 = stream_figures(stream(500, {}, {}, nullptr, late), {60.0, {}});
    const StreamFigures f100 = stream_figures(stream(500, {}, {}, nullptr, late), {100.0, {}});
    EXPECT_EQ(f60.reverse.discarded, 10);
    EXPECT_EQ(f60.forward.discarded, 0);
    EXPECT_EQ(f100.reverse.discarded, 0);
    ASSERT_TRUE(f60.reverse.quality && f60.forward.quality);
    EXPECT_LT(f60.reverse.quality->mos, f60.forward.quality->mos);
}

TEST(StreamFigures, DelayOnlyWhenBothClocksAreSynchronised) {
    const StreamFigures unsynced = stream_figures(stream(100, {}, {}), {});
    EXPECT_FALSE(unsynced.forward.delay_ms);
    EXPECT_FALSE(unsynced.reverse.delay_ms);
    ASSERT_TRUE(unsynced.rtt_avg_ms);
    EXPECT_NEAR(*unsynced.rtt_avg_ms, 20.0, 0.01); // the reflector's 0.1 ms is not in it
    auto slow_back = [](int) { return 15.0; };
    const StreamFigures synced = stream_figures(stream(100, {}, {}, nullptr, slow_back, true), {});
    ASSERT_TRUE(synced.forward.delay_ms && synced.reverse.delay_ms);
    EXPECT_NEAR(*synced.forward.delay_ms, 10.0, 0.01);
    EXPECT_NEAR(*synced.reverse.delay_ms, 25.0, 0.01);
    EXPECT_EQ(synced.forward.dscp, 46);
    EXPECT_EQ(synced.reverse.dscp, 46);
}

TEST(StreamFigures, DuplicatesAndReordering) {
    auto packets = stream(100, {}, {});
    packets[10].extra_reflector_seqs = 1; // the reflector got it twice
    packets[20].repeated_answers = 2;     // its answer came three times
    // The reflector received 31 before 30 (and answered in that order); 41's answer overtook 40's.
    std::swap(packets[30].reflector_seq, packets[31].reflector_seq);
    std::swap(packets[30].arrival, packets[31].arrival);
    std::swap(packets[40].arrival, packets[41].arrival);
    const StreamFigures f = stream_figures(packets, {});
    EXPECT_EQ(f.forward.duplicates, 1);
    EXPECT_EQ(f.reverse.duplicates, 2);
    EXPECT_EQ(f.forward.reordered, 1);
    EXPECT_EQ(f.reverse.reordered, 1);
    EXPECT_EQ(f.forward.lost, 0);
    EXPECT_EQ(f.reverse.lost, 0);
}

TEST(StreamText, MarkingThatDoesNotSurvive) {
    StreamOptions o;
    o.reflector = {*IpAddress::parse("203.0.113.10"), 862};
    StreamFigures f;
    EXPECT_EQ(stream_marking_text(o, f), ""); // not known
    f.forward.dscp = 46;
    f.reverse.dscp = 46;
    EXPECT_EQ(stream_marking_text(o, f), "");
    f.forward.dscp = 0;
    EXPECT_EQ(stream_marking_text(o, f), "Voice stream to 203.0.113.10:862: sent EF, arrived CS0");
    f.reverse.dscp = 10;
    EXPECT_EQ(stream_marking_text(o, f),
              "Voice stream to 203.0.113.10:862: sent EF, arrived CS0; Voice stream from 203.0.113.10:862: sent EF, "
              "arrived AF11");
    EXPECT_EQ(stream_marking_restored_text(o), "Voice stream to 203.0.113.10:862: marking EF arrives again");
    // The rows of the "Voice stream" table.
    f.forward.loss_pc = 10.25;
    f.forward.jitter_ms = 1.234;
    f.forward.quality = VoiceQuality{70.0, 3.6};
    f.reverse.delay_ms = 12.5;
    const auto rows = stream_view_rows(f);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"forward", "10.2", "1.23", "-", "3.60", "CS0"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"reverse", "0.0", "0.00", "12.50", "-", "AF11"}));
}

TEST(StreamTestPacket, ProfilesSetTheSize) {
    const struct {
        const char* codec;
        StampMode mode;
        std::size_t size;
    } cases[] = {
        {"g711", StampMode::unauthenticated, 172},
        {"opus", StampMode::unauthenticated, 92},
        {"g729", StampMode::unauthenticated, 52}, // STAMP's 44 and the CoS TLV: more than RTP's 32
        {"g711", StampMode::authenticated, 172},
        {"g729", StampMode::authenticated, 140}, // 112, CoS, HMAC TLV
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec);
        StreamOptions o;
        o.profile = *stream_profile(c.codec);
        o.mode = c.mode;
        o.key = c.mode == StampMode::authenticated ? StampKey(32, 'k') : StampKey{};
        const std::string bytes = encode_sender(stream_test_packet(o, 1, WallTime{}, {}), o.mode, o.key);
        EXPECT_EQ(bytes.size(), c.size);
        const SenderParse back = parse_sender(bytes, o.mode, o.key);
        ASSERT_EQ(back.status, StampParse::ok);
        EXPECT_TRUE(back.tlv_hmac_ok);
        EXPECT_EQ(back.packet.trailer.tlvs.front().type, kTlvClassOfService);
    }
    EXPECT_FALSE(stream_profile("g722"));
    EXPECT_EQ(stream_profile("G711")->interval_seconds, 0.02);
}

Datagram request(const std::string& bytes, std::uint16_t port = 50000, std::uint8_t tclass = 46 << 2) {
    Datagram d;
    d.bytes = bytes;
    d.from = {*IpAddress::parse("192.0.2.2"), port};
    d.ttl = 62;
    d.tclass = tclass;
    d.received = WallTime{} + std::chrono::seconds(100);
    return d;
}

TEST(StampReflector, AnswersEachSessionWithItsOwnNumbers) {
    StampReflector r({});
    StreamOptions o;
    o.dscp = 34; // AF41 asked back
    for (std::uint32_t seq = 0; seq < 3; ++seq) {
        for (std::uint16_t port : {50000, 50001}) {
            const auto reply = r.reflect(request(encode_sender(stream_test_packet(o, seq * 2, WallTime{}, {}),
                                                               StampMode::unauthenticated),
                                                 port),
                                         WallTime{} + std::chrono::seconds(101), ClockSync{true, 0.001});
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->new_session, seq == 0);
            EXPECT_EQ(reply->bytes.size(), 172u);
            EXPECT_EQ(reply->tclass, 34 << 2);
            const ReflectorParse p = parse_reflector(reply->bytes, StampMode::unauthenticated);
            ASSERT_EQ(p.status, StampParse::ok);
            EXPECT_EQ(p.packet.seq, seq); // the reflector's own, per session
            EXPECT_EQ(p.packet.sender_seq, seq * 2);
            EXPECT_EQ(p.packet.sender_ttl, 62);
            EXPECT_EQ(p.packet.receive_timestamp, ntp_timestamp(WallTime{} + std::chrono::seconds(100)));
            EXPECT_EQ(p.packet.timestamp, ntp_timestamp(WallTime{} + std::chrono::seconds(101)));
            EXPECT_TRUE(ErrorEstimate::from_field(p.packet.error_estimate).synchronised);
            const auto cos = ClassOfService::parse(p.packet.trailer.tlvs.front().value);
            ASSERT_TRUE(cos);
            EXPECT_EQ(cos->dscp1, 34);
            EXPECT_EQ(cos->dscp2, 46); // what it arrived with
        }
    }
    EXPECT_EQ(r.session_count(), 2u);
}

TEST(StampReflector, UnknownTlvsComeBackFlaggedAndNothingGrows) {
    StampReflector r({});
    SenderPacket p;
    p.trailer.tlvs = {{0, 200, "abcd"}};
    const auto reply = r.reflect(request(encode_sender(p, StampMode::unauthenticated)), WallTime{}, {});
    ASSERT_TRUE(reply);
    const auto back = parse_reflector(reply->bytes, StampMode::unauthenticated);
    ASSERT_EQ(back.packet.trailer.tlvs.size(), 1u);
    EXPECT_EQ(back.packet.trailer.tlvs[0].flags, kTlvUnrecognized);
    EXPECT_EQ(back.packet.trailer.tlvs[0].value, "abcd");
    // Without a CoS TLV the answer keeps the request's marking.
    EXPECT_EQ(reply->tclass, 46 << 2);
    // Short and unauthenticated-in-authenticated-mode requests are dropped.
    EXPECT_FALSE(r.reflect(request(std::string(43, '\0')), WallTime{}, {}));
    StampReflector auth({StampMode::authenticated, StampKey(32, 'k')});
    EXPECT_FALSE(auth.reflect(request(encode_sender({}, StampMode::unauthenticated)), WallTime{}, {}));
    EXPECT_FALSE(auth.reflect(request(encode_sender({}, StampMode::authenticated, StampKey(32, 'x'))), WallTime{}, {}));
    const auto ok = auth.reflect(request(encode_sender({}, StampMode::authenticated, StampKey(32, 'k'))), WallTime{}, {});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->bytes.size(), kStampAuthSize);
    EXPECT_EQ(parse_reflector(ok->bytes, StampMode::authenticated, StampKey(32, 'k')).status, StampParse::ok);
    EXPECT_EQ(auth.counters().dropped, 2u);
}

TEST(StampReflector, SessionsAreBoundedInAllAndPerAddress) {
    StampReflector r({StampMode::unauthenticated, {}, 3, 2, 60.0});
    const std::string bytes = encode_sender({}, StampMode::unauthenticated);
    const WallTime t0 = WallTime{} + std::chrono::seconds(100);
    auto from = [&](const char* ip, std::uint16_t port, WallTime at) {
        Datagram d = request(bytes, port);
        d.from.address = *IpAddress::parse(ip);
        d.received = at;
        return r.reflect(d, at, {}).has_value();
    };
    EXPECT_TRUE(from("192.0.2.2", 1, t0));
    EXPECT_TRUE(from("192.0.2.2", 2, t0));
    EXPECT_FALSE(from("192.0.2.2", 3, t0)); // a third from one address
    EXPECT_TRUE(from("192.0.2.3", 1, t0));
    EXPECT_FALSE(from("192.0.2.4", 1, t0)); // a fourth in all
    EXPECT_TRUE(from("192.0.2.2", 1, t0));  // a known session goes on
    // Once idle, old sessions make way.
    const WallTime later = t0 + std::chrono::seconds(61);
    EXPECT_TRUE(from("192.0.2.4", 1, later));
    EXPECT_TRUE(from("192.0.2.2", 3, later));
    EXPECT_LE(r.session_count(), 3u);
}

} // namespace
} // namespace corvane
