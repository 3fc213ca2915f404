// SIP over TLS against real peers on loopback: sipp over TCP behind a TLS front (socat; Debian's
// sipp has no TLS of its own) with certificates from a test CA made here with openssl: a valid
// one, an expired one, and the system store that trusts neither. REGISTER and OPTIONS.
#include "core/probing/sip_probe.h"
#include "core/sip/cert_expiry.h"
#include "core/sip/sip_register.h"

#include "support/common/fixtures.h"
#include "support/posix/loopback_server.h"
#include "support/posix/sip_servers.h"
#include "support/posix/system.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane::sip {
namespace {

using test::SippUas;
using namespace std::chrono_literals;

// A test CA and two server certificates for 127.0.0.1 and ::1 signed by it: valid for 10 days, and one
// that expired yesterday.
class TestPki {
public:
    TestPki() : dir_("/tmp/corvane_siptls_" + std::to_string(getpid())) {
        const std::string d = dir_;
        const auto r = test::shell(
            "set -e; rm -rf " + d + "; mkdir -p " + d + "; cd " + d +
            "; openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -subj '/CN=Corvane Test CA'"
            "; openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj '/CN=127.0.0.1'"
            "; printf 'subjectAltName=IP:127.0.0.1,IP:::1\\n' > ext.cnf"
            "; openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out valid.pem -days 10 -extfile ext.cnf"
            "; openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out expired.pem -days -1 -extfile ext.cnf"
            " 2>&1");
        ok_ = r.rc == 0;
        error_ = r.output;
    }
    ~TestPki() { test::shell("rm -rf " + dir_); }
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
    bool ok_ = false;
    std::string error_;
};

// TLS on a free loopback port (of ::1 with `ipv6`), each connection relayed to the TCP port `to`
// of 127.0.0.1.
class TlsFront {
public:
    TlsFront(const TestPki& pki, const std::string& cert, int to, bool ipv6 = false)
        : port_(test::free_loopback_port()) {
        pid_ = test::spawn_server({"socat", "OPENSSL-LISTEN:" + std::to_string(port_) +
                                               (ipv6 ? ",pf=ip6,bind=[::1]" : ",bind=127.0.0.1") +
                                               ",reuseaddr,fork,verify=0,cert=" + pki.path(cert) +
                                               ",key=" + pki.path("srv.key"),
                                   "TCP:127.0.0.1:" + std::to_string(to)});
        ready_ = pid_ > 0 && test::wait_until(
                                 [&] {
                                     return test::shell("ss -Hlnt 'sport = :" + std::to_string(port_) + "'")
                                                .output.find(":" + std::to_string(port_)) != std::string::npos;
                                 },
                                 10s);
    }
    ~TlsFront() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }

private:
    int port_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

RegisterConfig tls_config(int port, const std::string& ca_file) {
    RegisterConfig c;
    c.transport.proto = Proto::tls;
    c.transport.server = "127.0.0.1";
    c.transport.port = port;
    c.transport.ca_file = ca_file;
    c.transport.timeout = 4.0;
    c.user = "alice";
    c.domain = "example.test";
    c.password = "correct horse";
    c.timeout = 5.0;
    return c;
}

TEST(SipTls, RegisterVerifiesTheCertificateAndReadsItsExpiry) {
    TestPki pki;
    ASSERT_TRUE(pki.ok()) << pki.error();
    SippUas sipp("registrar_digest.xml", "t1", 0, {"-deadcall_wait", "1"});
    ASSERT_TRUE(sipp.ready()) << sipp.error();
    TlsFront valid(pki, "valid.pem", sipp.port());
    TlsFront expired(pki, "expired.pem", sipp.port());
    ASSERT_TRUE(valid.ready() && expired.ready()) << "cannot start socat (is it installed?)";
    const std::int64_t now = std::time(nullptr);

    const RegisterResult ok = Registrar(tls_config(valid.port(), pki.path("ca.pem"))).register_once();
    EXPECT_EQ(ok.status_text(), "200 OK") << ok.detail;
    ASSERT_TRUE(ok.tls && ok.tls->not_after);
    EXPECT_TRUE(ok.tls->verified);
    // Signed for ten days a moment ago.
    EXPECT_NEAR(static_cast<double>(*ok.tls->not_after - now), 10 * 86400.0, 120.0);
    EXPECT_TRUE(cert_alert_due(*ok.tls->not_after, now));
    const std::int64_t days = cert_days_left(*ok.tls->not_after, now);
    EXPECT_NE(cert_line(*ok.tls, now).find("(in " + std::to_string(days) + " days), expires within 14 days"),
              std::string::npos)
        << cert_line(*ok.tls, now);

    const RegisterResult old = Registrar(tls_config(expired.port(), pki.path("ca.pem"))).register_once();
    EXPECT_EQ(old.code, 0);
    EXPECT_EQ(old.status_text(), "cert-expired");
    EXPECT_EQ(old.cls, RegisterClass::failed);
    ASSERT_TRUE(old.tls && old.tls->not_after);
    EXPECT_LT(*old.tls->not_after, now);
    EXPECT_EQ(old.tls->verify_error, "certificate has expired");

    // The system's store does not know the test CA.
    const RegisterResult unknown = Registrar(tls_config(valid.port(), "")).register_once();
    EXPECT_EQ(unknown.status_text(), "cert-invalid");
    EXPECT_EQ(unknown.detail, "certificate: unable to get local issuer certificate");
}

TEST(SipTls, OptionsProbeOverTls) {
    TestPki pki;
    ASSERT_TRUE(pki.ok()) << pki.error();
    SippUas sipp("uas_200.xml", "t1");
    ASSERT_TRUE(sipp.ready()) << sipp.error();
    TlsFront valid(pki, "valid.pem", sipp.port());
    TlsFront expired(pki, "expired.pem", sipp.port());
    ASSERT_TRUE(valid.ready() && expired.ready()) << "cannot start socat (is it installed?)";
    struct Case {
        int port;
        std::string ca;
        std::string status;
    };
    for (const Case& c : {Case{valid.port(), pki.path("ca.pem"), "200 OK"},
                          Case{expired.port(), pki.path("ca.pem"), "cert-expired"},
                          Case{valid.port(), "", "cert-invalid"}}) {
        auto p = SIPProbe::create("127.0.0.1", c.port, "tls", 5, 0.5, 4.0);
        p->ca_file = c.ca;
        const ProbeSample s = p->_send_tls();
        EXPECT_EQ(s.code, c.status);
        EXPECT_EQ(s.ok, c.status == "200 OK");
        EXPECT_TRUE(p->tls_not_after());
    }
    // The same over IPv6 to a literal: the certificate is checked against the address ::1.
    TlsFront valid6(pki, "valid.pem", sipp.port(), true);
    ASSERT_TRUE(valid6.ready()) << "cannot start socat on ::1";
    for (const char* server : {"::1", "0:0::1"}) {
        auto p6 = SIPProbe::create(server, valid6.port(), "TLS", 5, 0.5, 4.0);
        p6->ca_file = pki.path("ca.pem");
        const ProbeSample s = p6->_send_tls();
        EXPECT_EQ(s.code, "200 OK") << server;
        EXPECT_TRUE(p6->tls_not_after()) << server;
    }
    // A server that speaks no TLS.
    test::LoopbackServer plain(true, test::ServerMode::reply, "SIP/2.0 200 OK\r\n\r\n");
    auto p = SIPProbe::create("127.0.0.1", plain.port(), "TLS", 5, 0.5, 2.0);
    EXPECT_EQ(p->_send_tls().code, "timeout");
}

// corvane-cli monitor with OPTIONS over TLS: the probe's row, and the certificate's alert line
// since it expires within 14 days.
TEST(SipTls, MonitorAlertsOnACertificateCloseToItsExpiry) {
    TestPki pki;
    ASSERT_TRUE(pki.ok()) << pki.error();
    SippUas sipp("uas_200.xml", "t1");
    ASSERT_TRUE(sipp.ready()) << sipp.error();
    TlsFront valid(pki, "valid.pem", sipp.port());
    ASSERT_TRUE(valid.ready()) << "cannot start socat (is it installed?)";
    const std::string home = pki.path("home");
    ASSERT_EQ(test::shell("mkdir -p " + home + "/.config/Corvane").rc, 0);
    const auto r = test::shell("env -u APPDATA -u XDG_CONFIG_HOME HOME=" + home + " " + CORVANE_CLI_PATH +
                               " monitor 127.0.0.1 --sip 127.0.0.1 --sip-ports " + std::to_string(valid.port()) +
                               " --sip-proto TLS --sip-ca-file " + pki.path("ca.pem") +
                               " --duration 4 --no-live --no-history 2>&1");
    EXPECT_EQ(r.rc, 0) << r.output;
    EXPECT_NE(r.output.find("127.0.0.1 [1]: [SIP CERT] 127.0.0.1 [1] \u2014 TLS 127.0.0.1:" +
                            std::to_string(valid.port()) + " \u2014 the TLS certificate expires "),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("\tTLS (Auto)\t0.0\t"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\t200 OK\n"), std::string::npos) << r.output;
}

} // namespace
} // namespace corvane::sip
