#!/usr/bin/env bash
# Corvane's costs side by side in one run, every program pinned to the same two CPUs:
#   1. the engines: CPU per probe of the native engine and of the system's ping (60 loopback hops);
#   2. the tick at scale: bench_native_icmp scale (tick p50/p99, RSS per monitor with and without
#      the sample history, CPU per probe);
#   3. one scrape: bench_scrape at 1,000 and 10,000 hops, plain and gzip;
#   4. the whole headless monitor (corvane-cli monitor --engine native, no history) of 1,000
#      loopback targets at 1 Hz against fping -l pinging the same 1,000 addresses, in CPU
#      milliseconds per second of each process, counted after a warm-up.
# The load average is printed before and after each step: on a shared machine, repeat a figure
# taken under load. Loopback only; run it as root (the native engine's raw socket, fping).
#
#   bench/side_by_side.sh [BUILD_DIR]       (default: build)
#   CORVANE_BENCH_CPUS     the two CPUs (default: 2,3)
#   CORVANE_BENCH_SECONDS  seconds each process is measured for in step 4 (default: 60)
#   CORVANE_BENCH_MONITORS monitors of step 2 (default: 99990)
#   CORVANE_BENCH_TARGETS  targets of step 4 (default: 1000)
#   CORVANE_BENCH_STEPS    the steps to run (default: 1 2 3 4)
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
cpus=${CORVANE_BENCH_CPUS:-2,3}
seconds=${CORVANE_BENCH_SECONDS:-60}
monitors=${CORVANE_BENCH_MONITORS:-99990}
targets=${CORVANE_BENCH_TARGETS:-1000}
steps=" ${CORVANE_BENCH_STEPS:-1 2 3 4} "
warm_up=30

load() { echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"; }
pinned() { taskset -c "$cpus" "$@"; }
# CPU clock ticks (user + system) a process has used so far.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

echo "CPUs $cpus"
load
step() { [[ $steps == *" $1 "* ]]; }
if step 1; then
    echo "== 1. engines"
    pinned "$build/bench/bench_native_icmp" engines
    load
fi
if step 2; then
    echo "== 2. tick at scale"
    pinned "$build/bench/bench_native_icmp" scale --seconds 20 "$monitors"
    load
fi
if step 3; then
    echo "== 3. scrape"
    pinned "$build/bench/bench_scrape" 1000 10000
    load
fi
step 4 || exit 0

echo "== 4. the headless monitor against fping, $targets loopback targets at 1 Hz"
addresses=()
for ((i = 0; i < targets; ++i)); do
    addresses+=("127.0.$((i / 250)).$((i % 250 + 1))")
done
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
hz=$(getconf CLK_TCK)
# CPU milliseconds per second of process $1 over $seconds, after the warm-up.
measure() {
    sleep "$warm_up"
    local t0 t1
    t0=$(cpu_ticks "$1")
    sleep "$seconds"
    t1=$(cpu_ticks "$1")
    awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.1f", (b - a) * 1000 / hz / s }'
}
HOME=$home taskset -c "$cpus" "$build/src/app/corvane-cli" monitor "${addresses[@]}" --engine native --no-history \
    --no-live --retrace 0 >"$home/monitor.out" 2>&1 &
monitor_pid=$!
# The warm-up begins once every target is traced (one after another at the start).
for ((waited = 0; waited < 600; ++waited)); do
    [ "$(grep -c '^Discovered ' "$home/monitor.out" || true)" -ge "$targets" ] && break
    sleep 1
done
echo "every target traced after ${waited} s"
monitor_ms=$(measure "$monitor_pid")
kill "$monitor_pid" 2>/dev/null || true
wait "$monitor_pid" 2>/dev/null || true
load
taskset -c "$cpus" fping -l -q -p 1000 -i 1 "${addresses[@]}" >/dev/null 2>&1 &
fping_pid=$!
fping_ms=$(measure "$fping_pid")
kill "$fping_pid" 2>/dev/null || true
wait "$fping_pid" 2>/dev/null || true
load
echo "{\"bench\":\"monitor_vs_fping\",\"targets\":$targets,\"monitor_cpu_ms_per_s\":$monitor_ms,\"fping_cpu_ms_per_s\":$fping_ms,\"ratio\":$(awk -v a="$monitor_ms" -v b="$fping_ms" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')}"
