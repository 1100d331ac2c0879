#!/usr/bin/env python3
"""How often the interleaved A/B comparison (report.sh --ab) finds a
change planted in side B, and how often it calls the same work different:
B at 1.10 and 1.05 times A's size (that much more work in every phase
after the load) and B the same as A, each N times, single-threaded. Every
comparison's outcome is kept as one line of OUT/results.jsonl; at the end
the rates of all lines there are printed beside the goals:

  10 % more work found slower with confidence   in at least 9 of 10
   5 % more work found slower with confidence   in at least 8 of 10
  the same work within noise                    in at least 19 of 20
  the same work failed by the gate              in none

Usage: benchmarks/compare-rates.py [--build DIR] [--out DIR] [--only 10|5|0]
         [--n10 N] [--n5 N] [--n0 N] [--level L] [--cpu N] [--fail-above R]
         [--equal-within PCT] [--max-pairs N] [--max-minutes M] [--first K]
       benchmarks/compare-rates.py --out DIR --summary

Sizes: A 10 MiB and B 11 MiB for 10 %, 20 and 21 for 5 %, 10 and 10 for
none; level 0 (--level), both sides on one CPU (the quietest at the start
of each comparison, or --cpu), so that a pair's two runs share its speed.
The input is the bundled input's first MiB, which tolp repeats to the
size: each of level 0's 1 MiB chunks is then the same data, so that B's
extra MiB are exactly that much more work (the bundled input's MiB differ
up to 2 times in how long they take), and loading it (the one phase
whose work does not grow with the size) takes little of a run. Each comparison asks --fail-above 1.0 and
--equal-within 5 (change them with the options) and stops when decided.
The load average and the other processes' CPU use while each comparison
ran are kept with it."""

import argparse
import json
import lzma
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Each planted change: A's size and B's (whole MiB: 5 % needs 20 and 21).
SIZES = {"10": (10, 11), "5": (20, 21), "0": (10, 10)}
GOALS = {"10": ("found slower with confidence", 9, 10), "5": ("found slower with confidence", 8, 10),
         "0": ("within noise", 19, 20)}


def loadavg():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def quietest_cpu():
    """The usable CPU least busy over half a second, from /proc/stat."""
    def sample():
        busy = {}
        with open("/proc/stat") as f:
            for line in f:
                w = line.split()
                if w[0].startswith("cpu") and w[0] != "cpu":
                    busy[int(w[0][3:])] = sum(int(x) for x in w[1:4]) + int(w[6]) + int(w[7])
        return busy
    before = sample()
    time.sleep(0.5)
    after = sample()
    usable = os.sched_getaffinity(0)
    return min((c for c in after if c in usable), key=lambda c: after[c] - before.get(c, 0))


def small_input(path, work):
    """The first MiB of the bundled input, as .xz."""
    with lzma.open(path) as f:
        raw = f.read(1 << 20)
    out = os.path.join(work, "input-1mib.xz")
    with open(out, "wb") as f:
        f.write(lzma.compress(raw, preset=0))
    return out


def one_comparison(a, change, tolp, input_path, out_dir, k):
    size_a, size_b = SIZES[change]
    where = os.path.join(out_dir, f"change-{change}-{k}")
    cpu = str(a.cpu if a.cpu is not None else quietest_cpu())
    cmd = [sys.executable, "-B", "-m", "tolp_report", "--ab", "--tolp-a", tolp, "--tolp-b", tolp,
           "--out", where, "--quiet", "--env-a", "OMP_NUM_THREADS=1", "--env-b", "OMP_NUM_THREADS=1",
           "--cpus-a", cpu, "--cpus-b", cpu, "--size-b", str(size_b), "--fail-above", str(a.fail_above),
           "--equal-within", str(a.equal_within), "--max-pairs", str(a.max_pairs),
           "--max-minutes", str(a.max_minutes), "--seed", str(1000 + k), input_path, str(size_a), a.level]
    load0, t0 = loadavg(), time.monotonic()
    res = subprocess.run(cmd, capture_output=True, text=True, cwd=os.path.join(ROOT, "scripts"),
                         env=dict(os.environ, PYTHONPATH=os.path.join(ROOT, "scripts")))
    minutes = (time.monotonic() - t0) / 60
    try:
        with open(os.path.join(where, "ab.json")) as f:
            rec = json.load(f)
    except (OSError, ValueError):
        sys.exit(f"compare-rates: the comparison failed (status {res.returncode}): {res.stderr.strip()}")
    last = rec["looks"][-1]
    ci = last["interval"]
    other = [r["other_cpu"] for r in rec["runs"] if r.get("other_cpu") is not None]
    return {"change": change, "k": k, "size_a": size_a, "size_b": size_b, "level": a.level, "cpu": cpu,
            "pairs": last["pairs"], "ratio": round(last["ratio"], 4), "interval": ci,
            "decision": rec["decision"], "gate": rec["gate"]["status"],
            "slower": ci is not None and ci[0] > 1, "within_noise": ci is not None and ci[0] <= 1 <= ci[1],
            "minutes": round(minutes, 2), "load_start": load0, "load_end": loadavg(),
            "other_cpu_median": round(statistics.median(other), 3) if other else None}


