// The settings dialog on its Windows code paths, with the real desktop services: the
// administrator test, opening the CSV log with the shell's default action, the sound test
// (PlaySound, else MessageBeep), the restart through the shell's "runas" verb and start at login
// (the user's Run value, read back with reg.exe, and removed again). The network commands go to a
// recording runner: nothing on the machine changes.
#include "gui/gui_test_env.h"

#include "core/netconfig/net_dialect.h"
#include "core/platform/admin.h"
#include "core/platform/login_start.h"
#include "core/platform/process.h"
#include "core/platform/sound_check.h"
#include "core/settings/app_settings.h"
#include "support/common/fake_runner.h"
#include "ui/settings_dialog.h"
#include "windows/win_support.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>

#include <windows.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::wait_with_events;

struct Box {
    BoxKind kind;
    QString title;
    QString text;
};

std::string read_file(const std::string& path) {
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A dialog whose message boxes are recorded (and answered with `answer_yes`) and whose network
// commands are recorded and succeed; every other service is the real one.
struct Rig {
    AppSettings settings;
    std::shared_ptr<test::FakeRunner> runner =
        std::make_shared<test::FakeRunner>([](const Argv&) { return CommandResult{0, ""}; });
    WinNetConfigurator netcfg{[](const std::string&) {}, runner, windows_net_dialect()};
    std::vector<Box> boxes;
    bool answer_yes = true;

    SettingsServices services() {
        SettingsServices s;
        s.message_box = [this](QWidget*, BoxKind kind, const QString& title, const QString& text) {
            boxes.push_back({kind, title, text});
            return answer_yes;
        };
        s.config_path = (test::gui_test_home() / "settings.json").string();
        return s;
    }
    bool asked(BoxKind kind) const {
        for (const auto& b : boxes)
            if (b.kind == kind)
                return true;
        return false;
    }
};

// Membership of the token in the Administrators group, asked the other way round.
bool token_in_administrators() {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  &admins))
        return false;
    BOOL member = FALSE;
    CheckTokenMembership(nullptr, admins, &member);
    FreeSid(admins);
    return member != FALSE;
}

TEST(WindowsDesktop, AdministratorTestAgreesWithTheTokenAndDecidesWhatApplyDoes) {
    const bool admin = is_admin();
    EXPECT_EQ(admin, token_in_administrators());
    Rig rig;
    rig.answer_yes = false; // a restart, if offered, is declined
    SettingsDialog dlg(nullptr, rig.settings, rig.netcfg, rig.services());
    dlg.var_voice_ip->setText(QStringLiteral("192.0.2.10"));
    dlg._apply_networks_click();
    bool added = false;
    for (const auto& c : rig.runner->calls())
        for (const auto& a : c)
            added = added || a == "192.0.2.10";
    if (admin) {
        EXPECT_TRUE(added) << "with rights the address is added at once";
        EXPECT_FALSE(rig.asked(BoxKind::Question));
    } else {
        EXPECT_FALSE(added);
        EXPECT_TRUE(rig.asked(BoxKind::Question)) << "without rights the restart is offered";
    }
}

// A file type whose shell "open" command is the recording stand-in program built beside the tests
// (it writes its arguments to tracert-args.txt in its folder).
class FileTypeHandler {
public:
    FileTypeHandler(const std::wstring& ext, const std::wstring& command) : ext_(ext) {
        set(ext_, L"Corvane.TestLog");
        set(L"Corvane.TestLog\\shell\\open\\command", command);
    }
    ~FileTypeHandler() {
        RegDeleteTreeW(HKEY_CLASSES_ROOT, ext_.c_str());
        RegDeleteTreeW(HKEY_CLASSES_ROOT, L"Corvane.TestLog");
    }

private:
    static void set(const std::wstring& key, const std::wstring& value) {
        HKEY h = nullptr;
        if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr) == 0) {
            RegSetValueExW(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
            RegCloseKey(h);
        }
    }
    std::wstring ext_;
};

TEST(WindowsDesktop, OpeningTheCsvLogStartsTheShellsHandlerForItsType) {
    test::ScratchFolder dir("open");
    const std::string log = dir.file("site log.corvanelog");
    std::ofstream(std::filesystem::u8path(log)) << "timestamp\r\n";
    const std::string recorder = test::helper_exe("tracert");
    const std::string record = test::program_folder() + "tracert-args.txt";
    DeleteFileW(test::widen(record).c_str());
    FileTypeHandler handler(L".corvanelog", L"\"" + test::widen(recorder) + L"\" \"%1\"");

    Rig rig;
    SettingsDialog dlg(nullptr, rig.settings, rig.netcfg, rig.services());
    dlg.var_csv->setText(QString::fromStdString(log));
    dlg._open_csv();
    EXPECT_TRUE(rig.boxes.empty()) << rig.boxes[0].text.toStdString();
    ASSERT_TRUE(test::wait_until([&] { return read_file(record).find("corvanelog") != std::string::npos; }, 30s));
    EXPECT_EQ(read_file(record), log + "\r\n");

    // A file that does not exist is not handed to the shell.
    rig.boxes.clear();
    dlg.var_csv->setText(QString::fromStdString(dir.file("missing.corvanelog")));
    dlg._open_csv();
    ASSERT_EQ(rig.boxes.size(), 1u);
    EXPECT_EQ(rig.boxes[0].text, QStringLiteral("CSV file not found yet."));
}

