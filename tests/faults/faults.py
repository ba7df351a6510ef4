#!/usr/bin/env python3
"""Every I/O failure and every crash point of a real update, tried one at a time.

A merge-way update (installed database and shipped update made with `rosterdb sample`) is run
once under strace to list the file-related system calls it makes. Then, for every such call
and every occurrence N, a fresh installation is updated with strace injecting at N:

  error  EIO at N (and ENOSPC for calls that write). Afterwards the installed database is byte
         for byte the original or the merged one; exit status 0 only with the merged one; a run
         that failed before the swap leaves the original; the update is still in the working
         folder unless the merged database is installed; no stray file (the copy's temporary
         ".<name>.XXXXXX.tmp") in the database or working folder.
  kill   SIGKILL at N, then the program is run again as the player would (a fresh copy of the
         update if the first run consumed it). Afterwards the installed database is the merged
         one, or that second run showed CopyFailed and the installed database is exactly the
         original or the merged one.

The merge runs for three installations: everything on one filesystem; the working folder on
another one (/dev/shm), so the final rename is a copy; and a system without renameat2 and
copy_file_range (both injected to fail with ENOSYS), so the link and read/write fallbacks run.
A fourth installation has no database yet: the first install copies the update, and the
database afterwards is either still missing or exactly the update.

Exit status 0 when every point held, 1 when any did not, 77 (skipped) when strace cannot trace.
"""

import argparse
import collections
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from installation import (COPY_FAILED, DATABASE, BACKUP, Installation,  # noqa: E402
                          expected_merge, make_sample)

SKIP = 77

# Calls that write data somewhere: a full disk is tried for them as well as an I/O error.
WRITING = {"write", "writev", "pwrite64", "pwritev", "pwritev2", "copy_file_range", "sendfile",
           "fsync", "fdatasync", "fallocate", "ftruncate"}
RENAMING = {"rename", "renameat", "renameat2", "link", "linkat"}

LSAN_UNDER_PTRACE = b"LeakSanitizer does not work under ptrace"

TRACE_LINE = re.compile(r"^(\d+)\s+(\w+)\((.*)$")


class Variant:
    def __init__(self, name, describe, work_base=None, always=(), first_install=False, scale=0):
        self.name = name
        self.describe = describe
        self.work_base = work_base   # folder on another filesystem for the working folder
        self.always = dict(always)   # syscall -> errno injected at every call
        self.first_install = first_install
        self.scale = scale           # of the sample databases: 0 is a few KiB, K about K MiB
        self.data = None             # their Samples
        self.before = None           # the installed database before the run (None: no file)
        self.after = None            # and after a successful one
        self.census = None           # [(syscall, arguments)] of the main process, in order
        self.counts = None
        self.swap_at = None          # index in census of the rename to the backup name

    def strace_always(self):
        args = []
        for call, error in sorted(self.always.items()):
            args += ["-e", "inject=%s:error=%s" % (call, error)]
        return args


class Point:
    def __init__(self, variant, call, occurrence, kind, position):
        self.variant = variant
        self.call = call
        self.occurrence = occurrence
        self.kind = kind          # "EIO", "ENOSPC" or "KILL"
        self.position = position  # index of this call in the variant's census

    def label(self):
        return "%s %s #%d %s" % (self.variant.name, self.call, self.occurrence, self.kind)


class Context:
    def __init__(self, args, base):
        self.program = os.path.abspath(args.rosterupdate)
        self.strace = args.strace
        self.base = base
        self.keep = args.keep


class Samples:
    """The installed database and the update of one size, and the results expected from them."""

    def __init__(self, rosterdb, folder, scale):
        name = os.path.join(folder, "scale%d-" % scale)
        self.original = make_sample(rosterdb, name + "installed.dbf", 1, scale)
        self.update = make_sample(rosterdb, name + "update.dbf", 2, scale)
        self.merged = expected_merge(self.original, self.update)
        self.twice = expected_merge(self.update, self.update)


def describe(contents, variant):
    data = variant.data
    if contents is None:
        return "missing"
    if contents == data.original:
        return "the original"
    if contents == data.merged:
        return "the merged database"
    if contents == data.twice:
        return "the update merged into itself"
    if contents == data.update:
        return "the update" + ("" if variant.first_install else
                               " as shipped (the player's records lost)")
    return "other contents (%d bytes)" % len(contents)


def new_installation(ctx, variant, name):
    root = tempfile.mkdtemp(prefix=name + ".", dir=ctx.base)
    work = None
    if variant.work_base is not None:
        work = tempfile.mkdtemp(prefix=name + ".", dir=variant.work_base)
    inst = Installation(root, work)
    inst.lay_out(variant.before, variant.data.update)
    return inst


