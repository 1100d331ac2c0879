"""Reports side by side: per phase the ratio of the medians to the first
report's, with its 95 % interval, "~" where the interval holds 1 (within
noise); the whole run; the geometric mean of the phase ratios; and the gate
(--fail-above R): slower than R with confidence fails."""

import sys

from . import stats, store

# The phases compare mode weighs; the short ones between them (check,
# finish) are in the JSON but too brief to judge.
MAIN = ("set-up", "load", "compress", "decompress", "digest")


def _main_phase(label):
    return label.split(": ")[-1] in MAIN


def compare(paths, recs, fail_above=None):
    """Returns (lines, warnings, failed)."""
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
    failed = False
    for i in range(1, len(recs)):
        a_phases, a_whole = series[0]
        b_phases, b_whole = series[i]
        out += ["", f"{names[i]} against A: median seconds, ratio {names[i]}/A with its 95 % interval "
                    "(~: within noise)",
                f"{'phase':28} {'A s':>9} {names[i] + ' s':>9} {'ratio':>7}  {'95 % interval':17}"]
        pairs = []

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
            pairs.append((a, b))
        whole, whole_ci = row("whole run", a_whole, b_whole)
        gm, gm_ci = stats.geomean_interval(pairs) if pairs else (None, None)
        if gm is not None:
            mark = "~" if stats.within_noise(gm_ci) else ("?" if gm_ci is None else "")
            ci_text = "-" if gm_ci is None else f"{gm_ci[0]:.3f} .. {gm_ci[1]:.3f}"
            out.append(f"{'geometric mean of phases':28} {'':9} {'':9} {gm:7.3f}{mark:1} {ci_text:17}")
        if fail_above is not None:
            slower = [(what, ci) for what, ci in (("the whole run", whole_ci),
                                                  ("the geometric mean of the phases", gm_ci))
                      if ci is not None and ci[0] > fail_above]
            if slower:
                failed = True
                for what, ci in slower:
                    out.append(f"gate: {names[i]} is slower than A by more than {fail_above:g}x in "
                               f"{what} with 95 % confidence (interval from {ci[0]:.3f})")
            elif whole_ci is None:
                out.append(f"gate: {names[i]} cannot be judged: no interval (one run or an old report)")
            else:
                out.append(f"gate: {names[i]} passes (not slower than {fail_above:g}x with confidence)")
    out += ["", "ratio: the report's median time over A's (above 1: slower); ~: the 95 % interval "
                "holds 1; ?: one run or an old report, no interval"]
    return out, warnings, failed


def main(paths, fail_above=None):
    recs = [store.load(p) for p in paths]
    lines, warnings, failed = compare(paths, recs, fail_above)
    for w in warnings:
        print(f"warning: {w}", file=sys.stderr)
    print("\n".join(lines))
    return 1 if failed else 0
