"""What a report tells about the machine and the build, for a result to be
reproducible: the CPU to its stepping and microcode, the flags that matter
to compression and hashing, caches, SMT and NUMA, hypervisor, kernel and
mitigations, huge pages; the build as tolp's phase record describes it;
the OpenMP runtime tolp loads."""

import glob
import os
import platform
import re
import subprocess

# Flags that decide the SHA-512 path and liblzma's speed, or tell a guest.
FLAGS = ["avx", "avx2", "avx512f", "avx512bw", "avx512vl", "bmi1", "bmi2", "sha_ni", "sse4_1",
         "sse4_2", "ssse3", "pclmulqdq", "popcnt", "erms", "fsrm", "hypervisor",
         "sha512", "sha3", "asimd", "sve"]


def _read(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return None


def cpu_record():
    info = {}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if not line.strip():
                    break  # the first CPU is enough
                key, _, value = line.partition(":")
                info[key.strip()] = value.strip()
    except OSError:
        pass
    flags = set((info.get("flags") or info.get("Features") or "").split())
    caches = []
    for d in sorted(glob.glob("/sys/devices/system/cpu/cpu0/cache/index*")):
        level, kind, size = (_read(os.path.join(d, n)) for n in ("level", "type", "size"))
        shared = _read(os.path.join(d, "shared_cpu_list"))
        if level and size:
            caches.append({"level": int(level), "type": kind, "size": size, "shared_cpus": shared})
    nodes = glob.glob("/sys/devices/system/node/node[0-9]*")
    siblings = _read("/sys/devices/system/cpu/cpu0/topology/thread_siblings_list")
    return {"vendor": info.get("vendor_id") or info.get("CPU implementer"),
            "model_name": info.get("model name") or info.get("Model"),
            "family": info.get("cpu family") or info.get("CPU architecture"),
            "model": info.get("model") or info.get("CPU part"),
            "stepping": info.get("stepping") or info.get("CPU revision"),
            "microcode": info.get("microcode"),
            "mhz": info.get("cpu MHz"),
            "flags": sorted(f for f in FLAGS if f in flags),
            "caches": caches,
            "smt": _read("/sys/devices/system/cpu/smt/active"),
            "cpu0_thread_siblings": siblings,
            "numa_nodes": len(nodes) or None,
            "online_cpus": os.cpu_count(), "usable_cpus": len(os.sched_getaffinity(0)),
            "usable_cpu_list": _cpu_list(sorted(os.sched_getaffinity(0))),
            "hypervisor": hypervisor(flags), "container": _detect_virt("--container"), "arch": platform.machine()}


def _cpu_list(cpus):
    out, start = [], None
    for i, c in enumerate(cpus):
        if start is None:
            start = c
        if i + 1 == len(cpus) or cpus[i + 1] != c + 1:
            out.append(f"{start}" if start == c else f"{start}-{c}")
            start = None
    return ",".join(out)


def _detect_virt(kind):
    try:
        res = subprocess.run(["systemd-detect-virt", kind], capture_output=True, text=True, timeout=5)
    except (OSError, subprocess.SubprocessError):
        return None
    got = res.stdout.strip()
    return got if got and got != "none" else None


def hypervisor(flags):
    """The hypervisor's kind where the system says, else whether the CPU
    flag tells of one."""
    kind = _detect_virt("--vm") or _read("/sys/hypervisor/type")
    if kind:
        return kind
    return "yes (kind not known)" if "hypervisor" in flags else None


def mitigations():
    out = {}
    for p in sorted(glob.glob("/sys/devices/system/cpu/vulnerabilities/*")):
        out[os.path.basename(p)] = _read(p)
    return out


def memory_bytes():
    text = _read("/proc/meminfo") or ""
    m = re.search(r"MemTotal:\s+(\d+) kB", text)
    return int(m.group(1)) * 1024 if m else None


def thp(name):
    text = _read(f"/sys/kernel/mm/transparent_hugepage/{name}")
    m = re.search(r"\[(\w+)\]", text or "")
    return m.group(1) if m else text


def openmp_runtime(tolp):
    """The OpenMP library tolp loads (ldd), by its file name."""
    try:
        res = subprocess.run(["ldd", tolp], capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.SubprocessError):
        return None
    for line in res.stdout.splitlines():
        m = re.search(r"(lib(g?omp|iomp5)[^ ]*) => (\S+)", line)
        if m:
            return os.path.realpath(m.group(3)) if os.path.exists(m.group(3)) else m.group(1)
    return None


def machine_record(tolp, run_line, huge_used):
    """The machine and the build: run_line is the first line of tolp's
    phase record; huge_used what the runs were seen to hold."""
    run_line = run_line or {}
    return {"cpu": cpu_record(), "memory_bytes": memory_bytes(),
            "kernel": f"{platform.system()} {platform.release()} {platform.version()}",
            "mitigations": mitigations(),
            "huge_pages": {"transparent": thp("enabled"), "defrag": thp("defrag"),
                           "advised_by_tolp": (run_line.get("huge_pages") or {}).get("advised"),
                           **huge_used},
            "build": {k: run_line.get(k) for k in ("version", "commit", "compiler", "flags",
                                                  "liblzma", "liblzma_build", "sha512_path")},
            "openmp": {"runtime": openmp_runtime(tolp), "max_threads": run_line.get("omp_max_threads"),
                       "env": run_line.get("omp_env") or {}, "record": run_line.get("openmp")}}


def liblzma_text(build):
    """The liblzma a build used, in a few words: its version, where it came
    from and how it was linked ("5.4.1, the system's, shared"; "5.4.1, from
    source 5.4.1-1+deb12u2, static"). Reports from before the record named
    the library give the version alone."""
    lb = build.get("liblzma_build") or {}
    if not lb:
        return build.get("liblzma") or "-"
    origin = f"from source {lb.get('source')}" if lb.get("origin") == "source" else "the system's"
    return f"{lb.get('version')}, {origin}, {lb.get('linkage')}"


def liblzma_origin_text(build):
    """Where that liblzma's code came from: the system's package and file,
    or the compiler and flags that built it with what -march=native meant;
    "-" for a report that does not say."""
    lb = build.get("liblzma_build") or {}
    if not lb:
        return "-"
    if lb.get("origin") == "source":
        native = f" (-march=native: {lb['native_arch']})" if lb.get("native_arch") else ""
        return f"{lb.get('compiler')}, {lb.get('flags')}{native}"
    return f"package {lb.get('package') or '-'}, {lb.get('file') or '-'}"


def openmp_text(openmp):
    """The OpenMP runtime and the OpenMP version's date ("libgomp, OpenMP
    201511"); "-" for a report that does not say."""
    o = (openmp or {}).get("record") or {}
    if not o:
        return "-"
    return f"{o.get('runtime') or '-'}, OpenMP {o.get('version') or '-'}"


def short_lines(m):
    """The disclosure in a few lines for the text report."""
    c, b, h = m["cpu"], m["build"], m["huge_pages"]
    caches = ", ".join(f"L{x['level']}{'d' if x['type'] == 'Data' else 'i' if x['type'] == 'Instruction' else ''} {x['size']}"
                       for x in c["caches"])
    vulnerable = [k for k, v in m["mitigations"].items() if v and v.startswith("Vulnerable")]
    omp_env = " ".join(f"{k}={v}" for k, v in sorted(m["openmp"]["env"].items())) or "no OMP_* set"
    return [
        f"CPU: {c['vendor']} {c['model_name']} (family {c['family']} model {c['model']} stepping "
        f"{c['stepping']}, microcode {c['microcode']}); {c['usable_cpus']} of {c['online_cpus']} CPUs "
        f"usable ({c['usable_cpu_list']}); SMT {c['smt'] or '-'}; NUMA nodes {c['numa_nodes'] or '-'}; "
        f"hypervisor {c['hypervisor'] or 'none seen'}"
        + (f"; container {c['container']}" if c.get("container") else ""),
        f"  flags: {' '.join(c['flags']) or '-'}; caches: {caches or '-'}",
        f"kernel: {m['kernel']}; mitigations: {len(m['mitigations'])} listed"
        + (f", vulnerable: {', '.join(vulnerable)}" if vulnerable else ", none vulnerable"),
        f"huge pages: transparent {h['transparent']} (defrag {h['defrag']}), "
        + ("used" if h.get("used") else "not used" if h.get("used") is False else "use unknown"),
        f"build: {b['version']} ({b['compiler']}, {b['flags']}); liblzma {liblzma_text(b)}; "
        f"SHA-512 path {b['sha512_path']}",
        f"  liblzma built: {liblzma_origin_text(b)}",
        f"OpenMP: {m['openmp']['runtime'] or '-'} ({openmp_text(m['openmp'])}), "
        f"{m['openmp']['max_threads']} threads; {omp_env}",
    ]
