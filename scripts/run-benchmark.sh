#!/usr/bin/env bash
# Runs the benchmark on the bundled input. On a fresh Debian machine it first
# installs what is missing and builds tolp (Release, into build/).
#
# Usage: scripts/run-benchmark.sh [LEVEL ...]
#
# Default: levels 1 6 3e on 100 MiB of data/tolp-default-input.xz. LEVELs
# given replace the default levels (scripts/run-benchmark.sh 0 2e runs levels
# 0 and 2e). tolp's output is shown as it runs, then the run's wall time; the
# exit status is tolp's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
ensure_packages

input=$root/data/tolp-default-input.xz
size=100
# SHA-512 of the decompressed input (data/README.md).
sha=a0270e784f02257e1d80a720e5a4583a9d14819a820554b9093321acde04fb2ab1a2910b5bfaa2ef6e2149bb950ae13bfc6697baf99d35ac4a6c872b1a226f86
# liblzma 5.4.1 compresses these 100 MiB to between 8,656,428 bytes (level 9e)
# and 25,867,856 bytes (level 0); the range leaves about 6% below and 5% above
# that for other liblzma versions, so that every level 0-9 and 0e-9e passes it.
min=8100000
max=27200000
levels=(1 6 3e)
[ $# -eq 0 ] || levels=("$@")

# Configured once; the build itself is incremental, so an up-to-date tolp
# costs only make's check.
build=$root/build
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target tolp >/dev/null

echo "+ tolp $(basename "$input") $size <sha512> $min $max ${levels[*]}"
start=$(date +%s.%N)
status=0
"$build/tolp" "$input" "$size" "$sha" "$min" "$max" "${levels[@]}" || status=$?
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" -v st="$status" 'BEGIN {
    printf "wall time: %.1f s (exit status %d)\n", e - s, st }' >&2
exit "$status"
