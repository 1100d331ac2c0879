#!/usr/bin/env python3
"""Load benchmark: what tolp costs before any compression.

Usage: scripts/bench-load.py [--tolp BIN] [--base BIN] [--runs N]
                             [--sizes MIB,...] [--input INPUT.xz]
       scripts/bench-load.py --rule [--tolp BIN] [--quick]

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
256 MiB dictionary, a decompression bomb of 618 KiB that decodes to 4 GiB),
sizes and levels. Each row runs twice: once in a memory cgroup without a
limit, for its peak (memory.max_usage_in_bytes, v1, or memory.peak, v2)
and the maximum resident set (wait4), and once in a cgroup whose limit is
the rule's need + 2 %, which must pass. Where no memory cgroup can be
made, only the resident set is measured. The inputs live in /dev/shm,
whose pages belong to this script's cgroup, so the runs' peaks hold only
what tolp itself allocates and maps. --quick keeps the short rows.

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


def rule_json(tolp, xz, size_mib, levels):
    prog = os.path.join(os.path.dirname(os.path.abspath(tolp)), "tolp_memory_rule")
    out = subprocess.run([prog, "--json", "--input", xz, str(size_mib)] + levels,
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def run_measured(tolp, xz, size_mib, sha, levels, cgroup):
    """One whole run (output discarded), in `cgroup` when given: status,
    maximum resident set and the cgroup's peak."""
    args = [tolp, xz, str(size_mib), sha, "-1", "-1"] + levels
    if cgroup:
        args = ["/bin/sh", "-c", cgroup.enter_cmd()] + args
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = proc.stderr.read().decode(errors="replace")
    _, status, ru = os.wait4(proc.pid, 0)
    code = os.waitstatus_to_exitcode(status)
    return {"status": code, "rss": ru.ru_maxrss * 1024, "peak": cgroup.peak() if cgroup else None,
            "err": err}


def make_rule_inputs(work, bundled):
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
    return inputs


def rule_table(args):
    rows = [("bundled", 1, ["0"]), ("bundled", 5, ["1"]), ("bundled", 100, ["1", "6", "3e"]),
            ("incompressible", 64, ["0", "1"]), ("incompressible", 200, ["0", "1"]),
            ("incompressible", 64, ["6"]),
            ("256 MiB dictionary", 1, ["0"]), ("256 MiB dictionary", 50, ["0"]),
            ("bomb (4 GiB of zeros)", 1, ["0"])]
    if args.quick:
        rows = [r for r in rows if r[1] <= 64 and r[0] != "bomb (4 GiB of zeros)"]
    work = os.path.join("/dev/shm", f"tolp-rule.{os.getpid()}")
    os.makedirs(work)
    try:
        inputs = {name: (path, sha) for name, path, sha in make_rule_inputs(work, args.input)}
        probe = Cgroup.make(f"tolp-rule-probe.{os.getpid()}")
        if probe:
            probe.close()
        print(f"memory rule against measured peaks; tolp: {args.tolp}; {threads()} OpenMP threads; "
              + ("peaks from a memory cgroup" if probe else "no memory cgroup can be made here: "
                 "maximum resident set only"))
        print(f"{'input':22} {'size':>5} {'levels':8} {'rule MiB':>9} {'max RSS':>8} {'RSS/rule':>8} "
              f"{'cg peak':>8} {'peak/rule':>9} {'at need+2%':>10}")
        worst = 0.0
        for name, size, levels in rows:
            xz, sha = inputs[name]
            need = rule_json(args.tolp, xz, size, levels)["total"]
            cg = Cgroup.make(f"tolp-rule.{os.getpid()}") if probe else None
            free = run_measured(args.tolp, xz, size, sha, levels, cg)
            if cg:
                cg.close()
            if free["status"] != 0:
                sys.exit(f"bench-load: {name} at {size} MiB ended with status {free['status']}: "
                         f"{free['err'][-500:]}")
            tight = "-"
            if probe:
                cg = Cgroup.make(f"tolp-rule.{os.getpid()}", int(need * 1.02))
                r = run_measured(args.tolp, xz, size, sha, levels, cg)
                cg.close()
                tight = "passes" if r["status"] == 0 else f"status {r['status']}"
            peak = free["peak"]
            for v in (free["rss"], peak):
                if v:
                    worst = max(worst, v / need)
            print(f"{name:22} {size:5d} {' '.join(levels):8} {need / MiB:9.1f} {free['rss'] / MiB:8.1f} "
                  f"{free['rss'] / need:8.3f} "
                  + (f"{peak / MiB:8.1f} {peak / need:9.3f}" if peak else f"{'-':>8} {'-':>9}")
                  + f" {tight:>10}")
        print(f"largest measured peak / rule: {worst:.3f}"
              + (" (every peak within the rule)" if worst <= 1 else " (A PEAK EXCEEDS THE RULE)"))
        print("rule: tolp_memory_rule --input INPUT (what the refusal counts); max RSS: wait4's "
              "ru_maxrss;\ncg peak: the cgroup's peak usage; at need+2%: the same run in a cgroup "
              "limited to the rule's need + 2 %")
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
    args = ap.parse_args()
    if args.rule:
        rule_table(args)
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
