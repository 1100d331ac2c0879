#!/usr/bin/env python3
"""The benchmark report (scripts/tolp_report) on recorded fixtures in
tests/data/report/:
  times.jsonl   tolp's phase record of one run (8 MiB, levels 0 1, 4 threads)
  same-a.json, same-b.json   one series of 10 runs of the same work (8 MiB,
                levels 0 1, 15 CPUs), its odd and even runs as two reports
  one-cpu.json  the same work under taskset -c 0: compression clearly slower
  a.json        a report in the old format (best of one run, no spread)
  ab-same.json  the runs of one report.sh --ab series of the same work on
                both sides (30 pairs, 4 MiB, level 0, OMP_NUM_THREADS=1,
                both on one CPU, a load of about 40 on 15 CPUs)
No figure here is timed: the tests judge recorded runs.
"""

import copy
import hashlib
import itertools
import math
import random
import json
import lzma
import os
import re
import shutil
import signal
import subprocess
import statistics
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data", "report")
SCRIPTS = os.path.join(HERE, "..", "scripts")
INPUT = os.path.join(HERE, "..", "data", "tolp-default-input.xz")
BUILD = os.environ.get("TOLP_BUILD_DIR", "")
sys.path.insert(0, SCRIPTS)
from tolp_report import ab, compare, gate, machine, measure, paired, rule, stats, store, text, verdict  # noqa: E402


def fixture(name):
    return os.path.join(DATA, name)


def run_compare(*args):
    return subprocess.run([sys.executable, "-B", "-m", "tolp_report", "--compare", *args],
                          capture_output=True, text=True, cwd=SCRIPTS,
                          env=dict(os.environ, PYTHONPATH=SCRIPTS))


def rows(lines, block):
    """The phase rows of one 'X against A' block: {label: (ratio with its
    mark, interval text or "-")}."""
    start = next(i for i, l in enumerate(lines) if l.startswith(block + " against A"))
    out = {}
    for line in lines[start + 2:]:
        if not line or line.startswith("gate"):
            break
        label, rest = line[:28].strip(), line[28:].split()
        if label == "geometric mean of phases":
            rest = ["", ""] + rest
        out[label] = (rest[2], " ".join(rest[3:]) or "-")
    return out


class Record(unittest.TestCase):
    def test_figures_of_a_recorded_run(self):
        with open(fixture("times.jsonl")) as f:
            rec = measure.parse_record(f.read())
        self.assertEqual(rec["run"]["format"], "tolp-times/1")
        self.assertEqual(sorted(rec["streams"]), ["0", "1"])
        run = {"record": rec, "outside_wall_s": 1.0, "peak_rss_kib": 1, "load_before": None,
               "noise": {"other_cpu": None, "steal": None}}
        fig = measure.run_figures(run)
        self.assertEqual(list(fig["phases"]),
                         ["set-up", "load"] + [f"level {lv}: {p}" for lv in ("0", "1")
                                               for p in ("compress", "check", "decompress", "digest",
                                                         "finish")])
        # The whole run is its phases; the record's own work is left out.
        self.assertAlmostEqual(fig["whole_run_s"], sum(p["wall_s"] for p in rec["phases"]), places=5)
        self.assertLess(fig["whole_run_s"], rec["end"]["wall_s"])
        # A record from before the driver's checks were timed apart.
        self.assertIsNone(fig["checks_s"])
        serial = [p for p in rec["phases"] if p["phase"] not in ("set-up", "compress")]
        self.assertAlmostEqual(fig["serial_waited"], sum(p["wait_s"] for p in serial)
                               / sum(p["wall_s"] for p in serial), places=3)
        # Level 0: 8 chunks on 4 threads fill both batches; level 1: 2
        # chunks of 4 MiB on 3 threads fill two thirds of its one batch.
        p0, p1 = (next(p for p in rec["phases"] if p["phase"] == "compress" and p["level"] == lv)
                  for lv in ("0", "1"))
        self.assertEqual((p0["threads"], p0["chunks"], p1["threads"], p1["chunks"]), (4, 8, 3, 2))
        self.assertAlmostEqual(fig["compress_cpu_use"]["0"],
                               (p0["user_s"] + p0["sys_s"]) / (p0["wall_s"] * 4), places=3)
        self.assertAlmostEqual(fig["compress_cpu_use"]["1"],
                               (p1["user_s"] + p1["sys_s"]) / (p1["wall_s"] * 3 * 2 / 3), places=3)
        # Waiting for a CPU counts against the threads its chunks keep
        # busy: level 1's third thread has no chunk.
        self.assertAlmostEqual(fig["compress_waited"]["1"], p1["wait_s"] / (p1["wall_s"] * 2), places=3)


class WorkFiles(unittest.TestCase):
    @unittest.skipUnless(os.path.isdir("/dev/shm") and shutil.disk_usage("/dev/shm").free > 1 << 24,
                         "no /dev/shm with room")
    def test_private_folder_in_memory_only_when_it_has_room(self):
        with tempfile.TemporaryDirectory() as out:
            cases = {"small": (1 << 20, "/dev/shm/"), "more than /dev/shm holds": (1 << 62, out + "/")}
            for name, (need, where) in cases.items():
                with self.subTest(name):
                    path, said = measure.work_dir(out, need)
                    try:
                        self.assertTrue(path.startswith(where), path)
                        self.assertEqual(os.stat(path).st_mode & 0o777, 0o700)
                        self.assertIn("in memory" if where == "/dev/shm/" else "MiB needed", said)
                    finally:
                        os.rmdir(path)


