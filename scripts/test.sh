#!/usr/bin/env bash
# Builds and runs every test: the whole suite, then the whole suite again
# under AddressSanitizer and UndefinedBehaviorSanitizer, then under
# ThreadSanitizer, then the fuzz targets for a bounded time.
#
#   scripts/test.sh            everything, as CI runs it
#   scripts/test.sh --quick    the unit tests alone, in a build of their own
#                              (build-quick/) without link-time optimisation,
#                              which would take most of the time of a rebuild
#
# One test: ctest --test-dir build -R NAME (a CTest name, or a GoogleTest
# name such as 'UartTest.*'); the labels unit, e2e and peers pick a kind.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=false
case "${1:-}" in
  --quick) quick=true ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac
scripts/deps.sh test
jobs="$(nproc)"
fuzz_seconds="${ZQ5_FUZZ_SECONDS:-30}"
# Every entry gives its own time-out; this one is for an entry that a new
# test program registers without one.
ctest_timeout=600

echo "== format"
# Every C++ file as .clang-format lays it out: clang-format -i FILE mends one.
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

if $quick; then
  echo "== build and run the unit tests"
  cmake -S . -B build-quick -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ5_LTO=OFF -DZQ5_BENCH=OFF
  cmake --build build-quick -j"$jobs"
  ctest --test-dir build-quick --output-on-failure -j"$jobs" --timeout "$ctest_timeout" -L unit
  echo "== unit tests passed"
  exit 0
fi

echo "== build and test"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout "$ctest_timeout"

echo "== build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DZQ5_SANITIZE=ON -DZQ5_BENCH=OFF
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout "$ctest_timeout"

echo "== build and test under ThreadSanitizer"
# The lines' reader and writer threads and the CPU's thread meet in the
# threaded machine tests, the Linux side's line tests and the end-to-end
# runs; the rest of the suite is single-threaded and costs seconds, so the
# whole suite runs, and a test added later is covered without a list here.
CC=clang CXX=clang++ cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ5_TSAN=ON \
  -DZQ5_BENCH=OFF
cmake --build build-tsan -j"$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" --timeout "$ctest_timeout"

echo "== fuzz for ${fuzz_seconds} s a target"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ5_SANITIZE=ON \
  -DZQ5_FUZZ=ON -DZQ5_BENCH=OFF
cmake --build build-fuzz -j"$jobs" --target zq5_fuzzers
# Each target starts from a fresh work corpus, which libFuzzer writes to
# because it comes first, and reads the seeds kept in the repository
# (fuzz/corpus/TARGET) beside it without changing them. The targets run
# side by side, as many at once as there are cores, each into a log of
# its own that is shown when it ends; any that fails fails the stage.
fuzz_one() {
  local fuzzer="$1" target corpus seeds
  target="$(basename "$fuzzer")"
  corpus="$PWD/build-fuzz/corpus/$target"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  local corpora=("$corpus")
  seeds="$PWD/fuzz/corpus/$target"
  if [ -d "$seeds" ]; then corpora+=("$seeds"); fi
  "$fuzzer" -max_total_time="$fuzz_seconds" -timeout=5 -rss_limit_mb=2048 \
    -print_final_stats=1 "${corpora[@]}" >"build-fuzz/$target.log" 2>&1
}
declare -A fuzz_pids=()
fuzz_failed=()
# Waits for the next target to end and shows its log.
fuzz_report_next() {
  local pid status=0
  wait -n -p pid "${!fuzz_pids[@]}" || status=$?
  echo "-- ${fuzz_pids[$pid]}"
  tail -n 12 "build-fuzz/${fuzz_pids[$pid]}.log"
  if [ "$status" -ne 0 ]; then fuzz_failed+=("${fuzz_pids[$pid]}"); fi
  unset "fuzz_pids[$pid]"
}
for fuzzer in build-fuzz/fuzz/zq5_fuzz_*; do
  [ -x "$fuzzer" ] || continue
  if [ "${#fuzz_pids[@]}" -ge "$jobs" ]; then fuzz_report_next; fi
  fuzz_one "$fuzzer" &
  fuzz_pids[$!]="$(basename "$fuzzer")"
done
while [ "${#fuzz_pids[@]}" -gt 0 ]; do fuzz_report_next; done
if [ "${#fuzz_failed[@]}" -ne 0 ]; then
  echo "== fuzz targets failed: ${fuzz_failed[*]}" >&2
  exit 1
fi
echo "== all tests passed"
