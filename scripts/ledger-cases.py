#!/usr/bin/env python3
"""Runs side by side that share a memory limit: does each see the others?

Usage: scripts/ledger-cases.py [--tolp BIN] [--base BIN] [--tries N] [--case NAME ...]
       scripts/ledger-cases.py --check [--tolp BIN]

Each case starts tolp as a harness would (size 1 at level 0, a 64 KiB
input) where the machine gives what the case needs, and tells how each run
ended: "pass" (status 0, both streams as a plain run's but for the lines
the case expects), "refused" (status 1, the memory line last on standard error),
"killed" (a signal: the kernel's OOM killer), or "other". The limit of each
case's cgroup is 1.5 times the run's memory rule: one run fits, two do not.

  siblings     two runs started together in sibling cgroups under the limited one
  users        two runs started together in the limited cgroup, one as root and
               one as the user nobody
  full-shm     two runs started together in the limited cgroup, in a mount
               namespace whose /dev/shm is a full tmpfs
  full-all     one run in a mount namespace whose /dev/shm and /tmp/tolp-mem are
               both full
  pid-ns       two runs started together in the limited cgroup, each in a pid
               namespace of its own (unshare -p -f --mount-proc)
  forged-small a forged record of the user nobody asking for 2^62 bytes, held by
               a live process in a cgroup of 64 MiB; one run in the limited cgroup
  forged-here  the same record held by a process of nobody's in the run's own cgroup
  forged-dead  the same record held by nobody
  forged-junk  a record that is not one, held by a live process

The forged cases and full-all use private tmpfs mounts on /dev/shm and
/tmp/tolp-mem (inside `unshare -m`), so the machine's own are never touched;
the rest of /tmp stays visible, where a build and its inputs may live.

--tries N (default 8) runs every case N times and prints, per case, how the
runs ended, for --tolp and, with --base, for an older build beside it.
--check runs every case once and fails (status 1) unless no run was killed,
every refused run has its line (with the part other runs reserved where
they had not yet taken it all), at least one run of each pair passed, and
each single run ended as its case expects;
a case the machine cannot run is skipped with the reason (status 77 when
all are). Needs root: cgroups, namespaces and another user.
"""

import argparse
import hashlib
import lzma
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
NOT_RESERVED = ("tolp: no reservation record could be written; this run is not reserved against "
                "other runs that share its memory limits")
REFUSAL = re.compile(r"(Error: input size \d+ MiB( at level \w+)? needs \d+ bytes of memory, but this "
                     r"process may use \d+ bytes \([a-z -]+\)|tolp_mem_load: .*)"
                     r"(, of which (\d+) bytes are reserved by (\d+) other runs?)?")
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
FORGED_NEED = 1 << 62
FORGED = "tolp-reservation 1\nneed %020d\ncgroup /\nids\n" % FORGED_NEED
RECORD = "/dev/shm/tolp-mem/run-0123456789abcdef0123456789abcdef"


class Skip(Exception):
    pass


def sh(cmd, **kw):
    return subprocess.run(cmd, shell=isinstance(cmd, str), capture_output=True, text=True, **kw)


def own_memory_cgroup():
    """This process's memory cgroup folder and its kind (v1 or v2)."""
    v1 = v2 = None
    with open("/proc/self/cgroup") as f:
        for line in f:
            num, controllers, path = line.rstrip("\n").split(":", 2)
            if "memory" in controllers.split(","):
                v1 = path
            elif num == "0" and controllers == "":
                v2 = path
    if v1 is not None and os.path.isdir("/sys/fs/cgroup/memory" + v1):
        return "/sys/fs/cgroup/memory" + v1.rstrip("/"), "v1"
    if v2 is not None and os.path.exists("/sys/fs/cgroup" + v2.rstrip("/") + "/cgroup.controllers"):
        return "/sys/fs/cgroup" + v2.rstrip("/"), "v2"
    raise Skip("no memory cgroup of this process to be found")