class Stats(unittest.TestCase):
    def test_summary(self):
        s = stats.summary([2.0, 1.0, 10.0, 3.0, 4.0])
        self.assertEqual((s["median"], s["min"], s["max"]), (3.0, 1.0, 10.0))
        self.assertAlmostEqual(s["cv"], 3.536 / 4.0, places=3)
        self.assertEqual(stats.summary([5.0])["cv"], 0.0)

    def test_ratio_interval(self):
        a = [1.00, 1.02, 0.98, 1.01, 0.99]
        cases = {"same values shuffled": (a[::-1], True),
                 "half as fast again": ([x * 1.5 for x in a], False),
                 "1 % slower, within the spread": ([x * 1.01 for x in a], True)}
        for name, (b, noise) in cases.items():
            with self.subTest(name):
                ratio, ci = stats.ratio_interval(a, b)
                self.assertLessEqual(ci[0], ratio)
                self.assertLessEqual(ratio, ci[1])
                self.assertEqual(stats.within_noise(ci), noise)
        # Five runs a side: the interval runs from the 3rd smallest to the
        # 3rd largest of the 25 ratios (Mann-Whitney, two-sided 5 %).
        ratios = sorted(y / x for x in a for y in a[::-1])
        _, ci = stats.ratio_interval(a, a[::-1])
        self.assertAlmostEqual(ci[0], ratios[2])
        self.assertAlmostEqual(ci[1], ratios[-3])
        # Three runs a side cannot reach 95 %.
        self.assertIsNone(stats.ratio_interval([1, 2, 3], [4, 5, 6])[1])


class Paired(unittest.TestCase):
    def test_interval_is_every_shift_the_signed_rank_test_keeps(self):
        """Brute force: a shift t between two Walsh averages is inside the
        95 % interval when the exact two-sided signed-rank test of d - t,
        over all 2^n sign patterns, does not reject it."""
        rng = random.Random(7)
        for n in (6, 7, 9, 11):
            d = [rng.gauss(0.05, 0.1) for _ in range(n)]
            ranks = range(1, n + 1)
            null = [sum(r for r, s in zip(ranks, signs) if s) for signs in itertools.product((0, 1), repeat=n)]

            def kept(t):
                x = sorted((v - t for v in d), key=abs)
                t_plus = sum(r for r, v in zip(ranks, x) if v > 0)
                low = sum(v <= t_plus for v in null) / len(null)
                high = sum(v >= t_plus for v in null) / len(null)
                return min(low, high) > 0.025

            est, (lo, hi) = paired.log_interval(d, 0.95)
            walsh = paired.walsh_averages(d)
            self.assertEqual(est, statistics.median(walsh))
            between = [(x + y) / 2 for x, y in zip(walsh, walsh[1:])]
            with self.subTest(n=n):
                self.assertEqual([t for t in between if kept(t)], [t for t in between if lo < t < hi])
        # Five pairs cannot reach 95 %: 2 of 32 sign patterns is 6 %.
        self.assertIsNone(paired.log_interval([0.1, 0.2, 0.3, 0.4, 0.5])[1])
        self.assertIsNotNone(paired.log_interval([0.1, 0.2, 0.3, 0.4, 0.5, 0.6])[1])

    def test_decisions_of_an_interval(self):
        cases = [((1.06, 1.12), 1.05, 3, "slower"), ((0.99, 1.02), 1.05, 3, "equal"),
                 ((0.95, 1.04), 1.05, 3, "not slower"), ((0.99, 1.08), 1.05, 3, None),
                 ((0.96, 1.02), None, 3, None), ((0.98, 1.02), None, 3, "equal"), (None, 1.05, 3, None)]
        for ci, fail_above, pct, want in cases:
            with self.subTest(ci=ci, fail_above=fail_above):
                self.assertEqual(paired.decide(ci, fail_above, pct), want)
        self.assertEqual(paired.planned_looks(60), [10, 15, 23, 35, 53, 60])
        self.assertEqual(paired.planned_looks(4), [4])
        # Half the interval's width to go: four times the pairs.
        self.assertEqual(paired.pairs_needed(10, 1.10, (1.10 / 1.21, 1.10 * 1.21), fail_above=1.0), 30)
        self.assertIsNone(paired.pairs_needed(10, 1.0, (0.9, 1.1), fail_above=1.0))

    def test_stopping_rule_keeps_its_confidence(self):
        """On synthetic pairs (normal noise with one pair in ten hit ten
        times harder), a true ratio on the threshold is decided wrongly at
        most about 5 % of the time, and a planted 10 % is found."""
        rng = random.Random(20240601)

        def rate(true, trials, fail_above, pct):
            def draw():
                return math.log(true) + rng.gauss(0, 0.03 if rng.random() > 0.1 else 0.3)
            got = [paired.run_until_decided(draw, 60, fail_above, pct) for _ in range(trials)]
            return (sum(paired.false_decision(g[0], true, fail_above, pct) for g in got) / trials,
                    sum(g[0] == "slower" for g in got) / trials)

        wrong, _ = rate(1.0, 300, 1.0, 3)
        self.assertLess(wrong, 0.05 + 0.03)
        wrong, _ = rate(1.03, 300, None, 3)
        self.assertLess(wrong, 0.05 + 0.03)
        wrong, found = rate(1.10, 100, 1.0, 3)
        self.assertEqual(wrong, 0)
        self.assertGreater(found, 0.9)


