// The settings record, its file's exact bytes, loading failures and the per-user paths.
#include "core/platform/json_text.h"
#include "core/settings/app_settings.h"

#include "core/platform/clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;

// A fresh folder for one test, removed afterwards.
class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> n{0};
        dir = fs::temp_directory_path() /
              ("corvane_settings_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
               std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "_" + std::to_string(n++));
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = (dir / "corvane_settings.json").string();
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir, ec);
    }

    void write(const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::string read() const {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir))
            out.push_back(e.path().filename().string());
        return out;
    }
    // load_settings with whatever it printed.
    std::pair<AppSettings, std::string> load() const {
        ::testing::internal::CaptureStdout();
        AppSettings s = load_settings(path);
        return {s, ::testing::internal::GetCapturedStdout()};
    }

    fs::path dir;
    std::string path;
};

EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end())
            return std::nullopt;
        return it->second;
    };
}

const char* const WINDOWS_DEFAULT_FILE =
    "{\r\n"
    "  \"alarm_sound_path\": \"\",\r\n"
    "  \"csv_log_path\": \"C:\\\\Users\\\\user\\\\corvane_log.csv\",\r\n"
    "  \"webhook_url\": \"\",\r\n"
    "  \"webhook_headers_json\": \"{\\\"Content-Type\\\":\\\"application/json\\\"}\",\r\n"
    "  \"voice_local_ip\": \"\",\r\n"
    "  \"voice_netmask\": \"255.255.255.0\",\r\n"
    "  \"voice_gateway\": \"\",\r\n"
    "  \"voice_interface\": \"\",\r\n"
    "  \"internet_local_ip\": \"\",\r\n"
    "  \"internet_netmask\": \"255.255.255.0\",\r\n"
    "  \"internet_gateway\": \"\",\r\n"
    "  \"internet_interface\": \"\"\r\n"
    "}";

TEST_F(SettingsFile, DefaultFileWithWindowsPathsByteForByte) {
    const UserPaths p = windows_user_paths(
        env_of({{"USERPROFILE", "C:\\Users\\user"}, {"APPDATA", "C:\\Users\\user\\AppData\\Roaming"}}));
    EXPECT_EQ(p.config_path, "C:\\Users\\user\\AppData\\Roaming\\Corvane\\corvane_settings.json");
    AppSettings s;
    s.csv_log_path = p.default_csv;
    ASSERT_EQ(save_settings(s, path), std::nullopt);
    EXPECT_EQ(read(), WINDOWS_DEFAULT_FILE);
    EXPECT_EQ(R"({"Content-Type":"application/json"})", s.webhook_headers_json);
    EXPECT_EQ(s.webhook_headers_json.size(), 35u);
}

TEST_F(SettingsFile, DefaultFileWithLinuxPaths) {
    const UserPaths p = posix_user_paths(env_of({{"HOME", "/home/user"}}), "/nowhere");
    EXPECT_EQ(p.config_path, "/home/user/.config/Corvane/corvane_settings.json");
    AppSettings s;
    s.csv_log_path = p.default_csv;
    std::string want = WINDOWS_DEFAULT_FILE;
    want.replace(want.find("C:"), std::string("C:\\\\Users\\\\user\\\\corvane_log.csv").size(),
                 "/home/user/corvane_log.csv");
    EXPECT_EQ(settings_file_text(s), want);
    // A default-built record takes this process's default CSV path.
    EXPECT_EQ(AppSettings{}.csv_log_path, DEFAULT_CSV());
}

