#!/usr/bin/env python3
"""How often the report's verdict names the right cause: N short reports
beside busy loops on every usable CPU (the verdict should say the guest was
not the run's alone, N of N), then N with nothing of this script's running
(it should name no other process, N of N, and say when the CPU's speed
changed, with the two speeds). Prints the rates beside those goals, with
the machine's load while each series ran.

Usage: benchmarks/verdict-rates.py [--tries N] [--build-dir DIR] [--series busy,idle]
                                   [--loop-nice K] [--out DIR]
Each report: 8 MiB of the bundled input, level 0, 3 runs, no bound, no
Table 2. The busy loops run at nice K (default 19, so that on a machine
shared with others they take only what is idle).
"""

import argparse
import hashlib
import json
import lzma
import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INPUT = os.path.join(ROOT, "data", "tolp-default-input.xz")


def loadavg():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def one_report(build, out, sha):
    cmd = [sys.executable, "-B", "-m", "tolp_report", "--tolp", os.path.join(build, "tolp"),
           "--rule", os.path.join(build, "tolp_memory_rule"), "--out", out, "--quiet", "--runs", "3",
           "--no-bound", "--no-scaling", "--sha", sha, INPUT, "8", "0"]
    res = subprocess.run(cmd, capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.path.join(ROOT, "scripts")))
    if res.returncode != 0:
        sys.exit(f"verdict-rates: the report failed ({res.returncode}): {res.stderr.strip()}")
    with open(os.path.join(out, "report.json")) as f:
        return json.load(f)


def series(name, tries, build, out, sha, loops_nice):
    loops = []
    if loops_nice is not None:
        loops = [subprocess.Popen(["nice", "-n", str(loops_nice), "sh", "-c", "while :; do :; done"])
                 for _ in os.sched_getaffinity(0)]
    rows = []
    try:
        for i in range(tries):
            load = loadavg()
            rec = one_report(build, out, sha)
            v = rec["verdict"]
            runs = rec["per_run"]
            rows.append({"load": load, "guest_alone": v["guest"]["alone"], "host_steady": v["host"]["steady"],
                         "others_run": statistics.median(r["other_cpu"] or 0 for r in runs),
                         "others_pause": statistics.median(r["others_before"] or 0 for r in runs),
                         "states": [s["mb_s"] for s in rec["noise"]["speed_states"]],
                         "reasons": v["reasons"]})
            r = rows[-1]
            print(f"{name} {i + 1:2d}: load {load:5.1f}, others {100 * r['others_run']:3.0f} % in runs, "
                  f"{100 * r['others_pause']:3.0f} % in pauses; guest {'alone' if r['guest_alone'] else 'NOT alone'}, "
                  f"host {'steady' if r['host_steady'] else 'NOT steady'}; probe states "
                  f"{' / '.join(f'{x:.0f}' for x in r['states'])} MB/s", flush=True)
    finally:
        for p in loops:
            p.kill()
            p.wait()
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tries", type=int, default=10)
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    ap.add_argument("--series", default="busy,idle")
    ap.add_argument("--loop-nice", type=int, default=19)
    ap.add_argument("--out")
    a = ap.parse_args()
    with lzma.open(INPUT) as f:
        sha = hashlib.sha512(f.read()).hexdigest()
    out = a.out or tempfile.mkdtemp(prefix="verdict-rates.")
    results = {}
    for name in a.series.split(","):
        results[name] = series(name, a.tries, a.build_dir, out, sha, a.loop_nice if name == "busy" else None)
    with open(os.path.join(out, "rates.json"), "w") as f:
        json.dump(results, f, indent=1)
    print(f"\nevery try with its reasons: {os.path.join(out, 'rates.json')}")
    print(f"{'series':6} {'tries':>5} {'load':>11} {'others in runs':>15}  rate   goal")
    for name, rows in results.items():
        n = len(rows)
        loads = [r["load"] for r in rows]
        others = [r["others_run"] for r in rows]
        span = f"{min(loads):.1f}-{max(loads):.1f}"
        oth = f"{100 * min(others):.0f}-{100 * max(others):.0f} %"
        if name == "busy":
            hit = sum(not r["guest_alone"] for r in rows)
            print(f"{name:6} {n:5d} {span:>11} {oth:>15}  {hit}/{n}   {n}/{n} say other processes")
        else:
            hit = sum(r["guest_alone"] for r in rows)
            # What the verdict said of the host's speed, not the probes' groups
            # alone: a probe beside others' work is no sign of the host.
            said = [x for r in rows for x in r["reasons"] if x.startswith("the CPU's speed changed")]
            print(f"{name:6} {n:5d} {span:>11} {oth:>15}  {hit}/{n}   {n}/{n} name no other process")
            print(f"{'':6} the verdict said the CPU's speed changed in {len(said)} of {n}"
                  + "".join(f"\n{'':8}{x}" for x in said))
    return 0


if __name__ == "__main__":
    sys.exit(main())
