#!/usr/bin/env bash
# Builds tolp and runs every test. On a fresh Debian machine it first
# installs what is missing. Usage: bash scripts/test.sh
#
# Stages, each in its own build folder:
#   build/       the normal build and the whole test suite (g++)
#   build-clang/ the same with clang
#   build-lzma-source/ liblzma built from Debian's verified source of the
#                installed version (scripts/fetch-lzma-source.sh) and linked
#                statically, the whole suite, and the same output, statuses
#                and compressed streams as build/'s system library; left out
#                when neither Debian's archive nor out/lzma-source/ has it
#   build-asan/  the whole test suite under ASan+UBSan (gcc), LSan included
#   build-tsan/  the compression, whole-run and failure-path tests under TSan
#                (clang, libomp)
#   build-fuzz/  the fuzz regression inputs, then each libFuzzer target for
#                TOLP_FUZZ_SECONDS (default 60)
#   build-i686/  a build for 32-bit x86 (32-bit long and pointers) and the
#                whole test suite, run natively
#   build-arm64/ a cross build for 64-bit ARM Linux and the whole test suite
#                under qemu's user-mode emulation, the SHA-512 tests on a CPU
#                model with the SHA-512 instructions and on one without
# Any sanitizer report fails its test, and so the script. TOLP_QUICK=1 runs
# the normal stage only.
#
# The i686 and arm64 stages change the machine beyond this folder: they add
# an architecture to dpkg's and install its libraries, and the arm64 stage
# registers qemu with binfmt_misc for its run. So they run unasked only in CI
# (CI=true); TOLP_I686=1 and TOLP_ARM64=1 ask for them, =0 leaves them out.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
ensure_packages clang libomp-dev libclang-rt-14-dev python3

quick=${TOLP_QUICK:-0}
in_ci=0
[ "${CI:-}" = true ] && in_ci=1
# Each cross stage builds on x86-64 only: on ARM the other stages are
# already native, and 32-bit x86 programs run on an x86-64 kernel alone.
arm64=${TOLP_ARM64:-}
[ -n "$arm64" ] || { [ "$in_ci" = 1 ] && [ "$(uname -m)" = x86_64 ] && arm64=1 || arm64=0; }
i686=${TOLP_I686:-}
[ -n "$i686" ] || { [ "$in_ci" = 1 ] && [ "$(uname -m)" = x86_64 ] && i686=1 || i686=0; }
if [ "$quick" != 1 ]; then
    [ "$i686" = 0 ] || ensure_i386_packages
    [ "$arm64" = 0 ] || ensure_arm64_packages
fi

jobs=$(nproc)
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

# The other compiler's warnings and code generation.
stage "clang build and tests"
CC=clang CXX=clang++ cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=Release "$werror"
cmake --build build-clang -j"$jobs"
ctest --test-dir build-clang --output-on-failure -j"$jobs"
stage_done "clang build and tests"

# liblzma compiled by the build's compiler, as a compiler study builds it:
# the same bytes and lines as with the system's library.
lzma_status=0
lzma_tree=$(bash scripts/fetch-lzma-source.sh) || lzma_status=$?
if [ "$lzma_status" = 2 ]; then
    echo
    echo "=== liblzma-from-source stage left out: Debian's source cannot be had here (the line above says why)"
elif [ "$lzma_status" != 0 ]; then
    echo "error: scripts/fetch-lzma-source.sh failed" >&2
    exit 1
else
    stage "liblzma from source: build, the whole suite, the same output as the system library's build"
    cmake -S . -B build-lzma-source -DCMAKE_BUILD_TYPE=Release -DTOLP_LZMA_SOURCE="$lzma_tree" \
        -DTOLP_BENCHMARKS=OFF "$werror"
    cmake --build build-lzma-source -j"$jobs"
    TOLP_REFERENCE_TOLP=$PWD/build/tolp ctest --test-dir build-lzma-source --output-on-failure -j"$jobs"
    stage_done "liblzma from source"
fi

stage "ASan+UBSan build and tests"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLP_SANITIZE=address -DTOLP_BENCHMARKS=OFF \
    "$werror"
cmake --build build-asan -j"$jobs"
# LeakSanitizer is on for every program: a block that lives until the
# process ends is marked as such where it is made (tolp_mem_keep).
ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:exitcode=$sanitizer_exit:strict_string_checks=1:detect_stack_use_after_return=1" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=$sanitizer_exit" \
LSAN_OPTIONS="exitcode=$sanitizer_exit" \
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

# int64_t is long long here, long and pointers 32 bits: what a 64-bit
# build cannot show about printing formats and size arithmetic.
if [ "$i686" != 0 ]; then
    stage "i686: 32-bit build, the whole suite"
    cmake -S . -B build-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake \
        -DCMAKE_BUILD_TYPE=Release "$werror"
    cmake --build build-i686 -j"$jobs"
    ctest --test-dir build-i686 --output-on-failure -j"$jobs"
    stage_done "i686 build and tests"
else
    echo
    echo "=== i686 stage left out (it adds i386 to dpkg's architectures): TOLP_I686=1 runs it"
fi

if [ "$arm64" = 0 ]; then
    echo
    echo "=== arm64 stage left out (it adds arm64 to dpkg's architectures and registers qemu with binfmt_misc): TOLP_ARM64=1 runs it"
else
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