TEST(UserPaths, WindowsRules) {
    const struct {
        std::map<std::string, std::string> env;
        std::string appdata_dir, default_csv;
    } cases[] = {
        {{{"APPDATA", "C:\\Users\\a\\AppData\\Roaming"}, {"USERPROFILE", "C:\\Users\\a"}},
         "C:\\Users\\a\\AppData\\Roaming\\Corvane",
         "C:\\Users\\a\\corvane_log.csv"},
        {{{"USERPROFILE", "C:\\Users\\a"}, {"HOMEDRIVE", "D:"}, {"HOMEPATH", "\\home"}},
         "C:\\Users\\a\\Corvane",
         "C:\\Users\\a\\corvane_log.csv"},
        {{{"HOMEDRIVE", "D:"}, {"HOMEPATH", "\\home\\b"}},
         "D:\\home\\b\\Corvane",
         "D:\\home\\b\\corvane_log.csv"},
        {{{"APPDATA", ""}, {"USERPROFILE", "C:\\Users\\a"}}, "Corvane", "C:\\Users\\a\\corvane_log.csv"},
        {{{"APPDATA", "E:\\"}, {"USERPROFILE", "C:\\Users\\a\\"}},
         "E:\\Corvane",
         "C:\\Users\\a\\corvane_log.csv"},
    };
    for (const auto& c : cases) {
        const UserPaths p = windows_user_paths(env_of(c.env));
        EXPECT_EQ(p.appdata_dir, c.appdata_dir);
        EXPECT_EQ(p.config_path, c.appdata_dir + "\\corvane_settings.json");
        EXPECT_EQ(p.default_csv, c.default_csv);
    }
}

TEST(UserPaths, PosixRules) {
    const struct {
        std::map<std::string, std::string> env;
        std::string appdata_dir, default_csv;
    } cases[] = {
        {{{"HOME", "/home/u"}}, "/home/u/.config/Corvane", "/home/u/corvane_log.csv"},
        {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}}, "/cfg/Corvane", "/home/u/corvane_log.csv"},
        {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", ""}},
         "/home/u/.config/Corvane",
         "/home/u/corvane_log.csv"},
        {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}, {"APPDATA", "/data/"}},
         "/data/Corvane",
         "/home/u/corvane_log.csv"},
        {{{"HOME", "/home/u"}, {"APPDATA", ""}}, "Corvane", "/home/u/corvane_log.csv"},
        {{}, "/pw/home/.config/Corvane", "/pw/home/corvane_log.csv"},
    };
    for (const auto& c : cases) {
        const UserPaths p = posix_user_paths(env_of(c.env), "/pw/home");
        EXPECT_EQ(p.appdata_dir, c.appdata_dir);
        EXPECT_EQ(p.config_path, c.appdata_dir + "/corvane_settings.json");
        EXPECT_EQ(p.default_csv, c.default_csv);
    }
}

TEST_F(SettingsFile, CreateUserFolderMakesParentsAndKeepsAnExistingOne) {
    const std::string deep = (dir / "a" / "b" / "Corvane").string();
    EXPECT_EQ(create_user_folder(deep), std::nullopt);
    EXPECT_TRUE(fs::is_directory(deep));
    write("x");
    EXPECT_EQ(create_user_folder(deep), std::nullopt);
    EXPECT_NE(create_user_folder(path), std::nullopt); // a file is in the way
}

TEST_F(SettingsFile, MissingFileGivesDefaultsSilentlyAndWritesNothing) {
    const auto [s, out] = load();
    EXPECT_EQ(s, AppSettings{});
    EXPECT_EQ(out, "");
    EXPECT_TRUE(entries().empty());
}

