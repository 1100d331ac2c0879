"""The regression gate (--fail-above R), one for compare mode and the A/B
series, with three outcomes a CI job can trust:
  0  B is not slower than R times A, with confidence (the interval wholly
     below R)
  1  B is slower than R times A, with confidence (wholly above R)
  2  it cannot be judged: no interval (too few runs or pairs, an old
     report), an interval that holds R, workloads that differ, or a side
     whose runs disagree on what they computed
and one line that says which and why."""

PASS, FAIL, UNJUDGED = 0, 1, 2


def judge(name, fail_above, ci, cannot=(), what="the whole run"):
    """ci: the 95 % interval of B/A of `what` or None; cannot: the
    reasons, found before, why B cannot be judged at all. Returns
    (status, line)."""
    if cannot:
        return UNJUDGED, f"gate: {name} cannot be judged: " + "; ".join(cannot)
    if ci is None:
        return UNJUDGED, (f"gate: {name} cannot be judged: no interval for {what} "
                          "(too few runs or pairs)")
    lo, hi = ci
    if lo > fail_above:
        return FAIL, (f"gate: {name} is slower than A by more than {fail_above:g}x in {what} "
                      f"with 95 % confidence (interval {lo:.3f} .. {hi:.3f})")
    if hi < fail_above:
        return PASS, (f"gate: {name} passes: not slower than {fail_above:g}x in {what} "
                      f"with 95 % confidence (interval {lo:.3f} .. {hi:.3f})")
    return UNJUDGED, (f"gate: {name} cannot be judged: the interval of {what} {lo:.3f} .. {hi:.3f} "
                      f"holds {fail_above:g} (more runs needed)")


def worst(statuses):
    """One status for several reports: any failure fails; else any that
    cannot be judged makes the whole cannot-be-judged."""
    statuses = list(statuses)
    return FAIL if FAIL in statuses else UNJUDGED if UNJUDGED in statuses else PASS


def workload_differences(name, a, b):
    """Reasons two workloads cannot be set against each other, from dicts
    with the keys input_sha512, size_mib and levels."""
    out = []
    for key, what in (("input_sha512", "inputs"), ("size_mib", "sizes"), ("levels", "levels")):
        if a.get(key) != b.get(key):
            shown = (lambda v: (v or "-")[:16] + "…") if key == "input_sha512" else str
            out.append(f"the {what} differ (A {shown(a.get(key))}, {name} {shown(b.get(key))})")
    return out
