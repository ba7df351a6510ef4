#!/usr/bin/env python3
"""Every I/O failure and every crash point of a real update, tried one at a time.

An update is run once under strace to list the file-related system calls it makes, and that
clean run's trace is checked for the order that survives a power cut: the merged update synced
before the installed database is renamed to the backup name, the database folder synced after
the swap's renames and before the backup is deleted, and every copy's temporary synced before
it takes its target's name. Then, for every such call and every occurrence N, a fresh
installation is updated with strace injecting at N; a fault that was not injected exactly once
(or a kill that did not kill) fails the point, since it tried nothing:

  error  EIO at N (and ENOSPC for calls that write);
  kill   SIGKILL at N, then the program is run again as the player would.

What each must leave is judged by judge.py, as in the sweep of the Windows program: the
installed database byte for byte the player's one or the new one, the snapshot the one from
before the run unless the new database is installed, no stray file (the copy's temporary
".<name>.XXXXXX.tmp"), and a backup left by a run that installed the new database removed by
the next update.

The merge runs for three installations: everything on one filesystem; the working folder on
another one (/dev/shm), so the final rename is a copy; and a system without renameat2 and
copy_file_range (both injected to fail with ENOSYS), so the link and read/write fallbacks run.
Three more take the other ways: no database yet (the first install copies the update by read
and write); a database whose header the merge refuses (the update is copied over it); and only
the backup that an interrupted swap left (it is put back under the database's name, then
merged; until then the backup alone is the player's database).

Exit status 0 when every point held, 1 when any did not, 77 (skipped) when strace cannot trace.
"""

import argparse
import collections
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import trace  # noqa: E402
from installation import (BACKUP, DATABASE, LOG, SNAPSHOT,  # noqa: E402
                          Installation, expected_merge, make_sample, write_file)
from judge import (Expected, after_failure_problems, failed_run_problems,  # noqa: E402
                   finished_backup_problems, kill_problems, leaves_work)

SKIP = 77

# The new snapshot's name until the swap is done; only then does it become SNAPSHOT.
SNAPSHOT_TEMPORARY = "lastupdateq7000.new"
# The run's own copy of the update in the db folder, which the merge writes.
MERGED = "vntq7000.new"

# Calls that write data somewhere: a full disk is tried for them as well as an I/O error.
WRITING = {"write", "writev", "pwrite64", "pwritev", "pwritev2", "copy_file_range", "sendfile",
           "fsync", "fdatasync", "fallocate", "ftruncate"}
RENAMING = {"rename", "renameat", "renameat2", "link", "linkat"}

LSAN_UNDER_PTRACE = b"LeakSanitizer does not work under ptrace"


# How an installation is laid out before the run, and so which way the update goes.
MERGE = "merge"            # a good installed database: merged, swapped in with a backup
FIRST = "first"            # no database: the update is copied in
OVERWRITE = "overwrite"    # a database with a damaged header: the update is copied over it
RECOVERY = "recovery"      # only the backup of an interrupted swap: put back, then merged


class Variant:
    def __init__(self, name, describe, way=MERGE, work_base=None, always=(), scale=0):
        self.name = name
        self.describe = describe
        self.way = way
        self.work_base = work_base   # folder on another filesystem for the working folder
        self.always = dict(always)   # syscall -> errno injected at every call
        self.scale = scale           # of the sample databases: 0 is a few KiB, K about K MiB
        self.data = None             # their Samples
        self.before = None           # the player's database before the run (None: no file)
        self.after = None            # the installed database after a successful run
        self.census = None           # [(syscall, touches the log)] of the main process, in order
        self.counts = None
        self.swap_at = None          # index in census of the rename to the backup name
        self.expected = None         # judge.Expected of its databases

    @property
    def copies(self):
        """Whether the update is copied in rather than merged."""
        return self.way in (FIRST, OVERWRITE)

    def strace_always(self):
        args = []
        for call, error in sorted(self.always.items()):
            args += ["-e", "inject=%s:error=%s" % (call, error)]
        return args


