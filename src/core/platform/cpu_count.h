// How many CPUs this process may run on: its affinity, not the machine's count (a process pinned
// with taskset to two CPUs gets two). One implementation per platform (cpu_count_posix.cpp,
// cpu_count_win.cpp).
#pragma once

namespace corvane {

// At least 1.
int usable_cpus();

} // namespace corvane
