#!/usr/bin/env bash
# Builds and runs every check: an AddressSanitizer+UndefinedBehaviorSanitizer tree with
# every test, a ThreadSanitizer tree with the tests labelled "threads" (only their programs are
# built there), a Release tree that is installed and consumed by examples/consumer (whose
# programs then run, from its build tree, installed beside the package, and installed with the
# package through a DESTDIR staging folder, and beside the staged package once it is moved into
# a folder whose path ends with its prefix and moved on again with them, and installed through a
# symbolic link to the prefix: the installed vendor box set-up, and a first program on the
# simulated hand) and that compiles the tests (not run there) and the benchmarks (run
# once briefly as a smoke check),
# a project that embeds the source tree with add_subdirectory (tests/package/embed, whose
# program runs from its build tree and installed), and each libFuzzer target for a short time.
# A test that fails is run once more (its first failure stays in the output), and the run ends
# by listing every test that needed that second run, so that a flaky test stays visible.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
bash scripts/setup.sh
START=$SECONDS

JOBS=${JOBS:-$(nproc)}
BUILD=${HAND_BUILD_ROOT:-$ROOT/build}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
# Every tree is built with warnings as errors, so that the build stays free of them.
WERROR=-DHAND_WARNINGS_AS_ERRORS=ON
# Many tests mostly wait (time-outs, simulated lines): the tests run two per core.
TEST_JOBS=${TEST_JOBS:-$((2 * JOBS))}
# What makes the trees quicker to build, the checks unchanged:
# - Unity: each library's and each test program's sources compiled as one (what they share is
#   compiled and instantiated once). The embedding project below builds the library as its
#   users do, each source on its own, so that each still compiles by itself.
# - Linker: LLVM's (lld).
# - Debug information: line tables only (-g1) in the sanitizer trees, which is what
#   their reports need.
LINKER=()
if command -v ld.lld >/dev/null; then
  LINKER=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld
          -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld)