class Cgroups:
    """Child cgroups of this process's own, made with unique names and
    removed, children first, at the end."""

    def __init__(self):
        self.base, self.kind = own_memory_cgroup()
        self.made = []

    def make(self, name, limit=None, parent=None):
        path = os.path.join(parent or self.base, name)
        try:
            os.mkdir(path)
            self.made.append(path)
            if self.kind == "v2":
                with open(os.path.join(os.path.dirname(path), "cgroup.subtree_control"), "w") as f:
                    f.write("+memory")
            if limit is not None:
                with open(os.path.join(path, "memory.limit_in_bytes" if self.kind == "v1" else "memory.max"),
                          "w") as f:
                    f.write(str(limit))
        except OSError as e:
            raise Skip("no writable memory cgroup here: %s" % e)
        return path

    def remove(self):
        for path in reversed(self.made):
            for _ in range(50):
                try:
                    os.rmdir(path)
                    break
                except OSError:
                    time.sleep(0.1)
        self.made = []


def enter(cgroup):
    """A shell prefix that moves the shell into `cgroup`, then runs "$0" "$@"."""
    return "echo $$ > '%s/cgroup.procs' && exec \"$0\" \"$@\"" % cgroup


class Namespace:
    """A mount namespace kept alive by a sleeping process, with private
    tmpfs mounts made by `mounts` (shell commands)."""

    def __init__(self, mounts):
        if not shutil.which("unshare") or not shutil.which("nsenter"):
            raise Skip("no unshare or nsenter")
        self.proc = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c", mounts + " && echo ready && exec sleep 600"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if line.strip() != "ready":
            err = self.proc.stderr.read()
            self.proc.wait()
            raise Skip("no private mount namespace can be made here: " + err.strip())

    def prefix(self):
        return ["nsenter", "-t", str(self.proc.pid), "-m", "--"]

    def close(self):
        self.proc.kill()
        self.proc.wait()


def ensure_tmp_ledger_dir():
    """The ledger's folder under /tmp, made as a run would make it, so that
    a private mount can cover it alone."""
    path = "/tmp/tolp-mem"
    try:
        os.mkdir(path)
        os.chmod(path, 0o1777)
    except FileExistsError:
        pass
    if not os.path.isdir(path) or os.path.islink(path):
        raise Skip("%s is not a folder here" % path)
    return path


def skip_without_shm(tolp):
    """LLVM's OpenMP runtime maps a file of /dev/shm when it starts: where
    /dev/shm is full, the first write to it kills the process (SIGBUS)
    before tolp has run a line. The full cases judge tolp, not that."""
    ldd = shutil.which("ldd")
    if ldd and "libomp" in subprocess.run([ldd, tolp], capture_output=True, text=True).stdout:
        raise Skip("this build's OpenMP runtime (LLVM's libomp) cannot start where /dev/shm is full")


def fill(path):
    return "(dd if=/dev/zero of=%s/fill bs=4096 2>/dev/null || true)" % path


class Input:
    def __init__(self, tolp, work):
        self.dir = tempfile.mkdtemp(prefix="ledger-", dir=work)
        os.chmod(self.dir, 0o755)  # the user nobody reads it too
        raw = b"".join(b"word%d " % (i % 977) for i in range(12000))[:65536]
        self.path = os.path.join(self.dir, "in.xz")
        with open(self.path, "wb") as f:
            f.write(lzma.compress(raw, preset=0))
        os.chmod(self.path, 0o644)
        self.digest = hashlib.sha512(raw).hexdigest()
        rule = os.path.join(os.path.dirname(tolp), "tolp_memory_rule")
        out = subprocess.run([rule, "--input", self.path, "1", "0"], capture_output=True, text=True, check=True)
        self.need = int(out.stdout.split()[-1])
        # What a plain run prints: a run that passes prints the same.
        plain = subprocess.run(self.args(tolp), capture_output=True, text=True)
        if plain.returncode != 0:
            raise Skip("a plain run fails here: " + plain.stderr.strip())
        self.plain = (plain.stdout, plain.stderr)

    def args(self, tolp):
        return [tolp, self.path, "1", self.digest, "-1", "-1", "0"]

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def outcome(inp, proc, out, err, allowed=()):
    lines = [l for l in err.splitlines() if l not in allowed]
    if proc.returncode < 0:
        return "killed", None
    if proc.returncode == 0 and (out, "".join(l + "\n" for l in lines)) == inp.plain:
        return "pass", None
    if proc.returncode == 1 and lines:
        m = REFUSAL.fullmatch(lines[-1])
        if m:
            return "refused", m
    return "other", (proc.returncode, err.strip()[-300:])