TEST_F(SettingsFile, ContentsThatLoad) {
    const auto with = [](auto change) {
        AppSettings s;
        change(s);
        return s;
    };
    const struct {
        const char* file;
        AppSettings want;
    } cases[] = {
        {R"({"webhook_url": "https://chat.example/hook"})",
         with([](AppSettings& s) { s.webhook_url = "https://chat.example/hook"; })},
        {R"({"voice_netmask": ""})", with([](AppSettings& s) { s.voice_netmask = ""; })},
        {R"({"voice_gateway": "192.0.2.1", "colour": "blue"})",
         with([](AppSettings& s) { s.voice_gateway = "192.0.2.1"; })},
        {R"({"voice_interface": "eth0", "voice_interface": "Ethernet 2"})",
         with([](AppSettings& s) { s.voice_interface = "Ethernet 2"; })},
        {"{\r\n  \"alarm_sound_path\": \"C:\\\\s\\u00e9.wav \\ud83d\\ude00\"\r\n}",
         with([](AppSettings& s) { s.alarm_sound_path = "C:\\s\xC3\xA9.wav \xF0\x9F\x98\x80"; })},
        {"{\"internet_interface\": \" Wi-Fi \"}",
         with([](AppSettings& s) { s.internet_interface = " Wi-Fi "; })},
        {"{}", AppSettings{}},
    };
    for (const auto& c : cases) {
        write(c.file);
        const auto [s, out] = load();
        EXPECT_EQ(s, c.want) << c.file;
        EXPECT_EQ(out, "") << c.file;
    }
}

TEST_F(SettingsFile, UnknownKeyIsGoneAfterSave) {
    write(R"({"colour": "blue", "webhook_url": "u"})");
    const auto [s, out] = load();
    ASSERT_EQ(save_settings(s, path), std::nullopt);
    const std::string saved = read();
    EXPECT_EQ(saved.find("colour"), std::string::npos);
    EXPECT_NE(saved.find("\"webhook_url\": \"u\""), std::string::npos);
}

TEST_F(SettingsFile, BadFilesGiveOneLineAndDefaultsAndStayUntouched) {
    const char* const cases[] = {
        "",                                     // empty
        "{\"webhook_url\": ",                   // invalid JSON
        "[\"webhook_url\"]",                    // an array
        "\"text\"",                             // a string
        "\xEF\xBB\xBF{\"webhook_url\": \"u\"}", // byte-order mark before a valid object
        "{\"webhook_url\": \"caf\xE9\"}",       // Latin-1, not UTF-8
        "{\"webhook_url\": \"u\"} {}",          // trailing data
        "{\"voice_netmask\": 24}",              // not a string
    };
    for (const std::string bytes : cases) {
        write(bytes);
        const auto [s, out] = load();
        EXPECT_EQ(s, AppSettings{}) << bytes;
        EXPECT_THAT(out, ::testing::StartsWith("Settings load failed, using defaults: ")) << bytes;
        EXPECT_GT(out.size(), std::string("Settings load failed, using defaults: \n").size()) << bytes;
        EXPECT_EQ(out.find('\n'), out.size() - 1) << bytes; // exactly one line
        EXPECT_EQ(read(), bytes);
    }
}

// A save never loses a file that could not be read: its bytes are kept beside it, named by the
// local time of the save, and one line says where. Files that load, or are missing, are replaced
// without a copy.
TEST_F(SettingsFile, SavingOverAnUnreadableFileKeepsItsBytesBesideIt) {
    const struct {
        const char* bytes; // none: no file
        bool kept;
    } cases[] = {
        {"{\"webhook_url\": ", true},                   // invalid JSON
        {"", true},                                     // empty
        {"[1, 2]", true},                               // not an object
        {"\xEF\xBB\xBF{\"webhook_url\": \"u\"}", true}, // byte-order mark
        {"{\"webhook_url\": \"caf\xE9\"}", true},       // not UTF-8
        {"{\"webhook_url\": \"u\"}", false},            // a file that loads
        {"{\"probe_engine\": \"turbo\"}", false},       // loads, with a note
        {nullptr, false},                               // no file yet
    };
    AppSettings record;
    record.webhook_url = "https://chat.example/new";
    for (const auto& c : cases) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        if (c.bytes)
            write(c.bytes);
        const auto before = std::chrono::system_clock::now();
        std::vector<std::string> notes;
        ASSERT_EQ(save_settings(record, path, [&](const std::string& line) { notes.push_back(line); }),
                  std::nullopt);
        const auto after = std::chrono::system_clock::now();
        EXPECT_EQ(read(), settings_file_text(record));

        std::vector<std::string> others;
        for (const auto& name : entries())
            if (name != "corvane_settings.json")
                others.push_back(name);
        if (!c.kept) {
            EXPECT_THAT(others, ::testing::IsEmpty()) << (c.bytes ? c.bytes : "(none)");
            EXPECT_THAT(notes, ::testing::IsEmpty());
            continue;
        }
        ASSERT_EQ(others.size(), 1u) << c.bytes;
        const std::string& kept = others.front();
        // The name holds the local time between the moments before and after the save.
        std::vector<std::string> allowed;
        for (auto t = std::chrono::floor<std::chrono::seconds>(before); t <= after;
             t += std::chrono::seconds(1)) {
            const std::tm tm = local_tm(t);
            char stamp[32];
            std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
            allowed.push_back(std::string("corvane_settings.json.bad-") + stamp);
        }
        EXPECT_THAT(allowed, ::testing::Contains(kept)) << c.bytes;
        std::ifstream in(dir / kept, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        EXPECT_EQ(bytes.str(), c.bytes);
        EXPECT_THAT(notes,
                    ::testing::ElementsAre("Kept the unreadable settings file as " + (dir / kept).string()));
    }
}