fi
FAST=(-DHAND_UNITY_BUILD_TESTS=ON -DHAND_UNITY_BUILD_LIBRARIES=ON "${LINKER[@]}")
LINE_TABLES=(-DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1
             "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
export PYTHON3=/usr/bin/python3
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# Each step's heading says how long the run has taken so far (minutes:seconds).
step() { printf '\n==== %s ==== [%d:%02d]\n' "$*" $(((SECONDS - START) / 60)) $(((SECONDS - START) % 60)); }

# run_tests TREE CTEST-ARGS...: runs the tests; the ones that fail are run once more, and those
# that pass then are recorded in RETRIED. A test that fails twice fails the whole run.
RETRIED=()
run_tests() {
  local tree=$1
  shift
  if ctest --test-dir "$tree" "$@"; then return 0; fi
  local log="$tree/Testing/Temporary/LastTestsFailed.log"
  [ -s "$log" ] || return 1
  local failed
  failed=$(cut -d: -f2- "$log")
  printf '\n-- running the failed tests once more:\n%s\n' "$failed"
  ctest --test-dir "$tree" "$@" --rerun-failed || return 1
  while IFS= read -r t; do RETRIED+=("$(basename "$tree"): $t"); done <<<"$failed"
}

# The trees after the first are configured and built one after another, in the order their steps
# use them, behind the steps before (the ASan tests first): see scripts/build_queue.sh. Each
# tree's output is shown when its own step begins, and a failed build fails the run there.
source scripts/build_queue.sh
trap stop_behind EXIT

# The queue. TSan: only the test programs with tests labelled "threads" (and what they use) are
# built there.
behind "$BUILD/tsan" cmake -S . -B "$BUILD/tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHAND_SANITIZE=thread \
  -DHAND_BUILD_APPS=OFF $WERROR "${FAST[@]}" "${LINE_TABLES[@]}"
behind "$BUILD/tsan" cmake --build "$BUILD/tsan" -j "$JOBS" --target hand_threads_tests
behind_done "$BUILD/tsan"
# Release: the tests are built there too (not run: the trees above run them), so that the
# default configuration, optimised, stays free of warnings. The programs labelled threads are
# left out: the TSan tree builds them optimised, with warnings as errors.
behind "$BUILD/release" cmake -S . -B "$BUILD/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHAND_BUILD_TESTS=ON \
  -DHAND_BUILD_BENCH=ON $WERROR "${FAST[@]}" -DHAND_BUILD_THREADS_TESTS_BY_DEFAULT=OFF \
  -DCMAKE_INSTALL_PREFIX="$BUILD/install"
behind "$BUILD/release" cmake --build "$BUILD/release" -j "$JOBS"
behind_done "$BUILD/release"
# The embedding project leaves out the library's programs (apps/): the Release tree builds them.
# It sets no build type (CMake's default: no optimisation, no debug information), which the
# library, as a subproject, leaves as it is; what it checks is how the library builds as a part
# of another project, and that each of its sources compiles by itself. Built with clang, which
# compiles it in three quarters of GCC's time (GCC builds the library in the Release and TSan trees).
behind "$BUILD/embed" env CC=clang CXX=clang++ cmake -S tests/package/embed -B "$BUILD/embed" -G Ninja \
  -DHAND_BUILD_APPS=OFF $WERROR "${LINKER[@]}"
behind "$BUILD/embed" cmake --build "$BUILD/embed" -j "$JOBS"
behind_done "$BUILD/embed"

step "ASan+UBSan build, every test"
# Built with clang, which compiles this tree about three times faster than GCC; GCC builds every
# program again in the trees below (the TSan tree the programs labelled threads, the Release tree
# the others), each with warnings as errors. The libFuzzer targets are built here too (clang,
# the same sanitizers), on the libraries of this tree: see hand_add_fuzz for the library sources
# they compile into themselves.
CC=clang CXX=clang++ cmake -S . -B "$BUILD/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHAND_SANITIZE="address;undefined" \
  -DHAND_BUILD_FUZZ=ON $WERROR "${FAST[@]}" "${LINE_TABLES[@]}" >/dev/null
cmake --build "$BUILD/asan" -j "$JOBS"
start_behind
run_tests "$BUILD/asan" -j "$TEST_JOBS" --output-on-failure --timeout 300

step "TSan build, tests labelled threads"
built_behind "$BUILD/tsan"
run_tests "$BUILD/tsan" -j "$TEST_JOBS" -L threads --output-on-failure --timeout 300 --no-tests=error

step "Release build, install, consumer example, benchmark smoke run"
built_behind "$BUILD/release"
rm -rf "$BUILD/install"
cmake --install "$BUILD/release" >/dev/null
# The consumer's programs run from its build tree, then installed beside the package from there.
cmake -S examples/consumer -B "$BUILD/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$BUILD/install" \
  -DCMAKE_INSTALL_PREFIX="$BUILD/install" >/dev/null
cmake --build "$BUILD/consumer" -j "$JOBS"
"$BUILD/consumer/hand_consumer"
"$BUILD/consumer/first_hand"
cmake --install "$BUILD/consumer" >/dev/null
"$BUILD/install/bin/hand_consumer"
"$BUILD/install/bin/first_hand"
# The package's prefix spelled through a symbolic link is the same prefix: a consumer configured
# with the link and installed into the folder, or configured with the folder and installed
# through the link, is installed without the warning that it will not find the libraries, and
# runs.
rm -f "$BUILD/install-link"
ln -s "$BUILD/install" "$BUILD/install-link"
cmake -S examples/consumer -B "$BUILD/consumer-link" -G Ninja -DCMAKE_PREFIX_PATH="$BUILD/install" \
  -DCMAKE_INSTALL_PREFIX="$BUILD/install-link" >/dev/null
cmake --build "$BUILD/consumer-link" -j "$JOBS"
for configured_and_prefix in "consumer-link:$BUILD/install" "consumer:$BUILD/install-link"; do
  prefix=${configured_and_prefix#*:}
  installed=$(cmake --install "$BUILD/${configured_and_prefix%%:*}" --prefix "$prefix" 2>&1)
  if tr -s '[:space:]' ' ' <<<"$installed" | grep -q "will not find them"; then
    printf '%s\n-- a warning for the prefix the consumer was configured with, spelled otherwise\n' "$installed"
    exit 1
  fi
  "$prefix/bin/hand_consumer"
done
rm -f "$BUILD/install-link"
# A staged install, as a distribution packager makes one: the package and the consumer are
# installed with DESTDIR into one staging folder for the prefix $STAGED (the consumer built
# against the staged package), then the staged prefix is put in place and the staging folder
# removed; the consumer's programs run from there.
STAGED="$(cd "$BUILD" && pwd)/staged-prefix"  # an absolute prefix, below the staging folder
rm -rf "$BUILD/stage" "$STAGED"
DESTDIR="$BUILD/stage" cmake --install "$BUILD/release" --prefix "$STAGED" >/dev/null
cmake -S examples/consumer -B "$BUILD/consumer-staged" -G Ninja -DCMAKE_PREFIX_PATH="$BUILD/stage$STAGED" \
  -DCMAKE_INSTALL_PREFIX="$STAGED" >/dev/null
cmake --build "$BUILD/consumer-staged" -j "$JOBS"
DESTDIR="$BUILD/stage" cmake --install "$BUILD/consumer-staged" >/dev/null
mv "$BUILD/stage$STAGED" "$STAGED"
rm -rf "$BUILD/stage"
"$STAGED/bin/hand_consumer"
"$STAGED/bin/first_hand"
# The staged package moved on as a whole, into a folder whose path ends with the prefix it was
# installed for (as $HOME/opt/hand ends with /opt/hand): it is a moved package, whose prefix is
# where it is now. A consumer configured for that folder, built and installed there, runs.
MOVED="$(cd "$BUILD" && pwd)/moved$STAGED"
rm -rf "$BUILD/moved"
mkdir -p "$(dirname "$MOVED")"
mv "$STAGED" "$MOVED"
cmake -S examples/consumer -B "$BUILD/consumer-moved" -G Ninja -DCMAKE_PREFIX_PATH="$MOVED" \
  -DCMAKE_INSTALL_PREFIX="$MOVED" >/dev/null
cmake --build "$BUILD/consumer-moved" -j "$JOBS"
cmake --install "$BUILD/consumer-moved" >/dev/null
"$MOVED/bin/hand_consumer"
"$MOVED/bin/first_hand"
# That prefix moved once more as a whole, with the consumer's programs installed in it: they run
# there, and hand_consumer checks the tree it runs from (not the prefix it was built against).
AGAIN="$BUILD/moved-again"
rm -rf "$AGAIN"
mv "$MOVED" "$AGAIN"
"$AGAIN/bin/hand_consumer"
"$AGAIN/bin/first_hand"
for b in "$BUILD"/release/bench-bin/*; do
  [ -x "$b" ] || continue
  echo "-- $(basename "$b")"
  "$b" --benchmark_min_time=0.01 >/dev/null
done

step "The library embedded in another project (add_subdirectory), its program run and installed"
built_behind "$BUILD/embed"
"$BUILD/embed/embedded_first_hand"
rm -rf "$BUILD/embed-install"
cmake --install "$BUILD/embed" --prefix "$BUILD/embed-install" >/dev/null
"$BUILD/embed-install/bin/embedded_first_hand"

step "libFuzzer targets, ${FUZZ_SECONDS}s each"
# One target per core at a time; each prints its name and its last two lines when it ends. A
# target that finds a fault prints all it wrote and fails the run.
fuzz_one() {
  local f=$1 corpus
  corpus="$BUILD/asan/fuzz-corpus/$(basename "$f")"
  mkdir -p "$corpus"
  local out status=0
  # A target defines the globals of the library sources it compiles into itself a second time,
  # beside its library's (on purpose: see hand_add_fuzz): AddressSanitizer reports only two
  # definitions of one global that differ in size.
  out=$(ASAN_OPTIONS="$ASAN_OPTIONS:detect_odr_violation=1" "$f" -max_total_time="$FUZZ_SECONDS" \
    -print_final_stats=0 "$corpus" 2>&1) || status=$?
  if [ "$status" -ne 0 ]; then
    printf -- '-- %s: exit status %d\n%s\n' "$(basename "$f")" "$status" "$out"
    return 1
  fi
  printf -- '-- %s\n%s\n' "$(basename "$f")" "$(tail -n 2 <<<"$out")"
}
export -f fuzz_one
export BUILD FUZZ_SECONDS
find "$BUILD/asan/fuzz-bin" -maxdepth 1 -type f -executable -print0 | sort -z |
  xargs -0 -r -n 1 -P "$JOBS" bash -c 'fuzz_one "$1"' fuzz_one

if [ ${#RETRIED[@]} -gt 0 ]; then
  step "tests that failed once and passed when run again (flaky: look into them)"
  printf '%s\n' "${RETRIED[@]}"
fi
step "all checks passed"
