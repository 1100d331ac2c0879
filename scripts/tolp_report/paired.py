"""Statistics of paired runs: one run of A and one of B back to back, so
that the machine's drift between pairs cancels in their ratio.

The ratio of a series of pairs is the Hodges-Lehmann estimate of the
paired log-ratios (the median of their Walsh averages) and its interval
the exact Wilcoxon signed-rank one: rank-based, so a pair that a page
fault storm or a changed CPU speed hit moves it little, and exact for any
number of pairs.

A series that runs until its question is decided looks at the interval
only at a few planned pair counts, each at the level 1 - alpha / looks
(Bonferroni over the looks): whatever look it stops at, the chance that
the interval it stopped on misses the true ratio is at most alpha, so a
decision is wrong at most that often."""

import bisect
import math
import statistics

ALPHA = 0.05
FIRST_LOOK = 10
LOOK_GROWTH = 1.5


def _signed_rank_counts(n):
    """How many of the 2^n sign patterns give each signed-rank sum
    T+ = 0 .. n(n+1)/2: the subsets of {1..n} by their sum."""
    counts = [1]
    for r in range(1, n + 1):
        grown = counts + [0] * r
        for t, c in enumerate(counts):
            grown[t + r] += c
        counts = grown
    return counts


def rank_k(n, level):
    """The k of the interval from the k-th smallest to the k-th largest
    Walsh average: the largest k with P(T+ < k) <= (1 - level) / 2. 0
    when n pairs are too few for that level."""
    counts = _signed_rank_counts(n)
    limit = (1 - level) / 2 * 2 ** n
    k, below = 0, 0
    while k < len(counts) and below + counts[k] <= limit:
        below += counts[k]
        k += 1
    return k


def walsh_averages(d):
    return sorted((d[i] + d[j]) / 2 for i in range(len(d)) for j in range(i, len(d)))


def log_interval(d, level=1 - ALPHA):
    """The Hodges-Lehmann estimate of the log-ratios d and their exact
    `level` interval, or None for the interval when d is too short."""
    w = walsh_averages(d)
    k = rank_k(len(d), level)
    return statistics.median(w), ((w[k - 1], w[-k]) if k else None)


def ratio_interval(a, b, level=1 - ALPHA):
    """Pairs of times a[i], b[i]: the ratio B/A and its interval."""
    est, ci = log_interval([math.log(y) - math.log(x) for x, y in zip(a, b)], level)
    return math.exp(est), (None if ci is None else (math.exp(ci[0]), math.exp(ci[1])))


def planned_looks(max_pairs, first=FIRST_LOOK, growth=LOOK_GROWTH):
    """The pair counts at which a series that runs until decided looks:
    from `first`, growing by `growth` each time, the last at max_pairs."""
    looks, n = [], first
    while n < max_pairs:
        looks.append(n)
        n = max(n + 1, math.ceil(n * growth))
    return looks + [max_pairs]


def look_level(looks, alpha=ALPHA):
    return 1 - alpha / len(looks)


def decide(ci, fail_above=None, equal_pct=None):
    """What an interval of B/A decides of the questions asked: "slower"
    (wholly above fail_above), "equal" (within +-equal_pct %), "not
    slower" (wholly below fail_above), or None."""
    if ci is None:
        return None
    lo, hi = ci
    if fail_above is not None and lo > fail_above:
        return "slower"
    if equal_pct is not None and 1 - equal_pct / 100 <= lo and hi <= 1 + equal_pct / 100:
        return "equal"
    if fail_above is not None and hi < fail_above:
        return "not slower"
    return None


def pairs_needed(n, estimate, ci, fail_above=None, equal_pct=None):
    """About how many more pairs the nearest decision needs, with the
    interval narrowing as 1/sqrt(pairs); None when the estimate sits on a
    threshold (no number of pairs is sure to decide)."""
    if ci is None:
        return None
    half = (math.log(ci[1]) - math.log(ci[0])) / 2
    centre = math.log(estimate)
    reach = []
    if fail_above is not None:
        reach.append(abs(centre - math.log(fail_above)))
    if equal_pct is not None:
        reach.append(math.log(1 + equal_pct / 100) - abs(centre))
    best = max(reach, default=0.0)
    if best <= 0 or half <= 0:
        return None
    return max(1, math.ceil(n * (half / best) ** 2) - n)


def run_until_decided(draw, max_pairs, fail_above=None, equal_pct=None, alpha=ALPHA):
    """The stopping rule on any source of paired log-ratios: draw() gives
    the next one. Returns (decision or None, pairs used, estimate, ci)."""
    looks = planned_looks(max_pairs)
    level = look_level(looks, alpha)
    d = []
    for n in looks:
        while len(d) < n:
            d.append(draw())
        est, ci = log_interval(d, level)
        ratio_ci = None if ci is None else (math.exp(ci[0]), math.exp(ci[1]))
        got = decide(ratio_ci, fail_above, equal_pct)
        if got:
            return got, n, math.exp(est), ratio_ci
    return None, len(d), math.exp(est), ratio_ci


def false_decision(decision, true_ratio, fail_above=None, equal_pct=None):
    """Whether a decision is wrong for a known true ratio."""
    if decision == "slower":
        return true_ratio <= fail_above
    if decision == "not slower":
        return true_ratio >= fail_above
    if decision == "equal":
        return abs(true_ratio - 1) > equal_pct / 100
    return False


def next_look(looks, n):
    """The first planned look after n pairs, or None."""
    i = bisect.bisect_right(looks, n)
    return looks[i] if i < len(looks) else None