def summary(out_dir):
    path = os.path.join(out_dir, "results.jsonl")
    try:
        with open(path) as f:
            got = [json.loads(line) for line in f if line.strip()]
    except OSError:
        got = []
    print(f"{'planted change':16} {'goal':44} {'got':>9} {'gate 0/1/2':>11} {'pairs':>9} {'minutes':>9} "
          f"{'load':>11}")
    for change, (what, need, of) in GOALS.items():
        rs = [r for r in got if r["change"] == change]
        label = "none" if change == "0" else f"+{change} % work"
        hit = sum(r["within_noise"] if change == "0" else r["slower"] for r in rs)
        gates = "/".join(str(sum(r["gate"] == s for r in rs)) for s in (0, 1, 2))
        if not rs:
            print(f"{label:16} {what + f' in >= {need} of {of}':44} {'-':>9}")
            continue
        loads = [x for r in rs for x in (r["load_start"], r["load_end"])]
        print(f"{label:16} {what + f' in >= {need} of {of}':44} {f'{hit} of {len(rs)}':>9} {gates:>11} "
              f"{statistics.median(r['pairs'] for r in rs):9.0f} "
              f"{statistics.median(r['minutes'] for r in rs):9.1f} {min(loads):5.1f}-{max(loads):<5.1f}")
    rs = [r for r in got if r["change"] == "0"]
    if rs:
        failed = f"{sum(r['gate'] == 1 for r in rs)} of {len(rs)}"
        print(f"{'none':16} {'failed by the gate in none':44} {failed:>9}")
    print("pairs, minutes: medians per comparison; load: the 1-minute load average at the start and end of "
          "each comparison, least and most")


def main():
    ap = argparse.ArgumentParser(prog="compare-rates.py")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--out", default="compare-rates")
    ap.add_argument("--only", choices=sorted(SIZES))
    ap.add_argument("--n10", type=int, default=10)
    ap.add_argument("--n5", type=int, default=10)
    ap.add_argument("--n0", type=int, default=20)
    ap.add_argument("--cpu", type=int, help="the CPU both sides run on (default: the quietest)")
    ap.add_argument("--max-pairs", type=int, default=150)
    ap.add_argument("--level", default="0")
    ap.add_argument("--fail-above", type=float, default=1.0)
    ap.add_argument("--equal-within", type=float, default=5.0)
    ap.add_argument("--max-minutes", type=float, default=12.0)
    ap.add_argument("--first", type=int, default=0, help="the first comparison's number (its seed)")
    ap.add_argument("--summary", action="store_true")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    if a.summary:
        summary(a.out)
        return 0
    tolp = os.path.join(os.path.abspath(a.build), "tolp")
    if not os.access(tolp, os.X_OK):
        sys.exit(f"compare-rates: no tolp in {a.build} (build it first)")
    counts = {"10": a.n10, "5": a.n5, "0": a.n0}
    with tempfile.TemporaryDirectory(prefix="compare-rates.") as work:
        input_path = small_input(os.path.join(ROOT, "data", "tolp-default-input.xz"), work)
        for change in ([a.only] if a.only else list(SIZES)):
            for k in range(a.first, a.first + counts[change]):
                r = one_comparison(a, change, tolp, input_path, os.path.abspath(a.out), k)
                with open(os.path.join(a.out, "results.jsonl"), "a") as f:
                    f.write(json.dumps(r) + "\n")
                print(f"change {change} #{k + 1}: {r['pairs']} pairs, ratio {r['ratio']}, interval "
                      f"{r['interval']}, decision {r['decision']}, gate {r['gate']}, {r['minutes']} min, "
                      f"load {r['load_start']}-{r['load_end']}", flush=True)
    summary(a.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
