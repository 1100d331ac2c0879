#!/usr/bin/env bash
# Fetches Debian's source package of the liblzma this system has, verifies
# it as apt does, unpacks it with Debian's patches and prints the unpacked
# tree's path (the one line on standard output), for -DTOLP_LZMA_SOURCE.
#
# Usage: scripts/fetch-lzma-source.sh [VERSION]
#
# VERSION: the Debian version of xz-utils to fetch; default the installed
# liblzma5's. When Debian's archive no longer has that version, the newest
# one with the same upstream version is taken, and a line says so.
#
# Downloads are cached in out/lzma-source/ (TOLP_LZMA_CACHE overrides), one
# folder per version; a cached version is used without the network. apt
# fetches through a sources list and lists of its own in the cache, so the
# machine's apt configuration is neither needed nor changed;
# TOLP_DEBIAN_MIRROR and TOLP_DEBIAN_SECURITY_MIRROR name other mirrors.
#
# Every run checks the whole chain again, on the cached files too:
# Debian's archive keyring signs the suite's InRelease (gpgv), which gives the
# SHA-256 of the Sources index, whose xz-utils entry gives the SHA-256 of the
# .dsc and of every file it names; dpkg-source then checks the files against
# the .dsc once more as it unpacks.
#
# Exit status: 0 the tree's path printed; 1 a file fails verification or a
# step fails; 2 neither the network nor the cache has the source, or the
# machine lacks Debian's tools to fetch and check it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
me=fetch-lzma-source
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
cache=${TOLP_LZMA_CACHE:-$root/out/lzma-source}

fail() { echo "$me: $*" >&2; exit 1; }
say() { echo "$me: $*" >&2; }

# Without Debian's tools the source cannot be had here at all.
no_source() { echo "$me: $*: no source" >&2; exit 2; }
for tool in apt-get apt-cache dpkg-query gpgv dpkg-source sha256sum flock /usr/lib/apt/apt-helper; do
    command -v "$tool" >/dev/null || no_source "$tool is missing (Debian's apt, dpkg-dev and gpgv packages)"
done
[ -r "$keyring" ] || no_source "$keyring is missing (Debian's debian-archive-keyring package)"

version=${1:-}
if [ -z "$version" ]; then
    version=$(dpkg-query -W -f='${Version}\n' liblzma5 2>/dev/null | head -n 1) ||
        fail "liblzma5 is not installed: name the version (scripts/fetch-lzma-source.sh 5.4.1-1)"
fi
package=xz-utils

mkdir -p "$cache"
# One fetch at a time per cache; others wait.
exec 9>"$cache/.lock"
flock 9

# apt with lists and a sources list of its own, in the cache.
apt_dir=$cache/apt
apt_opts=(-q -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "Acquire::Languages=none"
          -o "Debug::NoLocking=true" -o "APT::Sandbox::User=$(id -un)")

