#!/usr/bin/env bash
# scripts/fetch-lzma-source.sh on a copy of a cached download, offline: the
# copy as it is verifies and unpacks; one changed byte in any file of the
# chain (a tarball, the .dsc, the Sources index, the signed InRelease) is
# refused with its one line, status 1 and nothing on standard output.
#
# The download comes from TOLP_LZMA_CACHE or the source tree's
# out/lzma-source/; without one it is fetched into a temporary folder.
# Neither network nor cache: skipped (status 77) with the reason.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
script=$root/scripts/fetch-lzma-source.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for tool in apt-get dpkg-query gpgv dpkg-source /usr/lib/apt/apt-helper; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (not a Debian machine?)"; exit 77; }
done

# A cached version: a folder with an InRelease and a .dsc.
cached() {
    local d
    for d in "$1"/*/; do
        [ -f "$d/InRelease" ] && ls "$d"/*.dsc >/dev/null 2>&1 && { basename "$d"; return 0; }
    done
    return 1
}
cache=${TOLP_LZMA_CACHE:-$root/out/lzma-source}
if ! version=$(cached "$cache" 2>/dev/null); then
    cache=$work/download
    status=0
    TOLP_LZMA_CACHE=$cache bash "$script" >/dev/null 2>"$work/fetch.err" || status=$?
    if [ "$status" = 2 ]; then
        echo "skipped: no cached download and Debian's archive cannot be reached:"
        cat "$work/fetch.err"
        exit 77
    fi
    [ "$status" = 0 ] || { cat "$work/fetch.err"; echo "FAIL: the fetch itself failed ($status)"; exit 1; }
    version=$(cached "$cache")
fi
echo "version $version, from $cache"

failures=0
check() {
    local name=$1 want_status=$2 want_line=$3
    local status=0
    # No network is needed: the folder holds the whole download.
    TOLP_LZMA_CACHE=$work/copy TOLP_DEBIAN_MIRROR=http://127.0.0.1:9/ TOLP_DEBIAN_SECURITY_MIRROR=http://127.0.0.1:9/ \
        bash "$script" "$version" >"$work/out" 2>"$work/err" || status=$?
    local last
    last=$(tail -n 1 "$work/err")
    if [ "$status" != "$want_status" ] || [ "$last" != "$want_line" ]; then
        echo "FAIL $name: status $status (want $want_status), last line of stderr:"
        echo "  got:  $last"
        echo "  want: $want_line"
        failures=$((failures + 1))
    elif [ "$want_status" != 0 ] && [ -s "$work/out" ]; then
        echo "FAIL $name: a refused source printed a path: $(cat "$work/out")"
        failures=$((failures + 1))
    elif [ "$want_status" = 0 ] && [ ! -f "$(cat "$work/out")/src/liblzma/api/lzma.h" ]; then
        echo "FAIL $name: the printed path is no xz source tree: $(cat "$work/out")"
        failures=$((failures + 1))
    else
        echo "ok $name"
    fi
}

# A fresh copy of the cached version, with one byte of $1 changed (none for
# an empty $1); the byte is inverted at a third of the file.
copy_with_change() {
    rm -rf "$work/copy"
    mkdir -p "$work/copy"
    cp -r "$cache/$version" "$work/copy/"
    [ -n "$1" ] || return 0
    local f=$work/copy/$version/$1 size at byte
    size=$(stat -c %s "$f")
    at=$((size / 3))
    byte=$(od -An -tu1 -j "$at" -N1 "$f" | tr -d ' ')
    printf "$(printf '\\%03o' $((255 - byte)))" | dd of="$f" bs=1 seek="$at" conv=notrunc status=none
}

me=fetch-lzma-source
dir=$work/copy/$version
copy_with_change ""
check "the download as cached" 0 "$me: verified xz-utils $version: keyring, InRelease, Sources, xz-utils_$version.dsc and its files"
cd "$cache/$version"
for f in *.orig.tar.* *.debian.tar.* *.dsc; do
    copy_with_change "$f"
    check "a changed byte in $f" 1 "$me: $f: SHA-256 differs from the one in Debian's signed Sources index: refused"
done
for f in Sources*; do
    copy_with_change "$f"
    status_line="$me: $f: SHA-256 differs from the one in the signed InRelease: refused"
    # A compressed index may no longer decompress at all.
    if ! /usr/lib/apt/apt-helper cat-file "$dir/$f" >/dev/null 2>&1; then
        status_line="$me: $f: cannot be read as a Sources index: refused"
    fi
    check "a changed byte in $f" 1 "$status_line"
done
copy_with_change InRelease
check "a changed byte in InRelease" 1 "$me: $dir/InRelease: its signature does not verify with /usr/share/keyrings/debian-archive-keyring.gpg: refused"

[ "$failures" = 0 ] || { echo "$failures failed"; exit 1; }
