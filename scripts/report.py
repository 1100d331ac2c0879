#!/usr/bin/env python3
"""Benchmark report for tolp; scripts/report.sh runs it (see there for usage).

Table 1 runs tolp and, on files in /dev/shm, the same work done by the
standard tools (xz, sha512sum): the lower bound of what tolp does. tolp's
phases are read off the times at which its output lines arrive. Table 2
times tolp's compression at several OMP_NUM_THREADS values.
"""

import argparse
import ctypes
import ctypes.util
import datetime
import json
import lzma
import math
import os
import platform
import re
import selectors
import shutil
import subprocess
import sys
import time

MiB = 1 << 20

# Dictionary sizes of liblzma's presets 0-9; the chunk size derives from them
# exactly as the compressor does (3 dictionaries plus 1 MiB, rounded down to
# whole MiB).
DICT = [256 << 10, 1 << 20, 2 << 20, 4 << 20, 4 << 20, 8 << 20, 8 << 20,
        16 << 20, 32 << 20, 64 << 20]


def chunk_size(level):
    return (int(DICT[level] * 3.0) + MiB) & ~(MiB - 1)


def parse_level(word):
    if not re.fullmatch(r"[0-9]e?", word):
        sys.exit(f"report: level '{word}' is not a digit 0-9 with an optional e")
    return int(word[0]), word.endswith("e")


def level_name(level, extreme):
    return f"{level}{'e' if extreme else ''}"


def usable_cpus():
    """The CPUs this process may run on (its affinity mask, as taskset or a
    cpuset leaves it): the one CPU count of the report, as of the benchmarks."""
    return len(os.sched_getaffinity(0))


def omp_threads():
    env = os.environ.get("OMP_NUM_THREADS", "")
    if env.split(",")[0].strip().isdigit():
        return int(env.split(",")[0])
    return usable_cpus()


def tolp_threads(available, length, level):
    return min(available, length // chunk_size(level) + 1)


class Lzma:
    """liblzma's version, through ctypes."""

    def __init__(self):
        name = ctypes.util.find_library("lzma") or "liblzma.so.5"
        self.lib = ctypes.CDLL(name)
        self.lib.lzma_version_string.restype = ctypes.c_char_p

    def version(self):
        return self.lib.lzma_version_string().decode()


def run_timed(cmd, env=None, on_line=None):
    """Runs cmd; returns (wall seconds, exit status, [(t, stream, line)]) with
    every output line stamped with the time it arrived, from the start.
    on_line(pid), if given, is called as lines arrive, while cmd runs."""
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env)
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ, "out")
    sel.register(proc.stderr, selectors.EVENT_READ, "err")
    pending = {"out": b"", "err": b""}
    lines = []
    open_streams = 2
    while open_streams:
        for key, _ in sel.select():
            data = os.read(key.fileobj.fileno(), 65536)
            now = time.monotonic() - t0
            if not data:
                sel.unregister(key.fileobj)
                open_streams -= 1
                if pending[key.data]:
                    lines.append((now, key.data, pending[key.data].decode(errors="replace")))
                continue
            if on_line:
                on_line(proc.pid)
            buf = pending[key.data] + data
            *done, pending[key.data] = buf.split(b"\n")
            lines.extend((now, key.data, d.decode(errors="replace")) for d in done)
    status = proc.wait()
    return time.monotonic() - t0, status, lines


def timed(cmd, stdout_path=None, stdin_path=None):
    """Wall time of one tool run; its output goes to stdout_path."""
    fin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    fout = open(stdout_path, "wb") if stdout_path else subprocess.PIPE
    t0 = time.monotonic()
    res = subprocess.run(cmd, stdin=fin, stdout=fout, stderr=subprocess.PIPE)
    wall = time.monotonic() - t0
    for f in (fin, fout):
        if hasattr(f, "close"):
            f.close()
    if res.returncode != 0:
        sys.exit(f"report: {' '.join(cmd)} failed: {res.stderr.decode().strip()}")
    return wall, (res.stdout or b"").decode(), res.stderr.decode()


def sha512_file(path):
    wall, out, _ = timed(["sha512sum", path])
    return wall, out.split()[0]


def make_sized(raw_path, sized_path, size):
    """The input cut or repeated to size bytes, as tolp's loader does it."""
    raw = open(raw_path, "rb").read()
    if not raw:
        sys.exit("report: the input decompresses to nothing")
    with open(sized_path, "wb") as f:
        left = size
        while left:
            piece = raw[:left]
            f.write(piece)
            left -= len(piece)


def xz_preset(level, extreme):
    return [f"-{level}{'e' if extreme else ''}",
            "--check=sha256" if extreme else "--check=crc64"]