class Compare(unittest.TestCase):
    def test_same_work_twice_is_within_noise_and_the_gate_passes_only_a_band_it_can_judge(self):
        res = run_compare(fixture("same-a.json"), fixture("same-b.json"), "--fail-above", "1.3")
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(res.stderr, "")
        got = rows(res.stdout.splitlines(), "B")
        self.assertIn("level 1: compress", got)
        for label, (ratio, interval) in got.items():
            self.assertTrue(ratio.endswith("~"), (label, ratio, interval))
        self.assertIn("gate: B passes: not slower than 1.3x in the whole run with 95 % confidence "
                      "(interval 0.784 .. 1.213)",
                      res.stdout)
        # Five runs a side cannot tell 5 % apart: neither pass nor fail.
        res = run_compare(fixture("same-a.json"), fixture("same-b.json"), "--fail-above", "1.05")
        self.assertEqual(res.returncode, 2, res.stdout)
        self.assertIn("gate: B cannot be judged: the interval of the whole run 0.784 .. 1.213 holds 1.05 "
                      "(more runs needed)", res.stdout)

    def test_clearly_slower_is_significant_and_fails_the_gate(self):
        res = run_compare(fixture("same-a.json"), fixture("one-cpu.json"), "--fail-above", "1.05")
        self.assertEqual(res.returncode, 1, res.stdout)
        got = rows(res.stdout.splitlines(), "B")
        for label in ("level 0: compress", "level 1: compress", "whole run"):
            ratio, interval = got[label]
            self.assertFalse(ratio.endswith("~"), (label, ratio))
            self.assertGreater(float(interval.split()[0]), 1.05, label)
        self.assertIn("gate: B is slower than A by more than 1.05x in the whole run", res.stdout)
        # The same pair without a gate is a comparison only.
        self.assertEqual(run_compare(fixture("same-a.json"), fixture("one-cpu.json")).returncode, 0)

    def test_old_report_compares_with_a_warning_and_no_interval(self):
        res = run_compare(fixture("a.json"), fixture("same-a.json"))
        self.assertEqual(res.returncode, 0, res.stdout)
        self.assertIn(f"warning: {fixture('a.json')} is an old report (tolp-report/1): it has no runs "
                      "to judge noise by", res.stderr)
        self.assertIn("warning: the sizes differ: A 20 MiB, B 8 MiB", res.stderr)
        got = rows(res.stdout.splitlines(), "B")
        self.assertEqual(got["level 1: compress"][1], "-")
        self.assertTrue(got["level 1: compress"][0].endswith("?"))

    def test_what_the_gate_cannot_judge_is_status_2_with_the_reason(self):
        def trimmed(rec, n):
            for p in rec["phases"]:
                p["tolp"]["runs"] = p["tolp"]["runs"][:n]
            rec["whole_run"]["tolp"]["runs"] = rec["whole_run"]["tolp"]["runs"][:n]
            return rec

        def edit(name, change):
            rec = store.load(fixture(name))
            change(rec)
            return rec

        three_x = edit("same-b.json", lambda r: [t.__setitem__(i, 3 * v) for p in r["phases"]
                                                 for t in [p["tolp"]["runs"]] for i, v in enumerate(t)])
        cases = {
            "two runs a side, B 3x slower": (trimmed(store.load(fixture("same-a.json")), 2),
                                             trimmed(three_x, 2), "no interval for the whole run"),
            "an old report": (store.load(fixture("a.json")), store.load(fixture("same-a.json")),
                              "A is an old report, without runs"),
            "another size": (store.load(fixture("same-a.json")),
                             edit("same-b.json", lambda r: r.__setitem__("size_mib", 9)),
                             "the sizes differ (A 8, B 9)"),
            "other levels": (store.load(fixture("same-a.json")),
                             edit("same-b.json", lambda r: r.__setitem__("levels", ["0"])),
                             "the levels differ (A 0 1, B 0)"),
            "another input": (store.load(fixture("same-a.json")),
                              edit("same-b.json", lambda r: r["input"].__setitem__("sha512", "ab" * 64)),
                              "the inputs differ"),
            "B's runs disagree": (store.load(fixture("same-a.json")),
                                  edit("one-cpu.json", lambda r: r["verdict"].__setitem__("verdict", "failed")),
                                  "B's runs disagree on what they computed (verdict failed)"),
        }
        with tempfile.TemporaryDirectory() as d:
            for name, (a, b, reason) in cases.items():
                with self.subTest(name):
                    paths = [os.path.join(d, "a.json"), os.path.join(d, "b.json")]
                    for rec, path in zip((a, b), paths):
                        store.write(rec, path)
                    res = run_compare(*paths, "--fail-above", "1.05")
                    self.assertEqual(res.returncode, 2, res.stdout)
                    gate_line = next(l for l in res.stdout.splitlines() if l.startswith("gate:"))
                    self.assertTrue(gate_line.startswith("gate: B cannot be judged: "), gate_line)
                    self.assertIn(reason, gate_line)
                    if name.startswith("two runs"):
                        # No interval for any phase, nor for their geometric mean.
                        for label, (ratio, interval) in rows(res.stdout.splitlines(), "B").items():
                            self.assertEqual((ratio[-1], interval), ("?", "-"), label)

    def test_files_that_are_not_reports_are_refused(self):
        with tempfile.TemporaryDirectory() as d:
            cases = {"not JSON": ("bad.json", "{ not json"),
                     "another format": ("other.json", json.dumps({"format": "something/9"})),
                     "a list": ("list.json", "[]")}
            for name, (file, body) in cases.items():
                with self.subTest(name):
                    path = os.path.join(d, file)
                    with open(path, "w") as f:
                        f.write(body)
                    with self.assertRaises(SystemExit) as cm:
                        store.load(path)
                    self.assertIn(path, str(cm.exception))
        res = run_compare(fixture("a.json"))
        self.assertNotEqual(res.returncode, 0)
        self.assertIn("usage: report.sh --compare A.json B.json", res.stderr)


