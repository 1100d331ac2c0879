"""Measuring: tolp runs with their phase record, the standard tools' bound,
the machine's other CPU use around every run, and a fixed-work probe."""

import hashlib
import json
import os
import re
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

MiB = 1 << 20
TICK = os.sysconf("SC_CLK_TCK")


# ---- Work files --------------------------------------------------------------

def work_dir(out, need_bytes):
    """A private folder (mkdtemp: never a predictable name) for the work
    files: in /dev/shm when it has room for need_bytes with a margin, else
    beside the output. Returns (path, what the report says about it)."""
    shm = "/dev/shm"
    try:
        free = shutil.disk_usage(shm).free if os.path.isdir(shm) else 0
    except OSError:
        free = 0
    why = (f"{shm} has {free / MiB:.0f} MiB free, {need_bytes * 1.25 / MiB:.0f} MiB needed"
           if free else f"no {shm}")
    if free > need_bytes * 1.25:
        try:
            return tempfile.mkdtemp(prefix="tolp-report.", dir=shm), f"{shm} (in memory)"
        except OSError as e:
            # Room but no right to write there (read-only, another owner's mode).
            why = f"{shm} is not writable: {e.strerror}"
    os.makedirs(out, exist_ok=True)
    path = tempfile.mkdtemp(prefix="tolp-report-work.", dir=out)
    return path, f"{path} on disk ({why})"


# ---- Children ----------------------------------------------------------------

# Every tool the report starts and has not yet reaped: a report stopped by a
# signal ends them before it removes their work files.
_children = set()
# A signal that came while a child was being started, before it was in
# _children: raised once it is, so that no child escapes the clean-up.
_spawning = False
_deferred = None


class Stopped(Exception):
    """A signal asked the report to end."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def stop_now(signum):
    """From the signal handler: ends the report here, or right after the
    child being started is known."""
    global _deferred
    if _spawning:
        _deferred = signum
        return
    raise Stopped(signum)


def spawn(cmd, **kw):
    global _spawning
    _spawning = True
    try:
        proc = subprocess.Popen(cmd, **kw)
        _children.add(proc)
    finally:
        _spawning = False
    if _deferred is not None:
        raise Stopped(_deferred)
    return proc


def stop_children():
    """Kills and reaps every child still running."""
    for proc in list(_children):
        if proc.returncode is None:
            try:
                proc.kill()
                proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                pass
    _children.clear()


# ---- The phase record ------------------------------------------------------

def parse_record(text):
    """The lines of a phase record: the run line, the phases in order, the
    streams' digests by level and the end line (None when the run did not
    pass)."""
    rec = {"run": None, "phases": [], "streams": {}, "end": None}
    for line in text.splitlines():
        if not line.strip():
            continue
        obj = json.loads(line)
        kind = obj.get("kind")
        if kind == "run":
            rec["run"] = obj
        elif kind == "phase":
            rec["phases"].append(obj)
        elif kind == "stream":
            rec["streams"][obj["level"]] = obj["sha512"]
        elif kind == "end":
            rec["end"] = obj
    return rec


def phase_label(p):
    return p["phase"] if p["level"] is None else f"level {p['level']}: {p['phase']}"


# ---- Noise samples -----------------------------------------------------------

def cpu_sample(cpus):
    """Jiffies of the CPUs this process may use, from /proc/stat: busy (user,
    nice, system, irq, softirq), idle (idle, iowait), steal, all."""
    busy = idle = steal = total = 0
    try:
        with open("/proc/stat") as f:
            for line in f:
                m = re.match(r"cpu(\d+) (.*)", line)
                if not m or int(m.group(1)) not in cpus:
                    continue
                v = [int(x) for x in m.group(2).split()] + [0] * 8
                busy += v[0] + v[1] + v[2] + v[5] + v[6]
                idle += v[3] + v[4]
                steal += v[7]
                total += sum(v[:8])
    except OSError:
        return None
    return {"busy": busy, "idle": idle, "steal": steal, "total": total}


def loadavg():
    try:
        with open("/proc/loadavg") as f:
            return float(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


# The idle pause before each kept run: long enough for a few hundred ticks
# over the usable CPUs, short beside any run.
PAUSE_S = 0.3


def busy_share(before, after):
    """The busy share of the usable CPUs' time between two cpu_samples."""
    if not before or not after or after["total"] <= before["total"]:
        return None
    return round((after["busy"] - before["busy"]) / (after["total"] - before["total"]), 4)