def chunk_times(sized, level):
    """Single-thread compression time of every chunk, through Python's lzma
    module (the same liblzma): what a batch schedule has to wait for."""
    data = open(sized, "rb").read()
    csize = chunk_size(level)
    times = []
    for off in range(0, len(data), csize):
        t0 = time.perf_counter()
        lzma.compress(data[off:off + csize], format=lzma.FORMAT_XZ,
                      check=lzma.CHECK_CRC64, preset=level)
        times.append(time.perf_counter() - t0)
    return times


def batch_limit(times, threads):
    """Best speed-up of batches of `threads` chunks, each batch lasting as long
    as its slowest chunk, over compressing them one after another."""
    batched = sum(max(times[i:i + threads]) for i in range(0, len(times), threads))
    return sum(times) / batched


def bound_compress(sized, comp, level, extreme, threads):
    wall, _, err = timed(["xz", "-z", "-c", f"-T{threads}",
                          f"--block-size={chunk_size(level)}",
                          "--memlimit-compress=90%"] + xz_preset(level, extreme)
                         + [sized], comp)
    if "educed" in err:  # xz lowered its thread count to fit its memory limit
        print(f"note: xz: {err.strip()}")
    return wall


class TolpRun:
    """Phase times of one tolp run, from the arrival times of its lines."""

    def __init__(self, wall, status, lines, levels, avail):
        self.wall, self.status, self.lines = wall, status, lines
        self.marks = []          # (label, time at the phase's end)
        self.threads = []        # per level, as its compressor reported
        self.lengths = []        # compressed length per level
        self.missing = None
        want = [("out", r"Loading Input Data", "set-up: arguments, buffers"),
                ("out", r"Compressed size: \d+; Uncompressed size: \d+",
                 "load: read + decompress"),
                ("out", r"SHA-512 of decompressed data compared successfully!",
                 "load: digest check"),
                ("out", r"Input data \d+ bytes in length", "load: size + digest")]
        for lv in levels:
            name = level_name(*lv)
            want += [("err", r"Compressed data (\d+) bytes in length",
                      f"level {name}: compress"),
                     ("out", r"Uncompressed data \d+ bytes in length",
                      f"level {name}: decompress"),
                     ("out", r"Tested \d+ MiB buffer: OK!", f"level {name}: digest check")]
        i = 0
        for t, stream, line in lines:
            m = re.search(r"=> (\d+)", line) if stream == "err" else None
            if m and ("threads" in line):
                self.threads.append(int(m.group(1)) if "limited" in line
                                    else min(avail, int(m.group(1))))
            if i < len(want) and stream == want[i][0]:
                mm = re.fullmatch(want[i][1], line)
                if mm:
                    if mm.groups():
                        self.lengths.append(int(mm.group(1)))
                    self.marks.append((want[i][2], t))
                    i += 1
        if i < len(want):
            self.missing = want[i][2]

    def phases(self):
        out, prev = [], 0.0
        for label, t in self.marks:
            out.append((label, t - prev))
            prev = t
        out.append(("exit", self.wall - prev))
        return out

    def phase(self, label):
        return dict(self.phases()).get(label)


def fmt_ratio(a, b):
    return f"{a / b:6.2f}" if a is not None and b else "     -"


def peak_rss_kib(time_file):
    for line in open(time_file):
        if "Maximum resident set size" in line:
            return int(line.split(":")[1])
    return None


