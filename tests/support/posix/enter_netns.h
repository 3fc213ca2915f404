// The calling thread inside a named network namespace until the guard ends. Widgets belong to the
// main thread, so window tests move the main thread itself into the client's namespace: every
// monitor thread, tool process and server it starts is then inside too.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace corvane::test {

class EnterNetns {
public:
    explicit EnterNetns(const std::string& name) {
        saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        entered_ = saved_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0)
            close(fd);
    }
    ~EnterNetns() {
        if (entered_ && setns(saved_, CLONE_NEWNET) != 0)
            std::abort(); // the rest of the process must not run in a namespace about to vanish
        if (saved_ >= 0)
            close(saved_);
    }
    EnterNetns(const EnterNetns&) = delete;
    EnterNetns& operator=(const EnterNetns&) = delete;
    bool ok() const { return entered_; }

private:
    int saved_ = -1;
    bool entered_ = false;
};

} // namespace corvane::test
