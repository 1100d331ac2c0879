"""The command line (see scripts/report.sh for the usage) and the course of
a report: warm-up, the kept runs, the probe around them, Table 2."""

import argparse
import datetime
import lzma
import math
import os
import shutil
import signal
import subprocess
import sys
import time

from . import ab, compare, machine, measure, plots, rule, stats, store, text, verdict

MiB = 1 << 20


Stopped = measure.Stopped


def _stop(signum, _frame):
    # Once: the clean-up that follows is not to be cut short by a second one.
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, signal.SIG_IGN)
    measure.stop_now(signum)


def write_outputs(out, rec, lines):
    """report.txt, report.json and the plots, each whole (store.write_whole)."""
    store.write_whole(out, {"report.txt": "\n".join(lines) + "\n", "report.json": rec},
                      lambda stage: plots.plots(stage, rec, out))
    return os.path.join(out, "report.json")


class Progress:
    """One line per measurement on standard error, with an estimate of the
    time left from the measurements of each kind so far."""

    def __init__(self, quiet):
        self.quiet = quiet
        self.took = {}
        self.done = 0
        self.t0 = None
        self.kind = None

    def start(self, kind, what, left):
        """left: the measurements still to come after this one, by kind."""
        self.t0, self.kind = time.monotonic(), kind
        self.done += 1
        if self.quiet:
            return
        eta = 0.0
        known = [t for ts in self.took.values() for t in ts]
        for k, n in left.items():
            ts = self.took.get(k) or known
            eta += n * (sum(ts) / len(ts)) if ts else 0.0
        eta_text = f"about {eta / 60:.0f} min left" if eta > 90 else (f"about {eta:.0f} s left" if known
                                                                       else "time left not known yet")
        print(f"report: [{self.done}] {what}; {eta_text}", file=sys.stderr, flush=True)

    def stop(self):
        self.took.setdefault(self.kind, []).append(time.monotonic() - self.t0)


def _args(argv):
    ap = argparse.ArgumentParser(prog="report.sh")
    ap.add_argument("--tolp", required=True)
    ap.add_argument("--rule", required=True, help="tolp_memory_rule")
    ap.add_argument("--sha")
    ap.add_argument("--out", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--no-warmup", action="store_true")
    ap.add_argument("--until-stable", type=float, nargs="?", const=3.0)
    ap.add_argument("--max-runs", type=int, default=20)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--reportable", action="store_true")
    ap.add_argument("--quiet", action="store_true")
    ap.add_argument("--no-probe", action="store_true")
    ap.add_argument("--no-bound", action="store_true")
    ap.add_argument("--no-scaling", action="store_true")
    ap.add_argument("--scale-level", default="0")
    ap.add_argument("--scale-size", type=int)
    ap.add_argument("input")
    ap.add_argument("size", type=int)
    ap.add_argument("levels", nargs="+")
    a = ap.parse_args(argv)
    if a.quick and a.reportable:
        sys.exit("report: --quick and --reportable exclude each other")
    if a.quick:
        a.runs, a.no_warmup, a.no_probe, a.no_scaling, a.until_stable = 1, True, True, True, None
    if a.reportable:
        a.runs, a.no_warmup, a.no_probe = max(a.runs, 5), False, False
        a.until_stable = a.until_stable or 3.0
    if a.runs < 1 or a.max_runs < a.runs:
        sys.exit("report: --runs must be at least 1 and --max-runs at least --runs")
    if a.size <= 0:
        sys.exit("report: the size must be a positive number of MiB")
    return a


def uncompressed_size(path):
    """The decompressed size of an .xz file, from its index."""
    res = subprocess.run(["xz", "--robot", "--list", path], capture_output=True, text=True)
    for line in res.stdout.splitlines():
        w = line.split("\t")
        if w[0] == "totals" and len(w) > 4 and w[4].isdigit():
            return int(w[4])
    return 0


def main(argv):
    if argv and argv[0] == "--compare":
        ap = argparse.ArgumentParser(prog="report.sh --compare")
        ap.add_argument("--fail-above", type=float)
        ap.add_argument("reports", nargs="+")
        a = ap.parse_args(argv[1:])
        if len(a.reports) < 2:
            sys.exit("usage: report.sh --compare A.json B.json [more.json ...] [--fail-above R]")
        return compare.main(a.reports, a.fail_above)
    # A report stopped by a signal ends its children and removes its work
    # files (they may hold gigabytes of /dev/shm).
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, _stop)
    if argv and argv[0] == "--ab":
        return ab.main(argv[1:])

    a = _args(argv)
    store.check_out_dir(a.out)
    r = rule.rule(a.rule, a.size, a.levels)
    levels = r["levels"]
    names = [lv["level"] for lv in levels]
    size = r["size_bytes"]
    progress = Progress(a.quiet)
    created = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")

    scale = None
    if not a.no_scaling:
        scale = scale_plan(a)
    need = (os.path.getsize(a.input) + uncompressed_size(a.input) + 3 * size
            + (scale["size_bytes"] * 2 if scale else 0))
    work, where = measure.work_dir(a.out, need)
    try:
        input_copy = os.path.join(work, "input.xz")
        shutil.copyfile(a.input, input_copy)
        rec = series(a, r, levels, names, size, input_copy, work, where, progress, scale)
    finally:
        measure.stop_children()
        shutil.rmtree(work, ignore_errors=True)
    rec["created"] = created
    lines = text.report_lines(rec) + (text.table2_lines(rec["table2"]) if rec["table2"] else [])
    print("\n".join(lines))
    sys.stdout.flush()
    path = write_outputs(a.out, rec, lines)
    print(f"json: {path}")
    return 1 if rec["verdict"]["verdict"] == "failed" else 0


