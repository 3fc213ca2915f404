// Registration against real registrars on loopback: sipp challenging and checking the digest
// (right password 200, wrong 403), re-challenging, answering 503, and a silent server; over UDP
// and TCP, through the registrar, the probe and corvane-cli.
#include "core/sip/sip_register.h"

#include "support/common/fixtures.h"
#include "support/posix/loopback_server.h"
#include "support/posix/sip_servers.h"
#include "support/posix/system.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace corvane::sip {
namespace {

using test::SippUas;
using namespace std::chrono_literals;

constexpr const char* PASSWORD = "correct horse";

// A registration call ends at its final answer; the next (same Call-ID) starts a new one at once.
std::vector<std::string> registrar_args() { return {"-deadcall_wait", "1"}; }

RegisterConfig config(Proto proto, int port, const std::string& password) {
    RegisterConfig c;
    c.transport.proto = proto;
    c.transport.server = "127.0.0.1";
    c.transport.port = port;
    c.user = "alice";
    c.domain = "example.test";
    c.password = password;
    c.timeout = 4.0;
    return c;
}

class Registrars : public ::testing::TestWithParam<Proto> {
protected:
    std::string sipp_t() const { return GetParam() == Proto::tcp ? "t1" : "u1"; }
};

TEST_P(Registrars, RightPasswordIsAcceptedWrongForbidden) {
    SippUas sipp("registrar_digest.xml", sipp_t(), 0, registrar_args());
    ASSERT_TRUE(sipp.ready()) << sipp.error();
    struct Case {
        std::string password;
        int code;
        RegisterClass cls;
        std::string status;
    };
    for (const Case& c : {Case{PASSWORD, 200, RegisterClass::ok, "200 OK"},
                          Case{"wrong", 403, RegisterClass::forbidden, "403 Forbidden"},
                          Case{"", 401, RegisterClass::wrong_credentials, "401 Unauthorized"}}) {
        SCOPED_TRACE(c.password);
        Registrar r(config(GetParam(), sipp.port(), c.password));
        const RegisterResult res = r.register_once();
        EXPECT_EQ(res.code, c.code);
        EXPECT_EQ(res.cls, c.cls);
        EXPECT_EQ(res.status_text(), c.status);
        EXPECT_GT(res.seconds, 0.0);
        EXPECT_LT(res.seconds, 2.0);
        if (c.cls == RegisterClass::ok) {
            EXPECT_EQ(res.expires, 600);
            // A refresh on the same Call-ID, and the unregistration. sipp over TCP takes a moment
            // after the connection of the last call closes before it starts another on that Call-ID.
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(r.register_once().code, 200);
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(r.register_once(0).code, 200);
        }
    }
}

TEST_P(Registrars, ChallengedAgainMeansWrongCredentials) {
    SippUas sipp("registrar_rechallenge.xml", sipp_t(), 0, registrar_args());
    ASSERT_TRUE(sipp.ready()) << sipp.error();
    Registrar r(config(GetParam(), sipp.port(), PASSWORD));
    const RegisterResult res = r.register_once();
    EXPECT_EQ(res.code, 401);
    EXPECT_EQ(res.cls, RegisterClass::wrong_credentials);
}

TEST_P(Registrars, MaintenanceIsItsOwnClass) {
    SippUas sipp("registrar_503.xml", sipp_t(), 0, registrar_args());
    ASSERT_TRUE(sipp.ready()) << sipp.error();
    auto probe = SipRegisterProbe::create(config(GetParam(), sipp.port(), PASSWORD), 5, 0.5);
    probe->start();
    ASSERT_TRUE(test::wait_until([&] { return probe->recorded.load() >= 2; }, 20s));
    probe->running = false;
    ASSERT_TRUE(probe->join(10s));
    const ProbeStats st = probe->stats();
    EXPECT_EQ(st.last_status, "503 Service Unavailable");
    EXPECT_EQ(st.win_loss, 100.0);
    const auto last = probe->last_result();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->cls, RegisterClass::maintenance);
}

