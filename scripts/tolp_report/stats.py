"""Statistics of repeated runs, from the standard library. The median is the
headline (robust to the one run a shared machine slows down), the spread is
min, max and the coefficient of variation. A ratio of two series gets a
95 % interval that is rank-based and exact for any number of runs (the
Hodges-Lehmann interval of the shift of the log times, from the
Mann-Whitney distribution): a bootstrap of the median with five runs a
side is too narrow. Paired runs have their own statistics (paired.py)."""

import math
import statistics


def summary(values):
    """median, min, max, cv (sample standard deviation over the mean; 0 for
    one value) and the values themselves."""
    vals = [float(v) for v in values]
    mean = statistics.fmean(vals)
    cv = statistics.stdev(vals) / mean if len(vals) > 1 and mean > 0 else 0.0
    return {"median": statistics.median(vals), "min": min(vals), "max": max(vals),
            "cv": cv, "runs": vals}


def cv(values):
    return summary(values)["cv"] if values else 0.0


def _u_counts(n, m):
    """How many orderings of n + m distinct values give each Mann-Whitney U
    (0 .. n*m): f(n, m, u) = f(n-1, m, u-m) + f(n, m-1, u)."""
    f = [[[1] for _ in range(m + 1)] for _ in range(n + 1)]
    for i in range(1, n + 1):
        for j in range(1, m + 1):
            a, b = f[i - 1][j], f[i][j - 1]
            size = i * j + 1
            row = [0] * size
            for u, c in enumerate(a):
                if u + j < size:
                    row[u + j] += c
            for u, c in enumerate(b):
                row[u] += c
            f[i][j] = row
    return f[n][m]


def ratio_interval(a, b, level=0.95):
    """The ratio median(b) / median(a) and a `level` interval for the ratio
    of b's times to a's: from the n x m ratios of every b to every a, the
    k-th smallest and k-th largest, k from the exact distribution of U.
    None when the runs are too few for that level (three a side)."""
    ratio = statistics.median(b) / statistics.median(a)
    counts = _u_counts(len(a), len(b))
    total = sum(counts)
    k, below = 0, 0
    while below + counts[k] <= (1 - level) / 2 * total:
        below += counts[k]
        k += 1
    if k == 0:
        return ratio, None
    logs = sorted(math.log(y) - math.log(x) for x in a for y in b)
    return ratio, (math.exp(logs[k - 1]), math.exp(logs[-k]))


def within_noise(interval):
    return interval is not None and interval[0] <= 1.0 <= interval[1]


def median_of(values):
    return statistics.median(values)