def series(a, r, levels, names, size, input_copy, work, where, progress, scale):
    cpus = len(os.sched_getaffinity(0))
    bound = not a.no_bound
    # The input's digest: given, or from the first bound run (outside tolp's timing).
    digest, raw_len = a.sha, None
    if not bound:
        raw_len = uncompressed_size(input_copy) or None
    if not digest or bound:
        progress.start("bound", "the standard tools' bound (first run)", {})
        first_bound, digest_seen, raw_len = measure.bound_run(work, input_copy, size, levels)
        progress.stop()
        if a.sha and a.sha.lower() != digest_seen:
            sys.exit(f"report: the input decompresses to SHA-512 {digest_seen}, not {a.sha}")
        digest = digest_seen
    cmd = [a.tolp, input_copy, str(a.size), digest, "-1", "-1"] + list(a.levels)
    sampler = measure.HugePageSampler()
    planned = a.runs

    def left(done):
        """The measurements after the one starting, with `done` tolp runs kept."""
        n = {"tolp": planned - done}
        if bound:
            n["bound"] = planned - max(done, 1)
        if scale:
            n["scaling"] = len(scale["counts"]) * a.runs
        return {k: max(0, v) for k, v in n.items()}

    if not a.no_warmup:
        progress.start("tolp", "tolp warm-up run (discarded)", left(0))
        measure.check_run(measure.run_tolp(cmd, work, sampler=sampler), "tolp's warm-up run")
        progress.stop()
    probes = None
    if not a.no_probe:
        probes = {"before": measure.probe_pair(cpus)}
    raw_runs, figures, bounds = [], [], []
    if bound:
        bounds.append(first_bound)
    while True:
        k = len(figures)
        if bound and k > 0:
            progress.start("bound", f"the standard tools' bound, run {k + 1}", left(k))
            bounds.append(measure.bound_run(work, input_copy, size, levels)[0])
            progress.stop()
        # The machine as others leave it, and the CPU's speed state, just
        # before the run: the report's own work is over for a moment.
        others = measure.pause_sample(os.sched_getaffinity(0))
        probe, on_cpu = (None, None) if a.no_probe else measure.run_probe()
        progress.start("tolp", f"tolp run {k + 1} of {planned}", left(k + 1))
        run = measure.run_tolp(cmd, work, sampler=sampler)
        progress.stop()
        run["others_before"], run["probe_mb_s"], run["probe_on_cpu"] = others, probe, on_cpu
        measure.check_run(run, f"tolp run {k + 1}")
        raw_runs.append(run)
        figures.append(measure.run_figures(run))
        if len(figures) < planned:
            continue
        whole_cv = stats.cv([f["whole_run_s"] for f in figures])
        if a.until_stable and whole_cv * 100 > a.until_stable and len(figures) < a.max_runs:
            planned += 1
            continue
        break
    if probes is not None:
        probes["after"] = measure.probe_pair(cpus)

    rec = build_record(a, r, levels, names, size, digest, raw_len, where, raw_runs, figures,
                       bounds, probes, sampler, cpus, cmd)
    rec["table2"] = table2(a, scale, digest, input_copy, work, progress) if scale else None
    return rec


