#!/usr/bin/env bash
# Sets up, builds and runs every test: the unit, capture and window tests; all of them again under
# AddressSanitizer + UndefinedBehaviorSanitizer; every test that runs more than one thread (ctest
# label "concurrency") under ThreadSanitizer; and each fuzzer for a bounded time. Capture tests
# need root (they build network namespaces); without it they skip and the rest still run.
#
#   scripts/test.sh            everything
#   scripts/test.sh --quick    the plain build's tests only
#   FUZZ_SECONDS=600 scripts/test.sh   longer fuzzing (default 60 s per fuzzer)
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
if [ "${1:-}" = "--quick" ]; then
  quick=1
  shift
fi
fuzz_seconds=${FUZZ_SECONDS:-60}

bash scripts/setup.sh

stage() { printf '\n== %s\n' "$*"; }

configure() { # <build dir> <cmake options...>
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}

stage "plain build, every test"
build=${BUILD_DIR:-build}
configure "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure --timeout 300 "$@"
[ "$quick" = 1 ] && exit 0

stage "AddressSanitizer + UndefinedBehaviorSanitizer, every test"
configure build-asan -DCMAKE_BUILD_TYPE=Debug -DKELVARO_SANITIZE=address,undefined \
  -DKELVARO_BUILD_BENCH=OFF
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp \
  ctest --test-dir build-asan --output-on-failure --timeout 600

stage "ThreadSanitizer, every test that runs threads"
# Debian's Qt is not built for ThreadSanitizer: its locks and atomics are invisible to the
# checker, which then blames memory that Qt itself handed between threads (its thread pool, its
# allocations). ignore_noninstrumented_modules drops reports whose access is made inside such a
# library; every access made by our own code is still checked.
configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DKELVARO_SANITIZE=thread -DKELVARO_BUILD_BENCH=OFF
# The tests are chosen by label, not by name, so a new threaded test only needs the label.
cmake --build build-tsan
TSAN_OPTIONS=ignore_noninstrumented_modules=1:halt_on_error=1 \
  ctest --test-dir build-tsan --output-on-failure --timeout 600 -L concurrency

stage "fuzzing, ${fuzz_seconds} s per fuzzer"
configure build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DKELVARO_BUILD_FUZZ=ON -DKELVARO_BUILD_TESTS=OFF -DKELVARO_BUILD_BENCH=OFF
fuzzers=(report entry capture_file helper_stream)
cmake --build build-fuzz --target "${fuzzers[@]/%/_fuzz}"
for fuzzer in "${fuzzers[@]}"; do
  # New inputs go to a scratch copy; the corpus in the tree only changes by hand. A crash leaves
  # its input in build-fuzz/ as crash-<hash>, to be added to the corpus with the fix.
  work=build-fuzz/corpus-$fuzzer
  rm -rf "$work"
  cp -r "tests/fuzz/corpus/$fuzzer" "$work"
  max_len=65537
  [ "$fuzzer" = entry ] && max_len=256
  (cd build-fuzz && "./tests/fuzz/${fuzzer}_fuzz" -max_total_time="$fuzz_seconds" \
    -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "corpus-$fuzzer" 2>&1 | tail -n 12)
done
stage "all tests passed"
