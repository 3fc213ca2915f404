// corvane-cli monitor with a target's registration: its row in the SIP table with the REGISTER's
// final answer, the unregistration at the end, and an alert when the registrar refuses it.
#include "support/common/fixtures.h"
#include "support/posix/sip_servers.h"
#include "support/posix/system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using corvane::test::SippUas;

struct MonitorRun {
    fs::path dir;
    explicit MonitorRun(const std::string& name)
        : dir(fs::temp_directory_path() / ("corvane_sipmon_" + name + "_" + std::to_string(::getpid()))) {
        fs::remove_all(dir);
        fs::create_directories(dir / ".config" / "Corvane");
    }
    ~MonitorRun() { fs::remove_all(dir); }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    std::string read(const std::string& name) const {
        std::ifstream in(path(name));
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    corvane::test::ShellResult monitor(int port, const std::string& password, double seconds) const {
        std::ofstream(path("pw")) << password << "\n";
        return corvane::test::shell("env -u APPDATA -u XDG_CONFIG_HOME HOME=" + dir.string() + " " +
                                    CORVANE_CLI_PATH + " monitor 127.0.0.1 --sip 127.0.0.1 --sip-ports " +
                                    std::to_string(port) + " --sip-register alice --sip-password-file " + path("pw") +
                                    " --sip-register-interval 1 --window 10 --hyst 2/3 --duration " +
                                    std::to_string(seconds) + " --no-live --no-history 2>&1");
    }
};

// The row of the registration in the SIP table at the end.
std::string register_row(const std::string& output) {
    const auto at = output.find("\tUDP register (Auto)\t");
    if (at == std::string::npos)
        return {};
    const auto begin = output.rfind('\n', at) + 1;
    return output.substr(begin, output.find('\n', at) - begin);
}

TEST(SipMonitor, RegistrationRowAndUnregistration) {
    MonitorRun run("ok");
    SippUas sipp("registrar_digest.xml", "u1", 0,
                 {"-deadcall_wait", "1", "-trace_msg", "-message_file", run.path("sipp.log")});
    ASSERT_TRUE(sipp.ready()) << sipp.error();
    const auto r = run.monitor(sipp.port(), "correct horse", 5);
    EXPECT_EQ(r.rc, 0) << r.output;
    const std::string row = register_row(r.output);
    ASSERT_FALSE(row.empty()) << r.output;
    EXPECT_EQ(row.substr(row.rfind('\t') + 1), "200 OK") << row;
    EXPECT_EQ(row.rfind("127.0.0.1\t" + std::to_string(sipp.port()) + "\tUDP register (Auto)\t0.0\t", 0), 0u) << row;
    EXPECT_EQ(r.output.find("horse"), std::string::npos);
    // The last REGISTER asked for Expires 0 and was accepted.
    ASSERT_TRUE(corvane::test::wait_until([&] { return run.read("sipp.log").find("Expires: 0") != std::string::npos; },
                                          std::chrono::seconds(10)));
}

TEST(SipMonitor, RefusedRegistrationAlerts) {
    MonitorRun run("refused");
    SippUas sipp("registrar_digest.xml", "u1", 0, {"-deadcall_wait", "1"});
    ASSERT_TRUE(sipp.ready()) << sipp.error();
    const auto r = run.monitor(sipp.port(), "wrong", 12);
    EXPECT_EQ(r.rc, 0) << r.output;
    EXPECT_NE(r.output.find("[SIP ALERT] 127.0.0.1 [1] \u2014 UDP register 127.0.0.1:" + std::to_string(sipp.port()) +
                            " \u2014 Loss 100.0%"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("Last 403 Forbidden"), std::string::npos) << r.output;
    const std::string row = register_row(r.output);
    EXPECT_EQ(row.substr(row.rfind('\t') + 1), "403 Forbidden") << row;
}

} // namespace
