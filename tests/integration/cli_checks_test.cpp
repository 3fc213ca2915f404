// corvane-cli checks every value at the door: one line on standard error that names the option or
// key, exit 2, and nothing started or saved. Names that do not resolve are refused the same way,
// and ping ends with 1 when not one probe was answered. Probes go to loopback, or to nothing at
// all in a network namespace of the test's own.
#include "support/posix/system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using corvane::test::shell;

// Each test runs the real corvane-cli binary through a shell and judges it by exit status and
// printed text. The fixture gives every test a folder of its own, which serves as HOME and holds
// the resolver file, so a saved setting can be looked for at a known place and no test sees
// another's.
class CliChecks : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id plus test name keeps test processes that run side by side out of each other's
        // folders.
        dir = fs::temp_directory_path() / ("corvane_cli_checks_" + std::to_string(getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A process id can come round again, so a folder left by an interrupted run is cleared
        // first. An old settings file there would break the check that refused values save
        // nothing.
        fs::remove_all(dir);
        // Creates the test folder along with home inside it; the resolver file written next needs
        // the folder to exist.
        fs::create_directories(dir / "home");
        // A namespace without network and a resolver that can reach no one: a name can resolve
        // only from /etc/hosts, and nothing leaves the machine.
        std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.1\n";
    }
    void TearDown() override { fs::remove_all(dir); }

    // The CLI with HOME in the test folder; standard error alone, or standard output after ">".
    corvane::test::ShellResult cli(const std::string& args,
                                   const std::string& redirect = " 2>&1 >/dev/null") {
        // The order in the default redirect matters: standard error is pointed at the captured
        // output first, and only then is standard output thrown away. The other way round would
        // discard both. APPDATA and XDG_CONFIG_HOME are removed so that the settings land below
        // HOME, where settings_file() looks. The arguments are pasted in as shell text, so a
        // caller quotes its own values.
        return shell("env -u APPDATA -u XDG_CONFIG_HOME HOME='" + (dir / "home").string() +
                     "' '" CORVANE_CLI_PATH "' " + args + redirect);
    }
    // The same inside a new network namespace (loopback up when asked) with the resolver above.
    corvane::test::ShellResult isolated(const std::string& args, bool loopback) {
        const std::string inner = std::string(loopback ? "ip link set lo up && " : "") + "mount --bind '" +
                                  (dir / "resolv.conf").string() +
                                  "' /etc/resolv.conf && '" CORVANE_CLI_PATH "' " + args;
        // The separate mount namespace keeps the bind over /etc/resolv.conf away from the rest of
        // the machine. The inner command sits in double quotes, so its paths can use single
        // quotes, but a double quote or a dollar sign in the arguments would be taken by the outer
        // shell. Messages from unshare, ip and mount reach the output too.
        return shell("unshare --net --mount sh -c \"" + inner + "\" 2>&1");
    }

    // Holds only for runs through cli(), which sets HOME to this folder.
    fs::path settings_file() const { return dir / "home/.config/Corvane/corvane_settings.json"; }

    // Empty until SetUp() fills it in; the helpers above all build their paths from it.
    fs::path dir;
};

