#!/usr/bin/env bash
# Benchmark report: tolp's phases as its own phase record times them, over
# repeated runs with their spread, beside the same work done by standard
# tools; the noise on the machine; tolp's compression speed-up by thread
# count.
#
# Usage: scripts/report.sh [options] [INPUT.xz [SIZE_MIB [LEVEL ...]]]
#
#   INPUT.xz    input file (default: the bundled data/tolp-default-input.xz)
#   SIZE_MIB    data size in MiB that the input is cut or repeated to (default 100)
#   LEVEL ...   levels as tolp takes them (default: 1 6)
#
# Options:
#   --runs N           kept runs of every measurement (default 5), after a
#                      discarded warm-up run of tolp
#   --until-stable [PCT]  add runs while the whole run's coefficient of
#                      variation is above PCT % (default 3), up to --max-runs
#   --max-runs N       (default 20)
#   --quick            one run, no warm-up, no probe, no scaling table
#   --reportable       at least 5 runs, until stable at 3 %, warm-up, probe
#   --no-warmup, --no-probe, --no-bound   leave that part out
#   --quiet            no progress lines on standard error
#   --sha HEX          SHA-512 of the decompressed input; by default it is
#                      computed from the input (outside the timing)
#   --build-dir DIR    where tolp is built (default: build); configured for
#                      Release if new, then brought up to date
#   --out DIR          where the report, the plots and report.json go
#                      (default: out)
#   --no-scaling       only the first table
#   --scale-level L    level of the second table (default 0)
#   --scale-size MIB   its data size (default: the smallest multiple of all
#                      thread counts that is at least 64 chunks)
#   --install-plot     install Debian's gnuplot-nox if gnuplot is missing;
#                      without it the plots are skipped when gnuplot is absent
#
# Or: scripts/report.sh --compare A.json B.json [more.json ...] [--fail-above R]
#   per phase the ratio of each report's median to A's with a 95 % interval
#   ("~": within noise), the whole run and the geometric mean of the phases.
#   --fail-above R: exit status 1 when a report is slower than A by more
#   than R times, with confidence, in the whole run or the geometric mean.
#
# Or: scripts/report.sh --ab A B [options] [INPUT.xz [SIZE_MIB [LEVEL ...]]]
#   A and B: each a build folder (configured for Release if new, then
#   brought up to date) or a tolp binary. One interleaved series: a warm-up
#   of each, then pairs of one A run and one B run in an order drawn from a
#   fixed seed; per phase the paired ratio B/A with its exact interval.
#   Input, size and levels default as above. The question and the gate are
#   on the run less set-up (its first touch of memory is the host's noise).
#   --env-a VAR=VALUE, --env-b VAR=VALUE   a side's environment (repeatable)
#   --cpus-a LIST, --cpus-b LIST   run that side under taskset -c LIST
#   --size-a MIB, --size-b MIB     that side's size (default SIZE_MIB)
#   --fail-above R     the gate: status 0 not slower than R times A with 95 %
#                      confidence, 1 slower, 2 cannot be judged
#   --equal-within PCT the question "no change larger than +-PCT %"
#                      With either, pairs are added until decided, up to
#   --max-pairs N      (default 60) or --max-minutes M (default 12);
#   --pairs N          without them, the number of pairs (default 10)
#   --seed N, --sha HEX, --out DIR, --quiet   as above; the text goes to
#                      DIR/ab.txt, the JSON with every run to DIR/ab.json
#
# The verdict at the top says quiet, noisy or failed (runs whose transcript
# or compressed streams differ). Noisy says which part failed: the guest
# (other processes on the usable CPUs during the runs or in the idle pause
# before each, tolp's threads waiting for a CPU) or the host (steal time,
# the CPU's speed changed between runs, set-up's first touch of memory
# spread wide). Work files go to a private folder in /dev/shm when it has
# room and may be written, else beside the output. report.txt, report.json
# and the plots are each written whole; a mistake or a signal ends the
# report with one line and status 1, its runs ended, its work files gone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"

report() {
    PYTHONPATH="$root/scripts${PYTHONPATH:+:$PYTHONPATH}" exec python3 -B -m tolp_report "$@"
}

if [ "${1:-}" = --compare ]; then
    command -v python3 >/dev/null || ensure_packages python3
    report "$@"
fi

