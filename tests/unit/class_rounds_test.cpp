// The in-path probes' round logic without sockets: each probe of a round has a UDP length of its
// own, and a report names its probe by the quoted length, ports and destination only; the figures
// a round folds in, and the texts of the marking.
#include "core/analysis/target_summary.h"
#include "core/probing/class_probe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace corvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A time exceeded (or port unreachable) report from `from`, with its IPv4 header as a raw socket
// hands it over, quoting the first 28 bytes of a UDP probe 192.0.2.2:sport -> dest:dport of
// `payload` bytes, TOS `tos`.
Bytes report(const std::array<std::uint8_t, 4>& from, std::uint8_t type, std::uint8_t code, std::uint8_t tos,
             std::uint16_t sport, std::uint16_t dport, std::size_t payload,
             std::array<std::uint8_t, 4> dest = {203, 0, 113, 10}) {
    Bytes b{0x45, 0, 0, 56, 0, 0, 0, 0, 64, 1, 0, 0};
    b.insert(b.end(), from.begin(), from.end());
    b.insert(b.end(), {192, 0, 2, 2});
    b.insert(b.end(), {type, code, 0, 0, 0, 0, 0, 0});
    const std::uint16_t ip_len = static_cast<std::uint16_t>(28 + payload),
                        udp_len = static_cast<std::uint16_t>(8 + payload);
    b.insert(b.end(), {0x45, tos, static_cast<std::uint8_t>(ip_len >> 8), static_cast<std::uint8_t>(ip_len),
                       0, 0, 0x40, 0, 1, 17, 0, 0, 192, 0, 2, 2});
    b.insert(b.end(), dest.begin(), dest.end());
    b.insert(b.end(), {static_cast<std::uint8_t>(sport >> 8), static_cast<std::uint8_t>(sport),
                       static_cast<std::uint8_t>(dport >> 8), static_cast<std::uint8_t>(dport),
                       static_cast<std::uint8_t>(udp_len >> 8), static_cast<std::uint8_t>(udp_len), 0, 0});
    return b;
}

PathReport of(Bytes b) {
    PathReport r;
    r.bytes = std::move(b);
    r.from = "ignored: the header says";
    return r;
}

TEST(ClassRounds, EachProbeOfARoundHasALengthOfItsOwn) {
    const ClassRounds rounds("203.0.113.10", 5060, 40000, 46, 30);
    std::vector<std::size_t> sizes;
    for (std::int64_t round = 0; round < 4; ++round)
        for (int ttl = 1; ttl <= 30; ++ttl)
            sizes.push_back(rounds.payload(ttl, round).size());
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(std::adjacent_find(sizes.begin(), sizes.end()), sizes.end());
}

TEST(ClassRounds, AReportNamesItsProbe) {
    const ClassRounds rounds("203.0.113.10", 5060, 40000, 46, 30);
    const std::array<std::uint8_t, 4> r2{198, 51, 100, 2}, server{203, 0, 113, 10};
    const std::size_t hop2 = rounds.payload(2, 5).size();
    const struct {
        const char* what;
        Bytes bytes;
        std::int64_t round;
        std::optional<int> ttl;
        bool answers, destination;
    } cases[] = {
        {"hop 2's time exceeded", report(r2, 11, 0, 0xb8, 40000, 5060, hop2), 5, 2, true, false},
        {"the destination's port unreachable",
         report(server, 3, 3, 0, 40000, 5060, rounds.payload(3, 5).size()), 5, 3, true, true},
        {"a host unreachable ends the probe unanswered", report(r2, 3, 1, 0xb8, 40000, 5060, hop2), 5, 2,
         false, false},
        {"the same probe of an earlier round",
         report(r2, 11, 0, 0xb8, 40000, 5060, hop2),
         4,
         {},
         false,
         false},
        {"another source port", report(r2, 11, 0, 0xb8, 40001, 5060, hop2), 5, {}, false, false},
        {"another destination port", report(r2, 11, 0, 0xb8, 40000, 5061, hop2), 5, {}, false, false},
        {"another destination",
         report(r2, 11, 0, 0xb8, 40000, 5060, hop2, {203, 0, 113, 11}),
         5,
         {},
         false,
         false},
        {"a TTL beyond the path",
         report(r2, 11, 0, 0xb8, 40000, 5060, rounds.payload(31, 5).size()),
         5,
         {},
         false,
         false},
    };
    for (const auto& c : cases) {
        ClassAnswer a;
        EXPECT_EQ(rounds.match(of(c.bytes), c.round, a), c.ttl) << c.what;
        if (!c.ttl)
            continue;
        EXPECT_EQ(a.answers, c.answers) << c.what;
        EXPECT_EQ(a.destination, c.destination) << c.what;
        EXPECT_EQ(a.from, c.destination ? "203.0.113.10" : "198.51.100.2") << c.what;
    }
}