class BuildNames(unittest.TestCase):
    """The liblzma and OpenMP runtime a report measured, from the record's
    run line to the disclosure and compare's table; old reports say "-"."""
    system = {"version": "5.4.1", "origin": "system", "linkage": "shared",
              "file": "/usr/lib/x86_64-linux-gnu/liblzma.so.5.4.1", "package": "5.4.1-1", "source": None,
              "compiler": None, "flags": None, "native_arch": None}
    source = {"version": "5.4.1", "origin": "source", "linkage": "static", "file": None, "package": None,
              "source": "5.4.1-1+deb12u2", "compiler": "GNU 12.2.0", "flags": "-O3 -march=native -DNDEBUG",
              "native_arch": "znver3"}

    def report_with(self, liblzma_build, runtime):
        with open(fixture("same-a.json")) as f:
            rec = json.load(f)
        run_line = dict(rec["machine"]["build"], liblzma_build=liblzma_build,
                        openmp={"runtime": runtime, "version": 201511}, omp_max_threads=15)
        m = machine.machine_record("/nonexistent/tolp", run_line, {})
        rec["machine"]["build"], rec["machine"]["openmp"] = m["build"], m["openmp"]
        return rec

    def test_disclosure_and_compare_show_the_library_of_each_side(self):
        a, b = self.report_with(self.system, "libgomp"), self.report_with(self.source, "libomp")
        lines = machine.short_lines(a["machine"])
        self.assertIn("liblzma 5.4.1, the system's, shared;", lines[4])
        self.assertEqual(lines[5], "  liblzma built: package 5.4.1-1, /usr/lib/x86_64-linux-gnu/liblzma.so.5.4.1")
        self.assertTrue(lines[6].startswith("OpenMP: - (libgomp, OpenMP 201511), 15 threads"), lines[6])
        self.assertEqual(machine.short_lines(b["machine"])[5],
                         "  liblzma built: GNU 12.2.0, -O3 -march=native -DNDEBUG (-march=native: znver3)")
        with tempfile.TemporaryDirectory() as d:
            paths = [os.path.join(d, n) for n in ("a.json", "b.json")]
            for p, r in zip(paths, (a, b)):
                store.write(r, p)
            res = run_compare(*paths, fixture("a.json"))
        table = {l[:14].strip(): l[15:] for l in res.stdout.splitlines()[:14]}
        self.assertEqual(re.split(r"\s{2,}", table["liblzma"])[:2],
                         ["5.4.1, the system's, shared", "5.4.1, from source 5.4.1-1+deb12u2, static"])
        self.assertTrue(table["liblzma built"].startswith("package 5.4.1-1, /usr/lib/"), table)
        self.assertIn("GNU 12.2.0, -O3 -march=native -DNDEBUG (-march=native: znver3)", table["liblzma built"])
        # The old report in the third column names its version alone.
        self.assertEqual(table["OpenMP"].split()[-1], "-")
        self.assertEqual(table["liblzma"].split()[-1], "5.4.1")


class PairedSeries(unittest.TestCase):
    """The A/B analysis on a recorded series: as recorded, and with B's
    work planted 10 % slower."""

    def series(self, slower=1.0):
        with open(fixture("ab-same.json")) as f:
            runs = json.load(f)["runs"]
        for r in runs:
            if r["side"] == "B" and slower != 1.0:
                # More work: every phase but set-up (the buffers do not grow).
                r["phases"] = {k: v * (slower if k != "set-up" else 1.0) for k, v in r["phases"].items()}
                r["whole_run_s"] = sum(r["phases"].values())
        return runs

    def test_same_work_within_noise_and_a_planted_10_percent_slower(self):
        cases = {"same work": (1.0, "~", "equal", 1.10, gate.PASS, "gate: B passes"),
                 "10 % planted": (1.10, "", "slower", 1.05, gate.FAIL,
                                  "gate: B is slower than A by more than 1.05x")}
        for name, (slower, mark, decision, fail_above, status, line) in cases.items():
            with self.subTest(name):
                got = ab.analyse(self.series(slower), 0.95)
                self.assertEqual(got["pairs"], 30)
                d = got["decided"]
                self.assertEqual(ab._mark(d["interval"]), mark, d)
                self.assertEqual(paired.decide(d["interval"], fail_above, 6), decision)
                got_status, got_line = gate.judge("B", fail_above, d["interval"], what="the run less set-up")
                self.assertEqual(got_status, status)
                self.assertTrue(got_line.startswith(line), got_line)
                # Every phase is paired: the set-up, unchanged, stays within noise.
                self.assertEqual([r["phase"] for r in got["phases"]],
                                 ["set-up", "load", "level 0: compress", "level 0: decompress",
                                  "level 0: digest"])
                self.assertEqual(ab._mark(got["phases"][0]["interval"]), "~")

    def test_too_few_pairs_have_no_interval(self):
        runs = [r for r in self.series() if r["pair"] is None or r["pair"] < 5]
        got = ab.analyse(runs, 0.95)
        self.assertIsNone(got["decided"]["interval"])
        self.assertEqual(gate.judge("B", 1.05, got["decided"]["interval"])[0], gate.UNJUDGED)


