#!/usr/bin/env bash
# Makes the bundled benchmark input data/tolp-default-input.xz from files that
# Debian 12 packages install: manual pages and release notes (text), C++
# headers and CMake modules (source code), programs and shared libraries
# (machine code), together with each package's copyright file.
#
# Usage: bash scripts/make-default-input.sh [--replace-bundled | output.xz]
#
# Writes out/tolp-default-input.xz, or the file given; it replaces the bundled
# data/tolp-default-input.xz only with --replace-bundled. At the end it prints
# the new input's SHA-512 and a tolp command line that runs it.
#
# The tar inside has a fixed order, owner, mode and mtime, so the same package
# versions give the same bytes. Other versions still give a usable input, but
# a different one: the script then says which versions differ, and the digest
# in data/README.md no longer applies.
set -euo pipefail
export LC_ALL=C
umask 022
cd "$(dirname "$0")/.."

bundled=data/tolp-default-input.xz
# SHA-512 of the bundled input's tar (data/README.md).
bundled_sha=a0270e784f02257e1d80a720e5a4583a9d14819a820554b9093321acde04fb2ab1a2910b5bfaa2ef6e2149bb950ae13bfc6697baf99d35ac4a6c872b1a226f86

case ${1:-} in
    --replace-bundled) out=$bundled ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "make-default-input.sh: unknown option $1" >&2; exit 2 ;;
    "") out=out/tolp-default-input.xz ;;
    *) out=$1 ;;
esac
mkdir -p "$(dirname "$out")"
if [ "$out" != "$bundled" ] && [ "$(realpath -m "$out")" = "$(realpath -m "$bundled")" ]; then
    echo "make-default-input.sh: $out is the bundled input; give --replace-bundled to replace it" >&2
    exit 2
fi

source scripts/deps.sh

# Package, version the bundled file was made from.
packages=(
    "git 1:2.39.5-0+deb12u3"
    "git-man 1:2.39.5-0+deb12u3"
    "cmake-data 3.25.1-1"
    "perl-modules-5.36 5.36.0-7+deb12u2"
    "libstdc++-12-dev 12.2.0-14+deb12u1"
    "libstdc++6 12.2.0-14+deb12u1"
    "gcc-12-base 12.2.0-14+deb12u1"
    "coreutils 9.1-1"
    "bash 5.2.15-2+b8"
    "make 4.3-4.1"
    "libc6 2.36-9+deb12u14"
    "base-files 12.4+deb12u11"
)

names=()
for entry in "${packages[@]}"; do names+=("${entry%% *}"); done
ensure_packages "${names[@]}" tar xz-utils gzip file

# A package of this machine's architecture: a cross-build may have installed
# libc6 or libstdc++6 of another one beside it.
arch=$(dpkg --print-architecture)
native() {
    if dpkg-query -W "$1:$arch" >/dev/null 2>&1; then echo "$1:$arch"; else echo "$1"; fi
}