// From the error queue the kernel gives the reporter, type and code, and the probe's own payload.
TEST(ClassRounds, AnErrorQueueReportNamesItsProbeByItsPayload) {
    const ClassRounds rounds("203.0.113.10", 5060, 40000, 46, 30);
    const auto queued = [&](int ttl, std::int64_t round, std::uint8_t type, std::uint8_t code,
                            const char* from) {
        PathReport r;
        r.from_error_queue = true;
        r.with_ip_header = false;
        const auto p = rounds.payload(ttl, round);
        r.bytes.assign(p.begin(), p.end());
        r.type = type;
        r.code = code;
        r.from = from;
        return r;
    };
    ClassAnswer a;
    EXPECT_EQ(rounds.match(queued(2, 7, 11, 0, "198.51.100.2"), 7, a), 2);
    EXPECT_TRUE(a.answers);
    EXPECT_FALSE(a.destination);
    EXPECT_FALSE(a.traffic_class); // no quoted header: no DSCP
    EXPECT_EQ(rounds.match(queued(3, 7, 3, 3, "203.0.113.10"), 7, a), 3);
    EXPECT_TRUE(a.destination);
    EXPECT_FALSE(rounds.match(queued(2, 6, 11, 0, "198.51.100.2"), 7, a)); // an earlier round
    PathReport cut = queued(2, 7, 11, 0, "198.51.100.2");
    cut.bytes.resize(9); // the TTL's byte quoted, the round's not
    EXPECT_FALSE(rounds.match(cut, 7, a));
}

ClassAnswer answer(int ttl, const char* from, std::uint8_t tos, bool destination = false) {
    ClassAnswer a;
    a.ttl = ttl;
    a.from = from;
    a.answers = true;
    a.rtt_ms = 1.5 * ttl;
    a.traffic_class = tos;
    a.quoted_ttl = 1;
    a.destination = destination;
    return a;
}

TEST(ClassRounds, RoundsFoldIntoEachHopsFigures) {
    ClassProbeOptions o;
    o.target = "203.0.113.10";
    o.max_hops = 4;
    ClassProbe probe(o);
    // The path is three hops long: the destination answers the fourth probe too.
    probe.add_round({answer(1, "192.0.2.1", 0xb8), answer(2, "198.51.100.2", 0xb8),
                     answer(3, "203.0.113.10", 0, true), answer(4, "203.0.113.10", 0, true)});
    ClassAnswer lost;
    lost.ttl = 2;
    probe.add_round({answer(1, "192.0.2.1", 0xb8), lost, answer(3, "203.0.113.10", 0, true),
                     answer(4, "203.0.113.10", 0, true)});
    const ClassView v = probe.view();
    ASSERT_EQ(v.hops.size(), 3u);
    EXPECT_EQ(v.rounds, 2);
    EXPECT_EQ(v.hops[1].stats.sent_total, 2);
    EXPECT_EQ(v.hops[1].stats.recv_total, 1);
    EXPECT_EQ(v.hops[1].stats.win_loss, 50.0);
    EXPECT_EQ(v.hops[1].ip, "198.51.100.2"); // kept from the round that answered
    EXPECT_EQ(v.changed_at_hop, 3);
    EXPECT_EQ(marking_text(v), "EF cleared at hop 3");
    EXPECT_EQ(marking_change_detail(v), "EF cleared between hop 2 (198.51.100.2) and hop 3 (203.0.113.10)");
    const auto rows = voice_class_rows(v);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0],
              (std::vector<std::string>{"1", "192.0.2.1", "EF", "0", "0.0", "1", "1.0", "0", "2", "0.0"}));
    EXPECT_EQ(rows[2][2], "DF");
}

TEST(ClassRounds, MarkingTexts) {
    ClassView none;
    EXPECT_EQ(marking_text(none), "");
    ClassView partway;
    partway.hops.resize(2);
    partway.hops[0].hop = 1;
    partway.hops[0].dscp = 46;
    partway.hops[1].hop = 2;
    EXPECT_EQ(marking_text(partway), "EF kept to hop 2");
    EXPECT_EQ(marking_change_detail(partway), "");
}

// The targets overview says the marking of a target probing the voice class, and nothing of one
// that does not.
TEST(ClassRounds, TheSummaryCarriesTheMarking) {
    TargetView v;
    v.key = "203.0.113.10 [1]";
    EXPECT_EQ(target_summary(v).voice_class, "");
    auto c = std::make_shared<ClassView>();
    c->hops.resize(1);
    c->hops[0].hop = 1;
    c->hops[0].dscp = 46;
    c->hops[0].destination = true;
    v.voice_class = c;
    EXPECT_EQ(target_summary(v).voice_class, "EF kept to the destination");
}

} // namespace
} // namespace corvane