def run_traced(ctx, inst, variant, injections, trace_to=os.devnull):
    """Runs the update under strace. `injections` are (syscall, "error=EIO:when=3") pairs; with
    none, every call is traced into `trace_to`. strace only injects into calls it traces, and
    decoding only those keeps the runs fast."""
    command = [ctx.strace, "-f", "-qq", "-o", trace_to]
    if injections:
        traced = sorted(set(variant.always) | {call for call, _ in injections})
        command += ["-e", "trace=" + ",".join(traced)]
    command += variant.strace_always()
    for call, how in injections:
        command += ["-e", "inject=%s:%s" % (call, how)]
    command += ["--", ctx.program, "1.5"]
    return inst.run(command, traced=True)


# ---- the successful run ----------------------------------------------------------------------

def take_census(ctx, variant):
    """Runs one clean update under strace, checks it, and lists the main process's file-related
    calls. Returns a list of problems (empty when the run went as expected)."""
    inst = new_installation(ctx, variant, "census-" + variant.name)
    trace = os.path.join(inst.root, "trace")
    try:
        result = run_traced(ctx, inst, variant, [], trace_to=trace)
        with open(trace, errors="replace") as f:
            lines = f.read().splitlines()
        problems = []
        installed = inst.read(inst.installed)
        if result.returncode != 0 or installed != variant.after:
            problems.append("clean run: exit %d, installed database %s; stderr: %s" % (
                result.returncode, describe(installed, variant),
                result.stderr.decode(errors="replace")))
        if not variant.first_install:
            if inst.read(inst.snapshot) != variant.data.update:
                problems.append("clean run: the snapshot is not the update as shipped")
            if os.path.exists(inst.backup) or os.path.exists(inst.update):
                problems.append("clean run: the backup or the update was left behind")
        if inst.strays():
            problems.append("clean run left %s" % ", ".join(inst.strays()))
    finally:
        inst.remove()

    census = []
    main_pid = None
    for line in lines:
        match = TRACE_LINE.match(line)
        if match is None:
            continue
        pid, call, arguments = match.groups()
        if main_pid is None:
            main_pid = pid
        if pid == main_pid and call in FILE_CALLS and call not in variant.always:
            census.append((call, arguments))
    if not census:
        problems.append("strace saw no file-related call")
    variant.census = census
    variant.counts = collections.Counter(call for call, _ in census)
    for index, (call, arguments) in enumerate(census):
        if call in RENAMING and '/' + BACKUP + '"' in arguments:
            variant.swap_at = index
            break
    if variant.swap_at is None and not variant.first_install:
        problems.append("the clean run never renamed the database to the backup name")
    return problems


# The calls of strace's %file and %desc classes on x86-64 that a C++ program of this kind can
# make. Left out: memory mappings (mmap), which are the allocator's, not the update's files, and
# execve, the program's own start, which strace does not tamper with.
FILE_CALLS = {
    "read", "write", "open", "openat", "openat2", "close", "close_range", "stat", "fstat",
    "lstat", "newfstatat", "statx", "statfs", "fstatfs", "access", "faccessat", "faccessat2",
    "lseek", "pread64", "pwrite64", "readv", "writev", "preadv", "pwritev", "preadv2",
    "pwritev2", "ioctl", "fcntl", "dup", "dup2", "dup3", "fsync", "fdatasync", "sync_file_range",
    "ftruncate", "truncate", "fallocate", "copy_file_range", "sendfile", "splice", "getdents64",
    "rename", "renameat", "renameat2", "link", "linkat", "symlink", "symlinkat", "unlink",
    "unlinkat", "mkdir", "mkdirat", "rmdir", "readlink", "readlinkat", "chmod", "fchmod",
    "fchmodat", "chown", "fchown", "fchownat", "lchown", "utimensat", "futimesat", "flock",
    "fadvise64", "getcwd", "chdir", "fchdir", "poll", "ppoll", "select",
    "pselect6", "epoll_wait", "inotify_add_watch", "memfd_create", "pipe", "pipe2",
}


# ---- one injection point ---------------------------------------------------------------------

def try_point(ctx, point):
    """Runs the update with one fault. Returns (point, problems, notes)."""
    inst = new_installation(ctx, point.variant, "case")
    problems = []
    notes = []
    try:
        if point.kind == "KILL":
            check_kill(ctx, inst, point, problems, notes)
        else:
            check_error(ctx, inst, point, problems, notes)
    except subprocess.TimeoutExpired:
        problems.append("the run did not end within a minute")
    if problems and ctx.keep:
        notes.append("kept in " + inst.root)
    else:
        inst.remove()
    return point, problems, notes