@unittest.skipUnless(os.environ.get("TOLP_BUILD_DIR"), "TOLP_BUILD_DIR (the build) not given")
class ABEndToEnd(unittest.TestCase):
    """report.sh --ab on a tiny workload (64 KiB of input, 1 MiB, level 0):
    the JSON's runs and pairs, the text and the statuses."""

    tolp = os.path.join(os.environ.get("TOLP_BUILD_DIR", ""), "tolp")

    def run_ab(self, out, *args):
        data = bytes(range(256)) * 256
        path = os.path.join(out, "tiny.xz")
        with open(path, "wb") as f:
            import lzma
            f.write(lzma.compress(data))
        return subprocess.run([sys.executable, "-B", "-m", "tolp_report", "--ab", "--tolp-a", self.tolp,
                               "--tolp-b", self.tolp, "--out", out, "--quiet", *args, path, "1", "0"],
                              capture_output=True, text=True, cwd=SCRIPTS,
                              env=dict(os.environ, PYTHONPATH=SCRIPTS))

    def test_pairs_in_the_json_and_the_statuses(self):
        with tempfile.TemporaryDirectory() as out:
            res = self.run_ab(out, "--pairs", "2", "--env-b", "OMP_NUM_THREADS=1")
            self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
            self.assertEqual(res.stderr, "")
            with open(os.path.join(out, "ab.json")) as f:
                rec = json.load(f)
            self.assertEqual(rec["format"], "tolp-ab/1")
            warm = [(r["side"], r["warmup"]) for r in rec["runs"] if r["pair"] is None]
            self.assertEqual(warm, [("A", True), ("B", True)])
            pairs = {}
            for r in rec["runs"]:
                if r["pair"] is not None:
                    pairs.setdefault(r["pair"], []).append((r["order"], r["side"]))
            self.assertEqual(sorted(pairs), [0, 1])
            for p in pairs.values():
                self.assertEqual(sorted(p)[0][0], 0)
                self.assertEqual(sorted(side for _, side in p), ["A", "B"])
            # The order within each pair comes from the seed.
            orders = ab.pair_orders(rec["seed"])
            self.assertEqual(["".join(side for _, side in sorted(pairs[i])) for i in range(2)],
                             [next(orders) for _ in range(2)])
            self.assertEqual(rec["sides"][1]["env"], {"OMP_NUM_THREADS": "1"})
            self.assertEqual(rec["sides"][1]["command_record"]["omp_max_threads"], 1)
            lines = res.stdout.splitlines()
            self.assertTrue(lines[0].startswith("A/B: 2 pairs on tiny.xz, levels 0"), lines[0])
            self.assertIn("environment   -", "\n".join(lines))
            self.assertTrue(any(l.startswith("level 0: compress") for l in lines))
            self.assertIn("result: the run less set-up's ratio B/A", res.stdout)
            self.assertTrue(lines[-2].startswith("noise: other processes used "), lines[-2])
            self.assertEqual(lines[-1], f"json: {os.path.join(out, 'ab.json')}")
            with open(os.path.join(out, "ab.txt")) as f:
                self.assertEqual(f.read(), "\n".join(lines[:-1]) + "\n")

            # A gate with too few pairs for an interval, and sides of
            # different sizes: cannot be judged, status 2, the reasons said.
            res = self.run_ab(out, "--fail-above", "1.05", "--max-pairs", "2", "--size-b", "2")
            self.assertEqual(res.returncode, 2, res.stdout + res.stderr)
            self.assertIn("gate: B cannot be judged: the sizes differ (A 1, B 2)", res.stdout)
            self.assertIn("decision: undecided (slower than 1.05x) after 2 pairs: interval -; too few pairs for an "
                          "interval", res.stdout)
            res = self.run_ab(out, "--fail-above", "1.05", "--max-pairs", "2")
            self.assertEqual(res.returncode, 2, res.stdout + res.stderr)
            self.assertIn("gate: B cannot be judged: no interval for the run less set-up (too few runs "
                          "or pairs)", res.stdout)

    def test_wrong_arguments_end_with_one_line(self):
        cases = {("--env-a", "NOEQUALS"): "report: --env-a takes VAR=VALUE, not 'NOEQUALS'",
                 ("--equal-within", "0"): "report: --equal-within must be a percentage between 0 and 100",
                 ("--tolp-b", "/nonexistent/tolp"): "report: side B: /nonexistent/tolp is not an executable tolp"}
        with tempfile.TemporaryDirectory() as out:
            failing = os.path.join(out, "failing-tolp")
            with open(failing, "w") as f:
                f.write("#!/bin/sh\n: > \"$TOLP_TIMES\"\nexit 3\n")
            os.chmod(failing, 0o755)
            cases[("--tolp-b", failing)] = ("report: tolp of side B (B warm-up) ended with status 3 and no end "
                                            "in its phase record")
            for args, line in cases.items():
                with self.subTest(args):
                    res = self.run_ab(out, *args)
                    self.assertEqual(res.returncode, 1)
                    self.assertEqual(res.stderr, line + "\n")
                    self.assertEqual(res.stdout, "")
                    self.assertEqual([n for n in os.listdir(out) if n.startswith("tolp-report")], [])


