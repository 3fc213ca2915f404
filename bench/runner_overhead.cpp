// What the command runner costs per probe: one `ping -c 1 127.0.0.1` through run() (spawn, read
// the merged output, decode, parse with the Linux dialect) against the same ping started by a
// bare posix_spawn with its output thrown away and a waitpid. Both are measured in the same
// benchmark, one after the other in every iteration, as CPU time of this process plus its
// children (getrusage), so drift of the machine affects both alike. Goal: ratio <= 1.10.
#include "core/platform/process.h"
#include "core/probing/tool_dialect.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include "process_usage.h"

extern char** environ;

namespace {

using corvane::bench::cpu_seconds;

const corvane::Argv kPing{"ping", "-n", "-c", "1", "-W", "1", "127.0.0.1"};

// The environment the runner gives its tools (the C locale), so that both sides run the very same
// ping and only the runner's own work differs.
std::vector<char*> c_locale_environment() {
    static std::vector<std::string> env = [] {
        std::vector<std::string> e;
        for (char** p = environ; p && *p; ++p) {
            std::string_view v(*p);
            if (!v.starts_with("LC_ALL=") && !v.starts_with("LANG=") && !v.starts_with("LANGUAGE="))
                e.emplace_back(v);
        }
        e.emplace_back("LC_ALL=C");
        e.emplace_back("LANG=C");
        return e;
    }();
    std::vector<char*> out;
    for (auto& e : env)
        out.push_back(e.data());
    out.push_back(nullptr);
    return out;
}

// The least a caller can do to run the tool: spawn it with output to /dev/null and wait.
int spawn_and_wait(char* const* envp) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const auto& a : kPing)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_runner_overhead(benchmark::State& state) {
    const corvane::ToolDialect& dialect = corvane::linux_dialect();
    double runner_cpu = 0, bare_cpu = 0;
    std::int64_t replies = 0, bare_ok = 0;
    const std::vector<char*> envp = c_locale_environment();
    for (auto _ : state) {
        double t0 = cpu_seconds();
        const corvane::PingReply reply = dialect.parse_ping(corvane::run(kPing));
        double t1 = cpu_seconds();
        benchmark::DoNotOptimize(reply);
        replies += reply.ok ? 1 : 0;
        const int rc = spawn_and_wait(envp.data());
        double t2 = cpu_seconds();
        bare_ok += rc == 0 ? 1 : 0;
        runner_cpu += t1 - t0;
        bare_cpu += t2 - t1;
    }
    const auto n = static_cast<double>(state.iterations());
    if (replies != state.iterations() || bare_ok != state.iterations())
        state.SkipWithError("ping 127.0.0.1 did not answer every probe");
    state.counters["run_cpu_us"] = runner_cpu / n * 1e6;
    state.counters["bare_cpu_us"] = bare_cpu / n * 1e6;
    state.counters["ratio"] = bare_cpu > 0 ? runner_cpu / bare_cpu : 0;
}
BENCHMARK(BM_runner_overhead)->Unit(benchmark::kMillisecond)->MinTime(5.0);

} // namespace

BENCHMARK_MAIN();