// A second unreadable file in the same second takes the next free name; a failed save keeps no
// copy (the file itself is still there); without a receiver the line goes to standard output.
TEST_F(SettingsFile, KeptCopiesNeverOverwriteEachOther) {
    std::string previous;
    std::vector<std::string> names;
    for (const char* bytes : {"first", "second", "third"}) {
        write(bytes);
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(save_settings(AppSettings{}, path), std::nullopt);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_THAT(out, ::testing::StartsWith("Kept the unreadable settings file as " + path + ".bad-"));
        const std::string prefix = "Kept the unreadable settings file as ";
        names.push_back(
            fs::path(out.substr(prefix.size(), out.size() - prefix.size() - 1)).filename().string());
    }
    // Three distinct copies, each with its own bytes.
    std::vector<std::string> contents;
    for (const auto& n : names) {
        std::ifstream in(dir / n, std::ios::binary);
        std::ostringstream b;
        b << in.rdbuf();
        contents.push_back(b.str());
    }
    EXPECT_THAT(contents, ::testing::ElementsAre("first", "second", "third"));

    for (const auto& n : names)
        fs::remove(dir / n);
    write("broken");
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    std::vector<std::string> notes;
    EXPECT_NE(save_settings(AppSettings{}, path, [&](const std::string& line) { notes.push_back(line); }),
              std::nullopt);
    EXPECT_THAT(notes, ::testing::IsEmpty());
    EXPECT_THAT(entries(), ::testing::ElementsAre("corvane_settings.json"));
    EXPECT_EQ(read(), "broken");
}

TEST_F(SettingsFile, ReadSettingsReportsWithoutPrinting) {
    const struct {
        const char* bytes; // none: no file
        const char* problem_start;
        bool unreadable;
    } cases[] = {
        {nullptr, nullptr, false},
        {"{\"webhook_url\": \"u\"}", nullptr, false},
        {"{oops", "Settings load failed, using defaults: ", true},
        {"{\"webhook_url\": \"u\", \"probe_engine\": \"turbo\"}",
         "Settings load: unknown probe_engine \"turbo\", using \"system\"", false},
    };
    for (const auto& c : cases) {
        fs::remove(path);
        if (c.bytes)
            write(c.bytes);
        ::testing::internal::CaptureStdout();
        const SettingsRead r = read_settings(path);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(r.unreadable, c.unreadable) << (c.bytes ? c.bytes : "(none)");
        if (!c.problem_start) {
            EXPECT_EQ(r.problem, std::nullopt);
        } else {
            ASSERT_TRUE(r.problem) << c.bytes;
            EXPECT_THAT(*r.problem, ::testing::StartsWith(c.problem_start));
            EXPECT_EQ(r.problem->find('\n'), std::string::npos);
        }
        EXPECT_EQ(r.settings.webhook_url, c.bytes && !c.unreadable ? "u" : "")
            << (c.bytes ? c.bytes : "(none)");
    }
}

