// corvane-cli settings against the real process environment: where the file goes, what set
// writes (owner-only, replacing the old file), and what show prints.
#include "core/settings/app_settings.h"
#include "support/posix/system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using corvane::test::shell;

// Runs the built corvane-cli as a child process and checks its exit code, its output and the files
// it leaves behind. Each test has a folder of its own, emptied in SetUp and removed in TearDown,
// which serves as working folder and holds the home folder. The cli helper builds the shell
// command with a cleared environment, so the caller's own settings cannot influence where the file
// goes. Tests then look at the result from both sides: through show, and through the bytes and
// mode bits on disk.
class SettingsCli : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep test processes that run at the same time out of
        // each other's folders.
        dir = fs::temp_directory_path() / ("corvane_cli_" + std::to_string(getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A crashed earlier run with the same process id could have left files here, and several
        // tests check that nothing exists yet.
        fs::remove_all(dir);
        fs::create_directories(dir / "home");
    }
    void TearDown() override { fs::remove_all(dir); }

    // The CLI with a clean environment: HOME in the test folder, APPDATA as given (none: unset).
    corvane::test::ShellResult cli(const std::string& args, const char* appdata = nullptr) {
        std::string env = "env -i PATH=/usr/bin:/bin HOME='" + (dir / "home").string() + "'";
        // Null and "" are different cases: null leaves APPDATA unset, "" sets it to an empty
        // value.
        if (appdata)
            env += std::string(" APPDATA='") + appdata + "'";
        // The arguments are pasted in unquoted, so a test can pass its own quotes and
        // redirections. The change of folder makes relative paths land inside the test folder.
        return shell("cd '" + dir.string() + "' && " + env + " '" CORVANE_CLI_PATH "' settings " + args);
    }
    // Binary mode keeps CR LF visible to the comparisons. A file that cannot be opened reads as an
    // empty string.
    std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir;
};

TEST_F(SettingsCli, PathFollowsHomeAndXdgRules) {
    const auto r = cli("path");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.output, (dir / "home/.config/Corvane/corvane_settings.json").string() + "\n");
    // A set but empty APPDATA still takes precedence over HOME, which leaves a path relative to
    // the working folder.
    EXPECT_EQ(cli("path", "").output, "Corvane/corvane_settings.json\n");
}

