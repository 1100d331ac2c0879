"""Two sides measured in one interleaved series (report.sh --ab A B): each
side a tolp binary with its own environment (variables, a CPU list, a
size). After one warm-up run of each, the runs go in pairs, one of A and
one of B, their order within each pair drawn from a fixed seed; each
pair's ratio B/A cancels what the machine did between pairs. With a
question (--fail-above R, --equal-within X) pairs are added until it is
decided, looking only at planned pair counts (paired.py); without one the
series has a fixed number of pairs."""

import argparse
import datetime
import hashlib
import lzma
import math
import os
import random
import shutil
import statistics
import sys
import time

from . import gate, machine, measure, paired, store, verdict

FORMAT = "tolp-ab/1"
SEED = 20240601
# The phases the comparison weighs; check and finish are too brief to judge.
MAIN = ("set-up", "load", "compress", "decompress", "digest")
# What the series decides on: the whole run less set-up, whose first touch
# of the run's buffers (over 500 MiB whatever the size) varies many times
# over with how the host hands out memory, and would drown the work in
# short runs. Set-up keeps its own row and interval.
DECIDED = "run less set-up"


def _args(argv):
    ap = argparse.ArgumentParser(prog="report.sh --ab")
    ap.add_argument("--tolp-a", required=True)
    ap.add_argument("--tolp-b", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--sha")
    ap.add_argument("--quiet", action="store_true")
    ap.add_argument("--fail-above", type=float)
    ap.add_argument("--equal-within", type=float, metavar="PCT")
    ap.add_argument("--pairs", type=int, default=10)
    ap.add_argument("--max-pairs", type=int, default=60)
    ap.add_argument("--max-minutes", type=float, default=12.0)
    ap.add_argument("--seed", type=int, default=SEED)
    for side in ("a", "b"):
        ap.add_argument(f"--env-{side}", action="append", default=[], metavar="VAR=VALUE")
        ap.add_argument(f"--cpus-{side}", metavar="LIST")
        ap.add_argument(f"--size-{side}", type=int, metavar="MIB")
    ap.add_argument("input")
    ap.add_argument("size", type=int)
    ap.add_argument("levels", nargs="+")
    a = ap.parse_args(argv)
    if a.pairs < 1 or a.max_pairs < 1:
        sys.exit("report: --pairs and --max-pairs must be at least 1")
    if a.fail_above is not None and a.fail_above <= 0:
        sys.exit("report: --fail-above must be a positive ratio")
    if a.equal_within is not None and not 0 < a.equal_within < 100:
        sys.exit("report: --equal-within must be a percentage between 0 and 100")
    for side in ("a", "b"):
        for kv in getattr(a, f"env_{side}"):
            if "=" not in kv or kv.startswith("="):
                sys.exit(f"report: --env-{side} takes VAR=VALUE, not {kv!r}")
        size = getattr(a, f"size_{side}")
        if (size if size is not None else a.size) <= 0:
            sys.exit("report: the size must be a positive number of MiB")
    return a


def sides(a):
    out = []
    for name in ("A", "B"):
        s = name.lower()
        size = getattr(a, f"size_{s}")
        out.append({"name": name, "tolp": getattr(a, f"tolp_{s}"),
                    "env": dict(kv.split("=", 1) for kv in getattr(a, f"env_{s}")),
                    "cpus": getattr(a, f"cpus_{s}"), "size_mib": size if size is not None else a.size})
    return out


def input_digest(path):
    """SHA-512 and length of the decompressed input, outside every timing."""
    h, n = hashlib.sha512(), 0
    try:
        with lzma.open(path) as f:
            while block := f.read(1 << 20):
                h.update(block)
                n += len(block)
    except (OSError, lzma.LZMAError) as e:
        sys.exit(f"report: cannot decompress {path}: {e}")
    return h.hexdigest(), n


def side_command(side, input_copy, digest, levels):
    cmd = [side["tolp"], input_copy, str(side["size_mib"]), digest, "-1", "-1"] + list(levels)
    return (["taskset", "-c", side["cpus"]] if side["cpus"] else []) + cmd


def pair_orders(seed):
    """An endless draw of the order within each pair: "AB" or "BA"."""
    rng = random.Random(seed)
    while True:
        yield "AB" if rng.random() < 0.5 else "BA"


def _main_phase(label):
    return label.split(": ")[-1] in MAIN


def analyse(runs, level):
    """Per phase and for the whole run: the medians of A and B over the
    pairs, the paired ratio B/A and its interval at `level`; and the
    geometric mean of the phase ratios, pair by pair."""
    by_pair = {}
    for r in runs:
        if r["pair"] is not None:
            by_pair.setdefault(r["pair"], {})[r["side"]] = r
    pairs = [p for _, p in sorted(by_pair.items()) if len(p) == 2]
    labels = [lb for lb in pairs[0]["A"]["phases"] if _main_phase(lb)
              and all(lb in p[s]["phases"] and p[s]["phases"][lb] > 0 for p in pairs for s in "AB")]
    rows = []
    for label in labels:
        a = [p["A"]["phases"][label] for p in pairs]
        b = [p["B"]["phases"][label] for p in pairs]
        ratio, ci = paired.ratio_interval(a, b, level)
        rows.append({"phase": label, "a_median": statistics.median(a), "b_median": statistics.median(b),
                     "ratio": ratio, "interval": ci})
    totals = {}
    for label, take in (("whole run", lambda r: r["whole_run_s"]),
                        (DECIDED, lambda r: r["whole_run_s"] - r["phases"].get("set-up", 0.0))):
        a = [take(p["A"]) for p in pairs]
        b = [take(p["B"]) for p in pairs]
        ratio, ci = paired.ratio_interval(a, b, level)
        totals[label] = {"phase": label, "a_median": statistics.median(a), "b_median": statistics.median(b),
                         "ratio": ratio, "interval": ci}
    gm = None
    if labels:
        logs = [statistics.fmean(math.log(p["B"]["phases"][lb] / p["A"]["phases"][lb]) for lb in labels)
                for p in pairs]
        est, lci = paired.log_interval(logs, level)
        gm = {"phase": "geometric mean of phases", "ratio": math.exp(est),
              "interval": None if lci is None else (math.exp(lci[0]), math.exp(lci[1]))}
    return {"pairs": len(pairs), "phases": rows, "whole_run": totals["whole run"],
            "decided": totals[DECIDED], "geomean": gm}


def series(a, sides_, input_copy, digest, work, say):
    """The warm-ups and the pairs, until decided or out of pairs or time.
    Returns the runs, the looks taken and the stopping rule."""
    banded = a.fail_above is not None or a.equal_within is not None
    looks = paired.planned_looks(a.max_pairs) if banded else [a.pairs]
    level = paired.look_level(looks) if banded else 1 - paired.ALPHA
    cmds = {s["name"]: side_command(s, input_copy, digest, a.levels) for s in sides_}
    envs = {s["name"]: dict(os.environ, **s["env"]) for s in sides_}
    raw = {"A": [], "B": []}
    runs = []
    t0 = time.monotonic()

    def one(side, pair, order, warmup):
        what = f"{side} warm-up" if warmup else f"pair {pair + 1}, {side}"
        run = measure.run_tolp(cmds[side], work, envs[side])
        measure.check_run(run, f"tolp of side {side} ({what})")
        raw[side].append(run)
        runs.append({"side": side, "pair": pair, "order": order, "warmup": warmup,
                     **measure.run_figures(run)})

    say("warm-up: one run of each side (discarded)")
    one("A", None, 0, True)
    one("B", None, 1, True)
    orders = pair_orders(a.seed)
    taken, why = [], None
    n = 0
    pair_s = []
    while True:
        target = paired.next_look(looks, n) if banded else (a.pairs if n < a.pairs else None)
        if target is None:
            why = "the last planned look" if banded else f"{a.pairs} pairs"
            break
        elapsed = time.monotonic() - t0
        if pair_s and elapsed + statistics.fmean(pair_s) > a.max_minutes * 60:
            why = f"--max-minutes {a.max_minutes:g}"
            break
        t_pair = time.monotonic()
        order = next(orders)
        for i, side in enumerate(order):
            one(side, n, i, False)
        pair_s.append(time.monotonic() - t_pair)
        n += 1
        if n == target:
            got = analyse(runs, level)
            ci = got["decided"]["interval"]
            decision = paired.decide(ci, a.fail_above, a.equal_within) if banded else None
            taken.append({"pairs": n, "ratio": got["decided"]["ratio"], "interval": ci,
                          "decision": decision})
            say(f"look at {n} pairs: {DECIDED} B/A {got['decided']['ratio']:.3f}"
                + (f", interval {ci[0]:.3f} .. {ci[1]:.3f}" if ci else ", no interval yet")
                + (f": {decision}" if decision else ""))
            if decision:
                why = "decided"
                break
        else:
            say(f"pair {n} ({' '.join(order)}) done")
    if n and (not taken or taken[-1]["pairs"] != n):
        # Stopped between looks: one last look in place of those not reached.
        got = analyse(runs, level)
        ci = got["decided"]["interval"]
        taken.append({"pairs": n, "ratio": got["decided"]["ratio"], "interval": ci,
                      "decision": paired.decide(ci, a.fail_above, a.equal_within) if banded else None})
    rule = {"kind": "looks" if banded else "fixed", "planned_looks": looks, "alpha": paired.ALPHA,
            "level_per_look": level, "stopped_by": why, "minutes": round((time.monotonic() - t0) / 60, 2)}
    return runs, raw, taken, rule


def side_record(side, raw_runs, figures):
    problems = verdict.validity(raw_runs, figures)
    first = raw_runs[0]["record"]["run"] or {}
    return {**side, "command_record": first, "valid": not problems, "validity_problems": problems}


def main(argv):
    a = _args(argv)
    sides_ = sides(a)
    for s in sides_:
        if not (os.path.isfile(s["tolp"]) and os.access(s["tolp"], os.X_OK)):
            sys.exit(f"report: side {s['name']}: {s['tolp']} is not an executable tolp")
    if any(s["cpus"] for s in sides_) and not shutil.which("taskset"):
        sys.exit("report: a CPU list needs taskset (util-linux)")

    def say(line):
        if not a.quiet:
            print(f"report: {line}", file=sys.stderr, flush=True)

    created = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    digest, raw_len = input_digest(a.input)
    if a.sha and a.sha.lower() != digest:
        sys.exit(f"report: the input decompresses to SHA-512 {digest}, not {a.sha}")
    store.check_out_dir(a.out)
    work, where = measure.work_dir(a.out, 2 * os.path.getsize(a.input))
    try:
        input_copy = os.path.join(work, "input.xz")
        shutil.copyfile(a.input, input_copy)
        runs, raw, taken, rule = series(a, sides_, input_copy, digest, work, say)
    finally:
        measure.stop_children()
        shutil.rmtree(work, ignore_errors=True)
    rec = build_record(a, sides_, runs, raw, taken, rule, digest, raw_len, where, created)
    lines = text_lines(rec)
    print("\n".join(lines))
    sys.stdout.flush()
    path = os.path.join(a.out, "ab.json")
    store.write_whole(a.out, {"ab.txt": "\n".join(lines) + "\n", "ab.json": rec})
    print(f"json: {path}")
    if rec["gate"]:
        return rec["gate"]["status"]
    return 0 if all(s["valid"] for s in rec["sides"]) else 1


def build_record(a, sides_, runs, raw, taken, rule, digest, raw_len, where, created):
    level = rule["level_per_look"]
    got = analyse(runs, level)
    side_recs = [side_record(s, raw[s["name"]], [r for r in runs if r["side"] == s["name"]])
                 for s in sides_]
    last = taken[-1]
    decision = last["decision"]
    needed = None
    if rule["kind"] == "looks" and not decision:
        needed = paired.pairs_needed(last["pairs"], last["ratio"], last["interval"],
                                     a.fail_above, a.equal_within)
    gate_rec = None
    if a.fail_above is not None:
        cannot = [f"side {s['name']}'s runs disagree: " + "; ".join(s["validity_problems"])
                  for s in side_recs if not s["valid"]]
        cannot += gate.workload_differences(
            "B", {"input_sha512": digest, "size_mib": sides_[0]["size_mib"], "levels": a.levels},
            {"input_sha512": digest, "size_mib": sides_[1]["size_mib"], "levels": a.levels})
        status, line = gate.judge("B", a.fail_above, last["interval"], cannot, f"the {DECIDED}")
        gate_rec = {"status": status, "line": line, "fail_above": a.fail_above}
    return {"format": FORMAT, "created": created,
            "input": {"name": os.path.basename(a.input), "sha512": digest, "bytes": raw_len},
            "levels": list(a.levels), "seed": a.seed, "work_dir": where,
            "question": {"fail_above": a.fail_above, "equal_within_pct": a.equal_within,
                         "pairs": a.pairs, "max_pairs": a.max_pairs, "max_minutes": a.max_minutes},
            "rule": rule, "looks": taken, "decision": decision, "pairs_still_needed": needed,
            "sides": side_recs, "analysis": got, "gate": gate_rec, "runs": runs}


def _build_cells(run_line):
    """The build a side ran, from the first line of its phase record, in
    the disclosure's words."""
    build = {k: run_line.get(k) for k in ("version", "compiler", "flags", "liblzma", "liblzma_build")}
    return {"build": run_line.get("version") or "-", "compiler": run_line.get("compiler") or "-",
            "flags": run_line.get("flags") or "-", "liblzma": machine.liblzma_text(build),
            "liblzma built": machine.liblzma_origin_text(build),
            "OpenMP": f"{machine.openmp_text({'record': run_line.get('openmp')})}, "
                      f"{run_line.get('omp_max_threads', '-')} thread"
                      + ("" if run_line.get("omp_max_threads") == 1 else "s"),
            "command": " ".join(_short_arg(x) for x in run_line.get("argv") or []) or "-"}


def _short_arg(arg):
    """A run's argument as the table shows it: the digest's first digits,
    the work folder's copy of the input by its name."""
    if len(arg) == 128 and all(c in "0123456789abcdef" for c in arg):
        return arg[:12] + "…"
    return os.path.basename(arg) if arg.endswith(".xz") else arg


def _fmt_ci(ci):
    return "-" if ci is None else f"{ci[0]:.3f} .. {ci[1]:.3f}"


def _mark(ci):
    return "?" if ci is None else "~" if ci[0] <= 1.0 <= ci[1] else ""


def text_lines(rec):
    rule, q, got = rec["rule"], rec["question"], rec["analysis"]
    sides_ = rec["sides"]
    pct = 100 * rule["level_per_look"]
    if rule["kind"] == "looks":
        how = (f"until decided, looking at {', '.join(map(str, rule['planned_looks']))} pairs, each look at "
               f"{pct:.2f} % (Bonferroni over {len(rule['planned_looks'])} looks: 95 % overall)")
    else:
        how = f"a fixed {q['pairs']} pairs, one look at 95 %"
    out = [f"A/B: {got['pairs']} pairs on {rec['input']['name']}, levels {' '.join(rec['levels'])}, "
           f"after one warm-up run of each side; the order within each pair drawn from seed {rec['seed']}; "
           f"{how}; stopped by {rule['stopped_by']} after {rule['minutes']:.1f} min", ""]
    cells = [{"tolp": s["tolp"],
              "environment": " ".join(f"{k}={v}" for k, v in sorted(s["env"].items())) or "-",
              "CPUs": s["cpus"] or "all", "size": f"{s['size_mib']} MiB",
              **_build_cells(s["command_record"]),
              "valid": "yes" if s["valid"] else "NO: " + "; ".join(s["validity_problems"])}
             for s in sides_]
    widths = [max(1, *(len(c[k]) for k in c)) for c in cells]
    out.append((f"{'':13} " + "  ".join(f"{s['name']:{w}}" for s, w in zip(sides_, widths))).rstrip())
    for key in cells[0]:
        out.append((f"{key:13} " + "  ".join(f"{c[key]:{w}}" for c, w in zip(cells, widths))).rstrip())
    out += ["", f"per pair B/A: median seconds, the paired ratio (Hodges-Lehmann) and its interval "
                f"({pct:.2f} %; ~: holds 1)",
            f"{'phase':28} {'A s':>9} {'B s':>9} {'ratio':>7}  interval"]
    for r in got["phases"] + [got["whole_run"], got["decided"]]:
        out.append(f"{r['phase']:28} {r['a_median']:9.3f} {r['b_median']:9.3f} {r['ratio']:7.3f}"
                   f"{_mark(r['interval']):1} {_fmt_ci(r['interval'])}")
    gm = got["geomean"]
    if gm:
        out.append(f"{gm['phase']:28} {'':9} {'':9} {gm['ratio']:7.3f}{_mark(gm['interval']):1} "
                   f"{_fmt_ci(gm['interval'])}")
    last = rec["looks"][-1]
    ci = last["interval"]
    if rule["kind"] == "looks":
        asked = " and ".join(x for x in (
            f"slower than {q['fail_above']:g}x" if q["fail_above"] is not None else None,
            f"a change larger than +-{q['equal_within_pct']:g} %" if q["equal_within_pct"] is not None
            else None) if x)
        if rec["decision"] == "slower":
            out.append(f"decision: B is slower than A by more than {q['fail_above']:g}x with 95 % "
                       f"confidence after {last['pairs']} pairs (interval {_fmt_ci(ci)})")
        elif rec["decision"] == "equal":
            out.append(f"decision: no change larger than +-{q['equal_within_pct']:g} % with 95 % "
                       f"confidence after {last['pairs']} pairs (interval {_fmt_ci(ci)})")
        elif rec["decision"] == "not slower":
            out.append(f"decision: B is not slower than A by {q['fail_above']:g}x with 95 % "
                       f"confidence after {last['pairs']} pairs (interval {_fmt_ci(ci)})")
        else:
            need = rec["pairs_still_needed"]
            out.append(f"decision: undecided ({asked}) after {last['pairs']} pairs: interval {_fmt_ci(ci)}; "
                       + ("too few pairs for an interval" if ci is None else
                          f"about {need} more pairs would be needed" if need else
                          "the estimate sits on a threshold: no number of pairs is sure to decide"))
    else:
        what = ("within noise" if _mark(ci) == "~" else "no interval" if ci is None else
                "slower with 95 % confidence" if ci[0] > 1 else "faster with 95 % confidence")
        out.append(f"result: the {DECIDED}'s ratio B/A {last['ratio']:.3f}, interval {_fmt_ci(ci)}: {what}")
    if rec["gate"]:
        out.append(rec["gate"]["line"])
    out.append(noise_line(rec["runs"]))
    return out


def noise_line(runs):
    """What else the machine did during the pairs, in one line: what the
    intervals' width owes to."""
    kept = [r for r in runs if not r["warmup"]]

    def median_pct(values):
        values = [v for v in values if v is not None]
        return f"{100 * statistics.median(values):.0f} %" if values else "-"

    loads = [r["load_before"] for r in kept if r.get("load_before") is not None]
    return ("noise: other processes used " + median_pct(r.get("other_cpu") for r in kept)
            + " of the CPUs during the runs (median); the compressions' threads waited for a CPU "
            + median_pct(w for r in kept for w in (r.get("compress_waited") or {}).values())
            + " of their time (median)"
            + (f"; load average {min(loads):.1f} to {max(loads):.1f}" if loads else ""))
