#!/usr/bin/env python3
"""Load benchmark: what tolp costs before any compression.

Usage: scripts/bench-load.py [--tolp BIN] [--base BIN] [--runs N]
                             [--sizes MIB,...] [--input INPUT.xz]
       scripts/bench-load.py --rule [--tolp BIN] [--base BIN] [--quick]
       scripts/bench-load.py --limits [--tolp BIN] [--base BIN] [--step PERCENT]

Load-only runs (no level: set-up, load, digest, cut or repeat to the size,
digest) of 1 MiB of real data (the first MiB of INPUT.xz, default the bundled
input) repeated to the size, made into an .xz file in /dev/shm:

1. set-up of a 100 MiB run: from the start to the "Loading Input Data" line
   (arguments, the run's files allocated and touched);
2. the load-only run of 1 GiB beside `openssl dgst -sha512` of the same
   1 GiB, the lower bound of reading and hashing those bytes once;
3. a scale table of load-only runs (default 256, 1024 and 4096 MiB): wall,
   user and system time, peak resident memory (wait4's ru_maxrss) against
   the memory rule, and how much of it was in huge pages (AnonHugePages of
   /proc/PID/smaps_rollup once the files are touched). --base BIN runs a
   second tolp (an older build) beside it.

With --rule, instead: the memory rule against measured peaks, over a table
of inputs (the bundled input, incompressible data, an input made with a
256 MiB dictionary, a decompression bomb of 618 KiB that decodes to 4 GiB;
by path and through a pipe, two streams made by xz -0 and xz -9, and an
incompressible .xz of 300 MiB, longer than one read piece), sizes and
levels. Each row runs twice: once in a memory cgroup without a
limit, for its peak (memory.max_usage_in_bytes, v1, or memory.peak, v2)
and the maximum resident set (wait4), and once in a cgroup whose limit is
the rule's need + 2 %, which must pass. Where no memory cgroup can be
made, only the resident set is measured. The inputs live in /dev/shm,
whose pages belong to this script's cgroup, so the runs' peaks hold only
what tolp itself allocates and maps. --quick keeps the short rows;
--base BIN runs an older build in the cgroup at the rule's need + 2 % too.

With --limits, instead: runs of 2 MiB of the input repeated to 8 MiB at
levels 0 and 1 under ulimit -v and under ulimit -d from 90 % to 200 % of the
rule, on 1, 4 and 15 threads, counted by how they end: passed, refused at
start-up with the limit's line, or failed later; --base BIN beside it.

Every measurement runs --runs times (default 3), alternating the sides, and
the best time is kept: the machine may be shared. Sizes whose rule exceeds
the available memory are left out. tolp's standard output is made
line-buffered with stdbuf so that each line is stamped when it is written.
"""

import argparse
import hashlib
import json
import lzma
import os
import re
import selectors
import shutil
import subprocess
import sys
import time
import zlib

MiB = 1 << 20
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SETUP_END = "Loading Input Data"
TOUCHED = "SHA-512 of decompressed data compared successfully!"


def thp_mode():
    try:
        text = open("/sys/kernel/mm/transparent_hugepage/enabled").read()
    except OSError:
        return "not offered by this kernel"
    m = re.search(r"\[(\w+)\]", text)
    return m.group(1) if m else text.strip()


def threads():
    env = os.environ.get("OMP_NUM_THREADS", "").split(",")[0].strip()
    return int(env) if env.isdigit() else len(os.sched_getaffinity(0))


def mem_available():
    for line in open("/proc/meminfo"):
        if line.startswith("MemAvailable:"):
            return int(line.split()[1]) * 1024
    return 0


def anon_huge_kib(pid):
    try:
        for line in open(f"/proc/{pid}/smaps_rollup"):
            if line.startswith("AnonHugePages:"):
                return int(line.split()[1])
    except OSError:
        pass
    return None


