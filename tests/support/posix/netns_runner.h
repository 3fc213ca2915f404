// A command runner that runs every command inside one network namespace (ip netns exec NAME ...),
// so code under test that drives ip acts on the test's namespace only. Thread-safe.
#pragma once

#include "core/platform/process.h"

#include <memory>
#include <string>

namespace corvane::test {

class NetnsRunner : public CommandRunner {
public:
    explicit NetnsRunner(std::string ns) : ns_(std::move(ns)) {}
    CommandResult run_rc(const Argv& argv) override {
        Argv full{"ip", "netns", "exec", ns_};
        full.insert(full.end(), argv.begin(), argv.end());
        return inner_->run_rc(full);
    }

private:
    const std::string ns_;
    const std::shared_ptr<CommandRunner> inner_ = system_runner();
};

} // namespace corvane::test