def working_threads(lv):
    """The threads a level's chunks keep busy: OpenMP may start more than a
    whole number of chunks reaches."""
    return lv.get("busy") or min(lv["threads"], lv["chunks"])


def build_record(a, r, levels, names, size, digest, raw_len, where, raw_runs, figures, bounds,
                 probes, sampler, cpus, cmd):
    first = raw_runs[0]["record"]
    by_level = {lv["level"]: lv for lv in levels}
    labels = list(figures[0]["phases"])
    phases = []
    for label in labels:
        lv_name = label.split(": ")[0][len("level "):] if label.startswith("level ") else None
        is_compress = label.endswith(": compress")
        b = [x[label] for x in bounds if label in x]
        lv = by_level.get(lv_name)
        phases.append({"phase": label,
                       "threads": working_threads(lv) if is_compress else None,
                       "threads_started": lv["threads"] if is_compress else None,
                       "chunks": lv["chunks"] if is_compress else None,
                       "tolp": stats.summary([f["phases"][label] for f in figures]),
                       "bound": stats.summary(b) if b else None,
                       "bound_how": (measure.bound_how(lv) if is_compress else "xz -d -T1"
                                     if label.endswith(": decompress") else "sha512sum"
                                     if label.endswith(": digest") else
                                     "xz -dc, sha512sum twice (sizing untimed)" if label == "load"
                                     else None) if b else None})
    whole = [f["whole_run_s"] for f in figures]
    bound_whole = [sum(x.values()) for x in bounds]
    headline = []
    for name in names:
        comp = stats.median_of([f["phases"][f"level {name}: compress"] for f in figures])
        dec = stats.median_of([f["phases"][f"level {name}: decompress"] for f in figures])
        length = next(p["bytes_out"] for p in first["phases"]
                      if p["phase"] == "compress" and p["level"] == name)
        headline.append({"level": name, "threads": working_threads(by_level[name]),
                         "threads_started": by_level[name]["threads"],
                         "compress_mb_s": round(size / 1e6 / comp, 2),
                         "decompress_mb_s": round(size / 1e6 / dec, 2),
                         "compressed_bytes": length, "stream_sha512": figures[0]["streams"].get(name)})
    problems = verdict.validity(raw_runs, figures)
    whole_cv = stats.cv(whole)
    # Set-up is mostly the first touch of the buffers, which the host's
    # handing out of memory decides: the work is what follows it.
    work = [f["whole_run_s"] - f["phases"].get("set-up", 0.0) for f in figures]
    stable_pct = a.until_stable or 3.0
    verdict_rec = verdict.judge(figures, probes, problems,
                                {"limit_pct": stable_pct, "until_stable": a.until_stable,
                                 "whole_cv": whole_cv, "work_cv": stats.cv(work)})
    states = verdict.speed_states([f.get("probe_mb_s") for f in figures])
    for i, f in enumerate(figures):
        f["speed_state"] = next((k for k, st in enumerate(states) if i in st["runs"]), None)
    checks = [f["checks_s"] for f in figures if f.get("checks_s") is not None]
    sampler_rec = sampler.record()
    return {
        "format": store.FORMAT, "verdict": verdict_rec, "valid": not problems,
        "validity_problems": problems,
        "input": {"name": os.path.basename(a.input), "sha512": digest, "bytes": raw_len},
        "size_mib": a.size, "levels": names, "level_args": list(a.levels),
        "runs": {"kept": len(figures), "warmup": not a.no_warmup, "asked": a.runs,
                 "until_stable": a.until_stable, "max_runs": a.max_runs, "stable_pct": stable_pct},
        "work_dir": where, "tolp": a.tolp, "rule": r,
        "command": first["run"].get("argv") or list(cmd),
        "phases": phases,
        "checks": stats.summary(checks) if len(checks) == len(figures) else None,
        "whole_run": {"tolp": stats.summary(whole), "work": stats.summary(work),
                      "bound": stats.summary(bound_whole) if bound_whole else None,
                      "process_wall": stats.summary([f["process_wall_s"] for f in figures]),
                      "outside_wall": stats.summary([f["outside_wall_s"] for f in figures])},
        "headline": headline,
        "noise": {"runs": [{k: f.get(k) for k in ("other_cpu", "steal", "load_before", "others_before",
                                                  "probe_mb_s", "probe_on_cpu", "speed_state", "compress_cpu_use",
                                                  "compress_waited", "serial_waited")}
                           for f in figures], "probe": probes, "speed_states": states},
        "memory": {"peak_rss_kib": max(f["peak_rss_kib"] for f in figures),
                   "predicted_bytes": r["total"], "peak_level": r.get("peak_level"),
                   "parts": r.get("parts")},
        "machine": machine.machine_record(a.tolp, first["run"], sampler_rec),
        "per_run": figures,
    }