def check_error(ctx, inst, point, problems, notes):
    injection = (point.call, "error=%s:when=%d" % (point.kind, point.occurrence))
    result = run_traced(ctx, inst, point.variant, [injection])
    status = result.returncode
    if LSAN_UNDER_PTRACE in result.stderr:
        # The fault kept a sanitized build's runtime from reading its options (it reads
        # /proc/self/environ itself), so it ran the leak check under strace and failed at exit:
        # the status is the runtime's, not the program's. The files are still checked.
        notes.append("exit status hidden by LeakSanitizer under ptrace")
        status = None
    variant = point.variant
    installed = inst.read(inst.installed)
    if installed not in (variant.before, variant.after):
        problems.append("installed database %s (exit %s)"
                        % (describe(installed, variant), status))
    if status == 0 and installed != variant.after:
        problems.append("exit 0 but the installed database is %s"
                        % describe(installed, variant))
    if status is not None and status != 0:
        if (variant.swap_at is not None and point.position < variant.swap_at and
                installed != variant.before):
            problems.append("failed before the swap, but the installed database is %s"
                            % describe(installed, variant))
        if installed == variant.before and not os.path.exists(inst.update):
            problems.append("failed and the update is gone from the working folder: the "
                            "player cannot try again")
    strays = inst.strays()
    if strays:
        problems.append("left behind: " + ", ".join(strays))
    if os.path.exists(inst.backup):
        notes.append("backup left beside the installed database (exit %s)" % status)


def check_kill(ctx, inst, point, problems, notes):
    injection = (point.call, "signal=KILL:when=%d" % point.occurrence)
    first = run_traced(ctx, inst, point.variant, [injection])
    if first.returncode != -9:
        notes.append("not killed at %s #%d: the run made fewer calls than the census "
                     "(exit %d)" % (point.call, point.occurrence, first.returncode))
    killed_with = inst.read(inst.installed)
    after_kill = describe(killed_with, point.variant)
    # A first install that was complete when the kill came makes the rerun a second update,
    # which merges the update into itself.
    expected = point.variant.after
    if point.variant.first_install and killed_with == point.variant.data.update:
        expected = point.variant.data.twice
    strays = inst.strays()
    if strays:
        # The temporary's random part would make every note different.
        notes.append("left behind by the kill: " + ", ".join(
            re.sub(r"\.[A-Za-z0-9]{6}\.tmp$", ".XXXXXX.tmp", name) for name in strays))

    # The player runs the program again from the same folder; a player who unpacks the update
    # once more first gets a fresh copy of it even where the killed run left one, merged in part
    # or whole.
    reruns = [("the update left in place", inst)]
    if os.path.exists(inst.update) and inst.read(inst.update) != point.variant.data.update:
        again = inst.clone(tempfile.mkdtemp(prefix="again.", dir=ctx.base))
        reruns.append(("a fresh update", again))
    else:
        with open(inst.update, "wb") as f:
            f.write(point.variant.data.update)
    for how, target in reruns:
        if target is not inst:
            with open(target.update, "wb") as f:
                f.write(point.variant.data.update)
        check_rerun(ctx, point.variant, target, how, after_kill, expected, problems, notes)
        if target is not inst:
            target.remove()


def check_rerun(ctx, variant, inst, how, after_kill, expected, problems, notes):
    second = inst.run([ctx.program, "1.5"])
    installed = inst.read(inst.installed)
    copy_failed = COPY_FAILED in second.stderr.decode(errors="replace")
    found = "after the kill %s; rerun with %s: exit %d, installed database %s" % (
        after_kill, how, second.returncode, describe(installed, variant))
    # A failed rerun may leave either database, but always one.
    kept = [data for data in (variant.before, variant.after) if data is not None]
    if installed != expected and not (copy_failed and installed in kept):
        problems.append(found + ("" if copy_failed else ", no CopyFailed"))
    elif second.returncode == 0 and installed != expected:
        problems.append(found)
    if copy_failed:
        notes.append("rerun with %s showed CopyFailed (installed: %s)"
                     % (how, describe(installed, variant)))
    snapshot = inst.read(inst.snapshot)
    if snapshot is not None and snapshot != variant.data.update:
        notes.append("after a rerun with %s the snapshot is %s, not the update as shipped"
                     % (how, describe(snapshot, variant)))


# ---- main ------------------------------------------------------------------------------------

