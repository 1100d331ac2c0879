#!/usr/bin/env bash
# Installs the Debian packages the project needs, when any is missing.
# Sourced by the other scripts; usable on its own: bash scripts/deps.sh [extra packages]
tolp_packages=(cmake make g++ pkg-config liblzma-dev libgtest-dev libgmock-dev libssl-dev xz-utils time)

ensure_packages() {
    local missing=()
    local p
    for p in "${tolp_packages[@]}" "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    ensure_packages "$@"
fi