// The same registrar on ::1: the server is an IPv6 literal, the domain stays named.
TEST_P(Registrars, OverIpv6) {
    SippUas sipp("registrar_digest.xml", sipp_t(), 0, registrar_args(), "::1");
    ASSERT_TRUE(sipp.ready()) << sipp.error();
    RegisterConfig c = config(GetParam(), sipp.port(), PASSWORD);
    c.transport.server = "::1";
    Registrar r(c);
    const RegisterResult res = r.register_once();
    EXPECT_EQ(res.status_text(), "200 OK") << res.detail;
    EXPECT_EQ(res.expires, 600);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(r.register_once(0).code, 200);
}

INSTANTIATE_TEST_SUITE_P(Sip, Registrars, ::testing::Values(Proto::udp, Proto::tcp),
                         [](const auto& info) { return std::string(proto_token(info.param)); });

TEST(SipRegister, SilentServerTimesOutAfterRetransmissions) {
    test::LoopbackServer silent(false, test::ServerMode::silent);
    RegisterConfig c = config(Proto::udp, silent.port(), PASSWORD);
    c.timeout = 2.0;
    Registrar r(c);
    const RegisterResult res = r.register_once();
    EXPECT_EQ(res.code, 0);
    EXPECT_EQ(res.cls, RegisterClass::timeout);
    EXPECT_EQ(res.status_text(), "timeout");
    EXPECT_GE(res.seconds, 1.9);
    EXPECT_LT(res.seconds, 3.0);
    // Sent at 0, 0.5 and 1.5 s.
    EXPECT_EQ(silent.requests(), 3);
    EXPECT_NE(silent.last_request().find("REGISTER sip:example.test SIP/2.0\r\n"), std::string::npos);
}

TEST(SipRegister, UnsafeUserIsRefusedBeforeSending) {
    test::LoopbackServer server(false, test::ServerMode::silent);
    RegisterConfig c = config(Proto::udp, server.port(), PASSWORD);
    c.user = "alice>\r\nX-Injected: 1";
    const RegisterResult res = Registrar(c).register_once();
    EXPECT_EQ(res.status_text(), "bad-user");
    EXPECT_EQ(server.requests(), 0);
}

// corvane-cli sip --register: the password comes from a file and shows nowhere.
TEST(SipRegister, CliShowsTheAnswerAndNeverThePassword) {
    SippUas sipp("registrar_digest.xml", "u1", 0, registrar_args());
    ASSERT_TRUE(sipp.ready()) << sipp.error();
    const std::string dir = "/tmp/corvane_sipreg_" + std::to_string(getpid());
    ASSERT_EQ(test::shell("mkdir -p " + dir).rc, 0);
    {
        std::ofstream(dir + "/good") << PASSWORD << "\n";
        std::ofstream(dir + "/bad") << "not the " << PASSWORD << "\r\n";
    }
    struct Case {
        std::string file;
        std::string status;
        int rc;
    };
    for (const Case& c : {Case{"good", "200 OK", 0}, Case{"bad", "403 Forbidden", 1}}) {
        const std::string cmd = std::string(CORVANE_CLI_PATH) + " sip 127.0.0.1 --port " + std::to_string(sipp.port()) +
                                " --proto UDP --register alice --password-file " + dir + "/" + c.file + " --count 1 --interval 0.5 2>&1";
        const auto r = test::shell(cmd);
        EXPECT_EQ(r.rc, c.rc) << r.output;
        EXPECT_NE(r.output.find("\t" + c.status + "\n"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("register: " + c.status), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("horse"), std::string::npos) << r.output;
        EXPECT_EQ(cmd.find("horse"), std::string::npos);
    }
    test::shell("rm -rf " + dir);
}

TEST(SipRegister, CliRegistersWithAnIpv6Server) {
    SippUas sipp("registrar_digest.xml", "u1", 0, registrar_args(), "::1");
    ASSERT_TRUE(sipp.ready()) << sipp.error();
    const std::string file = "/tmp/corvane_sipreg6_" + std::to_string(getpid());
    std::ofstream(file) << PASSWORD << "\n";
    const auto r = test::shell(std::string(CORVANE_CLI_PATH) + " sip ::1 --port " + std::to_string(sipp.port()) +
                               " --proto UDP --register alice --domain example.test --password-file " + file +
                               " --count 1 --interval 0.5 2>&1");
    std::remove(file.c_str());
    EXPECT_EQ(r.rc, 0) << r.output;
    EXPECT_NE(r.output.find("register: 200 OK"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("unregister: 200 OK"), std::string::npos) << r.output;
}

} // namespace
} // namespace corvane::sip