TEST_F(SettingsCli, SetWritesAnOwnerOnlyFileAndShowReadsIt) {
    // Nothing exists yet: show prints the defaults and creates nothing.
    auto r = cli("show");
    EXPECT_EQ(r.rc, 0) << r.output;
    // The default log path is derived from HOME, so it has to point into the test's home folder.
    EXPECT_NE(r.output.find("  \"csv_log_path\": \"" + (dir / "home/corvane_log.csv").string() + "\",\n"),
              std::string::npos)
        << r.output;
    EXPECT_FALSE(fs::exists(dir / "home/.config"));

    r = cli("set webhook_url https://chat.example/hook");
    ASSERT_EQ(r.rc, 0) << r.output;
    const fs::path file = dir / "home/.config/Corvane/corvane_settings.json";
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that stat returns along with the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // On disk lines end in CR LF, while show prints the same entry with a plain LF.
    EXPECT_NE(read(file).find("  \"webhook_url\": \"https://chat.example/hook\",\r\n"), std::string::npos);

    // An existing file readable by others is replaced by an owner-only one.
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    // The quotes pass an empty argument: an empty string is a value to store, not a missing one.
    // Setting a second key must also leave the first in the file, which the show below confirms.
    r = cli("set voice_netmask ''");
    ASSERT_EQ(r.rc, 0) << r.output;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    r = cli("show");
    EXPECT_NE(r.output.find("  \"webhook_url\": \"https://chat.example/hook\",\n"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("  \"voice_netmask\": \"\",\n"), std::string::npos) << r.output;
    EXPECT_EQ(fs::directory_iterator(file.parent_path())->path(), file); // no temporary left
}

// A site's settings file, as root keeps it for the service: --file is read and written, the
// user's own file is never touched.
TEST_F(SettingsCli, FileOptionUsesThatFileOnly) {
    const fs::path site = dir / "site1.json";
    EXPECT_EQ(cli("--file '" + site.string() + "' path").output, site.string() + "\n");
    auto r = cli("--file '" + site.string() + "' set webhook_url https://chat.example/site1");
    ASSERT_EQ(r.rc, 0) << r.output;
    struct stat st {};
    ASSERT_EQ(stat(site.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(dir / "home/.config"));
    r = cli("--file '" + site.string() + "' show");
    EXPECT_NE(r.output.find("  \"webhook_url\": \"https://chat.example/site1\",\n"), std::string::npos)
        << r.output;
    // Without the option, show reads the user's own settings, where the site's value must not turn
    // up.
    EXPECT_EQ(cli("show").output.find("site1"), std::string::npos);
}

TEST_F(SettingsCli, EmptyAppdataPutsTheFolderInTheWorkingFolder) {
    const auto r = cli("set alarm_sound_path /snd/a.wav", "");
    ASSERT_EQ(r.rc, 0) << r.output;
    EXPECT_TRUE(fs::is_regular_file(dir / "Corvane/corvane_settings.json"));
}

TEST_F(SettingsCli, NotificationKeysAreSetAndChecked) {
    auto r = cli("set webhook_format teams");
    ASSERT_EQ(r.rc, 0) << r.output;
    const fs::path file = dir / "home/.config/Corvane/corvane_settings.json";
    // The key is the last entry, so no comma follows it before the closing brace.
    EXPECT_NE(read(file).find(",\r\n  \"webhook_format\": \"teams\"\r\n}"), std::string::npos) << read(file);
    // Back to the default: the key leaves the file.
    ASSERT_EQ(cli("set webhook_format slack").rc, 0);
    // A value equal to the default is left out of the file instead of being written.
    EXPECT_EQ(read(file).find("webhook_format"), std::string::npos);
    r = cli("set webhook_format msteams");
    EXPECT_EQ(r.rc, 2);
    EXPECT_NE(r.output.find("webhook_format takes slack, teams, discord or json"), std::string::npos)
        << r.output;
    // The value has to be a number. A refused value ends with code 2 and, as the next check shows,
    // leaves no trace in the file.
    EXPECT_EQ(cli("set notify_reminder_min soon").rc, 2);
    EXPECT_EQ(read(file).find("notify_reminder_min"), std::string::npos);
}

// Three shapes are refused with code 2: an unknown key, a key without a value and an unknown
// subcommand. None of them may create the settings folder.
TEST_F(SettingsCli, UnknownKeyOrShapeIsAUsageError) {
    EXPECT_EQ(cli("set colour blue").rc, 2);
    EXPECT_EQ(cli("set webhook_url").rc, 2);
    EXPECT_EQ(cli("frobnicate").rc, 2);
    EXPECT_FALSE(fs::exists(dir / "home/.config"));
}

// The load line goes to standard error, so that standard output holds the JSON alone.
TEST_F(SettingsCli, ABadFileIsReportedAndShownAsDefaults) {
    // Opening a stream does not create folders, so the path has to exist before the file is
    // written.
    fs::create_directories(dir / "home/.config/Corvane");
    // The unnamed stream closes at the end of the statement, so the content is on disk before the
    // CLI starts. The text is valid JSON but of the wrong type, which tests the shape check and
    // not the parser.
    std::ofstream(dir / "home/.config/Corvane/corvane_settings.json") << "[1, 2]";
    auto r = cli("show 2>/dev/null");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.output.rfind("{\n", 0), 0u) << r.output;
    EXPECT_NE(r.output.find("  \"voice_netmask\": \"255.255.255.0\",\n"), std::string::npos) << r.output;
    // The order of redirections matters: standard error first takes over the captured output, then
    // standard output is discarded. Reversed, both would be discarded.
    r = cli("show 2>&1 >/dev/null");
    EXPECT_EQ(r.output,
              "Settings load failed, using defaults: the settings file holds a JSON array, not an object\n");
}

// set over a file that cannot be read keeps the file beside itself and says where.
TEST_F(SettingsCli, SetOverABadFileKeepsACopy) {
    const fs::path folder = dir / "home/.config/Corvane";
    fs::create_directories(folder);
    // The text breaks off after a colon, so it cannot be parsed, yet it still holds a webhook
    // address worth keeping.
    const std::string broken = "{\"webhook_url\": \"https://chat.example/hook\", \"webhook_headers_json\": ";
    std::ofstream(folder / "corvane_settings.json") << broken;
    const auto r = cli("set voice_local_ip 192.0.2.10 2>&1 >/dev/null");
    ASSERT_EQ(r.rc, 0) << r.output;
    fs::path kept;
    // The copy's name varies from run to run, so it is found as the entry that is not the settings
    // file.
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename() != "corvane_settings.json")
            kept = e.path();
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(read(kept), broken);
    EXPECT_TRUE(std::regex_match(kept.filename().string(),
                                 std::regex(R"(corvane_settings\.json\.bad-[0-9]{8}-[0-9]{6})")))
        << kept;
    // The parser's reason in the first line is left open, so only its start is compared;
    // everything after the first line break must match exactly.
    const auto first_end = r.output.find('\n');
    EXPECT_EQ(r.output.rfind("Settings load failed, using defaults: ", 0), 0u) << r.output;
    EXPECT_EQ(r.output.substr(first_end + 1), "Kept the unreadable settings file as " + kept.string() + "\n")
        << r.output;
    EXPECT_NE(read(folder / "corvane_settings.json").find("\"voice_local_ip\": \"192.0.2.10\""),
              std::string::npos);
}