differ=()
for entry in "${packages[@]}"; do
    name=${entry%% *}
    want=${entry#* }
    have=$(dpkg-query -W -f='${Version}' "$(native "$name")")
    [ "$have" = "$want" ] || differ+=("$name $have (the bundled input has $want)")
done
if [ ${#differ[@]} -gt 0 ]; then
    echo "note: these packages have other versions here than those the bundled input was made from," \
         "so this makes a different input, with its own digest:"
    printf '  %s\n' "${differ[@]}"
fi

stage=$(mktemp -d)
chmod 0755 "$stage"
trap 'rm -rf "$stage"' EXIT

# Regular files a package installs, in name order, matching an extended regex.
# Finding none means the package is not the one this input was made from.
pkg_files() {
    local list
    list=$(dpkg -L "$(native "$1")" | { grep -E "$2" || true; } | sort | while IFS= read -r f; do
        if [ -f "$f" ] && [ ! -L "$f" ]; then printf '%s\n' "$f"; fi
    done)
    if [ -z "$list" ]; then
        echo "error: package $1 has no file matching $2" >&2
        exit 1
    fi
    printf '%s\n' "$list"
}

# Copies files into the stage under their own paths; gzip'd manual pages and
# change logs are stored decompressed, since the benchmark wants the text, not
# gzip's output.
add() {
    local f dst
    while IFS= read -r f; do
        dst=$stage$f
        mkdir -p "$(dirname "$dst")"
        case $f in
            *.gz)
                gzip -dc "$f" >"${dst%.gz}"
                chmod 0644 "${dst%.gz}" ;;
            *)
                if [ -x "$f" ]; then install -m 0755 "$f" "$dst"
                else install -m 0644 "$f" "$dst"; fi ;;
        esac
    done
}

# Text: documentation.
pkg_files git-man '^/usr/share/man/.*\.gz$' | add
pkg_files git '^/usr/share/doc/git/RelNotes/.*\.txt$' | add
pkg_files cmake-data '^/usr/share/cmake-3\.25/Help/' | add
pkg_files perl-modules-5.36 '\.pod$' | add
pkg_files coreutils '^/usr/share/man/man1/.*\.gz$' | add
pkg_files git '^/usr/share/doc/git/changelog\.gz$' | add
pkg_files coreutils '^/usr/share/doc/coreutils/(changelog|NEWS)\.gz$' | add
pkg_files bash '^/usr/share/doc/bash/(CHANGES|NEWS)\.gz$' | add
pkg_files libc6 '^/usr/share/doc/libc6/NEWS\.gz$' | add
pkg_files make '^/usr/share/doc/make/NEWS\.gz$' | add

# Source code.
pkg_files libstdc++-12-dev '^/usr/include/c\+\+/12/' | add
pkg_files cmake-data '^/usr/share/cmake-3\.25/Modules/' | add

# Machine code: ELF programs and shared libraries.
pkg_files git '^/usr/bin/git$' | add
pkg_files coreutils '^/(usr/)?bin/' | add
pkg_files bash '^/(usr/)?bin/bash$' | add
pkg_files make '^/usr/bin/make$' | add
pkg_files libc6 '^/(usr/)?lib/x86_64-linux-gnu/libc\.so\.6$' | add
pkg_files libstdc++6 '^/(usr/)?lib/x86_64-linux-gnu/libstdc\+\+\.so\.6\.0\.30$' | add

# Licences: every package's copyright file and the common licence texts they
# refer to. The libstdc++ packages keep theirs in gcc-12-base.
for name in "${names[@]}"; do
    case $name in libstdc++*) continue ;; esac
    pkg_files "$name" "^/usr/share/doc/${name//./\\.}/copyright\$" | add
done
pkg_files base-files '^/usr/share/common-licenses/(Apache-2\.0|Artistic|GPL-[123]|LGPL-2(\.1)?)$' | add

# 2023-06-10, the release of Debian 12.
tar --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner \
    --mtime=@1686355200 --no-acls --no-xattrs --no-selinux \
    -C "$stage" . >"$stage.tar"
trap 'rm -rf "$stage" "$stage.tar"' EXIT

xz -9e -T1 --check=crc64 -c "$stage.tar" >"$out"

sha=$(sha512sum <"$stage.tar" | cut -d' ' -f1)
echo "wrote $out: $(stat -c %s "$out") bytes"
echo "decompressed: $(stat -c %s "$stage.tar") bytes"
echo "SHA-512: $sha"
# The benchmark's length range is the bundled input's; another input runs
# with the length test off.
if [ "$sha" = "$bundled_sha" ]; then
    echo "the same data as the bundled input; run it with:"
    range="8100000 27200000"
else
    echo "not the bundled input's data (its SHA-512 differs); run it, the length test off, with:"
    range="-1 -1"
fi
echo "  build/tolp $out 100 $sha $range 1 6 3e"