// The line names what went wrong with the file itself, not a parse of what could not be read.
TEST_F(SettingsFile, UnreadableFileNamesTheReadError) {
    struct Case {
        std::string path;
        const char* error;
    };
    std::vector<Case> cases{{dir.string(), "Is a directory"}};
#ifdef __linux__
    // Linux's procfs: reading at offset 0 fails with EIO (a Windows build under Wine sees another error).
    cases.push_back({"/proc/self/mem", "Input/output error"});
#endif
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        const AppSettings s = load_settings(c.path);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(s, AppSettings{}) << c.path;
        EXPECT_EQ(out, "Settings load failed, using defaults: " + c.path + ": " + c.error + "\n");
    }
}

TEST(SettingsText, EscapesToPureAscii) {
    const struct {
        const char* value;
        const char* written;
    } cases[] = {
        {"C:\\sounds\\caf\xC3\xA9.wav", R"("C:\\sounds\\caf\u00e9.wav")"},
        {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
        {"\x7F", R"("\u007f")"},
        {"\xC2\x80\xEF\xBF\xBF", R"("\u0080\uffff")"},
        {"a\"b\\c/d", R"("a\"b\\c/d")"},
        {"\b\f\n\r\t\x01\x1F", R"("\b\f\n\r\t\u0001\u001f")"},
        {" ~", R"(" ~")"},
        {"\xFF", R"("\ufffd")"},
    };
    for (const auto& c : cases) {
        AppSettings s;
        s.alarm_sound_path = c.value;
        const std::string text = settings_file_text(s);
        EXPECT_EQ(text.substr(0, text.find(",\r\n")),
                  std::string("{\r\n  \"alarm_sound_path\": ") + c.written)
            << c.value;
    }
}

TEST_F(SettingsFile, SavesAreAsciiRepeatableAndReadBack) {
    AppSettings s;
    s.alarm_sound_path = "/snd/caf\xC3\xA9 \xF0\x9F\x8E\xB5\x7F.wav";
    s.webhook_headers_json = R"({"Content-Type":"application/json","X-Key":"a\"b"})";
    s.voice_netmask = "";
    s.internet_interface = "Ethernet 2\t";
    ASSERT_EQ(save_settings(s, path), std::nullopt);
    const std::string first = read();
    for (unsigned char c : first)
        ASSERT_TRUE(c <= 0x7E) << "byte " << int(c);
    EXPECT_NE(first.find("caf\\u00e9 \\ud83c\\udfb5\\u007f.wav"), std::string::npos);
    EXPECT_EQ(first.back(), '}');
    ASSERT_EQ(save_settings(s, path), std::nullopt);
    EXPECT_EQ(read(), first);
    EXPECT_THAT(entries(), ::testing::ElementsAre("corvane_settings.json")); // no temporary left behind
    const auto [back, out] = load();
    EXPECT_EQ(back, s);
    EXPECT_EQ(out, "");
}

TEST_F(SettingsFile, FailedSavesReturnTheErrorAndLeaveTheFileAlone) {
    write("old");
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const auto error = save_settings(AppSettings{}, path);
    ASSERT_NE(error, std::nullopt);
    EXPECT_THAT(*error, ::testing::HasSubstr("corvane_settings.json"));
    EXPECT_EQ(read(), "old");
    EXPECT_EQ(save_failed_text("disk full"), "Failed to save settings: disk full");

    // The folder has gone: it is not created again.
    const std::string gone = (dir / "gone" / "corvane_settings.json").string();
    EXPECT_NE(save_settings(AppSettings{}, gone), std::nullopt);
    EXPECT_FALSE(fs::exists(dir / "gone"));
    EXPECT_THAT(entries(), ::testing::ElementsAre("corvane_settings.json"));
}

