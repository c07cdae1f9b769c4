#!/usr/bin/env bash
# Service idle benchmark: BrevantoService in the foreground between cycles, with a sandbox
# configuration (no sign-in, no plans, so each cycle also retries the heartbeat from the local
# files). Reports CPU time per hour of idling (goal: under 1 s/h) and peak RSS (goal: 20 MiB).
# CPU time is read from the scheduler's per-thread accounting (nanoseconds), after start-up.
#   BUILD_DIR     build folder (default: build-bench)
#   IDLE_SECONDS  idle time measured (default: 300, ten 30 s cycles)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build-bench}
idle_seconds=${IDLE_SECONDS:-300}
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBREVANTO_BUILD_BENCH=ON \
    > /dev/null
fi
cmake --build "$build_dir" --target BrevantoService > /dev/null

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cpu_ns() {  # on-CPU time of every thread of the process
  local total=0 t
  for t in /proc/"$1"/task/*/schedstat; do
    total=$((total + $(cut -d' ' -f1 "$t" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

BREVANTO_CONFIG_DIR="$work/config" BREVANTO_MACHINE_KEY_FILE="$work/machine.key" \
  "$build_dir/bin/BrevantoService" &
pid=$!
sleep 5  # start-up: log, first heartbeat attempt, first cycle
start_ns=$(cpu_ns "$pid")
start_s=$(date +%s.%N)
sleep "$idle_seconds"
end_ns=$(cpu_ns "$pid")
end_s=$(date +%s.%N)
peak_kib=$(awk '/^VmHWM:/ { print $2 }' /proc/"$pid"/status)
kill -TERM "$pid"
wait "$pid"
status=$?
pid=""

awk -v a="$start_ns" -v b="$end_ns" -v s0="$start_s" -v s1="$end_s" -v kib="$peak_kib" \
  -v st="$status" 'BEGIN {
    secs = s1 - s0; cpu = (b - a) / 1e9; per_hour = cpu / secs * 3600
    printf "bench: service idle %.0f s: CPU %.4f s (%.3f s per hour, goal < 1), ", secs, cpu, per_hour
    printf "peak RSS %.1f MiB (goal <= 20), exit %d after SIGTERM\n", kib / 1024, st
  }'
