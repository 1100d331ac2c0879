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
import lzma
import math
import os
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


def omp_threads():
    env = os.environ.get("OMP_NUM_THREADS", "")
    if env.split(",")[0].strip().isdigit():
        return int(env.split(",")[0])
    return len(os.sched_getaffinity(0))


def tolp_threads(available, length, level):
    return min(available, length // chunk_size(level) + 1)


class Lzma:
    """liblzma's own memory figures for a preset, through ctypes."""

    def __init__(self):
        name = ctypes.util.find_library("lzma") or "liblzma.so.5"
        self.lib = ctypes.CDLL(name)
        self.lib.lzma_lzma_preset.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
        self.lib.lzma_lzma_preset.restype = ctypes.c_ubyte
        for f in ("lzma_raw_encoder_memusage", "lzma_raw_decoder_memusage"):
            getattr(self.lib, f).argtypes = [ctypes.c_void_p]
            getattr(self.lib, f).restype = ctypes.c_uint64

    def _usage(self, func, level, extreme):
        class Filter(ctypes.Structure):
            _fields_ = [("id", ctypes.c_uint64), ("options", ctypes.c_void_p)]
        opts = ctypes.create_string_buffer(1024)  # larger than lzma_options_lzma
        preset = level | (0x80000000 if extreme else 0)
        if self.lib.lzma_lzma_preset(opts, preset):
            raise ValueError(f"liblzma rejects preset {preset:#x}")
        chain = (Filter * 2)()
        chain[0].id, chain[0].options = 0x21, ctypes.addressof(opts)  # LZMA2
        chain[1].id, chain[1].options = 2**64 - 1, None               # end
        return func(chain)

    def encoder(self, level, extreme):
        return self._usage(self.lib.lzma_raw_encoder_memusage, level, extreme)

    def decoder(self, level, extreme):
        return self._usage(self.lib.lzma_raw_decoder_memusage, level, extreme)


def run_timed(cmd, env=None):
    """Runs cmd; returns (wall seconds, exit status, [(t, stream, line)]) with
    every output line stamped with the time it arrived, from the start."""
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


def predicted_peak(size, raw_len, levels, threads, lz):
    """The memory rule: files 0 and 1 of max(size, 254 MiB) + 1 MiB each and
    file 2 of 1 MiB, all touched, plus the largest of: the compressor's
    temporaries, output buffers and encoders; the digest's copy of the data;
    the decoder."""
    files = 2 * (max(size, 254 * MiB) + MiB) + MiB
    rows = []
    for (level, ext), thr in zip(levels, threads):
        chunks = max(1, math.ceil(size / chunk_size(level)))
        in_work = min(thr, chunks)
        comp = thr * (chunk_size(level) + MiB) + in_work * (MiB + lz.encoder(level, ext))
        rows.append((level_name(level, ext), comp, lz.encoder(level, ext),
                     lz.decoder(level, ext)))
    extra = max([max(size, raw_len)] + [r[1] for r in rows] + [r[3] for r in rows])
    return files, rows, files + extra


def table1(args, levels, work):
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
        wall, status, lines = run_timed(cmd)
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
    ours = {}
    for r in runs:
        for label, t in r.phases():
            ours[label] = min(t, ours.get(label, t))
    wall = min(r.wall for r in runs)

    print(f"Table 1: tolp against the standard tools, {args.size} MiB of "
          f"{os.path.basename(args.input)} ({raw_len} bytes decompressed)")
    print(f"machine: {os.cpu_count()} cores, {avail} OpenMP threads available; "
          f"tolp: {args.tolp}; "
          + ("one run each" if args.runs == 1 else f"best of {args.runs} runs each"))
    print()
    print(f"{'phase':34} {'threads':>7} {'tolp s':>8} {'bound s':>8} {'ratio':>6}  bound made of")
    how = {"load: read + decompress": "xz -dc",
           "load: digest check": "sha512sum",
           "load: size + digest": "sha512sum (sizing untimed)"}
    for (level, ext), thr in zip(levels, threads):
        name = level_name(level, ext)
        how[f"level {name}: compress"] = (f"xz -T{thr} --block-size={chunk_size(level) // MiB}MiB "
                                          + " ".join(xz_preset(level, ext)))
        how[f"level {name}: decompress"] = "xz -d -T1"
        how[f"level {name}: digest check"] = "sha512sum"
    total_bound = sum(bound.values())
    lvl_threads = dict(zip([f"level {level_name(*lv)}" for lv in levels], run.threads))
    for label, t in ours.items():
        b = bound.get(label)
        thr = lvl_threads.get(label.split(":")[0], "") if label.endswith("compress") \
            and "decompress" not in label else ""
        print(f"{label:34} {thr!s:>7} {t:8.3f} {(f'{b:8.3f}' if b is not None else '       -')} "
              f"{fmt_ratio(t, b)}  {how.get(label, '')}")
    print(f"{'whole run':34} {'':>7} {wall:8.3f} {total_bound:8.3f} "
          f"{fmt_ratio(wall, total_bound)}")
    print()
    for (level, ext), n, thr in zip(levels, run.lengths, run.threads):
        chunks = math.ceil(size / chunk_size(level))
        print(f"level {level_name(level, ext)}: {chunks} chunks of "
              f"{chunk_size(level) // MiB} MiB on {thr} threads, compressed {n} bytes "
              f"({n / size:.3f} of the data)")
    if run.threads != threads:
        print(f"note: tolp reported threads {run.threads}, the bound used {threads}")

    lz = Lzma()
    files, rows, peak = predicted_peak(size, raw_len, levels, threads, lz)
    print()
    print(f"peak memory of the tolp run: {rss / 1024:.1f} MiB (maximum resident set size)")
    print(f"memory rule's prediction:    {peak / MiB:.1f} MiB = files 0-2 {files / MiB:.0f} MiB "
          f"+ the largest of: digest copy {max(size, raw_len) / MiB:.0f} MiB, per level "
          + ", ".join(f"{n}: compression {c / MiB:.0f} MiB (encoder {e / MiB:.0f} MiB "
                      f"per chunk), decoder {d / MiB:.0f} MiB" for n, c, e, d in rows))
    print("  (the rule counts what is allocated; pages never written do not become "
          "resident: temporaries\n  beyond their compressed stream, an encoder's "
          "dictionary and tables beyond what its chunk uses)")
    return digest


def table2(args, digest, work):
    cores = len(os.sched_getaffinity(0))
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

    print()
    print(f"Table 2: compression wall time by thread count, level {level}, {size_mib} MiB "
          f"= {chunks} chunks of {csize // MiB} MiB, {cores} cores")
    print()
    print(f"{'threads':>7} {'tolp s':>8} {'speed-up':>8} {'per thread':>10} "
          f"{'batch limit':>11} {'xz -T s':>8} {'speed-up':>8} {'tolp/xz':>7}")
    t1, x1 = rows[0][1], rows[0][2]
    for n, ours, theirs, limit in rows:
        mark = " (fewer chunks than threads)" if chunks < n else ""
        print(f"{n:7d} {ours:8.3f} {t1 / ours:8.2f} {t1 / ours / n:10.2f} "
              f"{limit:11.2f} {theirs:8.3f} {x1 / theirs:8.2f} {ours / theirs:7.2f}{mark}")
    print(f"batch limit: the speed-up that batches of that many chunks, each as long "
          f"as its slowest chunk, allow;\n  single-thread chunk times "
          f"{min(times):.3f} s to {max(times):.3f} s, {sum(times):.3f} s in all")
    if skipped:
        print(f"(thread counts {', '.join(map(str, skipped))} left out: more than the "
              f"{cores} cores)")

    dat = os.path.join(args.out, "scaling.dat")
    with open(dat, "w") as f:
        f.write("# threads tolp_speedup xz_speedup batch_limit\n")
        for n, ours, theirs, limit in rows:
            f.write(f"{n} {t1 / ours:.4f} {x1 / theirs:.4f} {limit:.4f}\n")
    plot(args, dat, level, size_mib, cores)


def plot(args, dat, level, size_mib, cores):
    png = os.path.join(args.out, "scaling.png")
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        print("plot skipped: gnuplot is not installed "
              "(scripts/report.sh --install-plot installs Debian's gnuplot-nox)")
        return
    terms = subprocess.run([gnuplot, "-e", "set terminal"], capture_output=True,
                           text=True)
    term = "pngcairo" if "pngcairo" in terms.stdout + terms.stderr else "png"
    script = f"""
set terminal {term} size 800,560
set output '{png}'
set title 'tolp compression speed-up, level {level}, {size_mib} MiB, {cores} cores'
set xlabel 'threads (OMP_NUM_THREADS)' noenhanced
set ylabel 'speed-up over one thread'
set key left top
set grid
set xrange [0:*]
set yrange [0:*]
plot x title 'linear' with lines dashtype 2 linecolor rgb '#888888', \\
     '{dat}' using 1:2 title 'tolp' with linespoints linewidth 2 pointtype 7, \\
     '{dat}' using 1:3 title 'xz -T (bound)' with linespoints linewidth 2 pointtype 5, \\
     '{dat}' using 1:4 title 'batch limit' with linespoints dashtype 3 pointtype 6
"""
    res = subprocess.run([gnuplot], input=script, capture_output=True, text=True)
    if res.returncode != 0:
        print(f"plot failed: {res.stderr.strip()}")
    else:
        print(f"plot: {png}")


def main():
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
    try:
        digest = table1(args, levels, work)
        if not args.no_scaling:
            table2(args, digest, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
