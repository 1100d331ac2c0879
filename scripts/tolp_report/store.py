"""The JSON report: written with every run's figures, loaded back for
compare mode. Format 2 has runs and spreads; format 1 (reports made before
the phase record) kept only the best time of each phase."""

import fcntl
import json
import os
import shutil
import sys
import tempfile

from . import machine

FORMAT = "tolp-report/2"
OLD_FORMATS = ("tolp-report/1",)


def write(rec, path):
    with open(path, "w") as f:
        json.dump(rec, f, indent=1)
        f.write("\n")


def check_out_dir(out):
    """Ends the report at once when its files could not be written in the
    end: before any measurement, not after all of them."""
    try:
        os.makedirs(out, exist_ok=True)
        fd, path = tempfile.mkstemp(prefix=".tolp-report-check.", dir=out)
        os.close(fd)
        os.remove(path)
    except OSError as e:
        sys.exit(f"report: cannot write to the output folder {out}: {e.strerror}")


def write_whole(out, texts, more=None):
    """Files into the output folder, each written whole under a temporary
    name and renamed into place while holding the folder's lock: two
    reports into one folder leave one report's files, never a mix. texts:
    {name: text or a record for JSON}; more(folder) writes further files
    (the plots) beside them first."""
    stage = tempfile.mkdtemp(prefix=".tolp-report-new.", dir=out)
    try:
        for name, body in texts.items():
            if isinstance(body, str):
                with open(os.path.join(stage, name), "w") as f:
                    f.write(body)
            else:
                write(body, os.path.join(stage, name))
        if more:
            more(stage)
        with open(os.path.join(out, ".tolp-report.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            for name in sorted(os.listdir(stage)):
                os.replace(os.path.join(stage, name), os.path.join(out, name))
    finally:
        shutil.rmtree(stage, ignore_errors=True)


def load(path):
    try:
        with open(path) as f:
            rec = json.load(f)
    except (OSError, ValueError) as e:
        sys.exit(f"report: cannot read {path}: {e}")
    if not isinstance(rec, dict) or rec.get("format") not in (FORMAT,) + OLD_FORMATS:
        sys.exit(f"report: {path} is not a tolp report ({FORMAT})")
    missing = _missing(rec)
    if missing:
        sys.exit(f"report: {path} is a {rec['format']} report without {missing}")
    return rec


def _runs(series):
    return isinstance(series, list) and series and all(isinstance(x, (int, float)) and x > 0
                                                        for x in series)


def _missing(rec):
    """What compare mode needs and the report lacks, or None: a file cut
    short, or a report of no runs."""
    try:
        if rec["format"] == FORMAT:
            if not _runs(rec.get("whole_run", {}).get("tolp", {}).get("runs")) or not rec.get("phases"):
                return "runs"
            if not all(_runs(p["tolp"]["runs"]) for p in rec["phases"]):
                return "the runs of every phase"
            for key in ("input", "size_mib", "levels", "machine"):
                if key not in rec:
                    return f'its "{key}"'
            rec["input"]["sha512"]
        else:
            t1 = rec["table1"]
            if not t1["phases"] or not t1["whole_run"]["tolp_s"]:
                return "runs"
            for key in ("size_mib", "input", "input_sha512", "levels"):
                t1[key]
    except (KeyError, TypeError, IndexError):
        return "the runs and figures a report holds"
    return None


# Format 1's phase labels, as the phases of the record name them.
_OLD_LABELS = {"set-up: arguments, buffers": "set-up", "load: read + decompress": "load",
               "load: digest check": "load", "load: size + digest": "load"}


def phase_series(rec):
    """{phase label: [seconds of every run]} and the whole run's series. A
    format 1 report gives its one best time per phase, its load steps added
    up, its digest checks as "digest"."""
    if rec["format"] == FORMAT:
        series = {p["phase"]: p["tolp"]["runs"] for p in rec["phases"]}
        return series, rec["whole_run"]["tolp"]["runs"]
    series = {}
    for p in rec["table1"]["phases"]:
        label = p["phase"]
        if label == "exit":
            continue
        label = _OLD_LABELS.get(label, label.replace(": digest check", ": digest"))
        series[label] = [series.get(label, [0.0])[0] + p["tolp_s"]]
    return series, [rec["table1"]["whole_run"]["tolp_s"]]


def short_command(argv):
    """tolp's command line with its files by their names and the input's
    digest cut short: the JSON keeps it in full."""
    if not argv:
        return None
    out = []
    for arg in argv:
        if len(arg) == 128 and all(c in "0123456789abcdefABCDEF" for c in arg):
            arg = arg[:16] + "…"
        elif "/" in arg:
            arg = arg.rsplit("/", 1)[1]
        out.append(arg)
    return " ".join(out)


def about(rec):
    """The few facts compare mode sets side by side."""
    if rec["format"] == FORMAT:
        m = rec["machine"]
        cpu, build = m.get("cpu") or {}, m.get("build") or {}
        return {"created": rec.get("created"), "verdict": (rec.get("verdict") or {}).get("verdict"),
                "cpu": f"{cpu.get('model_name')} {cpu.get('family')}/{cpu.get('model')}/"
                       f"{cpu.get('stepping')}", "usable_cpus": cpu.get("usable_cpus"),
                "liblzma": machine.liblzma_text(build), "liblzma_built": machine.liblzma_origin_text(build),
                "openmp": machine.openmp_text(m.get("openmp")), "compiler": build.get("compiler"),
                "commit": build.get("version"), "flags": build.get("flags"),
                "command": short_command(rec.get("command")),
                "input": f"{rec['size_mib']} MiB of {rec['input']['name']}",
                "input_sha512": rec["input"]["sha512"], "size_mib": rec["size_mib"], "size_text": f"{rec['size_mib']} MiB",
                "levels": " ".join(rec["levels"]), "runs": str(len(rec["whole_run"]["tolp"]["runs"]))}
    t1, m, v = rec["table1"], rec["machine"], rec["versions"]
    return {"created": rec.get("created"), "verdict": "-", "cpu": m.get("cpu_model"),
            "usable_cpus": m.get("usable_cpus"), "liblzma": v.get("liblzma"), "liblzma_built": "-",
            "openmp": "-",
            "compiler": v.get("compiler"), "commit": (v.get("commit") or "-")[:12],
            "flags": None, "command": None,
            "input": f"{t1['size_mib']} MiB of {t1['input']}", "input_sha512": t1["input_sha512"],
            "size_mib": t1["size_mib"], "size_text": f"{t1['size_mib']} MiB", "levels": " ".join(t1["levels"]),
            "runs": f"best of {t1['runs']}"}
