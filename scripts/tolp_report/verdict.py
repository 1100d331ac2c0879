"""One verdict for a report: "failed" when the runs disagree on what they
computed, "noisy" with its reasons when the machine was not the program's
alone, "quiet" otherwise."""

import statistics

# Other processes' share of the usable CPUs' time during a run.
OTHER_CPU_MAX = 0.05
# Steal time: the hypervisor gave the CPUs to someone else.
STEAL_MAX = 0.01
# tolp's CPU time in a compression over the wall x threads its batches can
# fill: below this, its threads were waiting for CPUs (or for their batch's
# slowest chunk, which is why the bound is this low).
COMPRESS_USE_MIN = 0.75
# The share of a compression's thread time spent ready to run but waiting
# for a CPU (the kernel's run-queue delay, from tolp's record).
COMPRESS_WAIT_MAX = 0.05
# The probe's speed after the series against before it.
PROBE_CHANGE_MAX = 0.05
# The probe at all threads per thread against one thread alone. A CPU
# clocks lower with all its cores at work (this machine's probe gives
# about 0.72 when it is idle), so only a much lower figure tells of CPUs
# shared with other work.
PROBE_SCALE_MIN = 0.50


def judge(runs, probes, whole_cv, stable_pct, online_cpus, valid_problems):
    """runs: run_figures of the kept runs; probes: {"before", "after"} or
    None. Returns {"verdict", "reasons"}."""
    if valid_problems:
        return {"verdict": "failed", "reasons": valid_problems}
    reasons = []
    other = [r["other_cpu"] for r in runs if r.get("other_cpu") is not None]
    if other and statistics.median(other) > OTHER_CPU_MAX:
        reasons.append(f"other processes used {100 * statistics.median(other):.0f} % of the usable "
                       f"CPUs' time during the runs (median; at most {100 * max(other):.0f} %)")
    steal = [r["steal"] for r in runs if r.get("steal") is not None]
    if steal and max(steal) > STEAL_MAX:
        reasons.append(f"steal time up to {100 * max(steal):.1f} % (the hypervisor ran others)")
    # The load average counts the whole machine.
    loads = [r["load_before"] for r in runs if r.get("load_before") is not None]
    if loads and min(loads) > 0.5 * online_cpus:
        reasons.append(f"load average {min(loads):.1f} or more before every run, on "
                       f"{online_cpus} CPUs")
    # Where the kernel tells how long tolp's threads waited for a CPU, that
    # decides; the CPU use, which a batch's slowest chunk lowers too, only
    # where it does not.
    levels = sorted({lv for r in runs for lv in r["compress_cpu_use"]})
    for lv in levels:
        waited = [r["compress_waited"][lv] for r in runs if lv in r.get("compress_waited", {})]
        use = [r["compress_cpu_use"][lv] for r in runs if lv in r["compress_cpu_use"]]
        if waited:
            if statistics.median(waited) > COMPRESS_WAIT_MAX:
                reasons.append(f"level {lv}'s compression threads waited for a CPU "
                               f"{100 * statistics.median(waited):.0f} % of their time (median)")
        elif statistics.median(use) < COMPRESS_USE_MIN:
            reasons.append(f"level {lv}'s compression got {100 * statistics.median(use):.0f} % of "
                           "the CPU time its batches could use (median): its threads waited")
    if whole_cv > stable_pct / 100:
        reasons.append(f"the whole run's coefficient of variation is {100 * whole_cv:.1f} % "
                       f"(above {stable_pct:g} %)")
    if probes:
        b, a = probes["before"], probes["after"]
        for key, what in (("one_thread_mb_s", "one thread"), ("all_threads_mb_s", "all threads")):
            change = a[key] / b[key] - 1
            if abs(change) > PROBE_CHANGE_MAX:
                reasons.append(f"the probe at {what} ran {100 * change:+.0f} % after the series "
                               "(a changed clock, throttling or other work)")
        for when, p in (("before", b), ("after", a)):
            per = p["all_threads_mb_s"] / p["threads"] / p["one_thread_mb_s"]
            if per < PROBE_SCALE_MIN:
                reasons.append(f"the probe {when} the series got {100 * per:.0f} % of one thread's "
                               f"speed on each of {p['threads']} threads (CPUs shared)")
                break
    return {"verdict": "noisy" if reasons else "quiet", "reasons": reasons}


def validity(runs_raw, figures):
    """What makes the result invalid: a failed run, transcripts (standard
    output and error) or compressed digests that differ between runs."""
    problems = []
    if len({r["out"] for r in runs_raw}) > 1:
        problems.append("standard output differs between runs")
    if len({r["err"] for r in runs_raw}) > 1:
        problems.append("standard error differs between runs")
    levels = sorted({lv for f in figures for lv in f["streams"]})
    for lv in levels:
        digests = {f["streams"].get(lv) for f in figures}
        if len(digests) > 1:
            problems.append(f"level {lv}'s compressed stream differs between runs "
                            f"({len(digests)} different digests)")
    return problems