TEST_F(SettingsFile, ProbeEngineIsWrittenOnlyWhenNotTheDefault) {
    AppSettings s;
    s.csv_log_path = "/home/user/corvane_log.csv";
    const std::string default_bytes = settings_file_text(s);
    ASSERT_EQ(default_bytes.find("probe_engine"), std::string::npos);

    // "native" goes in after the twelve and comes back; the rest of the file is unchanged.
    s.probe_engine = "native";
    ASSERT_EQ(save_settings(s, path), std::nullopt);
    std::string want = default_bytes;
    want.insert(want.size() - 3, ",\r\n  \"probe_engine\": \"native\"");
    EXPECT_EQ(read(), want);
    auto [loaded, out] = load();
    EXPECT_EQ(loaded, s);
    EXPECT_EQ(out, "");

    // An older file of defaults loads as "system", and saving it writes the same bytes.
    write(default_bytes);
    std::tie(loaded, out) = load();
    EXPECT_EQ(loaded.probe_engine, "system");
    ASSERT_EQ(save_settings(loaded, path), std::nullopt);
    EXPECT_EQ(read(), default_bytes);

    // A value that names no engine: "system", the other keys kept, one line saying so.
    write(R"({"webhook_url": "u", "probe_engine": "turbo"})");
    std::tie(loaded, out) = load();
    EXPECT_EQ(loaded.probe_engine, "system");
    EXPECT_EQ(loaded.webhook_url, "u");
    EXPECT_EQ(out, "Settings load: unknown probe_engine \"turbo\", using \"system\"\n");
    ASSERT_EQ(save_settings(loaded, path), std::nullopt);
    EXPECT_EQ(read().find("probe_engine"), std::string::npos);

    // Not a string: the file fails to load as any other such value does.
    write(R"({"probe_engine": 1})");
    std::tie(loaded, out) = load();
    EXPECT_EQ(loaded, AppSettings{});
    EXPECT_THAT(out, ::testing::StartsWith("Settings load failed, using defaults: "));
}

// "system" in the file is a choice, told from the built-in default: it is read as named, written
// back on every save, and differs from a record that names nothing.
TEST_F(SettingsFile, ProbeEngineNamedInTheFileIsToldFromTheDefault) {
    const AppSettings defaults;
    EXPECT_EQ(defaults.named_probe_engine(), std::nullopt);
    struct Case {
        const char* file;
        std::optional<std::string> named;
        bool kept; // "probe_engine" is in the file again after a save
    };
    for (const Case& c : std::vector<Case>{
             {R"({"webhook_url": "u"})", std::nullopt, false},
             {R"({"webhook_url": "u", "probe_engine": "system"})", "system", true},
             {R"({"webhook_url": "u", "probe_engine": "native"})", "native", true},
             {R"({"webhook_url": "u", "probe_engine": "turbo"})", std::nullopt, false},
         }) {
        SCOPED_TRACE(c.file);
        write(c.file);
        auto [loaded, out] = load();
        EXPECT_EQ(loaded.probe_engine, c.named.value_or("system"));
        EXPECT_EQ(loaded.named_probe_engine(), c.named);
        ASSERT_EQ(save_settings(loaded, path), std::nullopt);
        EXPECT_EQ(read().find("\"probe_engine\"") != std::string::npos, c.kept) << read();
        EXPECT_EQ(load().first, loaded);
        EXPECT_EQ(loaded == AppSettings::from_dict(nlohmann::ordered_json{{"webhook_url", "u"}}), !c.named);
    }
    AppSettings named;
    named.probe_engine_named = true;
    EXPECT_NE(named, defaults) << "a named system engine is not the default";
    EXPECT_EQ(named.named_probe_engine(), "system");
}

