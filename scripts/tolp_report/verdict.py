"""One verdict for a report: "failed" when the runs disagree on what they
computed, "noisy" with its reasons when the machine was not the program's
alone, "quiet" otherwise. The machine is judged by what others did, never
by the report's own work, in two parts that fail apart: the guest (other
processes on the usable CPUs, the run's threads waiting for one) and the
host (steal time, the CPU's speed state, memory handed back slowly)."""

import statistics

# Other processes' share of the usable CPUs' time, during a run or in the
# idle pause before it.
OTHER_CPU_MAX = 0.05
# Steal time: the hypervisor gave the CPUs to someone else.
STEAL_MAX = 0.01
# tolp's CPU time in a compression over the wall x threads its batches can
# fill: below this, its threads were waiting for CPUs (or for their batch's
# slowest chunk, which is why the bound is this low).
COMPRESS_USE_MIN = 0.75
# The share of a compression's working threads' time spent ready to run but
# waiting for a CPU (the kernel's run-queue delay, from tolp's record).
COMPRESS_WAIT_MAX = 0.05
# The probe at all threads per thread against one thread alone. A CPU
# clocks lower with all its cores at work (this machine's probe gives
# about 0.72 when it is idle), so only a much lower figure tells of CPUs
# shared with other work.
PROBE_SCALE_MIN = 0.50
# The one-thread probe before each run falls into two speed states when
# its values split at a gap of at least SPEED_GAP into groups whose medians
# lie at least SPEED_APART apart. Back-to-back probes on an idle guest
# spread by up to about 1.2 x within one state; the host's two states
# here lie about 1.4 x apart.
SPEED_GAP = 1.08
SPEED_APART = 1.25
# A probe that ran on a CPU less than this share of its wall time had its
# CPU taken from it.
PROBE_ON_CPU_MIN = 0.95
# Set-up's first touch of the buffers: a spread (max - min) above this
# share of the whole run's median, with the slowest at least SETUP_RATIO
# times the fastest, is the host giving memory at changing speed.
SETUP_SPREAD_MAX = 0.02
SETUP_RATIO = 2.0


def speed_states(values):
    """The runs' one-thread probes as speed states, slowest first:
    [{"mb_s": median, "runs": [indices]}]; one state when they do not
    split, none without probes."""
    got = sorted((v, i) for i, v in enumerate(values) if v)
    if not got:
        return []
    split, gap = None, 1.0
    for k in range(1, len(got)):
        if got[k][0] / got[k - 1][0] > gap:
            split, gap = k, got[k][0] / got[k - 1][0]
    groups = [got]
    if split is not None and gap >= SPEED_GAP:
        low, high = got[:split], got[split:]
        if statistics.median(v for v, _ in high) / statistics.median(v for v, _ in low) >= SPEED_APART:
            groups = [low, high]
    return [{"mb_s": round(statistics.median(v for v, _ in g), 1), "runs": sorted(i for _, i in g)}
            for g in groups]


def _median_above(values, limit):
    got = [v for v in values if v is not None]
    return got and statistics.median(got) > limit, got


def guest_reasons(runs, probes):
    """Other processes on the guest: their CPU use during the runs and in
    the pause before each, the compression threads' waits for a CPU."""
    reasons = []
    above, other = _median_above([r.get("other_cpu") for r in runs], OTHER_CPU_MAX)
    if above:
        reasons.append(f"other processes used {100 * statistics.median(other):.0f} % of the usable "
                       f"CPUs' time during the runs (median; at most {100 * max(other):.0f} %)")
    above, before = _median_above([r.get("others_before") for r in runs], OTHER_CPU_MAX)
    if above:
        reasons.append(f"other processes used {100 * statistics.median(before):.0f} % of the usable "
                       "CPUs in the idle pause before each run (median)")
    above, serial = _median_above([r.get("serial_waited") for r in runs], COMPRESS_WAIT_MAX)
    if above:
        reasons.append(f"tolp's phases outside compression waited for a CPU {100 * statistics.median(serial):.0f} % "
                       "of their time (median)")
    # Where the kernel tells how long tolp's threads waited for a CPU, that
    # decides; the CPU use, which a batch's slowest chunk lowers too, only
    # where it does not.
    levels = sorted({lv for r in runs for lv in r.get("compress_cpu_use", {})})
    for lv in levels:
        waited = [r["compress_waited"][lv] for r in runs if lv in (r.get("compress_waited") or {})]
        use = [r["compress_cpu_use"][lv] for r in runs if lv in r["compress_cpu_use"]]
        if waited:
            if statistics.median(waited) > COMPRESS_WAIT_MAX:
                reasons.append(f"level {lv}'s compression threads waited for a CPU "
                               f"{100 * statistics.median(waited):.0f} % of their time (median)")
        elif statistics.median(use) < COMPRESS_USE_MIN:
            reasons.append(f"level {lv}'s compression got {100 * statistics.median(use):.0f} % of "
                           "the CPU time its batches could use (median): its threads waited")
    reasons += _scaling(probes, guest=True)
    return reasons