# The build runs as a job of its own process group, so that a signal to this
# script ends it whole (cmake, make, the compilers) and nothing else.
build_pid=
stop_build() {
    trap - TERM INT HUP
    [ -n "$build_pid" ] && kill -TERM -- "-$build_pid" 2>/dev/null
    wait 2>/dev/null
    echo "report.sh: stopped by SIG$1 while building tolp" >&2
    exit 1
}
build() {
    "$@" >/dev/null &
    build_pid=$!
    wait "$build_pid"
}

# A side of --ab: a build folder (brought up to date) or a tolp binary;
# its tolp in ab_tolp (not through a command substitution, whose subshell a
# signal's trap would wait for).
ab_side() {
    ab_tolp=$1
    if [ -d "$ab_tolp" ]; then
        set -m
        [ -f "$ab_tolp/CMakeCache.txt" ] ||
            build cmake -S "$root" -B "$ab_tolp" -DCMAKE_BUILD_TYPE=Release
        build cmake --build "$ab_tolp" -j"$(nproc)" --target tolp
        set +m
        ab_tolp=$ab_tolp/tolp
    fi
    case $ab_tolp in /*) ;; *) ab_tolp=$PWD/$ab_tolp ;; esac
}

if [ "${1:-}" = --ab ]; then
    [ $# -ge 3 ] || { echo "report.sh: --ab needs two sides, A and B" >&2; exit 2; }
    command -v python3 >/dev/null || ensure_packages python3
    for sig in TERM INT HUP; do trap "stop_build $sig" "$sig"; done
    ab_side "$2"
    tolp_a=$ab_tolp
    ab_side "$3"
    tolp_b=$ab_tolp
    trap - TERM INT HUP
    shift 3
    out=out
    py_args=()
    pos=()
    while [ $# -gt 0 ]; do
        case $1 in
            --sha|--fail-above|--equal-within|--pairs|--max-pairs|--max-minutes|--seed|\
            --env-a|--env-b|--cpus-a|--cpus-b|--size-a|--size-b)
                [ $# -ge 2 ] || { echo "report.sh: $1 needs a value" >&2; exit 2; }
                py_args+=("$1" "$2"); shift 2 ;;
            --out)
                [ $# -ge 2 ] || { echo "report.sh: $1 needs a value" >&2; exit 2; }
                out=$2; shift 2 ;;
            --quiet) py_args+=("$1"); shift ;;
            -*) echo "report.sh: unknown option $1 for --ab" >&2; exit 2 ;;
            *) pos+=("$1"); shift ;;
        esac
    done
    input=${pos[0]:-$root/data/tolp-default-input.xz}
    levels=("${pos[@]:2}")
    [ ${#levels[@]} -gt 0 ] || levels=(1 6)
    # As below: the report replaces this script and writes ab.txt itself.
    report --ab --tolp-a "$tolp_a" --tolp-b "$tolp_b" --out "$out" "${py_args[@]}" \
        "$input" "${pos[1]:-100}" "${levels[@]}"
fi

build_dir=build
out=out
install_plot=0
py_args=()
pos=()
while [ $# -gt 0 ]; do
    case $1 in
        --sha|--scale-level|--scale-size|--runs|--max-runs)
            [ $# -ge 2 ] || { echo "report.sh: $1 needs a value" >&2; exit 2; }
            py_args+=("$1" "$2"); shift 2 ;;
        --until-stable)
            if [[ ${2:-} =~ ^[0-9.]+$ ]]; then py_args+=("$1" "$2"); shift 2
            else py_args+=("$1"); shift; fi ;;
        --build-dir)
            [ $# -ge 2 ] || { echo "report.sh: $1 needs a value" >&2; exit 2; }
            build_dir=$2; shift 2 ;;
        --out)
            [ $# -ge 2 ] || { echo "report.sh: $1 needs a value" >&2; exit 2; }
            out=$2; shift 2 ;;
        --no-scaling|--quick|--reportable|--quiet|--no-warmup|--no-probe|--no-bound)
            py_args+=("$1"); shift ;;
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

for sig in TERM INT HUP; do trap "stop_build $sig" "$sig"; done
set -m
case $build_dir in /*) ;; *) build_dir=$root/$build_dir ;; esac
[ -f "$build_dir/CMakeCache.txt" ] ||
    build cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release
build cmake --build "$build_dir" -j"$(nproc)" --target tolp tolp_memory_rule
set +m
trap - TERM INT HUP

# The report itself replaces this script (the same process: a signal to it
# reaches the report, which ends its runs and removes its work folder); it
# writes report.txt, report.json and the plots into the output folder.
report --tolp "$build_dir/tolp" --rule "$build_dir/tolp_memory_rule" --out "$out" "${py_args[@]}" \
    "$input" "$size" "${levels[@]}"