class Point:
    def __init__(self, variant, call, occurrence, kind, position, logging):
        self.variant = variant
        self.call = call
        self.occurrence = occurrence
        self.kind = kind          # "EIO", "ENOSPC" or "KILL"
        self.position = position  # index of this call in the variant's census
        self.logging = logging    # the call works on the run's log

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
        # headerFlags other than 0: a header the merge does not take.
        self.damaged = self.original[:4] + b"\x01\x00" + self.original[6:]


def new_installation(ctx, variant, name):
    root = tempfile.mkdtemp(prefix=name + ".", dir=ctx.base)
    work = None
    if variant.work_base is not None:
        work = tempfile.mkdtemp(prefix=name + ".", dir=variant.work_base)
    inst = Installation(root, work)
    inst.lay_out(None if variant.way == RECOVERY else variant.before, variant.data.update)
    if variant.way == RECOVERY:
        write_file(inst.backup, variant.before)
    return inst


def run_traced(ctx, inst, variant, injections, trace_to):
    """Runs the update under strace, tracing into `trace_to`. `injections` are (syscall,
    "error=EIO:when=3") pairs; with none, every call is traced. strace only injects into calls
    it traces, and decoding only those keeps the runs fast."""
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
    """Runs one clean update under strace, checks it and the order of its syncs and renames,
    and lists the main process's file-related calls. Returns a list of problems (empty when the
    run went as expected)."""
    inst = new_installation(ctx, variant, "census-" + variant.name)
    trace_file = os.path.join(inst.root, "trace")
    try:
        result = run_traced(ctx, inst, variant, [], trace_file)
        with open(trace_file, errors="replace") as f:
            calls = trace.read_trace(f.read().splitlines(), inst.work)
        problems = []
        installed = inst.read(inst.installed)
        if result.returncode != 0 or installed != variant.after:
            problems.append("clean run: exit %d, installed database %s; stderr: %s" % (
                result.returncode, variant.expected.describe(installed),
                result.stderr.decode(errors="replace")))
        if not variant.copies:
            if inst.read(inst.snapshot) != variant.data.update:
                problems.append("clean run: the snapshot is not the update as shipped")
            problems += snapshot_order_problems(calls, inst)
            if os.path.exists(inst.backup) or os.path.exists(inst.update):
                problems.append("clean run: the backup or the update was left behind")
        if inst.strays():
            problems.append("clean run left %s" % ", ".join(inst.strays()))
        copied = [DATABASE] if variant.copies else [MERGED]
        for problem in trace.durability_problems(calls, inst.db, inst.work, DATABASE, BACKUP,
                                                 copied, merged=not variant.copies):
            problems.append("clean run: " + problem)
        backup = os.path.realpath(inst.backup)
    finally:
        inst.remove()

    census = [c for c in calls if c.name in FILE_CALLS and c.name not in variant.always]
    if not census:
        problems.append("strace saw no file-related call")
    variant.census = [(c.name, os.path.basename(c.path or "") == LOG) for c in census]
    variant.counts = collections.Counter(call for call, _ in variant.census)
    for index, call in enumerate(census):
        if call.name in trace.RENAMES and call.target == backup:
            variant.swap_at = index
            break
    if variant.swap_at is None and not variant.copies:
        problems.append("the clean run never renamed the database to the backup name")
    return problems


def snapshot_order_problems(calls, inst):
    """The snapshot takes its name from its temporary after the update has taken the installed
    database's name and before the backup goes, so that a failed run never changes it and a run
    killed after the swap leaves the snapshot the installed database was merged from."""
    db = trace.canonical(inst.db)
    temporary, snapshot = os.path.join(db, SNAPSHOT_TEMPORARY), os.path.join(db, SNAPSHOT)
    installed, backup = os.path.join(db, DATABASE), os.path.join(db, BACKUP)
    named = [i for i, c in enumerate(calls) if c.name in trace.RENAMES and c.ok and
             c.path == temporary and c.target == snapshot]
    if not named:
        return ["clean run: the snapshot did not take its name from %s" % SNAPSHOT_TEMPORARY]
    moved = [i for i, c in enumerate(calls) if c.name in trace.RENAMES and c.ok and
             c.target == installed]
    removed = [i for i, c in enumerate(calls) if c.name in trace.UNLINKS and c.ok and
               c.path == backup]
    if not moved or named[0] < moved[-1] or (removed and named[0] > removed[0]):
        return ["clean run: the snapshot took its name outside the swap's end (after the update "
                "took the installed name, before the backup was deleted)"]
    return []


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