// The notification keys follow probe_engine's rule: in the file only when not at their default,
// after the twelve in a fixed order, and a value a key cannot take loads as its default.
TEST_F(SettingsFile, NotificationKeysAreWrittenOnlyWhenNotTheDefault) {
    AppSettings s;
    s.csv_log_path = "/home/user/corvane_log.csv";
    const std::string default_bytes = settings_file_text(s);
    struct Case {
        const char* key;
        const char* value;
        bool valid;
    } cases[] = {
        {"webhook_format", "teams", true},
        {"webhook_format", "discord", true},
        {"webhook_format", "json", true},
        {"webhook_format", "Teams", false},
        {"notify_resolved", "off", true},
        {"notify_resolved", "no", false},
        {"notify_reminder_min", "15", true},
        {"notify_reminder_min", "-5", false},
        {"notify_reminder_min", "1e3", false},
        {"smtp_security", "tls", true},
        {"smtp_security", "ssl", false},
        {"smtp_port", "2525", true},
        {"smtp_server", "mail.example", true},
        {"smtp_password", "p\"w", true},
        {"mail_to", "a@example.org, b@example.org", true},
        {"alert_p95_ms", "250", true},
        {"alert_jitter_ms", "12.5", true},
        {"alert_p95_ms", "-1", false},
        {"alert_jitter_ms", "1e3", false},
        {"alert_p95_ms", "1.2.3", false},
        {"alert_mos", "3.6", true},
        {"alert_mos", "4.6", false},
        {"alert_mos", "0.5", false},
        {"alert_confirm_downstream", "on", true},
        {"alert_confirm_downstream", "yes", false},
        {"minimize_to_tray", "on", true},
        {"minimize_to_tray", "yes", false},
        {"history_seconds_hours", "6", true},
        {"history_seconds_hours", "2d", false},
        {"history_minutes_days", "365", true},
        {"history_minutes_days", "-1", false},
        {"restore_targets", "off", true},
        {"restore_targets", "no", false},
        {"start_at_login", "on", true},
        {"start_at_login", "yes", false},
        {"voice_local_ip6", "2001:db8:1::10/64", true},
        {"voice_local_ip6", "2001:db8:1::10", true},
        {"internet_local_ip6", "fd00:1::10/48", true},
        {"internet_local_ip6", "fe80::10/64", false},
        {"voice_local_ip6", "2001:db8:1::10/129", false},
        {"voice_local_ip6", "2001:db8:1::10/064", false},
        {"voice_local_ip6", "2001:db8:1::10/", false},
        {"voice_local_ip6", "192.0.2.10", false},
        {"voice_local_ip6", "::1/128", false},
        {"voice_gateway6", "fe80::1", true},
        {"internet_gateway6", "2001:db8:2::1", true},
        {"voice_gateway6", "ff02::1", false},
        {"voice_gateway6", "fe80::1%eth0", false},
        {"voice_gateway6", "2001:db8::1/64", false},
        {"internet_gateway6", "192.0.2.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        EXPECT_EQ(AppSettings::extra_value_error(c.key, c.value).has_value(), !c.valid);
        AppSettings t = s;
        *t.field(c.key) = c.value;
        write(settings_file_text(t));
        auto [loaded, out] = load();
        if (c.valid) {
            std::string want = default_bytes;
            want.insert(want.size() - 3,
                        ",\r\n  \"" + std::string(c.key) + "\": " + json_ascii_string(c.value));
            EXPECT_EQ(settings_file_text(t), want);
            EXPECT_EQ(loaded, t);
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(loaded, s);
            EXPECT_THAT(out, ::testing::StartsWith(std::string("Settings load: unknown ") + c.key));
        }
    }
    // Several at once keep the order of extra_keys().
    AppSettings t = s;
    t.mail_to = "x@example.org";
    t.webhook_format = "json";
    const std::string text = settings_file_text(t);
    EXPECT_LT(text.find("webhook_format"), text.find("mail_to"));
    EXPECT_EQ(AppSettings::extra_keys().front(), std::string("probe_engine"));
}

TEST(SettingsRecord, AlertLimitsReadAsMilliseconds) {
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"250", 250.0},
        {"12.5", 12.5},
        {".5", 0.5},
        {"7.", 7.0},
        {"0", 0.0},
        {"", std::nullopt},
        {".", std::nullopt},
        {" 5", std::nullopt},
        {"1,5", std::nullopt},
        {"5 ms", std::nullopt},
        {"1234567890123", std::nullopt},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(alert_limit_ms(text), want) << "[" << text << "]";
}

