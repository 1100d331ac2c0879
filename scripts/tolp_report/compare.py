"""Reports side by side: per phase the ratio of the medians to the first
report's, with its 95 % interval, "~" where the interval holds 1 (within
noise); the whole run; the geometric mean of the phase ratios; and the gate
(--fail-above R) on the whole run, with three outcomes (gate.py)."""

import math
import statistics
import sys

from . import gate, stats, store

# The phases compare mode weighs; the short ones between them (check,
# finish) are in the JSON but too brief to judge.
MAIN = ("set-up", "load", "compress", "decompress", "digest")


def _main_phase(label):
    return label.split(": ")[-1] in MAIN


def run_geomeans(phases, labels):
    """Each run's geometric mean over the phases: a run's phases stay
    together, so an interval over these resamples whole runs."""
    n = min(len(phases[lb]) for lb in labels)
    return [math.exp(statistics.fmean(math.log(phases[lb][i]) for lb in labels)) for i in range(n)]


def compare(paths, recs, fail_above=None):
    """Returns (lines, warnings, status): the gate's status, or 0 without
    a gate."""
    names = [chr(ord("A") + i) if i < 26 else f"R{i}" for i in range(len(recs))]
    abouts = [store.about(r) for r in recs]
    warnings = []
    for p, r in zip(paths, recs):
        if r["format"] != store.FORMAT:
            warnings.append(f"{p} is an old report ({r['format']}): it has no runs to judge noise "
                            "by, so its ratios have no interval")

    def differ(what, key):
        values = [a[key] for a in abouts]
        if len(set(values)) > 1:
            warnings.append(f"the {what} differ: " + ", ".join(f"{n} {v}" for n, v in zip(names, values)))

    differ("inputs", "input_sha512")
    differ("sizes", "size_text")
    differ("levels", "levels")

    rows = [("report", list(paths))] + [
        (label, [str(a[key] if a[key] is not None else "-") for a in abouts])
        for label, key in (("created", "created"), ("verdict", "verdict"), ("CPU f/m/s", "cpu"),
                           ("usable CPUs", "usable_cpus"), ("liblzma", "liblzma"),
                           ("liblzma built", "liblzma_built"), ("OpenMP", "openmp"),
                           ("compiler", "compiler"), ("flags", "flags"), ("commit", "commit"),
                           ("command", "command"), ("input", "input"),
                           ("levels", "levels"), ("runs", "runs"))]
    widths = [max(len(n), *(len(r[1][i]) for r in rows)) for i, n in enumerate(names)]
    out = [(f"{'':14} " + "  ".join(f"{n:{w}}" for n, w in zip(names, widths))).rstrip()]
    for label, cells in rows:
        out.append((f"{label:14} " + "  ".join(f"{c:{w}}" for c, w in zip(cells, widths))).rstrip())

    series = [store.phase_series(r) for r in recs]
    labels = []
    for s, _ in series:
        labels += [lb for lb in s if lb not in labels and _main_phase(lb)]
    statuses = []
    for i in range(1, len(recs)):
        a_phases, a_whole = series[0]
        b_phases, b_whole = series[i]
        out += ["", f"{names[i]} against A: median seconds, ratio {names[i]}/A with its 95 % interval "
                    "(~: within noise)",
                f"{'phase':28} {'A s':>9} {names[i] + ' s':>9} {'ratio':>7}  {'95 % interval':17}"]
        judged = []

        def row(label, a, b):
            ratio, ci = stats.ratio_interval(a, b)
            mark = "~" if stats.within_noise(ci) else ("?" if ci is None else "")
            ci_text = "-" if ci is None else f"{ci[0]:.3f} .. {ci[1]:.3f}"
            out.append(f"{label:28} {stats.summary(a)['median']:9.3f} {stats.summary(b)['median']:9.3f} "
                       f"{ratio:7.3f}{mark:1} {ci_text:17}")
            return ratio, ci

        for label in labels:
            a, b = a_phases.get(label), b_phases.get(label)
            if not a or not b or min(a) <= 0 or min(b) <= 0:
                out.append(f"{label:28} {'-' if not a else f'{stats.median_of(a):.3f}':>9} "
                           f"{'-' if not b else f'{stats.median_of(b):.3f}':>9} {'-':>7}")
                continue
            row(label, a, b)
            judged.append(label)
        whole, whole_ci = row("whole run", a_whole, b_whole)
        if judged:
            gm, gm_ci = stats.ratio_interval(run_geomeans(a_phases, judged), run_geomeans(b_phases, judged))
            mark = "~" if stats.within_noise(gm_ci) else ("?" if gm_ci is None else "")
            ci_text = "-" if gm_ci is None else f"{gm_ci[0]:.3f} .. {gm_ci[1]:.3f}"
            out.append(f"{'geometric mean of phases':28} {'':9} {'':9} {gm:7.3f}{mark:1} {ci_text:17}")
        if fail_above is not None:
            cannot = [f"{n} is an old report, without runs" for n, r in ((names[0], recs[0]), (names[i], recs[i]))
                      if r["format"] != store.FORMAT]
            cannot += [f"{n}'s runs disagree on what they computed (verdict failed)"
                       for n, ab in ((names[0], abouts[0]), (names[i], abouts[i])) if ab["verdict"] == "failed"]
            cannot += gate.workload_differences(names[i], abouts[0], abouts[i])
            status, line = gate.judge(names[i], fail_above, whole_ci, cannot=cannot)
            statuses.append(status)
            out.append(line)
    out += ["", "ratio: the report's median time over A's (above 1: slower); ~: the 95 % interval "
                "holds 1; ?: one run or an old report, no interval"]
    return out, warnings, gate.worst(statuses) if statuses else 0


def main(paths, fail_above=None):
    recs = [store.load(p) for p in paths]
    lines, warnings, status = compare(paths, recs, fail_above)
    for w in warnings:
        print(f"warning: {w}", file=sys.stderr)
    print("\n".join(lines))
    return status