def pause_sample(cpus, seconds=PAUSE_S):
    """What other processes used of the usable CPUs while the report sleeps:
    unlike the load average, none of the report's own recent work counts."""
    before = cpu_sample(cpus)
    time.sleep(seconds)
    return busy_share(before, cpu_sample(cpus))


def run_noise(before, after, tolp_cpu_s):
    """Other work on the usable CPUs while tolp ran: their busy time less
    tolp's own CPU time, and the steal time, as shares of all their time."""
    if not before or not after:
        return {"other_cpu": None, "steal": None}
    d = {k: after[k] - before[k] for k in before}
    if d["total"] <= 0:
        return {"other_cpu": None, "steal": None}
    other = max(0.0, d["busy"] - tolp_cpu_s * TICK)
    return {"other_cpu": round(other / d["total"], 4), "steal": round(d["steal"] / d["total"], 4)}


# ---- The probe -------------------------------------------------------------

PROBE_BLOCK = 4 * MiB
PROBE_ROUNDS = 12


def probe(threads):
    """A short fixed work: SHA-512 of PROBE_ROUNDS x 4 MiB on each of
    `threads` threads (hashlib lets go of the interpreter lock while it
    hashes). Returns MB/s of all threads together: a clock that changed,
    throttling, or CPUs taken by others show as a lower figure."""
    data = bytes(range(256)) * (PROBE_BLOCK // 256)

    def work():
        for _ in range(PROBE_ROUNDS):
            hashlib.sha512(data).digest()

    pool = [threading.Thread(target=work) for _ in range(threads)]
    t0 = time.monotonic()
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    wall = time.monotonic() - t0
    return round(threads * PROBE_ROUNDS * PROBE_BLOCK / 1e6 / wall, 1)


def run_probe():
    """The one-thread probe, best of three: the CPU's speed state just
    before a run. Returns its MB/s and the share of its wall time that it
    ran on a CPU (its thread's CPU time): near 1, a slower probe was a
    slower CPU, not a CPU taken by others."""
    data = bytes(range(256)) * (PROBE_BLOCK // 256)
    best = None
    for _ in range(3):
        t0, c0 = time.monotonic(), time.thread_time()
        for _ in range(PROBE_ROUNDS):
            hashlib.sha512(data).digest()
        wall, cpu = time.monotonic() - t0, time.thread_time() - c0
        got = (round(PROBE_ROUNDS * PROBE_BLOCK / 1e6 / wall, 1), round(min(1.0, cpu / wall), 4))
        best = got if best is None or got[0] > best[0] else best
    return best


def probe_pair(cpus):
    """The probe at 1 thread and at all usable CPUs, best of three each,
    after an idle pause that tells whether other processes were busy."""
    others = pause_sample(os.sched_getaffinity(0))
    return {"one_thread_mb_s": run_probe()[0],
            "all_threads_mb_s": max(probe(cpus) for _ in range(3)), "threads": cpus,
            "others_before": others}


# ---- tolp runs -------------------------------------------------------------

class HugePageSampler:
    """The huge pages tolp holds, sampled from /proc whenever one of its lines
    arrives: transparent (AnonHugePages) and hugetlbfs ones."""

    def __init__(self):
        self.anon_kib = self.hugetlb_kib = 0
        self.seen = False

    def __call__(self, pid):
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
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
        return {"used": (self.anon_kib + self.hugetlb_kib > 0) if self.seen else None,
                "anon_huge_kib": self.anon_kib if self.seen else None,
                "hugetlb_kib": self.hugetlb_kib if self.seen else None}


def run_tolp(cmd, work, env=None, sampler=None):
    """One tolp run with its phase record in the work folder. Returns the
    status, both streams, the record, the wall time seen from outside (from
    starting the process to reaping it), its peak memory and the noise
    around it."""
    record_path = os.path.join(work, "times.jsonl")
    if os.path.exists(record_path):
        os.remove(record_path)
    env = dict(env or os.environ, TOLP_TIMES=record_path)
    cpus = os.sched_getaffinity(0)
    load = loadavg()
    before = cpu_sample(cpus)
    t0 = time.monotonic()
    proc = spawn(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ, "out")
    sel.register(proc.stderr, selectors.EVENT_READ, "err")
    got = {"out": b"", "err": b""}
    streams = 2
    while streams:
        for key, _ in sel.select():
            data = os.read(key.fileobj.fileno(), 65536)
            if not data:
                sel.unregister(key.fileobj)
                streams -= 1
                continue
            got[key.data] += data
            if sampler:
                sampler(proc.pid)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    _children.discard(proc)
    for f in (proc.stdout, proc.stderr):
        f.close()
    outside = time.monotonic() - t0
    after = cpu_sample(cpus)
    try:
        with open(record_path) as f:
            record = parse_record(f.read())
    except (OSError, ValueError) as e:
        sys.exit(f"report: tolp's phase record is unreadable: {e}")
    # From wait4: the whole process, its exit (freeing its buffers) too,
    # which its record's end line comes before.
    tolp_cpu = usage.ru_utime + usage.ru_stime
    return {"status": proc.returncode, "out": got["out"].decode(errors="replace"),
            "err": got["err"].decode(errors="replace"), "record": record,
            "outside_wall_s": outside, "peak_rss_kib": usage.ru_maxrss,
            "load_before": load, "noise": run_noise(before, after, tolp_cpu)}


def check_run(run, what):
    """Ends the report when a run failed: its status, its output."""
    if run["status"] != 0 or not run["record"]["end"]:
        sys.stderr.write(run["out"] + run["err"])
        sys.exit(f"report: {what} ended with status {run['status']}"
                 + ("" if run["record"]["end"] else " and no end in its phase record"))


def run_figures(run):
    """What a report keeps of one run: every phase's wall time, the whole
    run (the sum of the phases: the record's own work left out), the CPU
    use of each compression, the digests and the noise."""
    rec = run["record"]
    phases = {}
    cpu_use, waited = {}, {}
    for p in rec["phases"]:
        label = phase_label(p)
        phases[label] = phases.get(label, 0.0) + p["wall_s"]
        if p["phase"] == "compress" and p["wall_s"] > 0 and p["threads"] and p["chunks"]:
            # The share of wall x threads that its batches can fill: a last
            # batch with fewer chunks than threads leaves some idle.
            batches = -(-p["chunks"] // p["threads"])
            fill = p["chunks"] / (batches * p["threads"])
            cpu_use[p["level"]] = round((p["user_s"] + p["sys_s"]) / (p["wall_s"] * p["threads"] * fill), 4)
            if p.get("wait_s") is not None:
                # The share of its working threads' time spent ready to run
                # without a CPU: a thread that no chunk reaches never runs.
                working = min(p["threads"], p["chunks"])
                waited[p["level"]] = round(p["wait_s"] / (p["wall_s"] * working), 4)
    # The phases outside compression and set-up (load, decompress, digest
    # and the short spans between: one thread but for the load's copy of a
    # repeated input): their threads' time ready to run without a CPU, per
    # second of the phases.
    serial = [p for p in rec["phases"] if p["phase"] not in ("set-up", "compress")]
    serial_wall = sum(p["wall_s"] for p in serial)
    serial_waited = (round(sum(p["wait_s"] for p in serial) / serial_wall, 4)
                     if serial and serial_wall > 0 and all(p.get("wait_s") is not None for p in serial)
                     else None)
    return {"phases": {k: round(v, 6) for k, v in phases.items()},
            "serial_waited": serial_waited,
            "whole_run_s": round(sum(p["wall_s"] for p in rec["phases"]), 6),
            "process_wall_s": rec["end"]["wall_s"], "outside_wall_s": round(run["outside_wall_s"], 6),
            "checks_s": rec["end"].get("checks_s"),
            "compress_cpu_use": cpu_use, "compress_waited": waited, "streams": rec["streams"],
            "peak_rss_kib": run["peak_rss_kib"], "load_before": run["load_before"],
            "others_before": run.get("others_before"), "probe_mb_s": run.get("probe_mb_s"),
            "probe_on_cpu": run.get("probe_on_cpu"),
            **run["noise"]}


# ---- The standard tools' bound -----------------------------------------------

def timed(cmd, stdout_path=None, stdin_path=None):
    """Wall time of one tool run; its output goes to stdout_path."""
    fin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    fout = open(stdout_path, "wb") if stdout_path else subprocess.PIPE
    t0 = time.monotonic()
    proc = spawn(cmd, stdin=fin, stdout=fout, stderr=subprocess.PIPE)
    out, err = proc.communicate()
    wall = time.monotonic() - t0
    _children.discard(proc)
    for f in (fin, fout):
        if hasattr(f, "close"):
            f.close()
    if proc.returncode != 0:
        sys.exit(f"report: {' '.join(cmd)} failed: {err.decode().strip()}")
    return wall, (out or b"").decode(), err.decode()


def sha512_file(path):
    wall, out, _ = timed(["sha512sum", path])
    return wall, out.split()[0]


def make_sized(raw_path, sized_path, size):
    """The input cut or repeated to size bytes, as tolp's loader does it."""
    with open(raw_path, "rb") as f:
        raw = f.read()
    if not raw:
        sys.exit("report: the input decompresses to nothing")
    with open(sized_path, "wb") as f:
        left = size
        while left:
            piece = raw[:left]
            f.write(piece)
            left -= len(piece)


def xz_preset(level):
    return [f"-{level['level']}", "--check=sha256" if level["level"].endswith("e") else "--check=crc64"]


def bound_compress(sized, comp, level, threads=None):
    """xz with one thread per chunk, tolp's chunk size and preset."""
    wall, _, _ = timed(["xz", "-z", "-c", f"-T{threads or level['threads']}",
                        f"--block-size={level['chunk']}", "--memlimit-compress=90%"]
                       + xz_preset(level) + [sized], comp)
    return wall


def bound_how(level):
    return (f"xz -T{level['threads']} --block-size={level['chunk'] // MiB}MiB "
            + " ".join(xz_preset(level)))


def bound_run(work, input_copy, size, levels):
    """One run of the bound, step by step, on files in the work folder.
    Returns {phase label: seconds} and the decompressed input's digest."""
    raw, sized = os.path.join(work, "raw"), os.path.join(work, "sized")
    comp, dec = os.path.join(work, "comp.xz"), os.path.join(work, "dec")
    got = {}
    t_dec = timed(["xz", "-dc", input_copy], raw)[0]
    t_sum, digest = sha512_file(raw)
    raw_len = os.path.getsize(raw)
    make_sized(raw, sized, size)  # outside the timing
    t_size, sized_digest = sha512_file(sized)
    got["load"] = t_dec + t_sum + t_size
    for lv in levels:
        name = lv["level"]
        got[f"level {name}: compress"] = bound_compress(sized, comp, lv)
        got[f"level {name}: decompress"] = timed(["xz", "-d", "-T1", "-c", comp], dec)[0]
        t, d2 = sha512_file(dec)
        got[f"level {name}: digest"] = t
        if d2 != sized_digest:
            sys.exit(f"report: the xz round trip at level {name} changed the data")
    for p in (comp, dec, raw, sized):
        os.remove(p)
    return got, digest, raw_len