TEST(WindowsDesktop, SoundTestPlaysAWavFileAndOtherwiseSoundsTheDefaultBeep) {
    test::ScratchFolder dir("sound");
    // 50 ms of silence, 8 kHz, 8-bit mono.
    const std::string wav = dir.file("alarm.wav");
    {
        std::ofstream out(std::filesystem::u8path(wav), std::ios::binary);
        auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
        out << "RIFF";
        u32(36 + 400);
        out << "WAVEfmt ";
        u32(16), u16(1), u16(1), u32(8000), u32(8000), u16(1), u16(8);
        out << "data";
        u32(400);
        out << std::string(400, '\x80');
    }
    // Both return at once: the WAV plays asynchronously, the MP3 (not for PlaySound) and a
    // missing file fall back to MessageBeep.
    for (const std::string& path : {wav, dir.file("alarm.mp3"), std::string()}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(play_sound_check(path)) << path;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << path;
    }
}

// The restart runs in a child process (it ends the process that asks): this test program started
// again with --gtest_filter on the child test below, which answers "Yes" to the restart. The
// shell then starts this program with --auto-apply-net, and main() records the arguments.
constexpr const char* CHILD_ENV = "CORVANE_RUNAS_CHILD";
constexpr const char* RECORD_ENV = "CORVANE_RUNAS_RECORD";

TEST(WindowsDesktop, RestartAsAdministratorStartsThisProgramWithTheOptionAndEnds) {
    test::ScratchFolder dir("runas");
    const std::string record = dir.file("runas-args.txt");
    test::EnvOverride env;
    env.set(CHILD_ENV, std::string("1"));
    env.set(RECORD_ENV, record);

    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" --gtest_filter=WindowsDesktop.ChildAnswersYesToTheRestart";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    const DWORD waited = WaitForSingleObject(pi.hProcess, 120000);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    ASSERT_EQ(waited, WAIT_OBJECT_0);
    EXPECT_EQ(code, 0u) << "the asking process ends with status 0 once the new run has started";
    ASSERT_TRUE(test::wait_until([&] { return !read_file(record).empty(); }, 60s));
    EXPECT_EQ(read_file(record), "--auto-apply-net\n");
}

// What reg.exe says of the Run value: its line ("Corvane REG_SZ ...") or empty when it is missing.
std::string run_value_line() {
    const CommandResult r =
        run_rc({"reg", "query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "Corvane"});
    if (r.rc != 0)
        return {};
    std::istringstream lines(r.text);
    for (std::string line; std::getline(lines, line);)
        if (line.find("Corvane") != std::string::npos && line.find("REG_SZ") != std::string::npos)
            return line;
    return {};
}

TEST(WindowsDesktop, StartAtLoginAddsAndRemovesTheRunValue) {
    Rig rig;
    ASSERT_EQ(set_start_at_login(false, ""), std::nullopt); // a value left by an interrupted run
    ASSERT_EQ(run_value_line(), "");
    const std::string program =
        QDir::toNativeSeparators(QCoreApplication::applicationFilePath()).toUtf8().toStdString();
    {
        SettingsDialog dlg(nullptr, rig.settings, rig.netcfg, rig.services());
        dlg.var_start_at_login->setChecked(true);
        dlg.b_save->click();
    }
    EXPECT_TRUE(rig.boxes.empty());
    EXPECT_TRUE(starts_at_login());
    const std::string line = run_value_line();
    EXPECT_NE(line.find("REG_SZ"), std::string::npos) << line;
    EXPECT_NE(line.find("\"" + program + "\""), std::string::npos) << line << " does not hold " << program;

    SettingsDialog dlg(nullptr, rig.settings, rig.netcfg, rig.services());
    EXPECT_TRUE(dlg.var_start_at_login->isChecked());
    dlg.var_start_at_login->setChecked(false);
    dlg.b_save->click();
    EXPECT_TRUE(rig.boxes.empty());
    EXPECT_FALSE(starts_at_login());
    EXPECT_EQ(run_value_line(), "");
}

TEST(WindowsDesktop, ChildAnswersYesToTheRestart) {
    if (!std::getenv(CHILD_ENV))
        GTEST_SKIP() << "runs only as the child of the restart test";
    Rig rig;
    SettingsServices s = rig.services();
    s.is_admin = [] { return false; };
    SettingsDialog dlg(nullptr, rig.settings, rig.netcfg, s);
    dlg._apply_networks_click(); // does not return when the restart works
    ADD_FAILURE() << "the restart returned; boxes: " << rig.boxes.size()
                  << (rig.boxes.empty() ? "" : " " + rig.boxes.back().text.toStdString());
}

} // namespace
} // namespace corvane

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--auto-apply-net") {
            // The run that the restart started: record how it was started and end.
            std::string args;
            for (int j = 1; j < argc; ++j)
                args += std::string(argv[j]) + "\n";
            if (const char* record = std::getenv(corvane::RECORD_ENV))
                std::ofstream(record, std::ios::binary) << args;
            return 0;
        }
    }
    corvane::test::prepare_gui_test_env();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(corvane::test::gui_test_home().parent_path(), ec);
    return rc;
}