def scale_plan(a):
    cores = len(os.sched_getaffinity(0))
    counts = [n for n in (1, 2, 4, 8) if n < cores] + [cores]
    skipped = [n for n in (1, 2, 4, 8) if n > cores]
    chunk = rule.level_of(rule.rule(a.rule, 1, [a.scale_level]), a.scale_level)["chunk"]
    if a.scale_size:
        size_mib = a.scale_size
    else:
        # A whole number of chunks that every thread count divides, so that
        # no batch runs part-full, and at least 64 chunks.
        step = math.lcm(*counts)
        size_mib = step * math.ceil(64 / step) * chunk // MiB
    return {"counts": counts, "skipped": skipped, "size_mib": size_mib, "size_bytes": size_mib * MiB,
            "cores": cores}


def chunk_times(sized, chunk, preset):
    """Single-thread compression time of every chunk, through Python's lzma
    module (the same liblzma): what a batch schedule has to wait for."""
    with open(sized, "rb") as f:
        data = f.read()
    times = []
    for off in range(0, len(data), chunk):
        t0 = time.perf_counter()
        lzma.compress(data[off:off + chunk], format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64,
                      preset=preset)
        times.append(time.perf_counter() - t0)
    return times


def batch_limit(times, threads):
    batched = sum(max(times[i:i + threads]) for i in range(0, len(times), threads))
    return sum(times) / batched


def table2(a, scale, digest, input_copy, work, progress):
    level = a.scale_level
    raw, sized = os.path.join(work, "raw"), os.path.join(work, "sized")
    comp = os.path.join(work, "comp.xz")
    measure.timed(["xz", "-dc", input_copy], raw)
    measure.make_sized(raw, sized, scale["size_bytes"])
    os.remove(raw)
    base = rule.level_of(rule.rule(a.rule, scale["size_mib"], [level]), level)
    preset = int(base["level"][0]) | (lzma.PRESET_EXTREME if base["level"].endswith("e") else 0)
    times = chunk_times(sized, base["chunk"], preset)
    rows = []
    for i, n in enumerate(scale["counts"]):
        lv = rule.level_of(rule.rule(a.rule, scale["size_mib"], [level], threads=n), level)
        env = dict(os.environ, OMP_NUM_THREADS=str(n))
        ours, theirs = [], []
        for k in range(a.runs):
            progress.start("scaling", f"Table 2: {n} threads, run {k + 1} of {a.runs}",
                           {"scaling": (len(scale["counts"]) - i) * a.runs - k - 1})
            run = measure.run_tolp([a.tolp, input_copy, str(scale["size_mib"]), digest, "-1", "-1", level],
                                   work, env)
            measure.check_run(run, f"tolp with OMP_NUM_THREADS={n}")
            ours.append(measure.run_figures(run)["phases"][f"level {lv['level']}: compress"])
            theirs.append(measure.bound_compress(sized, comp, lv, lv["threads"]))
            progress.stop()
        rows.append((n, lv["threads"], stats.summary(ours), stats.median_of(theirs),
                     batch_limit(times, lv["threads"])))
    os.remove(sized)
    os.remove(comp)
    t1, x1 = rows[0][2]["median"], rows[0][3]
    return {"level": base["level"], "size_mib": scale["size_mib"], "chunks": base["chunks"],
            "chunk_mib": base["chunk"] // MiB, "usable_cpus": scale["cores"],
            "skipped_counts": scale["skipped"], "runs": a.runs,
            "rows": [{"threads": n, "tolp_threads": thr, "tolp": s,
                      "speedup": round(t1 / s["median"], 4), "batch_limit": round(limit, 4),
                      "xz_s": round(x, 4), "xz_speedup": round(x1 / x, 4)}
                     for n, thr, s, x, limit in rows],
            "chunk_times_s": {"min": round(min(times), 4), "max": round(max(times), 4),
                              "sum": round(sum(times), 4)}}