class Verdict(unittest.TestCase):
    quiet_run = {"other_cpu": 0.01, "steal": 0.0, "load_before": 12.0, "others_before": 0.01,
                 "probe_mb_s": 600.0, "compress_cpu_use": {"6": 0.95}, "compress_waited": {"6": 0.01},
                 "phases": {"set-up": 0.05}, "whole_run_s": 10.0}
    probe = {"one_thread_mb_s": 1000.0, "all_threads_mb_s": 14000.0, "threads": 15, "others_before": 0.01}

    def judge(self, change=None, per_run=None, stability=None, probe=None, problems=()):
        """Five runs like quiet_run, with `change` in all and per_run[key]
        a list of one value per run."""
        runs = [dict(self.quiet_run, **(change or {})) for _ in range(5)]
        for key, values in (per_run or {}).items():
            for r, v in zip(runs, values):
                r[key] = v
        probes = {"before": dict(self.probe, **(probe or {})), "after": self.probe}
        return verdict.judge(runs, probes, list(problems), stability)

    def test_guest_and_host_fail_apart(self):
        v = self.judge()
        self.assertEqual((v["verdict"], v["reasons"], v["guest"]["alone"], v["host"]["steady"]),
                         ("quiet", [], True, True))
        # The load average counts the report's own work: it is no reason.
        # Threads idle at the end of a batch, not waiting for CPUs: quiet.
        # A probe spread as back-to-back probes on an idle guest: quiet.
        for name, change, per_run in (
                ("idle batch threads", {"compress_cpu_use": {"6": 0.5}}, None),
                ("probe within one state", None, {"probe_mb_s": [574.0, 600.0, 620.0, 650.0, 690.0]})):
            with self.subTest(name):
                self.assertEqual(self.judge(change, per_run)["verdict"], "quiet")
        cases = {
            "others during the runs": ("guest", {"other_cpu": 0.3}, None, None, "other processes used 30 %"),
            "others in the pause": ("guest", {"others_before": 0.4}, None, None,
                                    "40 % of the usable CPUs in the idle pause"),
            # A probe that shared its CPU with others tells nothing of the host.
            "others in the pauses, probes split": ("guest", {"others_before": 0.4},
                                                   {"probe_mb_s": [600.0, 840.0, 610.0, 850.0, 605.0]}, None,
                                                   "40 % of the usable CPUs in the idle pause"),
            "threads waiting for CPUs": ("guest", {"compress_waited": {"6": 0.2}}, None, None,
                                         "level 6's compression threads waited for a CPU 20 %"),
            "other phases waiting": ("guest", {"serial_waited": 0.3}, None, None,
                                     "tolp's phases outside compression waited for a CPU 30 %"),
            "starved compression, no waits known": ("guest", {"compress_cpu_use": {"6": 0.5},
                                                              "compress_waited": {}}, None, None,
                                                    "level 6's compression got 50 %"),
            "probe shared with others": ("guest", None, None, {"all_threads_mb_s": 5000.0, "others_before": 0.3},
                                         "CPUs shared with other processes"),
            "steal": ("host", {"steal": 0.05}, None, None, "steal time up to 5.0 %"),
            "speed states": ("host", None, {"probe_mb_s": [600.0, 840.0, 610.0, 850.0, 605.0]}, None,
                             "the CPU's speed changed between runs: two states 1.40 x apart (605 and 845 "
                             "MB/s on the one-thread probe; runs 1, 3, 5 in the slower)"),
            "first touch": ("host", None, {"phases": [{"set-up": t} for t in (0.04, 0.29, 0.05, 0.05, 0.06)]},
                            None, "set-up's first touch of memory took 0.040 to 0.290 s"),
            "probe on a shared host": ("host", None, None, {"all_threads_mb_s": 5000.0},
                                       "CPUs shared on the host"),
        }
        for name, (part, change, per_run, probe, reason) in cases.items():
            with self.subTest(name):
                v = self.judge(change, per_run, probe=probe)
                self.assertEqual(v["verdict"], "noisy")
                self.assertEqual((v["guest"]["alone"], v["host"]["steady"]), (part != "guest", part != "host"))
                self.assertTrue(any(reason in r for r in v[part]["reasons"]), v["reasons"])
                line = text.verdict_line(v)
                self.assertIn("the host was steady" if part == "guest" else "the guest was the run's alone", line)
        # A probe that lost its CPU tells nothing of the host's speed, even
        # with others idle; nor does one beside others' work that kept it.
        split = {"probe_mb_s": [600.0, 840.0, 610.0, 850.0, 605.0]}
        for others, on_cpu, steady in ((0.01, 1.0, False), (0.01, 0.7, True), (0.2, 1.0, True)):
            with self.subTest(others_before=others, probe_on_cpu=on_cpu):
                v = self.judge({"others_before": others, "probe_on_cpu": on_cpu}, split)
                self.assertEqual(v["host"]["steady"], steady, v["reasons"])
        v = self.judge(problems=["level 6's compressed stream differs between runs"])
        self.assertEqual(v["verdict"], "failed")

    def test_spread_is_not_the_figure_the_stopping_rule_tested(self):
        cases = {"no stopping rule, spread without a cause": (None, 0.02, 0.08, "with no cause seen"),
                 "no stopping rule, small spread": (None, 0.02, 0.02, None),
                 "stopped at its target": (3.0, 0.02, 0.08, None),
                 "never reached its target": (3.0, 0.05, 0.05, "stayed at 5.0 % after 5 runs")}
        for name, (until, whole_cv, work_cv, reason) in cases.items():
            with self.subTest(name):
                v = self.judge(stability={"limit_pct": 3.0, "until_stable": until, "whole_cv": whole_cv,
                                          "work_cv": work_cv})
                self.assertEqual(v["verdict"], "noisy" if reason else "quiet", v["reasons"])
                if reason:
                    self.assertIn(reason, v["spread"][0])

    def test_speed_states(self):
        cases = {"none": ([None, None], []),
                 "one run": ([700.0], [{"mb_s": 700.0, "runs": [0]}]),
                 "two states": ([600.0, 840.0, 850.0], [{"mb_s": 600.0, "runs": [0]},
                                                        {"mb_s": 845.0, "runs": [1, 2]}]),
                 "a gap too small": ([600.0, 700.0], [{"mb_s": 650.0, "runs": [0, 1]}])}
        for name, (values, states) in cases.items():
            with self.subTest(name):
                self.assertEqual(verdict.speed_states(values), states)

    def test_runs_that_disagree_make_the_result_invalid(self):
        with open(fixture("same-a.json")) as f:
            figures = json.load(f)["per_run"]
        raw = [{"out": "same", "err": "same"}] * len(figures)
        self.assertEqual(verdict.validity(raw, figures), [])
        bad = copy.deepcopy(figures)
        bad[2]["streams"]["1"] = "0" * 128
        self.assertEqual(verdict.validity(raw[:2] + [{"out": "other", "err": "same"}] + raw[3:], bad),
                         ["standard output differs between runs",
                          "level 1's compressed stream differs between runs (2 different digests)"])


class Report(unittest.TestCase):
    def test_text_starts_with_the_verdict_and_json_loads_back(self):
        rec = store.load(fixture("same-a.json"))
        lines = text.report_lines(rec)
        self.assertTrue(lines[0].startswith("verdict: noisy: "), lines[0])
        self.assertTrue(any(l.startswith("  level 1:") and "compress" in l and "MB/s" in l for l in lines))
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "report.json")
            store.write(rec, path)
            self.assertEqual(store.load(path), rec)


