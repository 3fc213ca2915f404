// A command runner for tests: answers from a script and records every argument vector it got.
#pragma once

#include "core/platform/process.h"

#include <functional>
#include <mutex>
#include <vector>

namespace corvane::test {

class FakeRunner : public CommandRunner {
public:
    using Responder = std::function<CommandResult(const Argv&)>;
    explicit FakeRunner(Responder responder) : responder_(std::move(responder)) {}

    CommandResult run_rc(const Argv& argv) override {
        {
            std::lock_guard<std::mutex> g(mutex_);
            calls_.push_back(argv);
        }
        return responder_(argv);
    }

    std::vector<Argv> calls() const {
        std::lock_guard<std::mutex> g(mutex_);
        return calls_;
    }

private:
    Responder responder_;
    mutable std::mutex mutex_;
    std::vector<Argv> calls_; // guarded by mutex_
};

} // namespace corvane::test