// A settings file that is a link: set replaces the link itself with the settings (the file it
// pointed to stays as it was); a link that another user planted in a shared folder is refused
// with one line, neither read nor written.
TEST_F(SettingsCli, ALinkIsReplacedItselfAndAnotherUsersLinkIsRefused) {
    const fs::path victim = dir / "authorized_keys";
    const std::string keys = "ssh-ed25519 AAAA victim@example\n";
    std::ofstream(victim) << keys;

    const fs::path own = dir / "own.json";
    fs::create_symlink(victim, own);
    auto r = cli("--file '" + own.string() + "' set voice_local_ip 192.0.2.10 2>&1");
    EXPECT_EQ(r.rc, 0) << r.output;
    EXPECT_EQ(read(victim), keys);
    EXPECT_FALSE(fs::is_symlink(own));
    EXPECT_NE(read(own).find("\"voice_local_ip\": \"192.0.2.10\""), std::string::npos) << read(own);

    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a link to another user";
    const fs::path shared = dir / "site.json";
    fs::create_symlink(victim, shared);
    ASSERT_EQ(lchown(shared.c_str(), 65534, 65534), 0);
    r = cli("--file '" + shared.string() + "' set voice_local_ip 192.0.2.10 2>&1");
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.output, "Failed to save settings: " + shared.string() + " is a symbolic link owned by another user\n");
    r = cli("--file '" + shared.string() + "' show 2>&1 >/dev/null");
    EXPECT_EQ(r.output,
              "Settings load failed, using defaults: " + shared.string() + " is a symbolic link owned by another user\n");
    EXPECT_EQ(read(victim), keys);
    EXPECT_TRUE(fs::is_symlink(shared));
}

// show gives every key, the twelve and the others, with its value or its default; the file keeps
// only what is not at its default.
TEST_F(SettingsCli, ShowListsEveryKeyWithItsValueOrDefault) {
    ASSERT_EQ(cli("set probe_engine native").rc, 0);
    const auto r = cli("show");
    EXPECT_EQ(r.rc, 0) << r.output;
    std::vector<std::string> want;
    for (const char* k : corvane::AppSettings::keys())
        want.push_back(k);
    for (const char* k : corvane::AppSettings::extra_keys())
        want.push_back(k);
    std::vector<std::string> shown;
    const std::regex key_line("^  \"([a-z0-9_]+)\": \"", std::regex::ECMAScript | std::regex::multiline);
    for (std::sregex_iterator it(r.output.begin(), r.output.end(), key_line), end; it != end; ++it)
        shown.push_back((*it)[1]);
    EXPECT_EQ(shown, want) << r.output;
    EXPECT_NE(r.output.find("  \"probe_engine\": \"native\",\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("  \"webhook_format\": \"" + corvane::AppSettings{}.webhook_format + "\""),
              std::string::npos)
        << "a key at its default: " << r.output;
    const std::string file = read(dir / "home/.config/Corvane/corvane_settings.json");
    EXPECT_EQ(file.find("webhook_format"), std::string::npos) << file;
}

// "system" set by hand is kept in the file although it is the built-in value: it is what keeps
// corvane-cli monitor off its own default engine.
TEST_F(SettingsCli, ProbeEngineSetToSystemStaysInTheFile) {
    ASSERT_EQ(cli("set webhook_url http://127.0.0.1:1/x").rc, 0);
    const fs::path config = dir / "home/.config/Corvane/corvane_settings.json";
    EXPECT_EQ(read(config).find("probe_engine"), std::string::npos) << read(config);
    ASSERT_EQ(cli("set probe_engine system").rc, 0);
    EXPECT_NE(read(config).find("\r\n  \"probe_engine\": \"system\"\r\n}"), std::string::npos) << read(config);
    // Another change keeps it.
    ASSERT_EQ(cli("set webhook_format json").rc, 0);
    EXPECT_NE(read(config).find("\"probe_engine\": \"system\""), std::string::npos) << read(config);
}

} // namespace
