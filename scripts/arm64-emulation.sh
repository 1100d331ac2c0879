#!/usr/bin/env bash
# Running arm64 programs on an x86-64 machine with qemu's user-mode
# emulation (qemu-user-static), for the arm64 stage of scripts/test.sh.
# Sourced; needs root or sudo.
#
# ctest starts each test program through qemu (the toolchain file sets it
# as CMAKE_CROSSCOMPILING_EMULATOR), but the tests start programs of their
# own: the built tolp, and themselves again for death tests. So the kernel
# must hand arm64 programs to qemu too, through binfmt_misc and the entry
# that Debian's qemu-user-static ships. What arm64_emulation_start mounts or
# registers for that, arm64_emulation_stop (or the script's exit) removes;
# an entry that was there before is used and kept. A lock keeps two runs on
# one machine from removing it under each other.
#
# No QEMU_LD_PREFIX: the arm64 programs load the arm64 libraries that
# multiarch installs (/lib/ld-linux-aarch64.so.1 and /usr/lib/aarch64-linux-gnu).
# Pointing qemu at the cross compiler's folder instead
# (QEMU_LD_PREFIX=/usr/aarch64-linux-gnu) gives the loader of the cross
# compiler's C library with the libc.so.6 of multiarch, two different
# builds, and every pthread_create then hangs.

arm64_binfmt=/proc/sys/fs/binfmt_misc
arm64_binfmt_entry=$arm64_binfmt/qemu-aarch64
arm64_binfmt_mounted=0
arm64_binfmt_registered=0
arm64_sudo=()
[ "$(id -u)" -eq 0 ] || arm64_sudo=(sudo)

arm64_emulation_stop() {
    if [ "$arm64_binfmt_registered" = 1 ]; then
        echo -1 | "${arm64_sudo[@]}" tee "$arm64_binfmt_entry" >/dev/null
        arm64_binfmt_registered=0
    fi
    if [ "$arm64_binfmt_mounted" = 1 ]; then
        "${arm64_sudo[@]}" umount "$arm64_binfmt"
        arm64_binfmt_mounted=0
    fi
    if [ -n "${arm64_lock_fd:-}" ]; then
        exec {arm64_lock_fd}>&-
        arm64_lock_fd=
    fi
}

arm64_emulation_start() {
    exec {arm64_lock_fd}>/tmp/tolp-arm64-binfmt.lock
    if ! flock -n "$arm64_lock_fd"; then
        echo "Waiting for another arm64 stage on this machine to finish"
        flock "$arm64_lock_fd"
    fi
    trap arm64_emulation_stop EXIT
    if [ ! -e "$arm64_binfmt/register" ]; then
        "${arm64_sudo[@]}" mount -t binfmt_misc binfmt_misc "$arm64_binfmt"
        arm64_binfmt_mounted=1
    fi
    if [ ! -e "$arm64_binfmt_entry" ]; then
        "${arm64_sudo[@]}" tee "$arm64_binfmt/register" </usr/lib/binfmt.d/qemu-aarch64.conf >/dev/null
        arm64_binfmt_registered=1
    fi
    if ! grep -qx enabled "$arm64_binfmt_entry"; then
        echo "error: $arm64_binfmt_entry is disabled: arm64 programs cannot start" >&2
        return 1
    fi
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
