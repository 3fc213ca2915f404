#include "app/metrics/process_metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace corvane {

std::optional<ProcessFigures> process_figures() {
    std::ifstream stat_file("/proc/self/stat");
    const std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold blanks: the fields that count come after it.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream rest(stat.substr(close + 1));
    std::vector<std::string> fields{std::istream_iterator<std::string>(rest),
                                    std::istream_iterator<std::string>()};
    // fields[0] is the state (field 3 of proc(5)): utime 14, stime 15, starttime 22, vsize 23, rss 24.
    if (fields.size() < 22)
        return std::nullopt;
    const auto field = [&](int number) { return std::stod(fields[static_cast<std::size_t>(number - 3)]); };

    double boot_time = 0;
    std::ifstream proc_stat("/proc/stat");
    for (std::string line; std::getline(proc_stat, line);)
        if (line.rfind("btime ", 0) == 0)
            boot_time = std::stod(line.substr(6));
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    if (ticks <= 0 || boot_time <= 0)
        return std::nullopt;

    ProcessFigures f;
    try {
        f.cpu_seconds = (field(14) + field(15)) / ticks;
        f.start_time = boot_time + field(22) / ticks;
        f.virtual_bytes = field(23);
        f.resident_bytes = field(24) * static_cast<double>(::sysconf(_SC_PAGESIZE));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++f.open_fds;
    if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        f.max_fds = static_cast<double>(limit.rlim_cur);
    return f;
}

} // namespace corvane
