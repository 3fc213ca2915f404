// The desktop services behind the settings dialog: the elevated restart (with a stand-in for
// pkexec), opening a file (a stand-in xdg-open on PATH), the autostart entry in a private home and
// the webhook test request against a real HTTP server on loopback.
#include "core/notify/webhook.h"
#include "core/notify/webhook_check.h"
#include "core/platform/elevate.h"
#include "core/platform/login_start.h"
#include "core/platform/open_file.h"
#include "support/common/fixtures.h"
#include "support/posix/http_receiver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <sys/stat.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/corvane-seams-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    // An executable shell script.
    fs::path script(const std::string& name, const std::string& body) const {
        const fs::path p = path_ / name;
        std::ofstream(p) << "#!/bin/sh\n" << body;
        chmod(p.c_str(), 0755);
        return p;
    }

private:
    fs::path path_;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(ElevateRestart, MissingOrDecliningHelperReturnsTheReason) {
    TempDir dir;
    ElevateOptions missing;
    missing.launcher = (dir.path() / "no-such-pkexec").string();
    EXPECT_THAT(elevate_restart({"--auto-apply-net"}, missing), HasSubstr("No such file or directory"));

    ElevateOptions declined;
    declined.launcher = dir.script("pkexec", "exit 126\n").string();
    EXPECT_EQ(elevate_restart({"--auto-apply-net"}, declined), "the request for administrator rights was declined");

    ElevateOptions refused;
    refused.launcher = dir.script("pkexec", "exit 127\n").string();
    EXPECT_THAT(elevate_restart({}, refused), HasSubstr("not authorized"));
}

TEST(ElevateRestartDeathTest, AStartedRunEndsThisOneWithStatusZero) {
    TempDir dir;
    const fs::path log = dir.path() / "args.txt";
    // The stand-in records its arguments and then becomes the program, as pkexec does.
    ElevateOptions opts;
    opts.launcher = dir.script("pkexec", "printf '%s\\n' \"$@\" > " + log.string() + "\nexec \"$@\"\n").string();
    opts.program = dir.script("corvane", "sleep 0.2\n").string();
    setenv("DISPLAY", ":77", 1);
    EXPECT_EXIT(elevate_restart({"--auto-apply-net"}, opts), ::testing::ExitedWithCode(0), "");
    ASSERT_TRUE(test::wait_until([&] { return read_file(log).find("--auto-apply-net") != std::string::npos; }));
    const std::string args = read_file(log);
    EXPECT_THAT(args, HasSubstr("/usr/bin/env\n"));
    EXPECT_THAT(args, HasSubstr("DISPLAY=:77\n"));
    EXPECT_THAT(args, HasSubstr(opts.program + "\n--auto-apply-net\n"));
}

TEST(OpenWithDefaultApp, PassesThePathAsTheOneArgumentAndReportsAMissingOpener) {
    TempDir dir;
    const fs::path log = dir.path() / "opened.txt";
    dir.script("xdg-open", "printf '%s|' \"$@\" > " + log.string() + "\n");
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", dir.path().c_str(), 1);
    const auto ok = open_with_default_app("/tmp/a log; $(x).csv");
    EXPECT_EQ(ok, std::nullopt);
    const bool opened = test::wait_until([&] { return !read_file(log).empty(); });
    fs::remove(dir.path() / "xdg-open");
    const auto missing = open_with_default_app("/tmp/x.csv");
    setenv("PATH", saved_path.c_str(), 1);

    ASSERT_TRUE(opened);
    EXPECT_EQ(read_file(log), "/tmp/a log; $(x).csv|");
    ASSERT_TRUE(missing.has_value());
    EXPECT_THAT(*missing, HasSubstr("xdg-open"));
}

