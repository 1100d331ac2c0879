"""The report as text: the verdict first, the headline speeds, the phases
with their spread against the standard tools, the disclosure."""

from . import machine, store

MiB = 1 << 20


def _spread(s):
    return f"{s['median']:8.3f} {s['min']:8.3f} {s['max']:8.3f} {100 * s['cv']:5.1f}"


def verdict_line(v):
    """The verdict, and for noisy which of guest and host failed. Reports
    made before the two were told apart give their reasons alone."""
    if v["verdict"] == "failed" or "guest" not in v:
        return f"verdict: {v['verdict']}" + (": " + "; ".join(v["reasons"]) if v["reasons"] else "")
    g, h = v["guest"], v["host"]
    parts = [("the guest was the run's alone" if g["alone"] else
              "the guest was not the run's alone: " + "; ".join(g["reasons"])),
             ("the host was steady" if h["steady"] else
              "the host was not steady: " + "; ".join(h["reasons"]))]
    if v.get("spread"):
        parts.append("; ".join(v["spread"]))
    return f"verdict: {v['verdict']}: " + "; ".join(parts)


def _threads(h):
    started = h.get("threads_started")
    return (f"{h['threads']} thread{'s' if h['threads'] != 1 else ''}"
            + (f" ({started} started)" if started and started != h["threads"] else ""))


def _pct(v):
    return f"{100 * v:.0f}%"


def _per_run(values, fmt):
    return " ".join("-" if v is None else fmt(v) for v in values)


def report_lines(rec):
    out = [verdict_line(rec["verdict"]), ""]
    runs = rec["runs"]
    raw = rec["input"]["bytes"]
    out.append(f"tolp on {rec['size_mib']} MiB of {rec['input']['name']} "
               + (f"({raw} bytes decompressed)" if raw is not None else "(its decompressed size not known)")
               + f", levels {' '.join(rec['levels'])}: {runs['kept']} run{'s' if runs['kept'] != 1 else ''}"
               + (" after a discarded warm-up" if runs["warmup"] else "")
               + (f", until the whole run's CV was at most {runs['until_stable']:g} % or "
                  f"{runs['max_runs']} runs" if runs["until_stable"] else "")
               + f"; work files in {rec['work_dir']}")
    for h in rec["headline"]:
        out.append(f"  level {h['level'] + ':':4} compress {h['compress_mb_s']:8.1f} MB/s on {_threads(h)}, "
                   f"decompress {h['decompress_mb_s']:7.1f} MB/s, {h['compressed_bytes']} bytes, "
                   f"stream SHA-512 {h['stream_sha512'][:16]}…")
    out += ["", f"{'phase':24} {'threads':>7} {'median s':>8} {'min s':>8} {'max s':>8} {'CV %':>5}"
                f" {'bound s':>8} {'ratio':>6}  bound made of"]
    for p in rec["phases"]:
        b = p["bound"]
        thr = "" if p["threads"] is None else str(p["threads"])
        bound = f"{b['median']:8.3f} {p['tolp']['median'] / b['median']:6.2f}  {p['bound_how']}" if b else ""
        label = "set-up (first touch)" if p["phase"] == "set-up" else p["phase"]
        out.append(f"{label:24} {thr:>7} {_spread(p['tolp'])} {bound}".rstrip())
    if rec.get("checks"):
        # Outside every phase and the whole run: the driver's memory checks.
        out.append(f"{'driver' + chr(39) + 's checks':24} {'':>7} {_spread(rec['checks'])}")
    w = rec["whole_run"]
    b = w["bound"]
    out.append(f"{'whole run':24} {'':>7} {_spread(w['tolp'])} "
               + (f"{b['median']:8.3f} {w['tolp']['median'] / b['median']:6.2f}" if b else "").rstrip())
    if w.get("work"):
        out.append(f"  without set-up's first touch of memory: median {w['work']['median']:.3f} s, "
                   f"CV {100 * w['work']['cv']:.1f} %")
    out.append(f"  the process from start to end by its record: median {w['process_wall']['median']:.3f} s; "
               f"timed from outside: {w['outside_wall']['median']:.3f} s")
    n = rec["noise"]
    out += ["", "noise: other CPU use on the usable CPUs per run "
            + _per_run([r["other_cpu"] for r in n["runs"]], _pct)
            + "; steal " + _per_run([r["steal"] for r in n["runs"]], lambda v: f"{100 * v:.1f}%")
            + "; load before " + _per_run([r["load_before"] for r in n["runs"]], lambda v: f"{v:.1f}")]
    if any(r.get("others_before") is not None for r in n["runs"]):
        out.append("  other CPU use in the idle pause before each run "
                   + _per_run([r.get("others_before") for r in n["runs"]], _pct))
    if any(r.get("probe_mb_s") for r in n["runs"]):
        states = n.get("speed_states") or []
        out.append("  one-thread probe before each run (SHA-512 MB/s) "
                   + _per_run([r.get("probe_mb_s") for r in n["runs"]], lambda v: f"{v:.0f}")
                   + ("; two speed states: " + " and ".join(f"{st['mb_s']:.0f}" for st in states)
                      + ("" if any(r.startswith("the CPU's speed changed")
                                   for r in (rec["verdict"].get("host") or {}).get("reasons", [])) else
                         " (not the host's: other processes shared the probes' CPUs)")
                      if len(states) == 2 else "; one speed state"))
    if any(r.get("serial_waited") is not None for r in n["runs"]):
        out.append("  phases outside compression: time waiting for a CPU "
                   + _per_run([r.get("serial_waited") for r in n["runs"]], _pct))
    for lv in rec["levels"]:
        use = [r["compress_cpu_use"].get(lv) for r in n["runs"]]
        out.append(f"  level {lv} compression CPU time / (wall x threads its batches fill): "
                   + " ".join("-" if u is None else f"{100 * u:.0f}%" for u in use))
        waited = [(r.get("compress_waited") or {}).get(lv) for r in n["runs"]]
        if any(w is not None for w in waited):
            out.append(f"  level {lv} compression threads' time waiting for a CPU: "
                       + " ".join("-" if w is None else f"{100 * w:.0f}%" for w in waited))
    if n["probe"]:
        pb, pa = n["probe"]["before"], n["probe"]["after"]
        out.append(f"  probe (SHA-512 MB/s) before: {pb['one_thread_mb_s']:.0f} on 1 thread, "
                   f"{pb['all_threads_mb_s']:.0f} on {pb['threads']}; after: {pa['one_thread_mb_s']:.0f}, "
                   f"{pa['all_threads_mb_s']:.0f}")
    m = rec["memory"]
    out += ["", f"peak memory: {m['peak_rss_kib'] / 1024:.1f} MiB resident (largest of the runs); "
                f"memory rule: {m['predicted_bytes'] / MiB:.1f} MiB"
                + (f", at its peak in level {m['peak_level']}" if m.get("peak_level") else "")]
    out += ["", "valid: " + ("yes, every run passed with the same transcript and stream digests"
                             if rec["valid"] else "NO: " + "; ".join(rec["validity_problems"]))]
    out += [""] + machine.short_lines(rec["machine"])
    if rec.get("command"):
        out.append("command: " + store.short_command(rec["command"]))
    return out