def _scaling(probes, guest):
    """The probe on all CPUs: with others busy in its pause, the guest's
    doing; with the guest idle, the host shares its CPUs."""
    for when in ("before", "after"):
        p = (probes or {}).get(when)
        if not p:
            continue
        others = p.get("others_before")
        if (others is not None and others > OTHER_CPU_MAX) != guest:
            continue
        per = p["all_threads_mb_s"] / p["threads"] / p["one_thread_mb_s"]
        if per < PROBE_SCALE_MIN:
            return [f"the probe {when} the series got {100 * per:.0f} % of one thread's speed on "
                    f"each of {p['threads']} threads (CPUs shared"
                    + (" with other processes)" if guest else " on the host)")]
    return []


def _quiet(value):
    return value is None or value <= OTHER_CPU_MAX


def _probe_alone(run):
    """Whether the run's probe tells of the host: others were idle in the
    pause before it and it kept its CPU. A probe that kept its CPU beside
    others' work may still be slowed by them (vCPUs that share a core on
    the host run slower together), so that alone is not enough."""
    on_cpu = run.get("probe_on_cpu")
    return _quiet(run.get("others_before")) and (on_cpu is None or on_cpu >= PROBE_ON_CPU_MIN)


def host_reasons(runs, probes):
    """The host under the guest: steal time, a CPU speed state that changed
    between runs, set-up's first touch of memory spread wide. The last two
    only over the runs that others left alone: a probe or a set-up that
    shared the machine with them tells nothing of the host."""
    reasons = []
    steal = [r["steal"] for r in runs if r.get("steal") is not None]
    if steal and max(steal) > STEAL_MAX:
        reasons.append(f"steal time up to {100 * max(steal):.1f} % (the hypervisor ran others)")
    states = speed_states([r.get("probe_mb_s") if _probe_alone(r) else None for r in runs])
    if len(states) == 2:
        low, high = states
        reasons.append(f"the CPU's speed changed between runs: two states {high['mb_s'] / low['mb_s']:.2f} x "
                       f"apart ({low['mb_s']:.0f} and {high['mb_s']:.0f} MB/s on the one-thread probe; "
                       f"run{'s' if len(low['runs']) > 1 else ''} "
                       f"{', '.join(str(i + 1) for i in low['runs'])} in the slower)")
    setup = [r["phases"]["set-up"] for r in runs if "set-up" in r.get("phases", {})
             and _quiet(r.get("others_before")) and _quiet(r.get("other_cpu"))]
    whole = [r["whole_run_s"] for r in runs if r.get("whole_run_s")]
    if len(setup) > 1 and whole and max(setup) - min(setup) > SETUP_SPREAD_MAX * statistics.median(whole) \
            and max(setup) >= SETUP_RATIO * min(setup):
        reasons.append(f"set-up's first touch of memory took {min(setup):.3f} to {max(setup):.3f} s "
                       "(the host handing out memory at changing speed)")
    reasons += _scaling(probes, guest=False)
    return reasons


def judge(runs, probes, valid_problems, stability=None):
    """runs: run_figures of the kept runs; probes: {"before", "after"} or
    None; stability: {"limit_pct", "until_stable" (its target or None),
    "whole_cv", "work_cv" (the whole run less set-up)}. Returns
    {"verdict", "reasons", "guest": {"alone", "reasons"}, "host":
    {"steady", "reasons"}, "spread": [reasons]}."""
    if valid_problems:
        return {"verdict": "failed", "reasons": list(valid_problems),
                "guest": None, "host": None, "spread": []}
    guest, host = guest_reasons(runs, probes), host_reasons(runs, probes)
    spread = []
    st = stability or {}
    if st.get("until_stable"):
        # The stopping rule tested the whole run's spread; the verdict only
        # says when it never got there.
        if st["whole_cv"] * 100 > st["until_stable"]:
            spread.append(f"the whole run's coefficient of variation stayed at {100 * st['whole_cv']:.1f} % "
                          f"after {len(runs)} runs (the target was {st['until_stable']:g} %)")
    elif st.get("work_cv") is not None and not guest and not host \
            and st["work_cv"] * 100 > st.get("limit_pct", 3.0):
        spread.append(f"the runs after set-up spread {100 * st['work_cv']:.1f} % (coefficient of "
                      f"variation, above {st.get('limit_pct', 3.0):g} %) with no cause seen")
    reasons = guest + host + spread
    return {"verdict": "noisy" if reasons else "quiet", "reasons": reasons,
            "guest": {"alone": not guest, "reasons": guest},
            "host": {"steady": not host, "reasons": host}, "spread": spread}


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
