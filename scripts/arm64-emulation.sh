#!/usr/bin/env bash
# Running arm64 programs on an x86-64 machine with qemu's user-mode
# emulation (qemu-user-static), for the arm64 stage of scripts/test.sh.
# Sourced; needs root or sudo.
#
# ctest starts each test program through qemu (the toolchain file sets it
# as CMAKE_CROSSCOMPILING_EMULATOR), but the tests start programs of their
# own: the built tolp, and themselves again for death tests. So the kernel
# must hand arm64 programs to qemu too, through binfmt_misc. Each run
# registers an entry of its own (tolp-aarch64-<pid>, the one Debian's
# qemu-user-static ships under another name) and removes it when it stops or
# exits, so that runs side by side on one machine never take one away from
# another; the last one out unmounts binfmt_misc if one of them mounted it.
# Entries of runs that died are removed on the way.
#
# No QEMU_LD_PREFIX: the arm64 programs load the arm64 libraries that
# multiarch installs (/lib/ld-linux-aarch64.so.1 and /usr/lib/aarch64-linux-gnu).
# Pointing qemu at the cross compiler's folder instead
# (QEMU_LD_PREFIX=/usr/aarch64-linux-gnu) gives the loader of the cross
# compiler's C library with the libc.so.6 of multiarch, two different
# builds, and every pthread_create then hangs.

arm64_binfmt=/proc/sys/fs/binfmt_misc
arm64_entry=tolp-aarch64-$$
arm64_registered=0
arm64_sudo=()
[ "$(id -u)" -eq 0 ] || arm64_sudo=(sudo)
# Shared by the runs on this machine: the lock for mounting, registering and
# unmounting, and the mark that one of them mounted binfmt_misc.
arm64_lock_file=/run/lock/tolp-arm64-binfmt.lock
arm64_mounted_mark=/run/lock/tolp-arm64-binfmt.mounted
[ -d /run/lock ] && [ -w /run/lock ] || {
    arm64_lock_file=/tmp/tolp-arm64-binfmt.lock
    arm64_mounted_mark=/tmp/tolp-arm64-binfmt.mounted
}

arm64_lock() {
    exec {arm64_lock_fd}>>"$arm64_lock_file"
    flock "$arm64_lock_fd"
}

arm64_unlock() {
    exec {arm64_lock_fd}>&-
}

# Removes the entries of runs whose process is gone. Under the lock.
arm64_remove_stale_entries() {
    local e pid
    for e in "$arm64_binfmt"/tolp-aarch64-*; do
        [ -e "$e" ] || continue
        pid=${e##*-}
        [ "$pid" = $$ ] && continue
        [ -d "/proc/$pid" ] || echo -1 | "${arm64_sudo[@]}" tee "$e" >/dev/null || true
    done
}

arm64_emulation_start() {
    arm64_lock
    if [ ! -e "$arm64_binfmt/register" ]; then
        "${arm64_sudo[@]}" mount -t binfmt_misc binfmt_misc "$arm64_binfmt"
        : >"$arm64_mounted_mark"
    fi
    arm64_remove_stale_entries
    trap arm64_emulation_stop EXIT
    sed "s/^:qemu-aarch64:/:$arm64_entry:/" /usr/lib/binfmt.d/qemu-aarch64.conf |
        "${arm64_sudo[@]}" tee "$arm64_binfmt/register" >/dev/null
    arm64_registered=1
    arm64_unlock
    if ! grep -qx enabled "$arm64_binfmt/$arm64_entry"; then
        echo "error: $arm64_binfmt/$arm64_entry is disabled: arm64 programs cannot start" >&2
        return 1
    fi
}

arm64_emulation_stop() {
    [ "$arm64_registered" = 1 ] || return 0
    arm64_lock
    echo -1 | "${arm64_sudo[@]}" tee "$arm64_binfmt/$arm64_entry" >/dev/null || true
    arm64_registered=0
    arm64_remove_stale_entries
    if [ -e "$arm64_mounted_mark" ] && ! compgen -G "$arm64_binfmt/tolp-aarch64-*" >/dev/null; then
        if [ -e "$arm64_binfmt/register" ]; then
            "${arm64_sudo[@]}" umount "$arm64_binfmt"
        fi
        rm -f "$arm64_mounted_mark"
    fi
    arm64_unlock
}

# A program whose threads hang under emulation would cost every test that
# starts a thread its whole ctest timeout: one such test first, bounded.
arm64_check_threads() {
    local out
    if ! out=$(timeout 120 qemu-aarch64-static build-arm64/tests/test_oxz \
                   --gtest_filter=OxzTest.BytesDoNotDependOnTheThreadCount 2>&1) ||
        ! grep -q '^\[  PASSED  \] 1 test\.$' <<<"$out"; then
        echo "error: a test with several OpenMP threads failed or hung under emulation:" >&2
        echo "  qemu-aarch64-static build-arm64/tests/test_oxz" \
            "--gtest_filter=OxzTest.BytesDoNotDependOnTheThreadCount" >&2
        return 1
    fi
}

# bench_sha512 under the CPU model $1 must report the SHA-512 path $2.
arm64_check_sha512_dispatch() {
    local cpu=$1 want=$2 out
    out=$(timeout 300 qemu-aarch64-static -cpu "$cpu" build-arm64/benchmarks/bench_sha512 1 20)
    echo "bench_sha512 on -cpu $cpu: $(grep '^dispatch:' <<<"$out")"
    if ! grep -q "^dispatch: $want " <<<"$out"; then
        echo "error: on -cpu $cpu bench_sha512 should have chosen \"$want\":" >&2
        echo "$out" >&2
        return 1
    fi
}
