#!/usr/bin/env bash
# A configuration asked to build liblzma from source fails, with its reason,
# where it cannot do so as asked, rather than link the system's library under
# the source's name: a folder that is no xz tree, and a C compiler other than
# the C++ one (which would measure one compiler's liblzma under the other's
# name). Usage: test_lzma_source_config.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# configure NAME WANT_TEXT [VAR=VALUE ...] -- CMAKE_ARGS...
configure() {
    local name=$1 want=$2
    shift 2
    local envs=()
    while [ "$1" != -- ]; do envs+=("$1"); shift; done
    shift
    rm -rf "$work/build"
    local status=0
    env "${envs[@]}" cmake -S "$src" -B "$work/build" -DBUILD_TESTING=OFF -DTOLP_BENCHMARKS=OFF "$@" \
        >"$work/out" 2>&1 || status=$?
    if [ "$status" = 0 ]; then
        echo "FAIL $name: the configuration passed"
        failures=$((failures + 1))
    elif ! tr '\n' ' ' <"$work/out" | tr -s ' ' | grep -qF "$want"; then
        echo "FAIL $name: its output does not say \"$want\":"
        cat "$work/out"
        failures=$((failures + 1))
    else
        echo "ok $name"
    fi
}

mkdir -p "$work/not-xz"
configure "a folder that is no xz tree" "is not an unpacked xz source tree" \
    -- "-DTOLP_LZMA_SOURCE=$work/not-xz"

# A tree with the files the check looks for; the compilers are refused first.
mkdir -p "$work/xz/src/liblzma/api/lzma"
touch "$work/xz/CMakeLists.txt" "$work/xz/src/liblzma/api/lzma/version.h"
if command -v clang >/dev/null && command -v g++ >/dev/null; then
    configure "C and C++ compilers that differ" "give both compilers" CC=clang CXX=g++ \
        -- "-DTOLP_LZMA_SOURCE=$work/xz"
else
    echo "skipped C and C++ compilers that differ: clang or g++ is missing"
fi

[ "$failures" = 0 ] || { echo "$failures failed"; exit 1; }