def table2_lines(t2):
    out = ["", f"Table 2: compression by thread count, level {t2['level']}, {t2['size_mib']} MiB = "
               f"{t2['chunks']} chunks of {t2['chunk_mib']} MiB, {t2['usable_cpus']} usable CPUs; "
               f"median of {t2['runs']} runs",
           "",
           f"{'threads':>7} {'tolp s':>8} {'min s':>8} {'max s':>8} {'speed-up':>8} {'per thread':>10} "
           f"{'batch limit':>11} {'xz -T s':>8} {'speed-up':>8} {'tolp/xz':>7}"]
    for r in t2["rows"]:
        n, s = r["threads"], r["tolp"]
        out.append(f"{n:7d} {s['median']:8.3f} {s['min']:8.3f} {s['max']:8.3f} {r['speedup']:8.2f} "
                   f"{r['speedup'] / n:10.2f} {r['batch_limit']:11.2f} {r['xz_s']:8.3f} "
                   f"{r['xz_speedup']:8.2f} {s['median'] / r['xz_s']:7.2f}")
    ct = t2["chunk_times_s"]
    out.append("batch limit: the speed-up that batches of that many chunks, each as long as its "
               "slowest chunk, allow;\n  single-thread chunk times "
               f"{ct['min']:.3f} s to {ct['max']:.3f} s, {ct['sum']:.3f} s in all")
    if t2["skipped_counts"]:
        out.append(f"(thread counts {', '.join(map(str, t2['skipped_counts']))} left out: more than "
                   f"the {t2['usable_cpus']} usable CPUs)")
    return out
