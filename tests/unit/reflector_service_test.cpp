// The reflector's service: the options it keeps for `reflect` and the command line the Service
// Control Manager starts, read back as Windows programs split a command line.
#include "app/cli/reflector_service.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::cli {
namespace {

// The C runtime's (and CommandLineToArgvW's) reading of the arguments after the program: 2n
// backslashes before a quote are n and the quote opens or closes, 2n+1 are n and a literal quote;
// other backslashes are themselves.
std::vector<std::string> split_windows(const std::string& line) {
    std::vector<std::string> out;
    std::string word;
    bool quoted = false, have = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\\') {
            std::size_t n = 0;
            while (i < line.size() && line[i] == '\\')
                ++n, ++i;
            if (i < line.size() && line[i] == '"') {
                word.append(n / 2, '\\');
                if (n % 2) {
                    word += '"';
                } else {
                    quoted = !quoted;
                }
            } else {
                word.append(n, '\\');
                --i;
            }
            have = true;
        } else if (c == '"') {
            quoted = !quoted;
            have = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (have)
                out.push_back(word);
            word.clear();
            have = false;
        } else {
            word += c;
            have = true;
        }
    }
    if (have)
        out.push_back(word);
    return out;
}

TEST(ReflectorService, KeepsTheGivenOptionsInOrder) {
    const struct {
        std::optional<std::string> listen, key;
        std::vector<std::string> args;
    } cases[] = {
        {std::nullopt, std::nullopt, {}},
        {"862", std::nullopt, {"--listen", "862"}},
        {"[2001:db8::1]:8620", std::nullopt, {"--listen", "[2001:db8::1]:8620"}},
        {std::nullopt, "C:\\keys\\k.hex", {"--key-file", "C:\\keys\\k.hex"}},
        {"192.0.2.1:862", "C:\\keys\\k.hex", {"--listen", "192.0.2.1:862", "--key-file", "C:\\keys\\k.hex"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reflector_args(c.listen, c.key), c.args) << c.args.size();
}

TEST(ReflectorService, CommandLineReadsBackAsTheArguments) {
    const std::string program = "C:\\Program Files\\Corvane\\corvane-cli.exe";
    const struct {
        std::optional<std::string> listen, key;
        std::string line; // after the program
    } cases[] = {
        {std::nullopt, std::nullopt, "service run-reflector"},
        {"8620", std::nullopt, "service run-reflector --listen 8620"},
        {"127.0.0.1:8620", "C:\\keys\\k.hex", "service run-reflector --listen 127.0.0.1:8620 --key-file C:\\keys\\k.hex"},
        {std::nullopt, "C:\\Program Data\\key.hex",
         "service run-reflector --key-file \"C:\\Program Data\\key.hex\""},
        // Backslashes before a quote, a quote inside, a trailing backslash, an empty value.
        {"", "C:\\a b\\\\\"c\\", "service run-reflector --listen \"\" --key-file \"C:\\a b\\\\\\\\\\\"c\\\\\""},
    };
    for (const auto& c : cases) {
        const std::string line = reflector_service_command(program, c.listen, c.key);
        const std::string quoted = "\"" + program + "\" ";
        ASSERT_EQ(line.substr(0, quoted.size()), quoted);
        EXPECT_EQ(line.substr(quoted.size()), c.line);
        std::vector<std::string> expected{program, "service", "run-reflector"};
        for (const auto& a : reflector_args(c.listen, c.key))
            expected.push_back(a);
        EXPECT_EQ(split_windows(line), expected) << line;
    }
}

} // namespace
} // namespace corvane::cli
