// Replacing a file through a path that is a symbolic link: the link itself becomes the new file,
// and whatever it pointed to (a file, nothing, a folder) is left exactly as it was.
#include "core/platform/file_replace.h"

#include "support/common/analysis_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(FileReplace, ALinkIsReplacedItselfAndItsTargetLeftAlone) {
    test::TempDir dir;
    struct Case {
        const char* what;
        const char* target; // what the link points to, in the folder
        bool make_file, make_folder;
    };
    const Case cases[] = {
        {"a file of someone else's", "authorized_keys", true, false},
        {"nothing yet", "not_there", false, false},
        {"a folder", "folder", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path target = dir.path() / c.target;
        if (c.make_file)
            std::ofstream(target) << "ssh-ed25519 AAAA victim\n";
        if (c.make_folder)
            fs::create_directory(target);
        const fs::path link = dir.path() / (std::string(c.target) + ".json");
        fs::create_symlink(target, link);

        ASSERT_EQ(replace_file(link.string(), "{}\n"), std::nullopt);
        EXPECT_FALSE(fs::is_symlink(link));
        EXPECT_EQ(read_all(link), "{}\n");
        if (c.make_file)
            EXPECT_EQ(read_all(target), "ssh-ed25519 AAAA victim\n");
        else if (c.make_folder)
            EXPECT_TRUE(fs::is_empty(target));
        else
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    }
}

TEST(FileReplace, OnlyAnotherUsersLinkIsForeign) {
    test::TempDir dir;
    const fs::path own = dir.path() / "own.json", plain = dir.path() / "plain.json";
    std::ofstream(plain) << "{}";
    fs::create_symlink(plain, own);
    EXPECT_EQ(foreign_link(own.string()), std::nullopt);
    EXPECT_EQ(foreign_link(plain.string()), std::nullopt);
    EXPECT_EQ(foreign_link((dir.path() / "none.json").string()), std::nullopt);
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a link to another user";
    const fs::path theirs = dir.path() / "theirs.json";
    fs::create_symlink(plain, theirs);
    ASSERT_EQ(lchown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_EQ(foreign_link(theirs.string()), theirs.string() + " is a symbolic link owned by another user");
}

} // namespace
} // namespace corvane
