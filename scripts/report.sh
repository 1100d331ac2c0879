#!/usr/bin/env bash
# Benchmark report: tolp against the same work done by standard tools, and
# tolp's compression speed-up by thread count.
#
# Usage: scripts/report.sh [options] [INPUT.xz [SIZE_MIB [LEVEL ...]]]
#
#   INPUT.xz    input file (default: the bundled data/tolp-default-input.xz)
#   SIZE_MIB    data size in MiB that the input is cut or repeated to (default 100)
#   LEVEL ...   levels, a digit 0-9 with an optional e (default: 1 6)
#
# Options:
#   --sha HEX          SHA-512 of the decompressed input; by default it is
#                      computed from the input (outside the timing)
#   --build-dir DIR    where tolp is built (default: build); configured for
#                      Release if new, then brought up to date
#   --out DIR          where the report, tolp's timed output, the scaling data
#                      and the plot go (default: out)
#   --runs N           run every measurement N times and keep the best time
#                      (default 1; shared machines are noisy)
#   --no-scaling       only the first table
#   --scale-level L    level of the second table (default 0)
#   --scale-size MIB   its data size (default: the smallest multiple of all
#                      thread counts that is at least 64 chunks)
#   --install-plot     install Debian's gnuplot-nox if gnuplot is missing;
#                      without it the plots are skipped when gnuplot is absent
#
# Or: scripts/report.sh --compare A.json B.json [more.json ...]
#   prints recorded reports (OUT/report.json) side by side: machines,
#   versions, and every figure with its ratio to A's; warns when the inputs,
#   sizes or levels differ.
#
# Table 1 runs tolp on the input, under GNU time for its peak memory,
# and beside it the lower bound of the same work made of standard tools on
# files in /dev/shm: xz -dc for the load, sha512sum for each digest, per level
# xz with one thread per chunk (-T<threads> --block-size=<chunk>, same preset)
# and xz -d -T1. Our per-phase times come from the arrival times of tolp's
# output lines. Table 2 times level L's compression with OMP_NUM_THREADS at
# 1, 2, 4, 8 and all usable CPUs (counts above that are left out), with
# xz -T at the same counts beside it, and plots the speed-up into
# OUT/scaling.png and Table 1 as bars into OUT/phases.png. The whole report
# is also written to OUT/report.txt, and as JSON to OUT/report.json.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"

if [ "${1:-}" = --compare ]; then
    command -v python3 >/dev/null || ensure_packages python3
    exec python3 "$root/scripts/report.py" "$@"
fi

build_dir=build
out=out
install_plot=0
py_args=()
pos=()
while [ $# -gt 0 ]; do
    case $1 in
        --sha|--scale-level|--scale-size|--runs)
            [ $# -ge 2 ] || { echo "report.sh: $1 needs a value" >&2; exit 2; }
            py_args+=("$1" "$2"); shift 2 ;;
        --build-dir)
            [ $# -ge 2 ] || { echo "report.sh: $1 needs a value" >&2; exit 2; }
            build_dir=$2; shift 2 ;;
        --out)
            [ $# -ge 2 ] || { echo "report.sh: $1 needs a value" >&2; exit 2; }
            out=$2; shift 2 ;;
        --no-scaling) py_args+=("$1"); shift ;;
        --install-plot) install_plot=1; shift ;;
        -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
        -*) echo "report.sh: unknown option $1" >&2; exit 2 ;;
        *) pos+=("$1"); shift ;;
    esac
done

input=${pos[0]:-$root/data/tolp-default-input.xz}
size=${pos[1]:-100}
levels=("${pos[@]:2}")
[ ${#levels[@]} -gt 0 ] || levels=(1 6)

extra=(python3)
[ "$install_plot" -eq 1 ] && ! command -v gnuplot >/dev/null && extra+=(gnuplot-nox)
ensure_packages "${extra[@]}"

case $build_dir in /*) ;; *) build_dir=$root/$build_dir ;; esac
[ -f "$build_dir/CMakeCache.txt" ] ||
    cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target tolp tolp_memory_rule >/dev/null

mkdir -p "$out"
python3 "$root/scripts/report.py" --tolp "$build_dir/tolp" --out "$out" "${py_args[@]}" \
    "$input" "$size" "${levels[@]}" | tee "$out/report.txt"
