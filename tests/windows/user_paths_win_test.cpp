// The per-user folder, settings file and default CSV log as a real Windows process fixes them
// from its environment (APPDATA, USERPROFILE, HOMEDRIVE + HOMEPATH). Each case starts the probe
// program with a changed environment, since a process fixes its paths once.
#include "core/platform/process.h"
#include "windows/win_support.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using test::EnvOverride;
using test::helper_exe;
using test::narrow;
using test::ScratchFolder;
using test::widen;

// One row of the table: the four optionals are the environment given to the probe, where an empty
// optional removes the variable, and the three strings are the lines it must print, in that order.
struct Case {
    const char* label;
    std::optional<std::string> appdata, userprofile, homedrive, homepath;
    std::string appdata_dir, config_path, default_csv;
};

TEST(WindowsUserPaths, RealEnvironment) {
    const auto appdata = EnvOverride::get(L"APPDATA");
    const auto profile = EnvOverride::get(L"USERPROFILE");
    // Unset and empty both stop the test here, because the expected lines below are built from
    // these two values.
    ASSERT_TRUE(appdata && !appdata->empty());
    ASSERT_TRUE(profile && !profile->empty());
    const std::string dir = narrow(*appdata) + "\\Corvane";
    EXPECT_EQ(run({helper_exe("corvane_paths_probe")}),
              dir + "\n" + dir + "\\corvane_settings.json\n" + narrow(*profile) + "\\corvane_log.csv\n");
}

TEST(WindowsUserPaths, EnvironmentRules) {
    const std::optional<std::string> none;
    const Case cases[] = {
        {"APPDATA and USERPROFILE", "C:\\Users\\u\\AppData\\Roaming", "C:\\Users\\u", none, none,
         "C:\\Users\\u\\AppData\\Roaming\\Corvane", "C:\\Users\\u\\AppData\\Roaming\\Corvane\\corvane_settings.json",
         "C:\\Users\\u\\corvane_log.csv"},
        {"no APPDATA: the home folder", none, "C:\\Users\\u", "D:", "\\ignored", "C:\\Users\\u\\Corvane",
         "C:\\Users\\u\\Corvane\\corvane_settings.json", "C:\\Users\\u\\corvane_log.csv"},
        {"no USERPROFILE: HOMEDRIVE and HOMEPATH", none, none, "D:", "\\Home\\u", "D:\\Home\\u\\Corvane",
         "D:\\Home\\u\\Corvane\\corvane_settings.json", "D:\\Home\\u\\corvane_log.csv"},
        {"APPDATA set but empty", "", "C:\\Users\\u", none, none, "Corvane", "Corvane\\corvane_settings.json",
         "C:\\Users\\u\\corvane_log.csv"},
        {"letters beyond ASCII", "C:\\Users\\Zo\xC3\xAB\\AppData", "C:\\Users\\Zo\xC3\xAB", none, none,
         "C:\\Users\\Zo\xC3\xAB\\AppData\\Corvane", "C:\\Users\\Zo\xC3\xAB\\AppData\\Corvane\\corvane_settings.json",
         "C:\\Users\\Zo\xC3\xAB\\corvane_log.csv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Built anew for each row, so the old values are back before the next one. All four
        // variables are set or removed each time, or the machine's own would leak into the result.
        EnvOverride env;
        env.set("APPDATA", c.appdata);
        env.set("USERPROFILE", c.userprofile);
        env.set("HOMEDRIVE", c.homedrive);
        env.set("HOMEPATH", c.homepath);
        EXPECT_EQ(run({helper_exe("corvane_paths_probe")}),
                  c.appdata_dir + "\n" + c.config_path + "\n" + c.default_csv + "\n");
    }
}

TEST(WindowsUserPaths, EmptyAppdataCreatesTheFolderInTheWorkingFolder) {
    ScratchFolder work("paths");
    wchar_t old_cwd[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, old_cwd);
    ASSERT_TRUE(SetCurrentDirectoryW(widen(work.path()).c_str()));
    // Declared after the scratch folder and so destroyed before it: Windows does not remove a
    // folder that is still a process's working folder.
    struct Restore {
        const wchar_t* cwd;
        ~Restore() { SetCurrentDirectoryW(cwd); }
    } restore{old_cwd};

    EnvOverride env;
    // An empty string, not an empty optional, which would remove the variable.
    env.set("APPDATA", std::string());
    const std::string text = run({helper_exe("corvane_paths_probe"), "/create"});
    EXPECT_NE(text.find("\ncreated\n"), std::string::npos) << text;
    const DWORD attrs = GetFileAttributesW(widen(work.file("Corvane")).c_str());
    // Must stop the test: INVALID_FILE_ATTRIBUTES has every bit set, so a missing folder would
    // pass the directory check below.
    ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

} // namespace
} // namespace corvane
