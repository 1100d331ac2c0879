#!/usr/bin/env bash
# Installs the Debian packages the project needs, when any is missing.
# Sourced by the other scripts; usable on its own: bash scripts/deps.sh [extra packages]
#
# It says in one line what it installs; apt's own output goes to
# out/deps.log (added to, one installation after another), whose end is shown
# only when the installation fails.
tolp_packages=(cmake make g++ pkg-config liblzma-dev libgtest-dev libgmock-dev libssl-dev xz-utils time)

# The arm64 stage of scripts/test.sh: Debian's cross compiler, user-mode
# emulation, and the arm64 libraries through multiarch (what the program
# and the tests link, and what they load when they run).
tolp_arm64_packages=(g++-aarch64-linux-gnu qemu-user-static libc6:arm64 libstdc++6:arm64
                     libgomp1:arm64 liblzma-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
                     libssl-dev:arm64)

# The i686 stage: Debian's cross compiler for 32-bit x86 and the i386
# libraries through multiarch; the programs run natively on an x86-64 kernel.
tolp_i386_packages=(g++-i686-linux-gnu libc6:i386 libstdc++6:i386 libgomp1:i386
                    liblzma-dev:i386 libgtest-dev:i386 libgmock-dev:i386 libssl-dev:i386)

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
    # Each installation is added to the log, so an earlier one stays readable.
    echo "=== $(date -u '+%F %T UTC'): installing ${missing[*]}" >>"$log"
    if ! { "${apt[@]}" update && "${apt[@]}" install -y --no-install-recommends "${missing[@]}"; } \
        >>"$log" 2>&1 </dev/null; then
        echo "error: installing ${missing[*]} failed; the end of $log:" >&2
        tail -n 20 "$log" >&2
        return 1
    fi
}

# Adds the architecture $1 to dpkg's first where it is missing (the
# installation then brings apt's lists for it too), then installs the rest.
ensure_foreign_packages() {
    local arch=$1
    shift
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        local sudo=()
        [ "$(id -u)" -eq 0 ] || sudo=(sudo)
        echo "Adding $arch to dpkg's architectures (multiarch)"
        "${sudo[@]}" dpkg --add-architecture "$arch"
    fi
    ensure_packages "$@"
}

ensure_arm64_packages() { ensure_foreign_packages arm64 "${tolp_arm64_packages[@]}"; }

ensure_i386_packages() { ensure_foreign_packages i386 "${tolp_i386_packages[@]}"; }

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    ensure_packages "$@"
fi
