// What Windows allows of the voice class, as the program meets it under Wine: no in-path probes
// (no raw socket receives the hops' reports), and marking that says plainly it cannot mark.
#include "core/platform/path_probe.h"
#include "core/platform/probe_marking.h"
#include "core/probing/class_probe.h"
#include "core/probing/tool_dialect.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(VoiceClassWin, InPathProbesSayWhyTheyCannotRun) {
    ClassProbeOptions o;
    o.target = "127.0.0.1";
    ClassProbe probe(o);
    EXPECT_FALSE(probe.start());
    const std::string why = probe.view().why_not;
    EXPECT_NE(why.find("Windows does not give"), std::string::npos) << why;
    EXPECT_EQ(voice_class_unavailable_text(why).rfind("Voice class not probed: ", 0), 0u);
}

TEST(VoiceClassWin, MarkingSaysPlainlyItCannot) {
    const auto native = native_marking_unavailable();
    ASSERT_TRUE(native);
    EXPECT_NE(native->find("Windows cannot mark these echoes"), std::string::npos) << *native;
    Argv argv = platform_dialect().ping_command("127.0.0.1", 1000, nullptr);
    const auto ping = platform_dialect().mark_ping(argv, VOICE_CLASS_DSCP << 2);
    ASSERT_TRUE(ping);
    EXPECT_NE(ping->find("policy-based QoS"), std::string::npos) << *ping;
}

} // namespace
} // namespace corvane
