#!/usr/bin/env bash
# Runs the tests of a finished build.
#   scripts/test.sh             tests of build/
#   scripts/test.sh --sanitize  tests of build-sanitize/ (builds it first when missing)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

dir=build
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-sanitize
  bash scripts/setup.sh --sanitize
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi
[ -d "$dir" ] || { echo "no build in $dir: run scripts/setup.sh first" >&2; exit 1; }
cmake --build "$dir" -j "$(nproc)"
# A test that fails is run once more before the run counts as failed: a few tests drive SANE's
# test backend, which hangs now and then inside libsane under heavy load; the log keeps the
# first failure's output, so a flaky test still shows.
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 600 --repeat until-pass:2
