#!/usr/bin/env python3
"""scripts/report.py's JSON report and its compare mode, on recorded reports
(tests/data/report/: a.json and b.json the same run on 15 and 4 usable CPUs,
c.json another size and level list; tolp-output.txt a's stamped tolp output).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data", "report")
SCRIPT = os.path.join(HERE, "..", "scripts", "report.py")
sys.path.insert(0, os.path.dirname(SCRIPT))
import report  # noqa: E402


def recorded_lines(scale=1.0):
    """The stamped output lines of a recorded run, their times scaled."""
    lines = []
    with open(os.path.join(DATA, "tolp-output.txt")) as f:
        recorded = f.read().splitlines()
    for text in recorded:
        t, stream, line = text.lstrip().split(" ", 2)
        lines.append((float(t) * scale, stream, line))
    return lines


def fixture(name):
    return os.path.join(DATA, name)


class JsonReport(unittest.TestCase):
    levels = [(1, False)]
    bound = {"load: read + decompress": 0.7955, "load: digest check": 0.2773,
             "load: size + digest": 0.0953, "level 1: compress": 0.6821,
             "level 1: decompress": 0.3552, "level 1: digest check": 0.0933}
    memory = {"peak_rss_kib": 589344, "predicted_bytes": 617601571,
              "files_bytes": 535822336, "digest_copy_bytes": 50073600,
              "levels": [{"level": "1", "compression_bytes": 81779235,
                          "encoder_bytes": 9015815, "decoder_bytes": 1114168}]}

    def record(self, runs):
        args = argparse.Namespace(size=20, input="data/tolp-default-input.xz", runs=len(runs),
                                  tolp="build/tolp")
        return report.table1_record(args, self.levels, 50073600, "ab" * 64, 15, [6],
                                    self.bound, runs, self.memory)

    def run_of(self, lines):
        return report.TolpRun(lines[-1][0] + 0.001, 0, lines, self.levels, 15)

    def test_phases_come_from_the_line_stamps(self):
        t1 = self.record([self.run_of(recorded_lines())])
        phases = {p["phase"]: p for p in t1["phases"]}
        self.assertEqual(list(phases), ["set-up: arguments, buffers", "load: read + decompress",
                                        "load: digest check", "load: size + digest",
                                        "level 1: compress", "level 1: decompress",
                                        "level 1: digest check", "exit"])
        # Each phase ends with its line: set-up with "Loading Input Data" at
        # 0.322 s, compression with the length line at 1.472 s.
        self.assertAlmostEqual(phases["set-up: arguments, buffers"]["tolp_s"], 0.322)
        self.assertAlmostEqual(phases["level 1: compress"]["tolp_s"], 1.472 - 0.935)
        self.assertEqual(phases["level 1: compress"]["threads"], 6)
        self.assertIsNone(phases["level 1: decompress"]["threads"])
        self.assertEqual(phases["level 1: compress"]["bound"],
                         "xz -T6 --block-size=4MiB -1 --check=crc64")
        self.assertIsNone(phases["set-up: arguments, buffers"]["bound_s"])
        self.assertEqual(t1["per_level"], [{"level": "1", "chunks": 5, "chunk_mib": 4,
                                            "threads": 6, "compressed_bytes": 5219088}])
        self.assertAlmostEqual(t1["whole_run"]["tolp_s"], 1.877)
        self.assertAlmostEqual(t1["whole_run"]["bound_s"], sum(self.bound.values()), places=3)

    def test_several_runs_keep_the_best_time_of_each_phase(self):
        def delayed(after, by):
            return [(t + by if t >= after else t, s, l) for t, s, l in recorded_lines()]

        # One run compresses 0.3 s slower, the other sets up 0.2 s slower.
        slow_compress, slow_setup = delayed(1.472, 0.3), delayed(0.322, 0.2)
        t1 = self.record([self.run_of(slow_compress), self.run_of(slow_setup)])
        got = {p["phase"]: p["tolp_s"] for p in t1["phases"]}
        self.assertAlmostEqual(got["set-up: arguments, buffers"], 0.322)
        self.assertAlmostEqual(got["level 1: compress"], 1.472 - 0.935)
        self.assertAlmostEqual(t1["whole_run"]["tolp_s"], 1.877 + 0.2)

    def test_written_json_loads_back_and_renders_the_same_report(self):
        t1 = self.record([self.run_of(recorded_lines())])
        machine = {"usable_cpus": 15}
        rec = {"format": report.FORMAT, "machine": machine, "versions": {}, "table1": t1,
               "table2": None}
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "report.json")
            report.write_json(rec, path)
            loaded = report.load_report(path)
        self.assertEqual(loaded, rec)
        self.assertEqual(report.table1_lines(loaded["table1"], machine),
                         report.table1_lines(t1, machine))

    def test_recorded_report_renders_its_tables(self):
        rec = report.load_report(fixture("a.json"))
        text = "\n".join(report.table1_lines(rec["table1"], rec["machine"])
                         + report.table2_lines(rec["table2"]))
        self.assertIn("machine: 15 usable CPUs, 15 OpenMP threads available; "
                      "tolp: build/tolp; one run each", text)
        self.assertIn("level 1: compress                        6    0.537    0.682   0.79  "
                      "xz -T6 --block-size=4MiB -1 --check=crc64", text)
        self.assertIn("Table 2: compression wall time by thread count, level 0, 16 MiB = "
                      "16 chunks of 1 MiB, 15 usable CPUs", text)


class Compare(unittest.TestCase):
    def compare(self, *names):
        paths = [fixture(n) for n in names]
        lines, warnings = report.compare_lines(paths, [report.load_report(p) for p in paths])
        return lines, warnings

    @staticmethod
    def row(lines, label):
        found = [line for line in lines if line.startswith(label + " ")]
        assert len(found) == 1, (label, found)
        return found[0][len(label):].split()

    def test_two_machines_side_by_side_with_ratios(self):
        lines, warnings = self.compare("a.json", "b.json")
        self.assertEqual(warnings, [])
        self.assertEqual(self.row(lines, "usable CPUs"), ["15", "4"])
        self.assertEqual(self.row(lines, "liblzma"), ["5.4.1", "5.4.1"])
        self.assertEqual(self.row(lines, "compiler"), ["GNU", "12.2.0", "Release"] * 2)
        a = report.load_report(fixture("a.json"))
        b = report.load_report(fixture("b.json"))

        def tolp_s(rec, phase):
            return next(p["tolp_s"] for p in rec["table1"]["phases"] if p["phase"] == phase)

        ta, tb = tolp_s(a, "level 1: compress"), tolp_s(b, "level 1: compress")
        self.assertEqual(self.row(lines, "level 1: compress"),
                         [f"{ta:.3f}", f"{tb:.3f}", f"{tb / ta:.2f}"])
        # Thread counts that only the larger machine ran are shown as absent.
        self.assertEqual(self.row(lines, "15 threads: tolp")[1:], ["-", "-"])
        self.assertEqual(self.row(lines, "level 1: compressed bytes"),
                         ["5219088", "5219088", "1.00"])

    def test_different_inputs_sizes_and_levels_are_warned_about(self):
        lines, warnings = self.compare("a.json", "b.json", "c.json")
        self.assertEqual(warnings, ["the sizes differ: A 20 MiB, B 20 MiB, C 8 MiB",
                                    "the levels differ: A 1, B 1, C 0 1"])
        header = next(line for line in lines if line.startswith("Table 1"))
        self.assertEqual(header.split()[-2:], ["B/A", "C/A"])
        # A level only C ran: absent in A and B, so no ratio.
        self.assertEqual(self.row(lines, "level 0: compress")[:2], ["-", "-"])
        self.assertEqual(self.row(lines, "level 0: compress")[3:], ["-", "-"])

        with open(fixture("b.json")) as f:
            other = json.load(f)
        other["table1"]["input"] = "other.xz"
        other["table1"]["input_sha512"] = "cd" * 64
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "other.json")
            with open(path, "w") as f:
                json.dump(other, f)
            _, warnings = report.compare_lines([fixture("a.json"), path],
                                               [report.load_report(fixture("a.json")),
                                                report.load_report(path)])
        self.assertEqual(len(warnings), 1)
        self.assertTrue(warnings[0].startswith("the inputs differ: A tolp-default-input.xz"),
                        warnings[0])

    def test_files_that_are_not_reports_are_refused(self):
        with tempfile.TemporaryDirectory() as d:
            cases = {"not JSON": ("bad.json", "{ not json"),
                     "another format": ("other.json", json.dumps({"format": "something/2"})),
                     "a list": ("list.json", "[]")}
            for name, (file, text) in cases.items():
                with self.subTest(name):
                    path = os.path.join(d, file)
                    with open(path, "w") as f:
                        f.write(text)
                    with self.assertRaises(SystemExit) as cm:
                        report.load_report(path)
                    self.assertIn(path, str(cm.exception))
            with self.assertRaises(SystemExit) as cm:
                report.load_report(os.path.join(d, "missing.json"))
            self.assertIn("cannot read", str(cm.exception))

    def test_command_line(self):
        res = subprocess.run([sys.executable, SCRIPT, "--compare", fixture("a.json"),
                              fixture("c.json")], capture_output=True, text=True)
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(res.stderr, "warning: the sizes differ: A 20 MiB, B 8 MiB\n"
                                     "warning: the levels differ: A 1, B 0 1\n")
        self.assertTrue(res.stdout.startswith("               A"), res.stdout[:80])
        res = subprocess.run([sys.executable, SCRIPT, "--compare", fixture("a.json")],
                             capture_output=True, text=True)
        self.assertNotEqual(res.returncode, 0)
        self.assertIn("usage: report.sh --compare A.json B.json", res.stderr)


if __name__ == "__main__":
    unittest.main()
