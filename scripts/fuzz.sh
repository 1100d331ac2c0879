#!/usr/bin/env bash
# Runs one libFuzzer target for a given time, after building the fuzz
# targets (clang, ASan+UBSan) into build-fuzz/.
#
# Usage: bash scripts/fuzz.sh <target> <seconds>
#   target: decode (the .xz decoding path) or cli (the driver's command line)
#
# The corpus grows in build-fuzz/corpus/<target>/ (kept between runs, never
# committed); the seeds come from tests/data/xz-test-files/ (decode) and
# fuzz/seeds/<target>/, and every input in fuzz/regressions/<target>/ runs
# first. A finding is written to build-fuzz/findings/<target>/ and the script
# exits non-zero: keep the input in fuzz/regressions/<target>/ once fixed.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:-}
seconds=${2:-}
case "$target" in
    decode | cli) ;;
    *) echo "usage: bash scripts/fuzz.sh <decode|cli> <seconds>" >&2; exit 2 ;;
esac
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "seconds must be a whole number, not '$seconds'" >&2; exit 2; }

source scripts/deps.sh
ensure_packages clang libclang-rt-14-dev

# TOLP_WERROR=1 (scripts/test.sh sets it) makes a compiler warning fail the
# build.
werror=OFF
[ "${TOLP_WERROR:-0}" = 1 ] && werror=ON
if [ ! -f build-fuzz/CMakeCache.txt ]; then
    CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTOLP_FUZZ=ON -DTOLP_SANITIZE=address -DBUILD_TESTING=OFF -DTOLP_BENCHMARKS=OFF \
        -DCMAKE_COMPILE_WARNING_AS_ERROR=$werror >/dev/null
else
    cmake -S . -B build-fuzz -DCMAKE_COMPILE_WARNING_AS_ERROR=$werror >/dev/null
fi
cmake --build build-fuzz -j"$(nproc)" --target "fuzz_$target" >/dev/null

corpus=build-fuzz/corpus/$target
findings=build-fuzz/findings/$target
mkdir -p "$corpus" "$findings"
# libFuzzer stops at a folder that does not exist; a target may have no
# regression inputs yet.
seeds=()
for dir in "fuzz/regressions/$target" "fuzz/seeds/$target"; do
    [ -d "$dir" ] && seeds+=("$dir")
done
options=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings/")
if [ "$target" = decode ]; then
    # A user's clone has the fixtures in the tree; the shared copy is the
    # fallback on a machine that has only that.
    if [ -d tests/data/xz-test-files ]; then
        seeds+=(tests/data/xz-test-files)
    elif [ -d ../shared/xz-test-files ]; then
        seeds+=(../shared/xz-test-files)
    fi
    # Inputs of more than two 8192-byte pieces reach the refill path. The
    # decoder has no memory limit, so a header may ask for a dictionary of
    # up to 4 GiB: that allocation is allowed, and is not touched.
    options+=(-max_len=20480 -malloc_limit_mb=4608 -rss_limit_mb=3072)
else
    options+=(-dict=fuzz/cli.dict)
fi

# Sanitizer reports end the run; leaks count as findings too.
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
echo "fuzz_$target for ${seconds}s; corpus $corpus"
log=build-fuzz/fuzz-$target.log
status=0
"build-fuzz/fuzz/fuzz_$target" "${options[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1 || status=$?
# The figures: executions, speed, coverage (cov: edges, ft: features).
grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)' "$log" || true
grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' "$log" || true
if [ "$status" -ne 0 ]; then
    echo "fuzz_$target found a fault (status $status); log: $log" >&2
    grep -E 'ERROR|runtime error|fuzz_(decode|cli):|Test unit written' "$log" | head -20 >&2 || true
    exit 1
fi