apt_update() {
    local codename mirror security
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [ -n "$codename" ] || fail "/etc/os-release names no Debian release (VERSION_CODENAME)"
    mirror=${TOLP_DEBIAN_MIRROR:-http://deb.debian.org/debian}
    security=${TOLP_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
    mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    cat >"$apt_dir/sources.list" <<EOF
deb-src [signed-by=$keyring] $mirror $codename main
deb-src [signed-by=$keyring] $mirror $codename-updates main
deb-src [signed-by=$keyring] $security $codename-security main
EOF
    apt-get "${apt_opts[@]}" update >"$apt_dir/update.log" 2>&1 || return 1
    # apt says "W: Failed to fetch" and exits 0 when a suite is unreachable.
    ! grep -q '^[WE]: \(Failed to fetch\|Some index files failed\)' "$apt_dir/update.log"
}

# The signed text of an InRelease file, or nothing when its signature does
# not verify with Debian's keyring.
signed_text() {
    gpgv --quiet --keyring "$keyring" --output - "$1" 2>/dev/null
}

# The xz-utils entry of version $version in a Sources index (on stdin).
sources_entry() {
    awk -v p="$package" -v v="$version" '
        BEGIN { RS = ""; FS = "\n" }
        { pkg = ""; ver = ""
          for (i = 1; i <= NF; i++) {
              if ($i ~ /^Package: /) pkg = substr($i, 10)
              if ($i ~ /^Version: /) ver = substr($i, 10) }
          if (pkg == p && ver == v) { print; exit } }'
}

# A version the archive had no longer, and the one taken in its place.
if [ -f "$cache/$version.taken" ]; then
    taken=$(cat "$cache/$version.taken")
    say "Debian's archive no longer has $package $version; $taken, the newest of upstream ${version%-*}, is taken"
    version=$taken
fi
dir=$cache/$version
if [ ! -f "$dir/InRelease" ] || ! ls "$dir"/*.dsc >/dev/null 2>&1; then
    say "downloading Debian's source of $package $version"
    if ! apt_update; then
        grep -h '^[WE]:' "$apt_dir/update.log" | head -n 3 >&2 || true
        say "Debian's archive cannot be reached and $dir holds no download: no source"
        exit 2
    fi
    available=$(apt-cache "${apt_opts[@]}" showsrc "$package" 2>/dev/null | awk '/^Version: / { print $2 }')
    if ! grep -qxF "$version" <<<"$available"; then
        upstream=${version%-*}
        newest=$(grep "^${upstream//./\\.}-" <<<"$available" | sort -V | tail -n 1 || true)
        [ -n "$newest" ] || fail "Debian's archive has no $package $version nor any other $upstream (it has: $(echo $available))"
        say "Debian's archive no longer has $package $version; taking $newest, the newest of upstream $upstream"
        echo "$newest" >"$cache/$version.taken"
        version=$newest
        dir=$cache/$version
    fi
    if [ ! -f "$dir/InRelease" ] || ! ls "$dir"/*.dsc >/dev/null 2>&1; then
        rm -rf "$dir.new"
        mkdir -p "$dir.new"
        (cd "$dir.new" && apt-get "${apt_opts[@]}" source --download-only "$package=$version") \
            >"$apt_dir/source.log" 2>&1 || { tail -n 5 "$apt_dir/source.log" >&2; fail "apt-get source failed"; }
        # The suite's signed release file and its Sources index, kept beside
        # the download so that it can be verified again without the network.
        for release in "$apt_dir"/lists/*_InRelease; do
            base=${release%_InRelease}
            for index in "$base"_main_source_Sources*; do
                [ -f "$index" ] || continue
                if /usr/lib/apt/apt-helper cat-file "$index" | sources_entry | grep -q .; then
                    cp "$release" "$dir.new/InRelease"
                    cp "$index" "$dir.new/Sources${index##*_Sources}"
                fi
            done
        done
        [ -f "$dir.new/InRelease" ] || fail "no Sources index lists $package $version"
        rm -rf "$dir"
        mv "$dir.new" "$dir"
    fi
else
    say "using the download cached in $dir"
fi

# The chain, from the keyring down to each file.
signed=$(signed_text "$dir/InRelease") ||
    fail "$dir/InRelease: its signature does not verify with $keyring: refused"
index=$(ls "$dir"/Sources* | head -n 1)
want=$(awk '/^SHA256:/ { s = 1; next } /^[^ ]/ { s = 0 } s && $3 == "main/source/Sources" { print $1 }' <<<"$signed")
[ -n "$want" ] || fail "$dir/InRelease lists no SHA-256 of main/source/Sources: refused"
sources=$(mktemp)
trap 'rm -f "$sources"' EXIT
/usr/lib/apt/apt-helper cat-file "$index" >"$sources" 2>/dev/null ||
    fail "$(basename "$index"): cannot be read as a Sources index: refused"
[ "$(sha256sum <"$sources" | cut -d' ' -f1)" = "$want" ] ||
    fail "$(basename "$index"): SHA-256 differs from the one in the signed InRelease: refused"
entry=$(sources_entry <"$sources")
[ -n "$entry" ] || fail "the Sources index has no $package $version: refused"
files=$(awk '/^Checksums-Sha256:/ { s = 1; next } /^[^ ]/ { s = 0 } s { print $1, $3 }' <<<"$entry")
[ -n "$files" ] || fail "the Sources entry of $package $version lists no SHA-256: refused"
dsc=
while read -r sum name; do
    [ -f "$dir/$name" ] || fail "$name is missing from $dir: refused"
    [ "$(sha256sum <"$dir/$name" | cut -d' ' -f1)" = "$sum" ] ||
        fail "$name: SHA-256 differs from the one in Debian's signed Sources index: refused"
    case $name in *.dsc) dsc=$name ;; esac
done <<<"$files"
[ -n "$dsc" ] || fail "the Sources entry of $package $version names no .dsc: refused"

# Unpacked afresh each time; a tree already there that matches is kept, so a
# build using it sees no change.
tree=$dir/$package-${version%-*}
fresh=$(mktemp -d "$dir/unpack.XXXXXX")
trap 'rm -f "$sources"; rm -rf "$fresh"' EXIT
# The .dsc's own signature needs Debian's developer keyring, which the
# archive's chain above replaces; its warning about that is not shown.
dpkg-source --require-strong-checksums -x "$dir/$dsc" "$fresh/tree" >"$fresh.log" 2>&1 ||
    { cat "$fresh.log" >&2; rm -f "$fresh.log"; fail "dpkg-source could not unpack $dsc"; }
rm -f "$fresh.log"
if [ -d "$tree" ] && diff -rq "$tree" "$fresh/tree" >/dev/null 2>&1; then
    :
else
    [ ! -d "$tree" ] || say "$tree differed from its verified source: unpacked again"
    rm -rf "$tree"
    mv "$fresh/tree" "$tree"
fi
say "verified $package $version: keyring, InRelease, Sources, $dsc and its files"
echo "$tree"