def points_of(variant):
    points = []
    seen = collections.Counter()
    for position, (call, _) in enumerate(variant.census):
        seen[call] += 1
        kinds = ["EIO", "KILL"] + (["ENOSPC"] if call in WRITING else [])
        for kind in kinds:
            points.append(Point(variant, call, seen[call], kind, position))
    return points


def strace_works(strace):
    try:
        return subprocess.run([strace, "-f", "-o", os.devnull, "--", "true"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        return False


def other_filesystem(base):
    """A writable folder on another filesystem than `base`, or None."""
    for candidate in ("/dev/shm", "/run", "/var/tmp"):
        try:
            if os.stat(candidate).st_dev != os.stat(base).st_dev and os.access(candidate, os.W_OK):
                return candidate
        except OSError:
            pass
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rosterupdate", required=True)
    parser.add_argument("--rosterdb", required=True)
    parser.add_argument("--strace", default=shutil.which("strace") or "strace")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--keep", action="store_true", help="keep the folders of failed points")
    parser.add_argument("--variants", default="same-fs,cross-fs,old-kernel,first",
                        help="comma-separated installations to try")
    args = parser.parse_args()

    if not strace_works(args.strace):
        print("faults: skipped, strace is missing or cannot trace here")
        return SKIP

    base = tempfile.mkdtemp(prefix="rosterupdate-faults.")
    elsewhere_folders = []
    try:
        ctx = Context(args, base)

        variants = [Variant("same-fs", "everything on one filesystem")]
        elsewhere = other_filesystem(base)
        if elsewhere is not None:
            elsewhere_folders.append(tempfile.mkdtemp(prefix="rosterupdate-faults.", dir=elsewhere))
            variants.append(Variant("cross-fs", "working folder on " + elsewhere,
                                    work_base=elsewhere_folders[-1]))
        else:
            print("faults: no second filesystem, the cross-filesystem rename is not tried")
        # Databases of 2 MiB where the copy reads and writes through its 1 MiB buffer, so that
        # a copy stopped half-way would leave a partial file to be found.
        variants.append(Variant("old-kernel", "renameat2 and copy_file_range fail with ENOSYS, "
                                "2 MiB databases", scale=2,
                                always={"renameat2": "ENOSYS", "copy_file_range": "ENOSYS"}))
        variants.append(Variant("first", "first install: no database yet, the update is copied "
                                "by read and write (copy_file_range fails), 2 MiB", scale=2,
                                first_install=True, always={"copy_file_range": "ENOSYS"}))

        chosen = args.variants.split(",")
        variants = [v for v in variants if v.name in chosen]
        samples = {}
        for variant in variants:
            if variant.scale not in samples:
                samples[variant.scale] = Samples(args.rosterdb, base, variant.scale)
            data = variant.data = samples[variant.scale]
            if data.merged in (data.original, data.update):
                print("faults: the samples carry nothing over; the checks would prove nothing")
                return 1
            variant.before = None if variant.first_install else data.original
            variant.after = data.update if variant.first_install else data.merged
        failed_census = False
        for variant in variants:
            for problem in take_census(ctx, variant):
                print("faults: %s: %s" % (variant.name, problem))
                failed_census = True
        if failed_census:
            return 1

        print_census(variants)
        points = [p for v in variants for p in points_of(v)]
        failures = []
        notes = collections.Counter()
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            for point, problems, point_notes in pool.map(lambda p: try_point(ctx, p), points):
                for note in point_notes:
                    notes["%s, %s: %s" % (point.variant.name, point.kind, note)] += 1
                if problems:
                    failures.append((point, problems))

        for note, count in sorted(notes.items()):
            print("note: %s (%d points)" % (note, count))
        for point, problems in failures:
            print("FAILED %s: %s" % (point.label(), "; ".join(problems)))
        print("faults: %d tried, %d held" % (len(points), len(points) - len(failures)))
        if failures and args.keep:
            elsewhere_folders = base = None  # the failed points' folders are in there
        return 1 if failures else 0
    finally:
        for folder in elsewhere_folders or []:
            shutil.rmtree(folder, ignore_errors=True)
        if base is not None:
            shutil.rmtree(base, ignore_errors=True)


def print_census(variants):
    calls = sorted({c for v in variants for c in v.counts})
    print("file-related system calls of a successful update (calls per run):")
    print("  %-18s" % "syscall" + "".join("%12s" % v.name for v in variants))
    for call in calls:
        print("  %-18s" % call + "".join("%12s" % (v.counts.get(call, "-") if call not in v.always
                                                   else "ENOSYS") for v in variants))
    for v in variants:
        print("  %s: %s" % (v.name, v.describe))


if __name__ == "__main__":
    sys.exit(main())