def memory_rule(tolp, size_mib, xz):
    """What a load-only run of `xz` holds by the memory rule, from the
    program that prints it (built beside tolp); None without it."""
    prog = os.path.join(os.path.dirname(os.path.abspath(tolp)), "tolp_memory_rule")
    try:
        out = subprocess.run([prog, "--input", xz, str(size_mib)], capture_output=True,
                             text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    for line in out.splitlines():
        if line.startswith("total "):
            return int(line.split()[1])
    return None


def run_tolp(binary, xz, size_mib, sha):
    """One load-only run: wall and set-up seconds, user and system seconds,
    peak RSS and huge-page KiB, the printed digest."""
    t0 = time.monotonic()
    proc = subprocess.Popen(["stdbuf", "-oL", binary, xz, str(size_mib), sha, "-1", "-1"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    pending, setup, huge, digest = b"", None, None, None
    while True:
        data = os.read(proc.stdout.fileno(), 65536)
        if not data:
            break
        now = time.monotonic() - t0
        *lines, pending = (pending + data).split(b"\n")
        for raw in lines:
            line = raw.decode(errors="replace")
            if line == SETUP_END and setup is None:
                setup = now
            elif line == TOUCHED:
                huge = anon_huge_kib(proc.pid)
            elif line.startswith("SHA-512 of input file: "):
                digest = line.split(": ")[1]
    _, status, ru = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - t0
    if proc.returncode != 0 or setup is None:
        sys.exit(f"bench-load: {binary} at {size_mib} MiB ended with status {proc.returncode}")
    return {"wall": wall, "setup": setup, "user": ru.ru_utime, "sys": ru.ru_stime,
            "rss": ru.ru_maxrss * 1024, "huge": huge, "digest": digest}


def run_openssl(path):
    t0 = time.monotonic()
    proc = subprocess.Popen(["openssl", "dgst", "-sha512", "-r", path], stdout=subprocess.PIPE)
    out = proc.stdout.read().decode()
    _, status, ru = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit("bench-load: openssl dgst failed")
    return {"wall": time.monotonic() - t0, "user": ru.ru_utime, "sys": ru.ru_stime,
            "digest": out.split()[0]}


def best(runs, key="wall"):
    return min(runs, key=lambda r: r[key])


def alternate(n, sides):
    """n rounds of every side, each round in another order; returns the
    results per side."""
    results = [[] for _ in sides]
    for i in range(n):
        order = list(range(len(sides)))
        order = order[i % len(order):] + order[:i % len(order)]
        for k in order:
            results[k].append(sides[k]())
    return results


def fmt_mib(b):
    return f"{b / MiB:8.1f}"


class Cgroup:
    """A child of this process's memory cgroup, removed on close; None when
    none can be made (no controller mounted, no permission)."""

    @staticmethod
    def make(name, limit=None):
        v1 = v2 = None
        for line in open("/proc/self/cgroup"):
            num, ctrl, path = line.rstrip("\n").split(":", 2)
            if "memory" in ctrl.split(","):
                v1 = path
            if num == "0" and ctrl == "":
                v2 = path
        tries = []
        if v1 is not None:
            tries.append((f"/sys/fs/cgroup/memory{v1.rstrip('/')}/{name}", "memory.limit_in_bytes",
                          "memory.max_usage_in_bytes"))
        if v2 is not None:
            tries.append((f"/sys/fs/cgroup{v2.rstrip('/')}/{name}", "memory.max", "memory.peak"))
        for d, limit_file, peak_file in tries:
            try:
                os.mkdir(d)
            except OSError:
                continue
            try:
                if limit is not None:
                    with open(os.path.join(d, limit_file), "w") as f:
                        f.write(f"{limit}\n")
                return Cgroup(d, peak_file)
            except OSError:
                os.rmdir(d)
        return None

    def __init__(self, path, peak_file):
        self.path, self.peak_file = path, peak_file

    def enter_cmd(self):
        return f"echo $$ > {self.path}/cgroup.procs && exec \"$0\" \"$@\""

    def peak(self):
        try:
            return int(open(os.path.join(self.path, self.peak_file)).read())
        except (OSError, ValueError):
            return None

    def close(self):
        for _ in range(50):
            try:
                os.rmdir(self.path)
                return
            except OSError:
                time.sleep(0.1)


def rule_json(tolp, xz, size_mib, levels, pipe=False, env=None):
    """The rule tolp counts for the run: of the file given by path, or,
    through a pipe, with no input to read (the bound of xz's presets)."""
    prog = os.path.join(os.path.dirname(os.path.abspath(tolp)), "tolp_memory_rule")
    out = subprocess.run([prog, "--json"] + ([] if pipe else ["--input", xz]) + [str(size_mib)] + levels,
                         capture_output=True, text=True, check=True, env=env).stdout
    return json.loads(out)


def run_measured(tolp, xz, size_mib, sha, levels, cgroup, pipe=False):
    """One whole run (output discarded), in `cgroup` when given, the input
    by path or through a pipe from cat: status, maximum resident set and the
    cgroup's peak."""
    args = [tolp, "/dev/stdin" if pipe else xz, str(size_mib), sha, "-1", "-1"] + levels
    if cgroup:
        args = ["/bin/sh", "-c", cgroup.enter_cmd()] + args
    cat = subprocess.Popen(["cat", xz], stdout=subprocess.PIPE) if pipe else None
    proc = subprocess.Popen(args, stdin=cat.stdout if cat else None, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    if cat:
        cat.stdout.close()
    err = proc.stderr.read().decode(errors="replace")
    _, status, ru = os.wait4(proc.pid, 0)
    if cat:
        cat.wait()
    code = os.waitstatus_to_exitcode(status)
    return {"status": code, "rss": ru.ru_maxrss * 1024, "peak": cgroup.peak() if cgroup else None,
            "err": err}


def crc32_le(data):
    return zlib.crc32(data).to_bytes(4, "little")


def vli(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def write_random_stored_xz(path, n, dict_size):
    """Writes n random bytes to `path` as one .xz stream in one block of
    LZMA2 stored chunks, as xz writes incompressible data, with a CRC32
    check and `dict_size` in its header, a piece at a time (this process
    stays small: a child's peak RSS starts from its parent's); returns the
    SHA-512 of the bytes. Made at memory speed, where liblzma's encoder takes
    about a minute per 256 MiB of such data."""
    flags = b"\x00\x01"  # CRC32
    prop = next(b for b in range(41) if (2 | (b & 1)) << (b // 2 + 11) >= dict_size)
    # Size (3: 12 bytes), flags (one filter, no sizes), LZMA2 and its
    # property, padding, CRC32.
    head = b"\x02\x00\x21\x01" + bytes([prop]) + b"\x00\x00\x00"
    h, crc, block = hashlib.sha512(), 0, len(head) + 4
    with open(path, "wb") as f:
        f.write(b"\xfd7zXZ\x00" + flags + crc32_le(flags) + head + crc32_le(head))
        for at in range(0, n, 65536):
            piece = os.urandom(min(65536, n - at))
            h.update(piece)
            crc = zlib.crc32(piece, crc)
            f.write(bytes([1 if at == 0 else 2]) + (len(piece) - 1).to_bytes(2, "big") + piece)
            block += 3 + len(piece)
        f.write(b"\x00")
        block += 1
        f.write(b"\x00" * (-block % 4) + crc.to_bytes(4, "little"))
        index = bytearray(b"\x00" + vli(1) + vli(block + 4) + vli(n))
        index += b"\x00" * (-len(index) % 4)
        index += crc32_le(bytes(index))
        backward = (len(index) // 4 - 1).to_bytes(4, "little")
        f.write(index + crc32_le(backward + flags) + backward + flags + b"YZ")
    return h.hexdigest()


def make_rule_inputs(work, bundled, quick):
    """The table's inputs: (name, path, sha512 of the decompressed data)."""
    inputs = []
    path = os.path.join(work, "bundled.xz")
    shutil.copyfile(bundled, path)
    with lzma.open(path) as f:
        h = hashlib.sha512()
        for block in iter(lambda: f.read(1 << 24), b""):
            h.update(block)
    inputs.append(("bundled", path, h.hexdigest()))

    raw = os.urandom(64 * MiB)
    path = os.path.join(work, "random.xz")
    with open(path, "wb") as f:
        f.write(lzma.compress(raw, preset=0))
    inputs.append(("incompressible", path, hashlib.sha512(raw).hexdigest()))

    with lzma.open(bundled) as f:
        raw = f.read(16 * MiB)
    path = os.path.join(work, "dict256.xz")
    filters = [{"id": lzma.FILTER_LZMA2, "preset": 0, "dict_size": 256 * MiB}]
    with open(path, "wb") as f:
        f.write(lzma.compress(raw, format=lzma.FORMAT_XZ, filters=filters))
    inputs.append(("256 MiB dictionary", path, hashlib.sha512(raw).hexdigest()))

    path = os.path.join(work, "bomb.xz")
    comp, h, zeros = lzma.LZMACompressor(preset=0), hashlib.sha512(), bytes(16 * MiB)
    with open(path, "wb") as f:
        for _ in range(4096 // 16):
            f.write(comp.compress(zeros))
            h.update(zeros)
        f.write(comp.flush())
    inputs.append(("bomb (4 GiB of zeros)", path, h.hexdigest()))

    # The first stream made by xz -0, the second by xz -9 (a 64 MiB
    # dictionary): the first tells nothing of the second's need. xz itself
    # does the -9, whose encoder would take this process past 600 MiB.
    with lzma.open(bundled) as f:
        first, second = f.read(3 * MiB), f.read(3 * MiB)
    path = os.path.join(work, "two-streams.xz")
    with open(path, "wb") as f:
        for preset, data in (("-0", first), ("-9", second)):
            f.write(subprocess.run(["xz", preset, "-T1", "-c"], input=data, capture_output=True,
                                   check=True).stdout)
    inputs.append(("two streams, -0 and -9", path, hashlib.sha512(first + second).hexdigest()))

    if not quick:
        path = os.path.join(work, "random300.xz")
        inputs.append(("incompressible 300 MiB", path, write_random_stored_xz(path, 300 * MiB, 8 * MiB)))
    return inputs


def rule_table(args):
    rows = [("bundled", 1, ["0"]), ("bundled", 5, ["1"]), ("bundled", 100, ["1", "6", "3e"]),
            ("incompressible", 64, ["0", "1"]), ("incompressible", 200, ["0", "1"]),
            ("incompressible", 64, ["6"]),
            ("256 MiB dictionary", 1, ["0"]), ("256 MiB dictionary", 50, ["0"]),
            ("bomb (4 GiB of zeros)", 1, ["0"])]
    rows = [r + (False,) for r in rows]
    # Inputs whose first stream says too little, by path and through a pipe.
    for pipe in (False, True):
        rows += [("two streams, -0 and -9", 6, ["0"], pipe), ("incompressible 300 MiB", 300, [], pipe)]
    if args.quick:
        rows = [r for r in rows if r[1] <= 64 and r[0] != "bomb (4 GiB of zeros)"]
    work = os.path.join("/dev/shm", f"tolp-rule.{os.getpid()}")
    os.makedirs(work)
    try:
        inputs = {name: (path, sha) for name, path, sha in make_rule_inputs(work, args.input, args.quick)}
        probe = Cgroup.make(f"tolp-rule-probe.{os.getpid()}")
        if probe:
            probe.close()
        print(f"memory rule against measured peaks; tolp: {args.tolp}; {threads()} OpenMP threads; "
              + ("peaks from a memory cgroup" if probe else "no memory cgroup can be made here: "
                 "maximum resident set only") + (f"; base: {args.base}" if args.base else ""))
        print(f"{'input':24} {'by':4} {'size':>5} {'levels':8} {'rule MiB':>9} {'max RSS':>8} {'RSS/rule':>8} "
              f"{'cg peak':>8} {'peak/rule':>9} {'at need+2%':>10}" + (f" {'base':>10}" if args.base else ""))
        worst = 0.0

        def tight_run(binary, xz, size, sha, levels, need, pipe):
            cg = Cgroup.make(f"tolp-rule.{os.getpid()}", int(need * 1.02))
            r = run_measured(binary, xz, size, sha, levels, cg, pipe)
            cg.close()
            return "passes" if r["status"] == 0 else f"status {r['status']}"

        for name, size, levels, pipe in rows:
            xz, sha = inputs[name]
            need = rule_json(args.tolp, xz, size, levels, pipe)["total"]
            cg = Cgroup.make(f"tolp-rule.{os.getpid()}") if probe else None
            free = run_measured(args.tolp, xz, size, sha, levels, cg, pipe)
            if cg:
                cg.close()
            if free["status"] != 0:
                sys.exit(f"bench-load: {name} at {size} MiB ended with status {free['status']}: "
                         f"{free['err'][-500:]}")
            tight = tight_run(args.tolp, xz, size, sha, levels, need, pipe) if probe else "-"
            base = tight_run(args.base, xz, size, sha, levels, need, pipe) if probe and args.base else "-"
            peak = free["peak"]
            for v in (free["rss"], peak):
                if v:
                    worst = max(worst, v / need)
            print(f"{name:24} {'pipe' if pipe else 'path':4} {size:5d} {' '.join(levels) or '-':8} "
                  f"{need / MiB:9.1f} {free['rss'] / MiB:8.1f} {free['rss'] / need:8.3f} "
                  + (f"{peak / MiB:8.1f} {peak / need:9.3f}" if peak else f"{'-':>8} {'-':>9}")
                  + f" {tight:>10}" + (f" {base:>10}" if args.base else ""))
        print(f"largest measured peak / rule: {worst:.3f}"
              + (" (every peak within the rule)" if worst <= 1 else " (A PEAK EXCEEDS THE RULE)"))
        print("rule: tolp_memory_rule --input INPUT (what the refusal counts; through a pipe without\n"
              "--input: the bound of xz's presets, no length); max RSS: wait4's ru_maxrss;\n"
              "cg peak: the cgroup's peak usage; at need+2%: the same run in a cgroup limited to the\n"
              "rule's need + 2 %" + ("; base: --base BIN in that same cgroup" if args.base else ""))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def limits_scan(args):
    """Runs under ulimit -v and -d from 90 % to 200 % of the rule, on 1, 4
    and 15 threads: each either passes, is refused at start-up with the
    limit's line (standard output the banner alone), or fails later (an
    allocation that failed, a later level refused): the last must never be."""
    work = os.path.join("/dev/shm", f"tolp-limits.{os.getpid()}")
    os.makedirs(work)
    try:
        with lzma.open(args.input) as f:
            raw = f.read(2 * MiB)
        xz = os.path.join(work, "two.xz")
        with open(xz, "wb") as f:
            f.write(lzma.compress(raw, preset=0))
        sha = hashlib.sha512(raw).hexdigest()
        size, levels = 8, ["0", "1"]
        binaries = [("tolp", args.tolp)] + ([("base", args.base)] if args.base else [])
        print(f"address-space and data-size limits from 90 % to 200 % of the rule (step {args.step} %), "
              f"size {size} MiB, levels {' '.join(levels)}; counts of runs that pass / are refused at "
              f"start-up / fail later")
        print(f"{'limit':10} {'threads':>7} " + " ".join(f"{name + ' pass/start/later':>24}" for name, _ in binaries))
        for flag, source in (("-v", "address-space limit"), ("-d", "data-size limit")):
            for t in ("1", "4", "15"):
                env = dict(os.environ, OMP_NUM_THREADS=t)
                cells, failures = [], []
                need = rule_json(args.tolp, xz, size, levels, env=env)["total"]
                for name, binary in binaries:
                    counts = [0, 0, 0]
                    for pct in range(90, 201, args.step):
                        kib = need * pct // 100 // 1024
                        r = subprocess.run(["/bin/sh", "-c", f"ulimit {flag} {kib} && exec \"$0\" \"$@\"",
                                            binary, xz, str(size), sha, "-1", "-1"] + levels,
                                           capture_output=True, text=True, env=env)
                        refused = (r.returncode == 1 and r.stdout.count("\n") == 1 and
                                   r.stderr.startswith("Error: input size ") and r.stderr.count("\n") == 1)
                        k = 0 if r.returncode == 0 else 1 if refused else 2
                        counts[k] += 1
                        if k == 2:
                            # The line that says why, on either stream (the codec's own
                            # go to standard output).
                            line = [x for x in (r.stderr + r.stdout).splitlines() if x.startswith(
                                ("Error", "tolp_", "Hash", "Computed", "libgomp", "OMP"))]
                            failures.append(f"  {name} {flag} {pct} %: " + (line[0][:100] if line else
                                                                            f"status {r.returncode}"))
                    cells.append("/".join(str(c) for c in counts))
                print(f"ulimit {flag:3} {t:>7} " + " ".join(f"{c:>24}" for c in cells))
                for f_ in failures[:4]:
                    print(f_)
        print(f"rule: tolp_memory_rule --input INPUT {size} {' '.join(levels)} (the memory rule; under these "
              "limits a run also needs its threads' stacks)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(prog="bench-load.py")
    ap.add_argument("--tolp", default=os.path.join(ROOT, "build", "tolp"))
    ap.add_argument("--base")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--sizes", default="256,1024,4096")
    ap.add_argument("--input", default=os.path.join(ROOT, "data", "tolp-default-input.xz"))
    ap.add_argument("--rule", action="store_true", help="the memory rule against measured peaks")
    ap.add_argument("--quick", action="store_true", help="with --rule: the short rows only")
    ap.add_argument("--limits", action="store_true",
                    help="runs under address-space and data-size limits from 90 %% to 200 %% of the rule")
    ap.add_argument("--step", type=int, default=5, help="with --limits: percent between limits")
    args = ap.parse_args()
    if args.rule:
        rule_table(args)
        return
    if args.limits:
        limits_scan(args)
        return
    sizes = [int(s) for s in args.sizes.split(",") if s]
    for tool in ("stdbuf", "openssl"):
        if not shutil.which(tool):
            sys.exit(f"bench-load: {tool} is needed")

    work = os.path.join("/dev/shm", f"tolp-load.{os.getpid()}")
    os.makedirs(work)
    try:
        with lzma.open(args.input) as f:
            raw = f.read(MiB)
        xz = os.path.join(work, "one.xz")
        with open(xz, "wb") as f:
            f.write(lzma.compress(raw, preset=1))
        sha = hashlib.sha512(raw).hexdigest()
        gib = os.path.join(work, "gib")
        with open(gib, "wb") as f:
            for _ in range(1024):
                f.write(raw)

        print(f"load benchmark: {len(raw)} bytes of {os.path.basename(args.input)} repeated; "
              f"tolp: {args.tolp}" + (f"; base: {args.base}" if args.base else ""))
        print(f"machine: {len(os.sched_getaffinity(0))} usable CPUs, {threads()} OpenMP threads; "
              f"transparent huge pages: {thp_mode()}; best of {args.runs} runs, sides alternating")
        print()

        ours = lambda mib: (lambda: run_tolp(args.tolp, xz, mib, sha))
        theirs = lambda mib: (lambda: run_tolp(args.base, xz, mib, sha))

        sides = [ours(100)] + ([theirs(100)] if args.base else [])
        res = alternate(args.runs, sides)
        print(f"{'set-up of a 100 MiB run':34} {'set-up s':>9} {'whole run s':>11}")
        for name, runs in zip(["tolp"] + (["base"] if args.base else []), res):
            b = best(runs, "setup")
            print(f"{name:34} {b['setup']:9.3f} {best(runs)['wall']:11.3f}")
        print()

        tolp_runs, ossl_runs = alternate(args.runs, [ours(1024), lambda: run_openssl(gib)])
        t, o = best(tolp_runs), best(ossl_runs)
        if t["digest"] != o["digest"]:
            sys.exit("bench-load: tolp and openssl disagree on the digest of the 1 GiB")
        print(f"{'load-only 1 GiB':34} {'wall s':>9} {'user s':>8} {'sys s':>8}")
        print(f"{'tolp (no level)':34} {t['wall']:9.3f} {t['user']:8.3f} {t['sys']:8.3f}")
        print(f"{'openssl dgst -sha512':34} {o['wall']:9.3f} {o['user']:8.3f} {o['sys']:8.3f}")
        print(f"{'ratio tolp / openssl':34} {t['wall'] / o['wall']:9.3f}")
        print()

        print(f"{'scale, load-only':16} {'wall s':>8} {'user s':>7} {'sys s':>7} "
              f"{'peak MiB':>8} {'rule MiB':>8} {'huge MiB':>8}"
              + (f" {'base s':>8} {'base MiB':>8} {'tolp/base':>9}" if args.base else ""))
        avail = mem_available()
        for mib in sizes:
            rule = memory_rule(args.tolp, mib, xz)
            # What the older build held: the files and a copy of the data.
            need = max(rule or 0, 2 * (max(mib, 254) + 1) * MiB + MiB
                       + (min(mib * MiB, 2**31 - 1) if args.base else 0))
            if need > avail * 0.9:
                print(f"{mib:6d} MiB        left out: the run needs {need / MiB:.0f} MiB, "
                      f"{avail / MiB:.0f} MiB available")
                continue
            sides = [ours(mib)] + ([theirs(mib)] if args.base else [])
            res = alternate(args.runs, sides)
            b = best(res[0])
            huge = f"{b['huge'] / 1024:8.1f}" if b["huge"] is not None else "       -"
            line = (f"{mib:6d} MiB       {b['wall']:8.3f} {b['user']:7.3f} {b['sys']:7.3f} "
                    f"{fmt_mib(b['rss'])} {fmt_mib(rule) if rule else '       -'} {huge}")
            if args.base:
                c = best(res[1])
                line += f" {c['wall']:8.3f} {fmt_mib(c['rss'])} {b['wall'] / c['wall']:9.3f}"
            print(line)
        print("peak: maximum resident set size; rule: the memory rule (tolp_memory_rule): "
              "files 0-2,\nthe process's own memory, the hash's copy of one digest piece and the "
              "loader's decoder;\nhuge: anonymous memory in huge pages once the run's files are touched")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