def _runnable(path):
    try:
        return subprocess.run([path], capture_output=True, timeout=30).returncode == 1
    except (OSError, subprocess.SubprocessError):
        return False


def _session(leader):
    """The processes still alive in the session the test started."""
    left = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == leader and fields[0] != "Z":
            left.append(int(d))
    return left


def _comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return None


def _tolp_in(leader):
    """The work folder of a tolp running in the session: its input copy's
    folder, from its command line."""
    for pid in _session(leader):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        # Under user-mode emulation the emulator comes first, and where
        # binfmt_misc keeps argv[0] the program's path comes twice.
        names = [os.path.basename(a) for a in argv]
        if b"tolp" not in names[:3]:
            continue
        i = names.index(b"tolp")
        while i + 1 < len(names) and names[i + 1] == b"tolp":
            i += 1
        if i + 1 < len(argv):
            return os.path.dirname(argv[i + 1].decode())
    return None


needs_tolp = unittest.skipUnless(BUILD and _runnable(os.path.join(BUILD, "tolp")),
                                 "no runnable tolp in TOLP_BUILD_DIR")


class Failures(unittest.TestCase):
    """A report that goes wrong ends with one line and status 1, leaves no
    process and no work folder, and never shows a traceback."""

    @classmethod
    def setUpClass(cls):
        with lzma.open(INPUT) as f:
            raw = f.read()
        cls.sha, cls.raw_len = hashlib.sha512(raw).hexdigest(), len(raw)
        cls.tmp = tempfile.mkdtemp(prefix="tolp-report-test.")
        # report.sh's build and package steps, stood in for: the build
        # under test is already made; and a gnuplot that draws nothing.
        cls.fake = os.path.join(cls.tmp, "bin")
        os.mkdir(cls.fake)
        for name, body in (("cmake", '[ -n "$FAKE_BUILD_SLEEP" ] && exec sleep "$FAKE_BUILD_SLEEP"; exit 0'),
                           ("dpkg-query", "echo 'install ok installed'"),
                           ("gnuplot", '[ "$1" = -e ] && echo png; cat >/dev/null')):
            with open(os.path.join(cls.fake, name), "w") as f:
                f.write(f"#!/bin/sh\n{body}\n")
            os.chmod(os.path.join(cls.fake, name), 0o755)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def ab_cmd(self, out):
        return ["bash", os.path.join(SCRIPTS, "report.sh"), "--ab", BUILD, BUILD, "--quiet", "--pairs", "20",
                "--sha", self.sha, "--out", out, INPUT, "1", "0"]

    def report_cmd(self, out, *extra, script=False, runs=20, probe=False):
        args = ["--quiet", "--no-warmup", "--no-bound", "--no-scaling", "--runs", str(runs),
                *([] if probe else ["--no-probe"]),
                "--sha", self.sha, "--out", out, *extra, INPUT, "1", "0"]
        if script:
            return ["bash", os.path.join(SCRIPTS, "report.sh"), "--build-dir", BUILD] + args
        return [sys.executable, "-B", "-m", "tolp_report", "--tolp", os.path.join(BUILD, "tolp"),
                "--rule", os.path.join(BUILD, "tolp_memory_rule")] + args

    def start(self, cmd, env=None):
        return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=SCRIPTS,
                                start_new_session=True,
                                env=dict(os.environ, PYTHONPATH=SCRIPTS,
                                         PATH=self.fake + os.pathsep + os.environ["PATH"], **(env or {})))

    def finish(self, proc, status, line, work=None):
        out, err = proc.communicate(timeout=60)
        self.assertNotIn("Traceback", err)
        self.assertEqual(err.strip().splitlines(), [line], err)
        self.assertEqual(proc.returncode, status, out + err)
        # The session the test started: nothing of it may still run.
        for _ in range(50):
            if not _session(proc.pid):
                break
            time.sleep(0.1)
        self.assertEqual(_session(proc.pid), [])
        if work:
            self.assertFalse(os.path.exists(work), work)
        return out

    @needs_tolp
    def test_signals_end_everything_and_remove_the_work_folder(self):
        cases = {"SIGTERM to the report": (False, signal.SIGTERM, False, "report: stopped by SIGTERM"),
                 "SIGTERM to report.sh --ab": ("ab", signal.SIGTERM, False, "report: stopped by SIGTERM"),
                 "SIGTERM to report.sh": (True, signal.SIGTERM, False, "report: stopped by SIGTERM"),
                 "SIGHUP to report.sh": (True, signal.SIGHUP, False, "report: stopped by SIGHUP"),
                 "Ctrl-C (SIGINT to the process group)": (True, signal.SIGINT, True,
                                                          "report: stopped by SIGINT")}
        for name, (script, sig, group, line) in cases.items():
            with self.subTest(name):
                out = tempfile.mkdtemp(dir=self.tmp)
                proc = self.start(self.ab_cmd(out) if script == "ab" else self.report_cmd(out, script=script))
                work = None
                for _ in range(300):
                    work = _tolp_in(proc.pid)
                    if work or proc.poll() is not None:
                        break
                    time.sleep(0.05)
                self.assertTrue(work, "tolp never started")
                (os.killpg if group else os.kill)(proc.pid, sig)
                self.finish(proc, 1, line, work)
                self.assertEqual(os.listdir(out), [])

    @needs_tolp
    def test_signal_while_report_sh_builds(self):
        proc = self.start(self.report_cmd(os.path.join(self.tmp, "never"), script=True),
                          env={"FAKE_BUILD_SLEEP": "30"})
        for _ in range(200):
            if "sleep" in (_comm(p) for p in _session(proc.pid)):
                break
            time.sleep(0.05)
        os.kill(proc.pid, signal.SIGTERM)
        self.finish(proc, 1, "report.sh: stopped by SIGTERM while building tolp")

    def test_user_mistakes(self):
        hollow = os.path.join(self.tmp, "hollow.json")
        runless = os.path.join(self.tmp, "runless.json")
        with open(hollow, "w") as f:
            json.dump({"format": "tolp-report/2"}, f)
        with open(fixture("same-a.json")) as f:
            rec = json.load(f)
        rec["whole_run"]["tolp"]["runs"] = []
        rec["phases"] = []
        with open(runless, "w") as f:
            json.dump(rec, f)
        compare_cmd = [sys.executable, "-B", "-m", "tolp_report", "--compare", fixture("same-a.json")]
        cases = {"a report of only its format tag": (compare_cmd + [hollow],
                                                     f"report: {hollow} is a tolp-report/2 report without runs"),
                 "a report without runs": (compare_cmd + [runless],
                                           f"report: {runless} is a tolp-report/2 report without runs"),
                 "an output folder that is a file": (self.report_cmd(hollow), "report: cannot write to the "
                                                     f"output folder {hollow}: File exists")}
        if not needs_tolp(lambda: True)():
            del cases["an output folder that is a file"]
        for name, (cmd, line) in cases.items():
            with self.subTest(name):
                self.finish(self.start(cmd), 1, line)

    def in_own_mounts(self, script):
        """Runs a shell script in a mount namespace of its own: what it
        mounts no other process sees."""
        probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no mount namespace of our own (unshare -m): " + probe.stderr.decode().strip())
        return self.start(["unshare", "-m", "--propagation", "private", "sh", "-ec", script])

    @needs_tolp
    def test_read_only_places(self):
        out = tempfile.mkdtemp(dir=self.tmp)
        cmd = " ".join(f"'{c}'" for c in self.report_cmd(out, runs=1))
        proc = self.in_own_mounts(f"mount --bind -o ro '{out}' '{out}'; exec {cmd}")
        self.finish(proc, 1, f"report: cannot write to the output folder {out}: Read-only file system")
        # A /dev/shm it may not write is no failure: the work goes beside
        # the output, and the report says why. LLVM's OpenMP runtime itself
        # refuses to start without a writable /dev/shm.
        ro_shm = "mount -t tmpfs -o ro,size=4g tolp-test /dev/shm"
        rule_tool = os.path.join(BUILD, "tolp_memory_rule")
        proc = self.in_own_mounts(f"{ro_shm}; exec '{rule_tool}' 1 0")
        _, err = proc.communicate(timeout=60)
        if proc.returncode != 0:
            self.skipTest(f"this build cannot run with a read-only /dev/shm: {err.strip()}")
        proc = self.in_own_mounts(f"{ro_shm}; exec {cmd}")
        outs, err = proc.communicate(timeout=60)
        self.assertEqual((proc.returncode, err), (0, ""), outs + err)
        self.assertIn("on disk (/dev/shm is not writable: Read-only file system)", outs)
        self.assertEqual(sorted(os.listdir(out)), [".tolp-report.lock", "phases.dat", "report.json", "report.txt"])

    @needs_tolp
    def test_two_reports_into_one_folder_leave_one_whole(self):
        out = tempfile.mkdtemp(dir=self.tmp)
        procs = [self.start(self.report_cmd(out, runs=1, probe=True)) for _ in range(2)]
        texts = [p.communicate(timeout=120)[0] for p in procs]
        self.assertEqual([p.returncode for p in procs], [0, 0])
        with open(os.path.join(out, "report.txt")) as f:
            kept = f.read()
        self.assertTrue(any(t.startswith(kept) for t in texts))
        # The plots are drawn aside and named where they end up.
        self.assertIn(f"\nplot: {out}/phases.png\n", texts[0])
        with open(os.path.join(out, "report.json")) as f:
            rec = json.load(f)
        self.assertEqual(kept, "\n".join(text.report_lines(rec)) + "\n")
        self.assertEqual(sorted(os.listdir(out)), [".tolp-report.lock", "phases.dat", "report.json", "report.txt"])
        # Given its digest and no bound, the report still knows the input's
        # size; the headline counts the threads its chunks keep busy; every
        # run has its probe and the pause before it.
        self.assertEqual(rec["input"]["bytes"], self.raw_len)
        self.assertIn(f"({self.raw_len} bytes decompressed)", kept)
        # The driver's checks, outside every phase, are a row of their own.
        self.assertEqual(len(rec["checks"]["runs"]), 1)
        self.assertIn("\ndriver's checks ", kept)
        level = rec["rule"]["levels"][0]
        self.assertEqual(rec["headline"][0]["threads"], min(level["threads"], level["chunks"]))
        for run in rec["per_run"]:
            self.assertGreater(run["probe_mb_s"], 0)
            self.assertTrue(0 < run["probe_on_cpu"] <= 1)
            self.assertIsNotNone(run["others_before"])
        self.assertLessEqual({"guest", "host"}, set(rec["verdict"]))
        self.assertEqual(rec["command"][2:], ["1", self.sha, "-1", "-1", "0"])


@unittest.skipUnless(os.environ.get("TOLP_BUILD_DIR"), "TOLP_BUILD_DIR (the build) not given")
class Rule(unittest.TestCase):
    tool = os.path.join(os.environ.get("TOLP_BUILD_DIR", ""), "tolp_memory_rule")

    def test_levels_come_from_the_program(self):
        r = rule.rule(self.tool, 8, ["1", "6extreme"], threads=2)
        self.assertEqual([(lv["arg"], lv["level"], lv["chunk"] // (1 << 20), lv["chunks"], lv["threads"])
                          for lv in r["levels"]], [("1", "1", 4, 2, 2), ("6extreme", "6e", 25, 1, 1)])
        with self.assertRaises(SystemExit) as cm:
            rule.rule(self.tool, 8, ["1", "x"])
        self.assertIn("level 'x' is not", str(cm.exception))


if __name__ == "__main__":
    unittest.main()
