"""The JSON report: written with every run's figures, loaded back for
compare mode. Format 2 has runs and spreads; format 1 (reports made before
the phase record) kept only the best time of each phase."""

import json
import sys

from . import machine

FORMAT = "tolp-report/2"
OLD_FORMATS = ("tolp-report/1",)


def write(rec, path):
    with open(path, "w") as f:
        json.dump(rec, f, indent=1)
        f.write("\n")


def load(path):
    try:
        with open(path) as f:
            rec = json.load(f)
    except (OSError, ValueError) as e:
        sys.exit(f"report: cannot read {path}: {e}")
    if not isinstance(rec, dict) or rec.get("format") not in (FORMAT,) + OLD_FORMATS:
        sys.exit(f"report: {path} is not a tolp report ({FORMAT})")
    return rec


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


def about(rec):
    """The few facts compare mode sets side by side."""
    if rec["format"] == FORMAT:
        m = rec["machine"]
        return {"created": rec.get("created"), "verdict": rec["verdict"]["verdict"],
                "cpu": f"{m['cpu'].get('model_name')} {m['cpu'].get('family')}/{m['cpu'].get('model')}/"
                       f"{m['cpu'].get('stepping')}", "usable_cpus": m["cpu"]["usable_cpus"],
                "liblzma": machine.liblzma_text(m["build"]), "liblzma_built": machine.liblzma_origin_text(m["build"]),
                "openmp": machine.openmp_text(m.get("openmp")), "compiler": m["build"].get("compiler"),
                "commit": m["build"].get("version"),
                "input": f"{rec['size_mib']} MiB of {rec['input']['name']}",
                "input_sha512": rec["input"]["sha512"], "size_mib": rec["size_mib"], "size_text": f"{rec['size_mib']} MiB",
                "levels": " ".join(rec["levels"]), "runs": str(len(rec["whole_run"]["tolp"]["runs"]))}
    t1, m, v = rec["table1"], rec["machine"], rec["versions"]
    return {"created": rec.get("created"), "verdict": "-", "cpu": m.get("cpu_model"),
            "usable_cpus": m.get("usable_cpus"), "liblzma": v.get("liblzma"), "liblzma_built": "-",
            "openmp": "-",
            "compiler": v.get("compiler"), "commit": (v.get("commit") or "-")[:12],
            "input": f"{t1['size_mib']} MiB of {t1['input']}", "input_sha512": t1["input_sha512"],
            "size_mib": t1["size_mib"], "size_text": f"{t1['size_mib']} MiB", "levels": " ".join(t1["levels"]),
            "runs": f"best of {t1['runs']}"}