TEST_F(CliChecks, BadValuesAreRefusedWithOneLineNamingThem) {
    const struct {
        std::string args;
        std::string line; // the whole line on standard error
    } cases[] = {
        {"monitor 127.0.0.1 --threshold -5",
         "corvane-cli monitor: --threshold takes a number from 0 to 100, not '-5'"},
        {"monitor 127.0.0.1 --threshold 100.5",
         "corvane-cli monitor: --threshold takes a number from 0 to 100, not '100.5'"},
        {"monitor 127.0.0.1 --interval 0.1",
         "corvane-cli monitor: --interval takes a number from 0.2 to 86400, not '0.1'"},
        {"monitor 127.0.0.1 --cooldown 0",
         "corvane-cli monitor: --cooldown takes a whole number from 1 to 1000000000, not '0'"},
        {"monitor 127.0.0.1 --hyst 4/3",
         "corvane-cli monitor: --hyst takes N/K, whole numbers with 1 <= N <= K, not '4/3'"},
        {"monitor 127.0.0.1 --hyst 0/3",
         "corvane-cli monitor: --hyst takes N/K, whole numbers with 1 <= N <= K, not '0/3'"},
        {"monitor 127.0.0.1 --hyst 3",
         "corvane-cli monitor: --hyst takes N/K, whole numbers with 1 <= N <= K, not '3'"},
        {"monitor 127.0.0.1 --alert-hop 0",
         "corvane-cli monitor: --alert-hop takes a hop number (1, 2, ...) or last, not '0'"},
        {"monitor 127.0.0.1 --sip 127.0.0.1 --sip-ports 5060,70000",
         "corvane-cli monitor: --sip-ports takes ports from 1 to 65535 separated by commas, not "
         "'5060,70000'"},
        {"monitor 127.0.0.1 --sip 127.0.0.1 --sip-ports 0",
         "corvane-cli monitor: --sip-ports takes ports from 1 to 65535 separated by commas, not '0'"},
        {"monitor 127.0.0.1 --duration 5 --png /nonexistent-corvane-folder/t.png",
         "corvane-cli monitor: --png /nonexistent-corvane-folder/t.png: its folder does not exist"},
        {"monitor 127.0.0.1 --png-span 60", "corvane-cli monitor: --png-span goes with --png"},
        {"monitor 127.0.0.1 --png-hops", "corvane-cli monitor: --png-hops goes with --png"},
        {"report --target 192.0.2.1 -o /tmp/r.html --from yesterday",
         "corvane-cli report: --from takes an ISO 8601 time such as 2026-03-01T14:05, not 'yesterday'"},
        {"report --target 192.0.2.1 -o /tmp/r.html --from 2026-03-02 --to 2026-03-01",
         "corvane-cli report: --from must be before --to"},
        {"monitor 127.0.0.1 --png /tmp/t.png --png-span 5",
         "corvane-cli monitor: --png-span takes a whole number from 10 to 86400, not '5'"},
        {"monitor 127.0.0.1 --metrics-listen 9464 --metrics-buckets 5,1",
         "corvane-cli monitor: --metrics-buckets takes ascending milliseconds separated by commas, not "
         "'5,1'"},
        {"ping 127.0.0.1 --interval 0 --count 1",
         "corvane-cli ping: --interval takes a number from 0.2 to 86400, not '0'"},
        {"sip 127.0.0.1 --port 5060 --interval 0.1 --count 1",
         "corvane-cli sip: --interval takes a number from 0.2 to 86400, not '0.1'"},
        {"sip 127.0.0.1 --port 0 --count 1",
         "corvane-cli sip: --port takes a whole number from 1 to 65535, not '0'"},
        {"sip 127.0.0.1 --port 65536 --count 1",
         "corvane-cli sip: --port takes a whole number from 1 to 65535, not '65536'"},
        {"settings set voice_local_ip 192.0.2.300",
         "corvane-cli settings: voice_local_ip takes an IPv4 address such as 192.0.2.10, or nothing, not "
         "'192.0.2.300'"},
        {"settings set internet_gateway gw.example",
         "corvane-cli settings: internet_gateway takes an IPv4 address such as 192.0.2.10, or nothing, not "
         "'gw.example'"},
        {"settings set voice_netmask 255.0.255.0", "corvane-cli settings: voice_netmask takes a netmask such "
                                                   "as 255.255.255.0 (its ones unbroken from the "
                                                   "left), or nothing, not '255.0.255.0'"},
        {"settings set internet_netmask 24", "corvane-cli settings: internet_netmask takes a netmask such as "
                                             "255.255.255.0 (its ones unbroken from the "
                                             "left), or nothing, not '24'"},
        {"settings set webhook_headers_json '[1]'",
         "corvane-cli settings: webhook_headers_json takes a JSON object such as "
         "{\"Content-Type\":\"application/json\"}: Headers must be a JSON object"},
        {"settings set csv_log_path ''",
         "corvane-cli settings: csv_log_path takes the path of the log file, not nothing"},
    };
    for (const auto& c : cases) {
        const auto r = cli(c.args);
        EXPECT_EQ(r.rc, 2) << c.args << ": " << r.output;
        // Equality over the whole output, with a single line break at the end, also rules out a
        // second message or a usage text.
        EXPECT_EQ(r.output, c.line + "\n") << c.args;
    }
    // Headers that are not JSON at all: the reader's own description follows the key.
    const auto r = cli("settings set webhook_headers_json '{'");
    EXPECT_EQ(r.rc, 2) << r.output;
    // rfind with position 0 can match only at the very start, so this is a "starts with" test. The
    // rest of the line is the JSON reader's text and is left open.
    EXPECT_EQ(r.output.rfind("corvane-cli settings: webhook_headers_json takes a JSON object such as ", 0),
              0u)
        << r.output;
    // The first line break must be the last character, so there is exactly one line. Empty output
    // would pass here, as both sides become the largest size_t, but it fails the check before.
    EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << r.output;
    // Usage errors: the reason, then the usage.
    const std::pair<const char*, const char*> usage_cases[] = {
        {"monitor 127.0.0.1 --metrics-listen '[::1:9464'",
         "corvane-cli monitor: --metrics-listen takes PORT or HOST:PORT with an IPv4 address or [IPv6], not "
         "'[::1:9464'\nusage: "},
        {"monitor 127.0.0.1 --web.config.file web.yml",
         "corvane-cli monitor: --web.config.file applies to the metrics endpoint: give --metrics-listen "
         "too\nusage: "},
    };
    for (const auto& [args, start] : usage_cases) {
        const auto u = cli(args);
        EXPECT_EQ(u.rc, 2) << args << ": " << u.output;
        // Each expected start runs on to "usage: ", so nothing may come between the reason and the
        // usage, while the usage text itself is not compared.
        EXPECT_EQ(u.output.rfind(start, 0), 0u) << args << ": " << u.output;
    }
    // None of them saved anything.
    EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(CliChecks, GoodSettingsValuesAreSaved) {
    // The value is shell text: '' passes an empty argument, and the single quotes round the
    // headers keep their double quotes. The headers are stored as a string inside the JSON file,
    // hence the backslashes in the expected line.
    const struct {
        const char* key;
        const char* value;   // as the shell passes it
        const char* in_file; // the line in the file
    } cases[] = {
        {"voice_local_ip", "192.0.2.10", R"("voice_local_ip": "192.0.2.10")"},
        {"voice_local_ip", "''", R"("voice_local_ip": "")"},
        {"internet_netmask", "255.255.255.128", R"("internet_netmask": "255.255.255.128")"},
        {"voice_netmask", "''", R"("voice_netmask": "")"},
        {"webhook_headers_json", R"('{"X-Key":"a"}')", R"("webhook_headers_json": "{\"X-Key\":\"a\"}")"},
        {"csv_log_path", "/var/log/corvane.csv", R"("csv_log_path": "/var/log/corvane.csv")"},
    };
    for (const auto& c : cases) {
        const auto r = cli(std::string("settings set ") + c.key + " " + c.value);
        // Stops the test here, since after a failed save the file would be missing or still hold
        // the previous row's state.
        ASSERT_EQ(r.rc, 0) << c.key << ": " << r.output;
        std::ifstream in(settings_file(), std::ios::binary);
        // The extra parentheses round the first argument keep this from being parsed as a function
        // declaration.
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find(c.in_file), std::string::npos) << text;
    }
}

// The monitor checks the alert hop against the discovered path before it starts anything.
TEST_F(CliChecks, AnAlertHopThatIsNotOnThePathIsRefused) {
    // Both streams are captured, so that the check below for the table heading covers standard
    // output as well. Loopback is a single hop, which makes 7 a well-formed number that only the
    // discovered path can rule out.
    const auto r = cli("monitor 127.0.0.1 --alert-hop 7 --duration 30", " 2>&1");
    EXPECT_EQ(r.rc, 2) << r.output;
    EXPECT_NE(r.output.find(
                  "corvane-cli monitor: --alert-hop 7 is not on the path to 127.0.0.1 [1], whose hops are "
                  "#1 to #1\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("hop\tip"), std::string::npos) << r.output; // it never ran
}

TEST_F(CliChecks, NamesThatDoNotResolveAndPingsWithoutReply) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network and mount namespace";
    // The .invalid ending is reserved and never resolves. The last two rows run the same ping and
    // differ only in loopback, so the statistics begin alike while the exit status goes from 1 to
    // 0.
    const struct {
        std::string args;
        bool loopback;
        int rc;
        std::string output_start;
    } cases[] = {
        {"ping no-such-host.invalid --count 1", true, 2,
         "corvane-cli ping: cannot resolve no-such-host.invalid\n"},
        {"trace no-such-host.invalid", true, 2, "corvane-cli trace: cannot resolve no-such-host.invalid\n"},
        {"sip no-such-host.invalid --port 5060 --count 1", true, 2,
         "corvane-cli sip: cannot resolve no-such-host.invalid\n"},
        // Every probe lost (loopback is down), then every probe answered.
        {"ping 127.0.0.1 --count 2 --interval 0.2", false, 1, "winLoss%"},
        {"ping 127.0.0.1 --count 2 --interval 0.2", true, 0, "winLoss%"},
    };
    for (const auto& c : cases) {
        const auto r = isolated(c.args, c.loopback);
        EXPECT_EQ(r.rc, c.rc) << c.args << ": " << r.output;
        EXPECT_EQ(r.output.rfind(c.output_start, 0), 0u) << c.args << ": " << r.output;
        // A refusal must be the whole output. For the pings only the start is fixed.
        if (c.rc == 2) {
            EXPECT_EQ(r.output, c.output_start) << c.args;
        }
    }
}

// A target whose name does not resolve: the trace failure says why, the end lines name no
// destination, and the exit status is 3 (a target never traced).
TEST_F(CliChecks, AnUnresolvableTargetSaysWhyAndEndsWithExit3) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network and mount namespace";
    // Unlike isolated(), this command also sets HOME and clears the variables that could move the
    // settings elsewhere. The duration of 1 s is shorter than the 30 s to the next try, so the run
    // ends after the first failed trace.
    const std::string inner = "ip link set lo up && mount --bind '" + (dir / "resolv.conf").string() +
                              "' /etc/resolv.conf && env -u APPDATA -u XDG_CONFIG_HOME HOME='" +
                              (dir / "home").string() +
                              "' '" CORVANE_CLI_PATH "' monitor no-such-host.invalid --duration 1 --no-live "
                              "--no-history";
    const auto r = shell("unshare --net --mount sh -c \"" + inner + "\" 2>&1");
    // The monitor ends with 3 here, where ping, trace and sip refuse the same name with 2.
    EXPECT_EQ(r.rc, 3) << r.output;
    EXPECT_NE(
        r.output.find("Trace failed for no-such-host.invalid [1] (cannot resolve no-such-host.invalid); "
                      "next try in 30 s\n"),
        std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("\nMOS \u2014 (no data yet)\n"), std::string::npos) << r.output;
    // An end line that left room for a destination but had none to name would finish in " at " and
    // a line break.
    EXPECT_EQ(r.output.find(" at \n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Never traced: no-such-host.invalid [1]"), std::string::npos) << r.output;
}

} // namespace