def injected_calls(trace_file, call):
    try:
        with open(trace_file, errors="replace") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return 0
    matches = (trace.LINE.match(line) for line in lines if "(INJECTED)" in line)
    return sum(1 for match in matches if match is not None and match.group(2) == call)


def check_error(ctx, inst, point, problems, notes):
    injection = (point.call, "error=%s:when=%d" % (point.kind, point.occurrence))
    trace_file = os.path.join(inst.root, "trace")
    result = run_traced(ctx, inst, point.variant, [injection], trace_file)
    status = result.returncode
    # A point that did not fire tried nothing: the run made other calls than the census.
    fired = injected_calls(trace_file, point.call)
    if fired != 1:
        problems.append("the fault was injected %d times, not once" % fired)
    if LSAN_UNDER_PTRACE in result.stderr:
        # The fault kept a sanitized build's runtime from reading its options (it reads
        # /proc/self/environ itself), so it ran the leak check under strace and failed at exit:
        # the status is the runtime's, not the program's. The files are still checked.
        notes.append("exit status hidden by LeakSanitizer under ptrace")
        status = None
    variant = point.variant
    before_swap = variant.swap_at is not None and point.position < variant.swap_at
    found, found_notes = failed_run_problems(variant.expected, inst, status, before_swap,
                                             point.logging)
    problems += found
    notes += found_notes
    if status == 0 and not found and leaves_work(inst):
        found, found_notes = finished_backup_problems(variant.expected, inst,
                                                      lambda i: rerun(ctx, i))
        problems += found
        notes += found_notes
    elif status is not None and status != 0 and not found:
        found, found_notes = after_failure_problems(variant.expected, inst,
                                                    lambda i: rerun(ctx, i))
        problems += found
        notes += found_notes


def rerun(ctx, inst):
    """The player runs the program again: (exit status, standard error)."""
    second = inst.run([ctx.program, "1.5"])
    return second.returncode, second.stderr.decode(errors="replace")


def check_kill(ctx, inst, point, problems, notes):
    injection = (point.call, "signal=KILL:when=%d" % point.occurrence)
    first = run_traced(ctx, inst, point.variant, [injection], os.devnull)
    if first.returncode != -9:
        problems.append("not killed: the run made other calls than the census (exit %d)"
                        % first.returncode)
        return
    found, found_notes = kill_problems(point.variant.expected, inst, lambda i: rerun(ctx, i),
                                       ctx.base)
    problems += found
    notes += found_notes


# ---- main ------------------------------------------------------------------------------------

def points_of(variant):
    points = []
    seen = collections.Counter()
    for position, (call, logging) in enumerate(variant.census):
        seen[call] += 1
        kinds = ["EIO", "KILL"] + (["ENOSPC"] if call in WRITING else [])
        for kind in kinds:
            points.append(Point(variant, call, seen[call], kind, position, logging))
    return points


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
    parser.add_argument("--variants",
                        default="same-fs,cross-fs,old-kernel,first,overwrite,recovery",
                        help="comma-separated installations to try")
    args = parser.parse_args()

    if not trace.strace_works(args.strace):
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
                                way=FIRST, always={"copy_file_range": "ENOSYS"}))
        variants.append(Variant("overwrite", "the installed database's header is damaged "
                                "(headerFlags 1): the update is copied over it", way=OVERWRITE))
        variants.append(Variant("recovery", "only the backup of an interrupted swap is there: "
                                "it is put back, then merged", way=RECOVERY))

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
            variant.before = {FIRST: None, OVERWRITE: data.damaged}.get(variant.way,
                                                                         data.original)
            variant.after = data.update if variant.copies else data.merged
            variant.expected = Expected(variant.before, data.update, variant.copies,
                                        recovery=variant.way == RECOVERY)
        failed_census = False
        for variant in variants:
            for problem in take_census(ctx, variant):
                print("faults: %s: %s" % (variant.name, problem))
                failed_census = True
        if failed_census:
            return 1

        print_census(variants)
        points = [p for v in variants for p in points_of(v)]
        failures = trace.try_points(points, lambda p: try_point(ctx, p), args.jobs)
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