// Sets an environment variable (or unsets it: none) for the scope.
class EnvScope {
public:
    EnvScope(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~EnvScope() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(StartAtLogin, WritesAndRemovesTheAutostartEntryWhereTheEnvironmentSays) {
    TempDir dir;
    const fs::path home = dir.path() / "home";
    const fs::path xdg = dir.path() / "config";
    const std::optional<std::string> unset;
    struct Case {
        const char* label;
        std::optional<std::string> xdg_config_home;
        fs::path entry;
    } cases[] = {
        {"XDG_CONFIG_HOME", xdg.string(), xdg / "autostart" / "corvane.desktop"},
        {"no XDG_CONFIG_HOME: ~/.config", unset, home / ".config" / "autostart" / "corvane.desktop"},
        {"a relative XDG_CONFIG_HOME is ignored", std::string("relative/config"),
         home / ".config" / "autostart" / "corvane.desktop"},
    };
    EnvScope home_env("HOME", home.string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EnvScope xdg_env("XDG_CONFIG_HOME", c.xdg_config_home);
        EXPECT_FALSE(starts_at_login());
        ASSERT_EQ(set_start_at_login(true, "/opt/corvane/bin/corvane"), std::nullopt);
        EXPECT_TRUE(starts_at_login());
        EXPECT_EQ(read_file(c.entry), "[Desktop Entry]\n"
                                      "Type=Application\n"
                                      "Name=Corvane\n"
                                      "Comment=Network path monitor\n"
                                      "Exec=\"/opt/corvane/bin/corvane\"\n"
                                      "Icon=corvane\n"
                                      "Terminal=false\n"
                                      "X-GNOME-Autostart-enabled=true\n");
        ASSERT_EQ(set_start_at_login(false, ""), std::nullopt);
        EXPECT_FALSE(fs::exists(c.entry));
        EXPECT_FALSE(starts_at_login());
        // Removing what is not there succeeds.
        EXPECT_EQ(set_start_at_login(false, ""), std::nullopt);
    }
}

TEST(StartAtLogin, TheExecLineQuotesAndEscapesThePath) {
    TempDir dir;
    EnvScope xdg_env("XDG_CONFIG_HOME", dir.path().string());
    const fs::path entry = dir.path() / "autostart" / "corvane.desktop";
    struct Case {
        const char* program;
        const char* exec;
    } cases[] = {
        {"/opt/Cor vane/corvane", R"(Exec="/opt/Cor vane/corvane")"},
        {"/opt/a$b/100%/corvane", R"(Exec="/opt/a\\$b/100%%/corvane")"},
        {"/opt/q\"t`x/back\\slash", R"(Exec="/opt/q\\"t\\`x/back\\\\slash")"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(set_start_at_login(true, c.program), std::nullopt) << c.program;
        EXPECT_THAT(read_file(entry), HasSubstr(std::string("\n") + c.exec + "\n")) << c.program;
    }
    // A second registration replaced the first: one entry, the last program.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);
    EXPECT_THAT(set_start_at_login(true, "/opt/two\nlines"), ::testing::Optional(HasSubstr("line break")));
}

TEST(StartAtLogin, FailuresSayWhere) {
    TempDir dir;
    // A file where the autostart folder should be.
    std::ofstream(dir.path() / "autostart") << "not a folder";
    EnvScope xdg_env("XDG_CONFIG_HOME", dir.path().string());
    EXPECT_THAT(set_start_at_login(true, "/usr/bin/corvane"), ::testing::Optional(HasSubstr("autostart")));
    EXPECT_FALSE(starts_at_login());
    EnvScope home_env("HOME", std::nullopt);
    EnvScope no_xdg("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_THAT(set_start_at_login(true, "/usr/bin/corvane"), ::testing::Optional(HasSubstr("no home folder")));
}

TEST(WebhookTestHeaders, FromTheTypedText) {
    using H = std::vector<HttpHeader>;
    EXPECT_EQ(webhook_test_headers("").headers, (H{{"Content-Type", "application/json"}}));
    EXPECT_EQ(webhook_test_headers("{}").headers, (H{{"Content-Type", "application/json"}}));
    EXPECT_EQ(webhook_test_headers(R"({"X-Key":"k","X-N":5,"Accept":"text/plain"})").headers,
              (H{{"X-Key", "k"}, {"X-N", "5"}, {"Accept", "text/plain"}}));
    EXPECT_EQ(webhook_test_headers("[1, 2]").error, std::optional<std::string>("Headers must be a JSON object"));
    const auto bad = webhook_test_headers("{nope");
    ASSERT_TRUE(bad.error.has_value());
    EXPECT_THAT(*bad.error, HasSubstr("parse error"));
}

std::string header(const test::ReceivedRequest& r, const std::string& name) {
    for (const auto& [n, v] : r.headers)
        if (strcasecmp(n.c_str(), name.c_str()) == 0)
            return v;
    return "";
}

TEST(WebhookTestPost, SendsTheTestBodyWithExactlyTheTypedHeaders) {
    test::HttpReceiver server;
    ASSERT_TRUE(server.ok());
    const std::string body = webhook_body(WEBHOOK_TEST_MESSAGE);
    EXPECT_EQ(body, "{\"text\": \"Corvane webhook test \\u2705\"}");

    const auto empty = http_post(server.url(), webhook_test_headers("").headers, body);
    EXPECT_EQ(empty.error, std::nullopt);
    EXPECT_EQ(empty.status, 200);
    const auto custom = http_post(server.url(), webhook_test_headers(R"({"X-Key":"abc"})").headers, body);
    EXPECT_EQ(custom.error, std::nullopt);

    ASSERT_TRUE(test::wait_until([&] { return server.requests().size() == 2; }));
    const auto reqs = server.requests();
    EXPECT_EQ(reqs[0].body, body);
    EXPECT_EQ(header(reqs[0], "Content-Type"), "application/json");
    EXPECT_EQ(header(reqs[1], "X-Key"), "abc");
    EXPECT_THAT(header(reqs[1], "Content-Type"), ::testing::Not(HasSubstr("application/json")));
}

TEST(WebhookTestPost, FailuresCarryTheirDescription) {
    test::ReceiverOptions failing;
    failing.status = 500;
    test::HttpReceiver refusing(failing);
    ASSERT_TRUE(refusing.ok());
    const auto refused = http_post(refusing.url(), {}, "{}");
    EXPECT_EQ(refused.error, std::optional<std::string>("HTTP status 500 Internal Server Error"));

    // Not an absolute URL with a scheme: refused before anything is sent.
    const auto no_scheme = http_post("example.invalid/hook", {}, "{}");
    ASSERT_TRUE(no_scheme.error.has_value());
    EXPECT_FALSE(no_scheme.error->empty());

    const auto bad_header = http_post(refusing.url(), {{"X-Bad", "a\r\nInjected: 1"}}, "{}");
    EXPECT_EQ(bad_header.error, std::optional<std::string>("invalid header: X-Bad"));
}

} // namespace
} // namespace corvane