def predicted_peak(tolp, size, levels):
    """The memory rule, from the same count that tolp's refusal uses
    (tolp_memory_rule, built beside tolp): files 0 and 1 of max(size,
    254 MiB) + 1 MiB each and file 2 of 1 MiB, plus the largest of: the
    digest's copy of the data; per level, the compressor's temporaries,
    output buffers and encoders, or the decoder."""
    rule = os.path.join(os.path.dirname(tolp), "tolp_memory_rule")
    out = subprocess.run([rule, str(size // MiB)]
                         + [level_name(level, ext) for level, ext in levels],
                         check=True, capture_output=True, text=True).stdout
    fig, rows = {}, []
    for line in out.splitlines():
        words = line.split()
        if words[0] == "level":
            f = dict(zip(words[2::2], map(int, words[3::2])))
            rows.append((words[1], f["compression"], f["encoder"], f["decoder"]))
        else:
            fig[words[0]] = words[1]
    return int(fig["files"]), int(fig["digest_copy"]), rows, int(fig["total"])


class HugePageSampler:
    """The huge pages tolp's memory holds, sampled from /proc whenever one of
    its lines arrives: transparent (AnonHugePages) and hugetlbfs ones."""

    def __init__(self):
        self.anon_kib = self.hugetlb_kib = 0
        self.seen = False

    def __call__(self, pid):
        # tolp runs under GNU time: it is that process's child.
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                kids = f.read().split()
            for kid in kids:
                with open(f"/proc/{kid}/smaps_rollup") as f:
                    for line in f:
                        name, _, value = line.partition(":")
                        if name == "AnonHugePages":
                            self.anon_kib = max(self.anon_kib, int(value.split()[0]))
                            self.seen = True
                        elif name in ("Shared_Hugetlb", "Private_Hugetlb"):
                            self.hugetlb_kib = max(self.hugetlb_kib, int(value.split()[0]))
        except (OSError, ValueError, IndexError):
            pass  # the process has just ended, or this kernel does not say

    def record(self):
        return {"transparent": thp_setting(),
                "used": (self.anon_kib + self.hugetlb_kib > 0) if self.seen else None,
                "anon_huge_kib": self.anon_kib if self.seen else None,
                "hugetlb_kib": self.hugetlb_kib if self.seen else None}


def thp_setting():
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
            text = f.read()
        m = re.search(r"\[(\w+)\]", text)
        return m.group(1) if m else text.strip()
    except OSError:
        return None


def machine_record(hugepages):
    model = None
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key.strip() in ("model name", "Model", "Hardware") and value.strip():
                    model = value.strip()
                    break
    except OSError:
        pass
    mem = None
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    mem = int(line.split()[1]) * 1024
    except OSError:
        pass
    return {"cpu_model": model, "arch": platform.machine(), "usable_cpus": usable_cpus(),
            "online_cpus": os.cpu_count(), "memory_bytes": mem,
            "kernel": f"{platform.system()} {platform.release()}", "huge_pages": hugepages}


def versions_record(tolp, lz):
    """liblzma's version as loaded (the same shared library tolp links), the
    compiler from tolp's CMake build folder, the project's commit."""
    build = os.path.dirname(os.path.abspath(tolp))
    compiler = build_type = None
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    build_type = line.split("=", 1)[1].strip()
        for root, _, files in os.walk(os.path.join(build, "CMakeFiles")):
            if "CMakeCXXCompiler.cmake" in files:
                with open(os.path.join(root, "CMakeCXXCompiler.cmake")) as f:
                    text = f.read()
                cid = re.search(r'set\(CMAKE_CXX_COMPILER_ID "([^"]*)"\)', text)
                ver = re.search(r'set\(CMAKE_CXX_COMPILER_VERSION "([^"]*)"\)', text)
                if cid and ver:
                    compiler = f"{cid.group(1)} {ver.group(1)}"
                break
    except OSError:
        pass
    commit = dirty = None
    src = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if shutil.which("git"):
        res = subprocess.run(["git", "-C", src, "rev-parse", "HEAD"], capture_output=True,
                             text=True)
        if res.returncode == 0:
            commit = res.stdout.strip()
            res = subprocess.run(["git", "-C", src, "status", "--porcelain",
                                  "--untracked-files=no"], capture_output=True, text=True)
            dirty = bool(res.stdout.strip()) if res.returncode == 0 else None
    return {"liblzma": lz.version(), "compiler": compiler, "build_type": build_type,
            "commit": commit, "commit_dirty": dirty}


def table1(args, levels, work, hugepages):
    input_copy = os.path.join(work, "input.xz")
    raw, sized = os.path.join(work, "raw"), os.path.join(work, "sized")
    comp, dec = os.path.join(work, "comp.xz"), os.path.join(work, "dec")
    shutil.copyfile(args.input, input_copy)
    size = args.size * MiB
    avail = omp_threads()

    threads = [tolp_threads(avail, size, level) for level, _ in levels]

    # The bound, step by step, each a standard tool on files in memory; with
    # several runs each step keeps its best time.
    bound = {}

    def best(label, seconds):
        bound[label] = min(seconds, bound.get(label, seconds))

    for _ in range(args.runs):
        best("load: read + decompress", timed(["xz", "-dc", input_copy], raw)[0])
        t, digest = sha512_file(raw)
        best("load: digest check", t)
        if args.sha and args.sha.lower() != digest:
            sys.exit(f"report: the input decompresses to SHA-512 {digest}, not {args.sha}")
        raw_len = os.path.getsize(raw)
        make_sized(raw, sized, size)  # outside the timing
        t, sized_digest = sha512_file(sized)
        best("load: size + digest", t)
        for (level, ext), thr in zip(levels, threads):
            name = level_name(level, ext)
            best(f"level {name}: compress", bound_compress(sized, comp, level, ext, thr))
            best(f"level {name}: decompress",
                 timed(["xz", "-d", "-T1", "-c", comp], dec)[0])
            t, d2 = sha512_file(dec)
            best(f"level {name}: digest check", t)
            if d2 != sized_digest:
                sys.exit(f"report: xz round trip at level {name} changed the data")
        for p in (comp, dec, raw):
            os.remove(p)
    os.remove(sized)

    # tolp, under GNU time for its peak memory, its stdout line-buffered so
    # that every line arrives when it is written.
    time_file = os.path.join(work, "time.txt")
    cmd = ["/usr/bin/time", "-v", "-o", time_file, "stdbuf", "-oL", args.tolp,
           input_copy, str(args.size), digest, "-1", "-1"] + [level_name(*lv) for lv in levels]
    runs, rss = [], 0
    for _ in range(args.runs):
        wall, status, lines = run_timed(cmd, on_line=hugepages)
        run = TolpRun(wall, status, lines, levels, avail)
        with open(os.path.join(args.out, "report-tolp-output.txt"), "w") as f:
            for t, stream, line in lines:
                f.write(f"{t:9.3f} {stream} {line}\n")
        if status != 0 or run.missing:
            for t, stream, line in lines:
                print(f"{t:9.3f} {stream} {line}")
            sys.exit(f"report: tolp ended with status {status}"
                     + (f" before '{run.missing}'" if run.missing else ""))
        runs.append(run)
        rss = max(rss, peak_rss_kib(time_file) or 0)

    lz = Lzma()
    files, digest_copy, rows, peak = predicted_peak(args.tolp, size, levels)
    memory = {"peak_rss_kib": rss, "predicted_bytes": peak, "files_bytes": files,
              "digest_copy_bytes": digest_copy,
              "levels": [{"level": n, "compression_bytes": c, "encoder_bytes": e,
                          "decoder_bytes": d} for n, c, e, d in rows]}
    rec = table1_record(args, levels, raw_len, digest, avail, threads, bound, runs, memory)
    return rec, lz


def table1_record(args, levels, raw_len, digest, avail, threads, bound, runs, memory):
    """Table 1's figures, from the bound's step times and tolp's runs (the
    best phase time of every run)."""
    size = args.size * MiB
    ours = {}
    for r in runs:
        for label, t in r.phases():
            ours[label] = min(t, ours.get(label, t))
    wall = min(r.wall for r in runs)
    run = runs[-1]
    how = {"load: read + decompress": "xz -dc",
           "load: digest check": "sha512sum",
           "load: size + digest": "sha512sum (sizing untimed)"}
    for (level, ext), thr in zip(levels, threads):
        name = level_name(level, ext)
        how[f"level {name}: compress"] = (f"xz -T{thr} --block-size={chunk_size(level) // MiB}MiB "
                                          + " ".join(xz_preset(level, ext)))
        how[f"level {name}: decompress"] = "xz -d -T1"
        how[f"level {name}: digest check"] = "sha512sum"
    lvl_threads = dict(zip([f"level {level_name(*lv)}" for lv in levels], run.threads))
    phases = []
    for label, t in ours.items():
        b = bound.get(label)
        thr = lvl_threads.get(label.split(":")[0]) if label.endswith(": compress") else None
        phases.append({"phase": label, "threads": thr, "tolp_s": round(t, 4),
                       "bound_s": round(b, 4) if b is not None else None,
                       "bound": how.get(label)})
    total_bound = sum(bound.values())
    per_level = []
    for (level, ext), n, thr in zip(levels, run.lengths, run.threads):
        per_level.append({"level": level_name(level, ext),
                          "chunks": math.ceil(size / chunk_size(level)),
                          "chunk_mib": chunk_size(level) // MiB, "threads": thr,
                          "compressed_bytes": n})
    return {"input": os.path.basename(args.input), "input_sha512": digest,
            "input_bytes": raw_len, "size_mib": args.size,
            "levels": [level_name(*lv) for lv in levels], "runs": args.runs,
            "tolp": args.tolp, "openmp_threads": avail,
            "phases": phases,
            "whole_run": {"tolp_s": round(wall, 4), "bound_s": round(total_bound, 4)},
            "per_level": per_level,
            "bound_threads": threads if run.threads != threads else None,
            "memory": memory}


def table1_lines(t1, machine):
    size = t1["size_mib"] * MiB
    out = [f"Table 1: tolp against the standard tools, {t1['size_mib']} MiB of "
           f"{t1['input']} ({t1['input_bytes']} bytes decompressed)",
           f"machine: {machine['usable_cpus']} usable CPUs, {t1['openmp_threads']} OpenMP "
           f"threads available; tolp: {t1['tolp']}; "
           + ("one run each" if t1["runs"] == 1 else f"best of {t1['runs']} runs each"),
           "",
           f"{'phase':34} {'threads':>7} {'tolp s':>8} {'bound s':>8} {'ratio':>6}  bound made of"]
    for p in t1["phases"]:
        t, b = p["tolp_s"], p["bound_s"]
        thr = "" if p["threads"] is None else p["threads"]
        out.append(f"{p['phase']:34} {thr!s:>7} {t:8.3f} "
                   f"{(f'{b:8.3f}' if b is not None else '       -')} "
                   f"{fmt_ratio(t, b)}  {p['bound'] or ''}")
    w = t1["whole_run"]
    out.append(f"{'whole run':34} {'':>7} {w['tolp_s']:8.3f} {w['bound_s']:8.3f} "
               f"{fmt_ratio(w['tolp_s'], w['bound_s'])}")
    out.append("")
    for lv in t1["per_level"]:
        n = lv["compressed_bytes"]
        out.append(f"level {lv['level']}: {lv['chunks']} chunks of {lv['chunk_mib']} MiB on "
                   f"{lv['threads']} threads, compressed {n} bytes ({n / size:.3f} of the data)")
    if t1["bound_threads"]:
        out.append(f"note: tolp reported threads {[lv['threads'] for lv in t1['per_level']]}, "
                   f"the bound used {t1['bound_threads']}")
    m = t1["memory"]
    out.append("")
    out.append(f"peak memory of the tolp run: {m['peak_rss_kib'] / 1024:.1f} MiB "
               "(maximum resident set size)")
    out.append(f"memory rule's prediction:    {m['predicted_bytes'] / MiB:.1f} MiB = files 0-2 "
               f"{m['files_bytes'] / MiB:.0f} MiB + the largest of: digest copy "
               f"{m['digest_copy_bytes'] / MiB:.0f} MiB, per level "
               + ", ".join(f"{r['level']}: compression {r['compression_bytes'] / MiB:.0f} MiB "
                           f"(encoder {r['encoder_bytes'] / MiB:.0f} MiB per chunk), decoder "
                           f"{r['decoder_bytes'] / MiB:.0f} MiB" for r in m["levels"]))
    out.append("  (the rule counts what is allocated; pages never written do not become "
               "resident: temporaries\n  beyond their compressed stream, an encoder's "
               "dictionary and tables beyond what its chunk uses)")
    return out


def table2(args, digest, work):
    cores = usable_cpus()
    level = args.scale_level
    csize = chunk_size(level)
    counts = [n for n in (1, 2, 4, 8) if n < cores] + [cores]
    skipped = [n for n in (1, 2, 4, 8) if n > cores]
    if args.scale_size:
        size_mib = args.scale_size
    else:
        # A whole number of chunks that every thread count divides, so that
        # no batch runs part-full, and at least 64 chunks.
        step = math.lcm(*counts)
        chunks = step * math.ceil(64 / step)
        size_mib = chunks * csize // MiB
    size = size_mib * MiB
    chunks = math.ceil(size / csize)

    input_copy = os.path.join(work, "input.xz")
    raw, sized = os.path.join(work, "raw"), os.path.join(work, "sized")
    comp = os.path.join(work, "comp.xz")
    timed(["xz", "-dc", input_copy], raw)
    make_sized(raw, sized, size)
    os.remove(raw)

    times = chunk_times(sized, level)
    rows = []
    for n in counts:
        env = dict(os.environ, OMP_NUM_THREADS=str(n))
        thr = tolp_threads(n, size, level)
        ours = theirs = math.inf
        for _ in range(args.runs):
            wall, status, lines = run_timed(["stdbuf", "-oL", args.tolp, input_copy,
                                             str(size_mib), digest, "-1", "-1", str(level)],
                                            env)
            run = TolpRun(wall, status, lines, [(level, False)], n)
            if status != 0 or run.missing:
                sys.exit(f"report: tolp with OMP_NUM_THREADS={n} ended with status {status}")
            ours = min(ours, run.phase(f"level {level}: compress"))
            theirs = min(theirs, bound_compress(sized, comp, level, False, thr))
        rows.append((n, ours, theirs, batch_limit(times, thr)))
    os.remove(sized)
    os.remove(comp)

    t1, x1 = rows[0][1], rows[0][2]
    return {"level": level, "size_mib": size_mib, "chunks": chunks, "chunk_mib": csize // MiB,
            "usable_cpus": cores, "skipped_counts": skipped,
            "rows": [{"threads": n, "tolp_s": round(ours, 4), "speedup": round(t1 / ours, 4),
                      "batch_limit": round(limit, 4), "xz_s": round(theirs, 4),
                      "xz_speedup": round(x1 / theirs, 4)} for n, ours, theirs, limit in rows],
            "chunk_times_s": {"min": round(min(times), 4), "max": round(max(times), 4),
                              "sum": round(sum(times), 4)}}


def table2_lines(t2):
    cores = t2["usable_cpus"]
    out = ["",
           f"Table 2: compression wall time by thread count, level {t2['level']}, "
           f"{t2['size_mib']} MiB = {t2['chunks']} chunks of {t2['chunk_mib']} MiB, "
           f"{cores} usable CPUs",
           "",
           f"{'threads':>7} {'tolp s':>8} {'speed-up':>8} {'per thread':>10} "
           f"{'batch limit':>11} {'xz -T s':>8} {'speed-up':>8} {'tolp/xz':>7}"]
    for r in t2["rows"]:
        n = r["threads"]
        mark = " (fewer chunks than threads)" if t2["chunks"] < n else ""
        out.append(f"{n:7d} {r['tolp_s']:8.3f} {r['speedup']:8.2f} {r['speedup'] / n:10.2f} "
                   f"{r['batch_limit']:11.2f} {r['xz_s']:8.3f} {r['xz_speedup']:8.2f} "
                   f"{r['tolp_s'] / r['xz_s']:7.2f}{mark}")
    ct = t2["chunk_times_s"]
    out.append("batch limit: the speed-up that batches of that many chunks, each as long "
               "as its slowest chunk, allow;\n  single-thread chunk times "
               f"{ct['min']:.3f} s to {ct['max']:.3f} s, {ct['sum']:.3f} s in all")
    if t2["skipped_counts"]:
        out.append(f"(thread counts {', '.join(map(str, t2['skipped_counts']))} left out: "
                   f"more than the {cores} usable CPUs)")
    return out


def gnuplot_terminal():
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        return None, None
    terms = subprocess.run([gnuplot, "-e", "set terminal"], capture_output=True, text=True)
    return gnuplot, "pngcairo" if "pngcairo" in terms.stdout + terms.stderr else "png"


def run_gnuplot(gnuplot, script, png):
    res = subprocess.run([gnuplot], input=script, capture_output=True, text=True)
    if res.returncode != 0:
        print(f"plot failed: {res.stderr.strip()}")
    else:
        print(f"plot: {png}")


def gp_quote(text):
    return "'" + text.replace("'", "''") + "'"


def plot_scaling(gnuplot, term, out, t2):
    """The speed-ups of Table 2 against the thread count: integer ticks at
    the counts measured, every point inside the frame."""
    dat = os.path.join(out, "scaling.dat")
    with open(dat, "w") as f:
        f.write("# threads tolp_speedup xz_speedup batch_limit\n")
        for r in t2["rows"]:
            f.write(f"{r['threads']} {r['speedup']:.4f} {r['xz_speedup']:.4f} "
                    f"{r['batch_limit']:.4f}\n")
    counts = [r["threads"] for r in t2["rows"]]
    top = max([counts[-1]] + [max(r["speedup"], r["xz_speedup"], r["batch_limit"])
                              for r in t2["rows"]])
    png = os.path.join(out, "scaling.png")
    tics = ", ".join(f'"{n}" {n}' for n in counts)
    script = f"""
set terminal {term} size 800,560
set output {gp_quote(png)}
set title 'tolp compression speed-up, level {t2['level']}, {t2['size_mib']} MiB, {t2['usable_cpus']} usable CPUs' noenhanced
set xlabel 'threads (OMP_NUM_THREADS)' noenhanced
set ylabel 'speed-up over one thread'
set key left top box opaque
set grid
set xtics ({tics})
set ytics {max(1, math.ceil(top / 15))}
set xrange [0:{counts[-1] + 1}]
set yrange [0:{math.ceil(top * 1.1 + 0.5)}]
plot x title 'linear' with lines dashtype 2 linewidth 1.5 linecolor rgb '#777777', \\
     {gp_quote(dat)} using 1:2 title 'tolp' with linespoints linewidth 2.5 pointtype 7 pointsize 1.4 linecolor rgb '#0055bb', \\
     {gp_quote(dat)} using 1:3 title 'xz -T (bound)' with linespoints linewidth 2.5 pointtype 5 pointsize 1.4 linecolor rgb '#dd6600', \\
     {gp_quote(dat)} using 1:4 title 'batch limit' with linespoints linewidth 2.5 dashtype 3 pointtype 9 pointsize 1.6 linecolor rgb '#118833'
"""
    run_gnuplot(gnuplot, script, png)


def plot_phases(gnuplot, term, out, t1):
    """Table 1 as bars: tolp against the bound, phase by phase."""
    dat = os.path.join(out, "phases.dat")
    with open(dat, "w") as f:
        f.write("# phase tolp_s bound_s\n")
        for p in t1["phases"]:
            b = p["bound_s"]
            label = p["phase"].replace('"', "'")
            f.write(f"\"{label}\" {p['tolp_s']:.4f} {'NaN' if b is None else f'{b:.4f}'}\n")
    png = os.path.join(out, "phases.png")
    width = max(800, 70 * len(t1["phases"]) + 160)
    # Room above the tallest bar for the key.
    top = 4 * max([p["tolp_s"] for p in t1["phases"]]
                  + [p["bound_s"] for p in t1["phases"] if p["bound_s"] is not None])
    script = f"""
set terminal {term} size {width},600
set output {gp_quote(png)}
set title 'tolp against the standard tools by phase, {t1['size_mib']} MiB of {t1['input']}' noenhanced
set ylabel 'seconds (log scale)'
set logscale y
set yrange [0.005:{top:.3f}]
set grid ytics
set key top center horizontal box opaque
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set xtics rotate by -40 left noenhanced nomirror
set bmargin 10
set rmargin 8
plot {gp_quote(dat)} using 2:xtic(1) title 'tolp' linecolor rgb '#0055bb', \\
     '' using 3 title 'bound (standard tools)' linecolor rgb '#dd6600'
"""
    run_gnuplot(gnuplot, script, png)


def plots(args, rec):
    gnuplot, term = gnuplot_terminal()
    if not gnuplot:
        print("plots skipped: gnuplot is not installed "
              "(scripts/report.sh --install-plot installs Debian's gnuplot-nox)")
        return
    plot_phases(gnuplot, term, args.out, rec["table1"])
    if rec["table2"]:
        plot_scaling(gnuplot, term, args.out, rec["table2"])


# The JSON report's format; compare mode refuses any other.
FORMAT = "tolp-report/1"


def write_json(rec, path):
    with open(path, "w") as f:
        json.dump(rec, f, indent=1)
        f.write("\n")


def load_report(path):
    try:
        with open(path) as f:
            rec = json.load(f)
    except (OSError, ValueError) as e:
        sys.exit(f"report: cannot read {path}: {e}")
    if not isinstance(rec, dict) or rec.get("format") != FORMAT:
        sys.exit(f"report: {path} is not a tolp report ({FORMAT})")
    return rec


def compare_lines(paths, recs):
    """Two or more reports side by side: the machines and versions, then every
    figure of both tables with its ratio to the first report's. Returns the
    lines and the warnings (inputs or sizes that differ)."""
    names = [chr(ord("A") + i) if i < 26 else f"R{i}" for i in range(len(recs))]
    warnings = []

    def differ(what, values):
        if len(set(values)) > 1:
            warnings.append(f"the {what} differ: "
                            + ", ".join(f"{n} {v}" for n, v in zip(names, values)))

    t1s = [r["table1"] for r in recs]
    differ("inputs", [f"{t['input']} (SHA-512 {t['input_sha512'][:16]}…)" for t in t1s])
    differ("sizes", [f"{t['size_mib']} MiB" for t in t1s])
    differ("levels", [" ".join(t["levels"]) for t in t1s])
    t2s = [r.get("table2") for r in recs]
    if all(t2s):
        differ("Table 2 runs", [f"level {t['level']} on {t['size_mib']} MiB" for t in t2s])

    def gib(b):
        return f"{b / (1 << 30):.1f} GiB" if b else "-"

    def huge(h):
        if not h or h.get("used") is None:
            return f"unknown (THP {h.get('transparent') if h else '-'})"
        return (("used" if h["used"] else "not used") + f" (THP {h['transparent']})")

    def commit(v):
        c = v.get("commit")
        return "-" if not c else c[:12] + ("+changes" if v.get("commit_dirty") else "")

    about = [("report", lambda r, p: p),
             ("created", lambda r, p: r.get("created") or "-"),
             ("CPU", lambda r, p: r["machine"].get("cpu_model") or r["machine"].get("arch") or "-"),
             ("usable CPUs", lambda r, p: str(r["machine"]["usable_cpus"])),
             ("memory", lambda r, p: gib(r["machine"].get("memory_bytes"))),
             ("kernel", lambda r, p: r["machine"].get("kernel") or "-"),
             ("huge pages", lambda r, p: huge(r["machine"].get("huge_pages"))),
             ("liblzma", lambda r, p: r["versions"].get("liblzma") or "-"),
             ("compiler", lambda r, p: " ".join(x for x in (r["versions"].get("compiler"),
                                                           r["versions"].get("build_type")) if x)
              or "-"),
             ("commit", lambda r, p: commit(r["versions"])),
             ("input", lambda r, p: f"{r['table1']['size_mib']} MiB of {r['table1']['input']}"),
             ("levels", lambda r, p: " ".join(r["table1"]["levels"])),
             ("runs", lambda r, p: f"best of {r['table1']['runs']}")]
    cells = [[f(r, p) for r, p in zip(recs, paths)] for _, f in about]
    widths = [max(len(n), max(len(row[i]) for row in cells)) for i, n in enumerate(names)]
    out = [(f"{'':14} " + "  ".join(f"{n:{w}}" for n, w in zip(names, widths))).rstrip()]
    for (label, _), row in zip(about, cells):
        out.append(f"{label:14} " + "  ".join(f"{c:{w}}" for c, w in zip(row, widths)).rstrip())

    ratio_heads = [f"{n}/A" for n in names[1:]]

    def figure_rows(title, unit, rows):
        """rows: (label, values, format); a value absent from a report is None."""
        lines = ["", f"{title:38} " + " ".join(f"{n + unit:>10}" for n in names)
                 + " " + " ".join(f"{h:>6}" for h in ratio_heads)]
        for label, values, fmt in rows:
            cols = [f"{'-':>10}" if v is None else f"{v:10{fmt}}" for v in values]
            ratios = [f"{v / values[0]:6.2f}" if values[0] and v is not None else f"{'-':>6}"
                      for v in values[1:]]
            lines.append(f"{label:38} " + " ".join(cols) + " " + " ".join(ratios))
        return lines

    # Phases in the order of their first appearance over all reports, the
    # driver's exit last.
    labels = []
    for t in t1s:
        for p in t["phases"]:
            if p["phase"] not in labels:
                labels.append(p["phase"])
    if "exit" in labels:
        labels.remove("exit")
        labels.append("exit")
    by_label = [{p["phase"]: p for p in t["phases"]} for t in t1s]
    rows = []
    for label in labels:
        rows.append((f"{label}", [b[label]["tolp_s"] if label in b else None
                                  for b in by_label], ".3f"))
        bounds = [b[label]["bound_s"] if label in b else None for b in by_label]
        if any(v is not None for v in bounds):
            rows.append(("  bound: " + next(b[label]["bound"] for b in by_label
                                            if label in b and b[label]["bound"]).split(" ")[0],
                         bounds, ".3f"))
    rows.append(("whole run", [t["whole_run"]["tolp_s"] for t in t1s], ".3f"))
    rows.append(("  bound", [t["whole_run"]["bound_s"] for t in t1s], ".3f"))
    out += figure_rows("Table 1: tolp and bound by phase", " s", rows)

    lv_labels = []
    for t in t1s:
        for lv in t["per_level"]:
            if lv["level"] not in lv_labels:
                lv_labels.append(lv["level"])
    lv_by = [{lv["level"]: lv for lv in t["per_level"]} for t in t1s]
    rows = [(f"level {name}: compressed bytes", [b[name]["compressed_bytes"] if name in b
                                                 else None for b in lv_by], "d")
            for name in lv_labels]
    rows.append(("peak memory, MiB", [t["memory"]["peak_rss_kib"] / 1024 for t in t1s], ".1f"))
    rows.append(("memory rule, MiB", [t["memory"]["predicted_bytes"] / MiB for t in t1s], ".1f"))
    out += figure_rows("lengths and memory", "", rows)

    if any(t2s):
        counts = sorted({r["threads"] for t in t2s if t for r in t["rows"]})
        row_by = [{r["threads"]: r for r in t["rows"]} if t else {} for t in t2s]
        rows = []
        for n in counts:
            what = f"{n} thread{'s' if n > 1 else ''}"
            rows.append((f"{what}: tolp", [b[n]["tolp_s"] if n in b else None
                                           for b in row_by], ".3f"))
            rows.append((f"{what}: xz -T", [b[n]["xz_s"] if n in b else None
                                            for b in row_by], ".3f"))
        out += figure_rows("Table 2: compression by thread count", " s", rows)
    out.append("")
    out.append("ratios: each report's figure over A's (above 1: more time, more bytes "
               "or more memory than A)")
    return out, warnings


def compare(paths):
    recs = [load_report(p) for p in paths]
    lines, warnings = compare_lines(paths, recs)
    for w in warnings:
        print(f"warning: {w}", file=sys.stderr)
    print("\n".join(lines))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--compare":
        if len(sys.argv) < 4:
            sys.exit("usage: report.sh --compare A.json B.json [more.json ...]")
        compare(sys.argv[2:])
        return
    ap = argparse.ArgumentParser(prog="report.sh", add_help=True)
    ap.add_argument("--tolp", required=True)
    ap.add_argument("--sha")
    ap.add_argument("--out", required=True)
    ap.add_argument("--no-scaling", action="store_true")
    ap.add_argument("--scale-level", type=int, default=0)
    ap.add_argument("--scale-size", type=int)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("input")
    ap.add_argument("size", type=int)
    ap.add_argument("levels", nargs="+")
    args = ap.parse_args()
    if args.size <= 0:
        sys.exit("report: the size must be a positive number of MiB")
    if not 0 <= args.scale_level <= 9:
        sys.exit("report: --scale-level takes 0 to 9")
    levels = [parse_level(w) for w in args.levels]
    os.makedirs(args.out, exist_ok=True)
    work = os.path.join("/dev/shm", f"tolp-report.{os.getpid()}")
    os.makedirs(work)
    created = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    hugepages = HugePageSampler()
    try:
        t1, lz = table1(args, levels, work, hugepages)
        rec = {"format": FORMAT, "created": created,
               "machine": machine_record(hugepages.record()),
               "versions": versions_record(args.tolp, lz),
               "table1": t1, "table2": None}
        print("\n".join(table1_lines(t1, rec["machine"])))
        sys.stdout.flush()
        if not args.no_scaling:
            rec["table2"] = table2(args, t1["input_sha512"], work)
            print("\n".join(table2_lines(rec["table2"])))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    plots(args, rec)
    path = os.path.join(args.out, "report.json")
    write_json(rec, path)
    print(f"json: {path}")


if __name__ == "__main__":
    main()
