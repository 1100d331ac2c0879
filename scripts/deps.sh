#!/usr/bin/env bash
# Installs the Debian packages the project needs, when any is missing.
# Sourced by the other scripts; usable on its own: bash scripts/deps.sh [extra packages]
#
# It says in one line what it installs; apt's own output goes to
# out/deps.log, whose end is shown only when the installation fails.
tolp_packages=(cmake make g++ pkg-config liblzma-dev libgtest-dev libgmock-dev libssl-dev xz-utils time)

ensure_packages() {
    local missing=()
    local p
    for p in "${tolp_packages[@]}" "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    local log_dir
    log_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/out
    mkdir -p "$log_dir"
    local log=$log_dir/deps.log
    echo "Installing ${missing[*]} (apt's output: ${log#"$PWD"/})"
    # No questions, and no debconf notes about a missing apt-utils or
    # terminal; another apt run holding the lock is waited for.
    local apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive DEBCONF_NOWARNINGS=yes
               apt-get -q -o DPkg::Lock::Timeout=600 -o Dpkg::Use-Pty=0)
    if ! { "${apt[@]}" update && "${apt[@]}" install -y --no-install-recommends "${missing[@]}"; } \
        >"$log" 2>&1 </dev/null; then
        echo "error: installing ${missing[*]} failed; the end of $log:" >&2
        tail -n 20 "$log" >&2
        return 1
    fi
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    ensure_packages "$@"
fi
