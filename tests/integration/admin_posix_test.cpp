// The administrator test for real: root, an unprivileged user, and an unprivileged user that
// keeps CAP_NET_ADMIN (each in a child process, so this process keeps its rights).
#include "core/platform/admin.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs `body` in a child that becomes uid/gid 65534 (keeping CAP_NET_ADMIN effective when asked)
// and returns what is_admin() said there: 1 true, 0 false, other values for a failed set-up.
int is_admin_as_nobody(bool keep_net_admin) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (keep_net_admin && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0)
            _exit(10);
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(11);
        if (keep_net_admin) {
            __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[2]{};
            data[0].effective = data[0].permitted = 1u << CAP_NET_ADMIN;
            if (syscall(SYS_capset, &hdr, data) != 0)
                _exit(12);
        }
        _exit(corvane::is_admin() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(IsAdmin, RootUnprivilegedAndNetAdminCapability) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to change user in a child";
    EXPECT_TRUE(corvane::is_admin());
    EXPECT_EQ(is_admin_as_nobody(false), 0);
    EXPECT_EQ(is_admin_as_nobody(true), 1);
}

} // namespace
