#!/usr/bin/env bash
# Sets up, builds and runs every test: the unit, capture and window tests; all of them again in the
# release build (the one scripts/run.sh runs) and under AddressSanitizer + UndefinedBehavior-
# Sanitizer; every test that runs more than one thread (ctest label "concurrency") under
# ThreadSanitizer; and each fuzzer for a bounded time. Capture tests need root (they build network
# namespaces); without it they skip and the rest still run.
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

# The captures the tests keep, and the recent files they open, go to a cache and settings of their
# own, not to the user's.
XDG_CACHE_HOME=$(mktemp -d "${TMPDIR:-/tmp}/kelvaro-test-cache-XXXXXX")
XDG_CONFIG_HOME=$XDG_CACHE_HOME/config
export XDG_CACHE_HOME XDG_CONFIG_HOME
trap 'rm -rf "$XDG_CACHE_HOME"' EXIT

# Each stage has its own preset and build directory (CMakePresets.json), so no stage, and neither
# scripts/run.sh, rebuilds another's tree. Here a warning is an error.
configure() { # <preset> <cmake options...>
  local preset=$1
  shift
  cmake --preset "$preset" -DKELVARO_WERROR=ON "$@" >/dev/null
}

stage "plain build, every test"
configure default
cmake --build --preset default
ctest --preset default "$@"
[ "$quick" = 1 ] && exit 0

stage "release build, every test"
# The build scripts/run.sh runs, optimised across files at the link as the plain build is not, so
# that what only shows there (code made at the link with other options) shows here; in a tree of
# its own (build-rel-test), so that neither this stage's warnings-as-errors nor its rebuilds reach
# build-rel.
configure release-test
cmake --build --preset release-test
ctest --preset release-test

stage "AddressSanitizer + UndefinedBehaviorSanitizer, every test"
configure asan
cmake --build --preset asan
ctest --preset asan

stage "ThreadSanitizer, every test that runs threads"
# Debian's Qt is not built for ThreadSanitizer: its locks and atomics are invisible to the
# checker, which then blames memory that Qt itself handed between threads (its thread pool, its
# allocations). ignore_noninstrumented_modules drops reports whose access is made inside such a
# library; every access made by our own code is still checked, but for the one handoff through
# Qt's own locks that tests/tsan.supp names. The tests are chosen by label
# (concurrency), not by name, so a new threaded test only needs the label.
configure tsan
cmake --build --preset tsan
ctest --preset tsan

stage "fuzzing, ${fuzz_seconds} s per fuzzer"
# clang warns of other things than gcc: its warnings are shown, not made errors.
cmake --preset fuzz >/dev/null
fuzzers=(report entry capture_file capture_stream segment)
cmake --build --preset fuzz --target "${fuzzers[@]/%/_fuzz}"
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
