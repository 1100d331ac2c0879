"""The run's rules as the C++ code has them: tolp_memory_rule --json prints
the levels (as tolp reads them), their chunk sizes, chunk and thread counts
and the memory need. The report keeps no copy of any of it."""

import json
import os
import subprocess
import sys


def rule(tool, size_mib, levels, threads=None):
    """The rule for size_mib MiB at the level arguments, with the OpenMP
    runtime's default threads or OMP_NUM_THREADS=threads. A level the tool
    refuses ends the report with the tool's message."""
    env = dict(os.environ)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    try:
        res = subprocess.run([tool, "--json", str(size_mib)] + list(levels), env=env,
                             capture_output=True, text=True)
    except OSError as e:
        sys.exit(f"report: cannot run {tool}: {e}")
    if res.returncode != 0:
        said = (res.stderr.strip() or res.stdout.strip()).replace("\n", "; ")
        sys.exit(f"report: {os.path.basename(tool)} refused size {size_mib} with levels "
                 f"{' '.join(levels)}: {said}")
    try:
        got = json.loads(res.stdout)
        got["levels"] = list(got["levels"])
    except (ValueError, KeyError, TypeError) as e:
        sys.exit(f"report: {tool} --json printed no rule ({e}): {res.stdout[:200]!r}")
    return got


def level_of(r, arg):
    """The rule's entry for one level argument."""
    for lv in r["levels"]:
        if lv["arg"] == arg:
            return lv
    sys.exit(f"report: the memory rule has no entry for level {arg}")
