#!/usr/bin/env bash
# The build-info step (cmake/tolp_build_info.cmake) run by several builds of
# one folder at once, as two reports started together run it: every run
# succeeds and the header is always one whole version of the text, never a
# mix or a missing file. Half the runs name another compiler, so that the
# header is rewritten while others read it.
# Usage: test_build_info.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out=$work/generated/tolp_build_info.h
mkdir -p "$work/generated"

step() {
    cmake "-DSRC=$src" "-DOUT=$out" "-DCOMPILER=$1" "-DFLAGS=-O2" -DLZMA_ORIGIN=system \
        -P "$src/cmake/tolp_build_info.cmake"
}

failures=0
for round in $(seq 1 10); do
    pids=()
    for i in 1 2 3 4 5 6; do
        step "compiler $((i % 2))" >"$work/log.$i" 2>&1 &
        pids+=($!)
    done
    for i in "${!pids[@]}"; do
        if ! wait "${pids[$i]}"; then
            echo "FAIL round $round: a build-info step failed:"
            cat "$work/log.$((i + 1))"
            failures=$((failures + 1))
        fi
    done
    if ! grep -qE '^#define TOLP_BUILD_COMPILER "compiler [01]"$' "$out" ||
        ! grep -q '^#define TOLP_LZMA_NATIVE_ARCH nullptr$' "$out"; then
        echo "FAIL round $round: the header is not whole:"
        cat "$out"
        failures=$((failures + 1))
    fi
done
# Nothing is left beside the header.
left=$(ls "$work/generated" | grep -vx tolp_build_info.h || true)
[ -z "$left" ] || { echo "FAIL: files left beside the header: $left"; failures=$((failures + 1)); }
[ "$failures" = 0 ] || exit 1
echo "ok: 10 rounds of 6 steps at once"