def run_together(commands, timeout=300):
    """Starts every command at once; (Popen, out, err) of each."""
    procs = [subprocess.Popen(c, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for c in commands]
    results = []
    for p in procs:
        try:
            out, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
        results.append((p, out, err))
    return results


def pair_case(tolp, work, kind):
    cg = Cgroups()
    ns = None
    inp = Input(tolp, work)
    try:
        limit = inp.need * 3 // 2
        top = cg.make("tolp-ledger-%d-%s" % (os.getpid(), kind), limit)
        args = inp.args(tolp)
        if kind == "siblings":
            cmds = [["sh", "-c", enter(cg.make(n, parent=top))] + args for n in ("a", "b")]
        elif kind == "users":
            probe = sh(NOBODY + ["sh", "-c", 'test -x "$0" && test -r "$1"', tolp, inp.path])
            if probe.returncode != 0:
                raise Skip("the user nobody cannot run %s on %s" % (tolp, inp.path))
            cmds = [["sh", "-c", enter(top)] + args, ["sh", "-c", enter(top)] + NOBODY + args]
        elif kind == "full-shm":
            skip_without_shm(tolp)
            ns = Namespace("mount -t tmpfs -o size=64k tolp-shm /dev/shm && " + fill("/dev/shm"))
            cmds = [ns.prefix() + ["sh", "-c", enter(top)] + args for _ in range(2)]
        elif kind == "pid-ns":
            if sh(["unshare", "-p", "-f", "--mount-proc", "true"]).returncode != 0:
                raise Skip("no pid namespace can be made here")
            cmds = [["sh", "-c", enter(top), "unshare", "-p", "-f", "--mount-proc"] + args for _ in range(2)]
        results = run_together(cmds)
        return [outcome(inp, p, out, err) for p, out, err in results]
    finally:
        if ns:
            ns.close()
        cg.remove()
        inp.close()


def single_case(tolp, work, kind):
    cg = Cgroups()
    inp = Input(tolp, work)
    ns = forger = None
    try:
        limit = inp.need * 3 // 2
        top = cg.make("tolp-ledger-%d-%s" % (os.getpid(), kind), limit)
        # Only the ledger's own folder under /tmp is masked: the build and
        # its inputs may live under /tmp (a clone made there, a CI work tree).
        tmp_mask = ensure_tmp_ledger_dir()
        if kind == "full-all":
            skip_without_shm(tolp)
            ns = Namespace("mount -t tmpfs -o size=64k tolp-shm /dev/shm && mount -t tmpfs -o size=64k,mode=1777 "
                           "tolp-tmp " + tmp_mask + " && " + fill("/dev/shm") + " && " + fill(tmp_mask))
        else:
            ns = Namespace("mount -t tmpfs -o size=16m tolp-shm /dev/shm && mount -t tmpfs -o size=16m,mode=1777 "
                           "tolp-tmp " + tmp_mask + " && mkdir -m 1777 /dev/shm/tolp-mem")
            text = "a record that is not one\n" if kind == "forged-junk" else FORGED
            owner = "65534"
            made = sh(ns.prefix() + ["sh", "-c", 'printf "%%s" "$1" > %s && chmod 0644 %s && chown "$2" %s'
                                     % (RECORD, RECORD, RECORD), "sh", text, owner])
            if made.returncode != 0:
                raise Skip("cannot plant the record: " + made.stderr.strip())
            if kind != "forged-dead":
                where = cg.make("tolp-ledger-%d-forger" % os.getpid(), 64 << 20) if kind in ("forged-small", "forged-junk") else top
                hold = ("import fcntl, sys, time\nf = open(sys.argv[1])\nfcntl.flock(f, fcntl.LOCK_EX)\n"
                        "print('held', flush=True)\ntime.sleep(600)\n")
                who = NOBODY if owner == "65534" else []
                forger = subprocess.Popen(ns.prefix() + ["sh", "-c", enter(where)] + who +
                                          [sys.executable, "-c", hold, RECORD],
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                if forger.stdout.readline().strip() != "held":
                    raise Skip("the forger could not hold the record: " + forger.stderr.read().strip())
        (p, out, err), = run_together([ns.prefix() + ["sh", "-c", enter(top)] + inp.args(tolp)])
        allowed = (NOT_RESERVED,) if kind == "full-all" else ()
        result = outcome(inp, p, out, err, allowed)
        if kind == "full-all" and result[0] == "pass" and NOT_RESERVED not in err.splitlines():
            result = ("pass, unsaid", None)
        return [result]
    finally:
        if forger:
            forger.kill()
            forger.wait()
        if ns:
            ns.close()
        cg.remove()
        inp.close()


PAIRS = ["siblings", "users", "full-shm", "pid-ns"]
SINGLES = ["full-all", "forged-small", "forged-here", "forged-dead", "forged-junk"]
# What a single run must do, for --check.
EXPECT = {"full-all": "pass", "forged-small": "pass", "forged-here": "refused", "forged-dead": "pass",
          "forged-junk": "pass"}


def run_case(tolp, work, kind):
    return pair_case(tolp, work, kind) if kind in PAIRS else single_case(tolp, work, kind)


def check(tolp, work):
    failed = skipped = 0
    for kind in PAIRS + SINGLES:
        try:
            results = run_case(tolp, work, kind)
        except Skip as e:
            print("%-13s SKIPPED: %s" % (kind, e))
            skipped += 1
            continue
        problems = []
        for name, detail in results:
            if name in ("killed", "other"):
                problems.append("%s %s" % (name, detail or ""))
        if kind in PAIRS and not any(n == "pass" for n, _ in results):
            problems.append("neither run passed")
        if kind in EXPECT and results[0][0] != EXPECT[kind]:
            problems.append("expected %s, got %s" % (EXPECT[kind], results[0][0]))
        if kind == "forged-here" and results[0][0] == "refused":
            # The forged need counts no more than the cgroup's limit.
            m = results[0][1]
            if m.group(4) is None or int(m.group(4)) >= FORGED_NEED:
                problems.append("the forged record counted beyond its cgroup's limit: " + m.group(0))
        print("%-13s %s%s" % (kind, " + ".join(n for n, _ in results),
                               "" if not problems else "  FAILED: " + "; ".join(problems)))
        failed += bool(problems)
    if failed:
        return 1
    return 77 if skipped == len(PAIRS + SINGLES) else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tolp", default=os.path.join(HERE, "..", "build", "tolp"))
    ap.add_argument("--base")
    ap.add_argument("--tries", type=int, default=8)
    ap.add_argument("--case", action="append")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--work", help="folder for the inputs (default: beside the binary)")
    a = ap.parse_args()
    tolp = os.path.abspath(a.tolp)
    work = a.work or os.path.dirname(tolp)
    if os.geteuid() != 0:
        print("SKIPPED: the cases need root (cgroups, namespaces, another user)")
        return 77
    if a.check:
        return check(tolp, work)
    builds = [("tolp", tolp)] + ([("base", os.path.abspath(a.base))] if a.base else [])
    print("load: %s; %d tries per case; a cell counts how the runs ended" % (open("/proc/loadavg").read().split()[0],
                                                                         a.tries))
    print("%-13s %s" % ("case", "".join("%-40s" % name for name, _ in builds)))
    for kind in a.case or PAIRS + SINGLES:
        cells = []
        for _, binary in builds:
            counts = {}
            try:
                for _ in range(a.tries):
                    for name, _ in run_case(binary, work, kind):
                        counts[name] = counts.get(name, 0) + 1
                cells.append(", ".join("%d %s" % (v, k) for k, v in sorted(counts.items())))
            except Skip as e:
                cells.append("skipped: %s" % e)
        print("%-13s %s" % (kind, "".join("%-40s" % c for c in cells)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