TEST_F(SettingsFile, RetraceIntervalIs300sByDefaultAndWrittenOnlyWhenNot) {
    AppSettings s;
    EXPECT_EQ(s.retrace_interval_s, "300");
    s.csv_log_path = "/home/user/corvane_log.csv";
    const std::string default_bytes = settings_file_text(s);
    ASSERT_EQ(default_bytes.find("retrace_interval_s"), std::string::npos);
    s.retrace_interval_s = "0";
    ASSERT_EQ(save_settings(s, path), std::nullopt);
    std::string want = default_bytes;
    want.insert(want.size() - 3, ",\r\n  \"retrace_interval_s\": \"0\"");
    EXPECT_EQ(read(), want);
    EXPECT_EQ(load().first, s);

    // A value that is no whole number of seconds up to a week leaves the default.
    struct Case {
        const char* file;
        const char* loaded;
    } cases[] = {
        {R"({"retrace_interval_s": "60"})", "60"},        {R"({"retrace_interval_s": "0"})", "0"},
        {R"({"retrace_interval_s": "604800"})", "604800"}, {R"({"retrace_interval_s": "604801"})", "300"},
        {R"({"retrace_interval_s": "-5"})", "300"},        {R"({"retrace_interval_s": "5 s"})", "300"},
        {R"({"retrace_interval_s": ""})", "300"},          {R"({})", "300"},
    };
    for (const auto& c : cases) {
        write(c.file);
        EXPECT_EQ(load().first.retrace_interval_s, c.loaded) << c.file;
    }
    EXPECT_EQ(AppSettings::extra_value_error("retrace_interval_s", "120"), std::nullopt);
    EXPECT_NE(AppSettings::extra_value_error("retrace_interval_s", "2 min"), std::nullopt);
}

TEST_F(SettingsFile, ConfirmDownstreamIsOffAndUnwrittenByDefault) {
    AppSettings s;
    EXPECT_EQ(s.alert_confirm_downstream, "off");
    EXPECT_EQ(settings_file_text(s).find("alert_confirm_downstream"), std::string::npos);
    // Read as "off", it loads as the default without a word.
    write(R"({"alert_confirm_downstream": "off"})");
    const auto [loaded, out] = load();
    EXPECT_EQ(loaded, AppSettings{});
    EXPECT_EQ(out, "");
    EXPECT_EQ(s.field("alert_confirm_downstream"), &s.alert_confirm_downstream);
}

TEST(SettingsRecord, KeysFieldsAndDict) {
    AppSettings s;
    ASSERT_EQ(AppSettings::keys().size(), 12u);
    EXPECT_STREQ(AppSettings::keys().front(), "alarm_sound_path");
    EXPECT_STREQ(AppSettings::keys().back(), "internet_interface");
    EXPECT_EQ(s.field("voice_netmask"), &s.voice_netmask);
    EXPECT_EQ(s.field("colour"), nullptr);
    EXPECT_EQ(s.field("probe_engine"), &s.probe_engine);
    const auto d = s.to_dict();
    std::vector<std::string> order;
    for (const auto& [k, v] : d.items())
        order.push_back(k);
    EXPECT_EQ(order, std::vector<std::string>(AppSettings::keys().begin(), AppSettings::keys().end()));
    EXPECT_EQ(AppSettings::from_dict(d), s);
    EXPECT_THROW(AppSettings::from_dict(nlohmann::ordered_json::array()), std::invalid_argument);
}

} // namespace
} // namespace corvane
