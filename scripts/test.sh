#!/usr/bin/env bash
# Builds tolp and runs every test. On a fresh Debian machine it first
# installs what is missing. Usage: bash scripts/test.sh
#
# Stages, each in its own build folder:
#   build/       the normal build and the whole test suite
#   build-asan/  the whole test suite under ASan+UBSan (gcc)
#   build-tsan/  the compression, whole-run and failure-path tests under TSan
#                (clang, libomp)
#   build-fuzz/  the fuzz regression inputs, then each libFuzzer target for
#                TOLP_FUZZ_SECONDS (default 60)
#   build-arm64/ a cross build for 64-bit ARM Linux and the whole test suite
#                under qemu's user-mode emulation, the SHA-512 tests on a CPU
#                model with the SHA-512 instructions and on one without
# Any sanitizer report fails its test, and so the script. TOLP_QUICK=1 runs
# the normal stage only, TOLP_ARM64=0 leaves out the arm64 stage; CI runs
# them all.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
ensure_packages clang libomp-dev libclang-rt-14-dev python3
# The arm64 stage cross-builds from x86-64; on ARM the other stages are
# already native.
arm64=${TOLP_ARM64:-1}
[ "$(uname -m)" != aarch64 ] || arm64=${TOLP_ARM64:-0}
if [ "${TOLP_QUICK:-0}" != 1 ] && [ "$arm64" != 0 ]; then
    ensure_arm64_packages
fi

jobs=$(nproc)
quick=${TOLP_QUICK:-0}
fuzz_seconds=${TOLP_FUZZ_SECONDS:-60}
start=$SECONDS
stage_start=$SECONDS

stage() {
    echo
    echo "=== $* ($((SECONDS - start)) s so far)"
    stage_start=$SECONDS
}

stage_done() {
    echo "=== $1 took $((SECONDS - stage_start)) s"
}

# One end-to-end run touches two files of 254 MiB; under TSan its shadow
# makes that about 1.6 GB. Parallel tests are capped so that they fit.
capped_jobs() {
    local per_test_mb=$1
    local mem_mb
    mem_mb=$(awk '/MemAvailable/ { print int($2 / 1024) }' /proc/meminfo)
    local fit=$((mem_mb / per_test_mb))
    [ "$fit" -ge 1 ] || fit=1
    echo $((fit < jobs ? fit : jobs))
}

# A new compiler warning fails the stage that meets it; a developer's own
# configuration keeps warnings as warnings.
werror=-DCMAKE_COMPILE_WARNING_AS_ERROR=ON
export TOLP_WERROR=1

stage "normal build and tests"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "$werror"
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
stage_done "normal build and tests"

if [ "$quick" = 1 ]; then
    echo "TOLP_QUICK=1: sanitizer and fuzzing stages skipped"
    exit 0
fi

# A report must fail the run that makes it, with a status no test expects
# (the program's own failures exit with 1).
sanitizer_exit=86

stage "ASan+UBSan build and tests"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLP_SANITIZE=address -DTOLP_BENCHMARKS=OFF \
    "$werror"
cmake --build build-asan -j"$jobs"
# The driver keeps its digests and its run table until the process ends and
# never frees them; everything else must be freed.
cat > build-asan/lsan.supp <<'EOF'
leak:tolp.cpp
EOF
ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:exitcode=$sanitizer_exit:strict_string_checks=1:detect_stack_use_after_return=1" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=$sanitizer_exit" \
LSAN_OPTIONS="suppressions=$PWD/build-asan/lsan.supp:print_suppressions=0:exitcode=$sanitizer_exit" \
    ctest --test-dir build-asan --output-on-failure -j"$(capped_jobs 1000)"
stage_done "ASan+UBSan build and tests"

stage "TSan build and the compression and whole-run tests"
CC=clang CXX=clang++ cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLP_SANITIZE=thread \
    -DTOLP_BENCHMARKS=OFF "$werror"
# Only the programs that run OpenMP code (and the rule tool, which the
# report's test runs); ctest lists the others as "_NOT_BUILT", which are
# left out.
cmake --build build-tsan -j"$jobs" --target tolp tolp_memory_rule test_oxz test_run test_cli_robust test_failure_paths
TSAN_OPTIONS="halt_on_error=1:exitcode=$sanitizer_exit:ignore_noninstrumented_modules=1:second_deadlock_stack=1" \
    ctest --test-dir build-tsan --output-on-failure -E '_NOT_BUILT$' -j"$(capped_jobs 2500)"
stage_done "TSan build and the compression and whole-run tests"

stage "fuzzing: regression inputs, then ${fuzz_seconds} s per target"
bash scripts/fuzz.sh decode "$fuzz_seconds"
bash scripts/fuzz.sh cli "$fuzz_seconds"
ctest --test-dir build-fuzz/fuzz --output-on-failure
stage_done "fuzzing"

if [ "$arm64" != 0 ]; then
    source scripts/arm64-emulation.sh
    stage "arm64: cross build, the whole suite under user-mode emulation"
    arm64_emulation_start
    cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
        -DCMAKE_BUILD_TYPE=Release "$werror"
    cmake --build build-arm64 -j"$jobs"
    arm64_check_threads
    # qemu's "max" CPU has the SHA-512 instructions, the Cortex-A72 has not:
    # the whole suite on the first, the digest tests again on the second.
    QEMU_CPU=max ctest --test-dir build-arm64 --output-on-failure -j"$jobs"
    QEMU_CPU=cortex-a72 ctest --test-dir build-arm64 --output-on-failure -j"$jobs" -R '^Sha512'
    arm64_check_sha512_dispatch max "armv8.2 sha512 instructions"
    arm64_check_sha512_dispatch cortex-a72 "portable C"
    arm64_emulation_stop
    stage_done "arm64 cross build and emulated tests"
fi

echo
echo "=== all stages passed in $((SECONDS - start)) s"
