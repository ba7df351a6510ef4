#!/usr/bin/env python3
"""Every I/O failure and every crash point of a real update by the Windows program, under Wine.

The same sweep as faults.py, over rosterupdate.exe. Under Wine a file's work is split between
two processes: wineserver opens, creates, renames and deletes (on the names the program gave,
and on their resolved host paths), while the program's own process reads, writes, seeks and
flushes the descriptors the server hands it. So each run has the program traced by one strace
and a fresh wineserver of its own, started under another strace (strace -D: the started process
is the server itself, whose first process exits once the daemon listens, as the program's own
start of a server expects); an injection goes into the one of the two that makes the call.

A clean update is traced in two ways per installation, and its calls listed by process and
name; each way is taken again until two clean runs agree on every call a point aims at, since
one run in a few makes a call more or fewer of a kind, and a census taken from it would put
every later point of that kind beside its call:

  once on the host paths of the game's database folder, its three files and the run's own two
  (the new snapshot until the swap is done, and the proof's copy), and the update and the log
  in the working folder, in both spellings Wine uses (drive C: through dosdevices/c:
  and its target drive_c; the working folder through dosdevices/z: and as itself) with strace's
  path filter (-P), which keeps Wine's own start-up out of the counts: these calls are counted
  and injected with the same filter;

  once whole (every file-related call of both processes), which shows the copies' temporaries
  ("rup<hex>.tmp", a new random name each run, so no path filter can name them): their calls
  are counted among all the calls of that name in that thread and injected without the filter.
  The program's own thread makes the same calls in the same order each time. The server makes
  the calls of every process of the session, and the processes Wine starts beside the first
  program (services, devices, the desktop) load their code while the program works, more of it
  or less before a given call of the program's on a loaded machine: the server's calls on a
  temporary are therefore counted, and injected, in a session that a holder (a command prompt)
  opened and whose start-up is over before the program starts (hold_session). A drift still
  shows as a fault that hit another file, or none: the point is then tried again on a fresh
  installation, up to three times in all, before it fails; a point counted in the program's
  thread is aimed again from that run's own trace (from the call the fault came at, when that
  was one on the installation's files), one in a settled session at the census's count.

The whole trace is also checked for the order that survives a power cut, across the two
processes by strace's timestamps: each temporary flushed (fsync by the program's process)
before the server renames it into place; the merged update flushed before the installed
database is renamed to the backup name; the database folder flushed between the swap's renames
and the deletion of the backup; the new snapshot given its name only between the update's move
and the deletion of the backup.

Then, on a fresh installation each, every listed call and occurrence N gets an error, and a
kill where it changes a file (a write, a create, a rename or a delete; and the run's last call):
a kill anywhere between two such calls leaves the same files, and trying each would triple the
sweep (--every-kill does). Wine's stats and closes on a temporary are not tried (see UNAIMABLE);
on every other file they are.

  error  EIO at N (and ENOSPC for calls that write), which must show in the trace once, on the
         listed file.
  kill   SIGKILL at N in the process that makes the call: the program for its reads, writes
         and flushes; wineserver for its opens, renames and deletes, which ends the whole Wine
         session with it before the call is made (the program's exit status is then Wine's,
         not the program's, and is not judged). Then the program is run again as the player
         would.

What each must leave is judged by judge.py, as in the Linux program's sweep (faults.py): the
installed database byte for byte the player's one or the new one, the snapshot the one from
before the run unless the new database is installed, no stray file (a temporary
"rup<hex>.tmp") in the database or working folder, and a backup left by a run that installed
the new database removed by the next update.

Three installations: a merge on one filesystem, a first install (no database yet; a 2 MiB
update copied through the 1 MiB buffer), and a database whose header the merge refuses (the
update is copied over it). One prefix is booted per sweep and copied per case.

    wine_faults.py --exe rosterupdate.exe --work DIR [--jobs N] [--variants a,b]

Exit status 0 when every point held, 1 when any did not, 77 (skipped) when strace cannot trace
or Wine is missing.
"""

import argparse
import collections
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import trace  # noqa: E402
import e2e  # noqa: E402
from faults import MERGED, SNAPSHOT_TEMPORARY, WRITING, snapshot_order_problems  # noqa: E402
from installation import (BACKUP, DATABASE, LOG, SNAPSHOT,  # noqa: E402
                          Installation, write_file)
from judge import (Expected, after_failure_problems, failed_run_problems,  # noqa: E402
                   finished_backup_problems, kill_problems, leaves_work)

SKIP = 77
RUN_TIMEOUT = 90

# The run's own files in the database folder beside the copies' temporaries: the copy that
# proves a leftover backup to be a finished swap's old side.
PROOF = "_vntq7000.proof"

# The Windows program's temporaries (createTemporary: "rup" and up to 8 hex digits).
TEMPORARY = re.compile(r"^rup[0-9A-Fa-f]{1,8}\.tmp$")

# Calls that change a file or a folder: a kill anywhere between two of them leaves the same
# files, so kills go to these (before they run) and to the run's last call.
CHANGING = {"write", "writev", "pwrite64", "pwritev", "pwritev2", "ftruncate", "fallocate",
            "truncate", "rename", "renameat", "renameat2", "link", "linkat", "unlink",
            "unlinkat", "mkdir", "mkdirat", "rmdir", "copy_file_range", "sendfile"}
# Traced by %file and %desc but not the update's work on its files: Wine's event loops, its
# mappings of code, and the start of a process.
NOT_FILE_WORK = {"epoll_wait", "epoll_pwait", "epoll_ctl", "poll", "ppoll", "select",
                 "pselect6", "mmap", "execve", "execveat"}

# Wine's own name lookups (stat) and the server's closes for the other processes of the session
# vary in number from run to run, even between two calls of the program: on a temporary, whose
# name is new each run so the path filter cannot count for it, these cannot be aimed. They are
# tried on every other file of the update.
UNAIMABLE = {"newfstatat", "statx", "close"}

# Wine's start-up now and then makes one call more or fewer of a kind on the database folder
# (seen about once in five sweeps, under a full load): a fault that missed its call is tried on
# a fresh installation again, this many times in all. Only the aim is tried again, never a
# judgement of what the program did.
AIMS = 3

# Clean runs at most for a census whose runs agree (agreed_census).
CENSUS_RUNS = 5

MERGE, FIRST, OVERWRITE = "merge", "first", "overwrite"


# ---- the databases ---------------------------------------------------------------------------

def big_update():
    """An update of about 2 MiB: its table 3 (never carried over) made large."""
    layout = list(e2e.UPDATE_LAYOUT)
    layout[3] = (1 << 18, 8)
    return e2e.roster_database(6, layout)


class Variant:
    def __init__(self, name, describe, way, before, update):
        self.name = name
        self.describe = describe
        self.way = way
        self.expected = Expected(before, update, self.copies)
        self.before, self.update, self.after = before, update, self.expected.after
        self.points = []
        self.counts = collections.Counter()
        self.census_runs = {}  # way -> clean runs it took for two to agree

    @property
    def copies(self):
        return self.way in (FIRST, OVERWRITE)

    def describe_contents(self, contents):
        return self.expected.describe(contents)


class Point:
    def __init__(self, variant, call, kind, way):
        self.variant = variant
        self.role = call.role          # "program" or "server"
        self.call = call.name
        self.occurrence = call.occurrence
        self.kind = kind               # "EIO", "ENOSPC" or "KILL"
        self.way = way                 # the census it was counted in
        self.filtered = way.filtered   # counted among the calls strace's path filter lets by
        self.settled = way.settled     # run once the session's start-up is over
        self.position = call.position  # in the census's order of both processes
        self.file = call.file          # what it works on, relative to the installation
        self.logging = call.logging
        # The occurrences of this thread's calls of this name on the installation's files, and
        # which of them this one is: a point counted among all calls is aimed again from the
        # nearest of them a run made before the fault.
        self.concerned = call.concerned
        self.ordinal = call.ordinal

    def label(self):
        return "%s %s %s #%d%s %s (%s)" % (self.variant.name, self.role, self.call,
                                            self.occurrence, "" if self.filtered else " (all)",
                                            self.kind, self.file)


# ---- one installation in a prefix of its own -------------------------------------------------

class WineInstallation(Installation):
    def __init__(self, root, ctx):
        super().__init__(root, os.path.join(root, "work"))
        self.ctx = ctx
        self.dos_db = os.path.join(self.prefix, "dosdevices", "c:",
                                   *e2e.DB_FOLDER_W.split("\\")[1:])
        self.dos_work = os.path.join(self.prefix, "dosdevices", "z:") + self.work

    def lay_out(self, installed, update):
        e2e.copy_prefix(self.ctx.base_prefix, self.prefix)
        os.makedirs(self.db, exist_ok=True)
        os.makedirs(self.work, exist_ok=True)
        if installed is not None:
            write_file(self.installed, installed)
        if update is not None:
            write_file(self.update, update)

    def clone(self, root):
        """A new installation holding this one's database folder and working folder."""
        other = WineInstallation(root, self.ctx)
        other.lay_out(None, None)
        for folder, target in ((self.db, other.db), (self.work, other.work)):
            for name in os.listdir(folder):
                shutil.copyfile(os.path.join(folder, name), os.path.join(target, name))
        return other

    def environment(self):
        return e2e.wine_env(self.prefix)

    def traced_paths(self):
        """Every spelling of the files the update works on, for strace's path filter."""
        paths = [self.dos_db, self.dos_db + "/", self.db, self.db + "/"]
        for name in (DATABASE, BACKUP, SNAPSHOT, SNAPSHOT_TEMPORARY, PROOF, MERGED):
            paths += [os.path.join(self.dos_db, name), os.path.join(self.db, name)]
        for name in (DATABASE, LOG):
            paths += [os.path.join(self.dos_work, name), os.path.join(self.work, name)]
        return paths

    def concerns(self, path):
        """Whether a (canonical) path is the database folder, in it, or the update, the log or
        a temporary in the working folder."""
        db, work = os.path.realpath(self.db), os.path.realpath(self.work)
        folder, name = os.path.split(path or "")
        return path == db or folder == db or (folder == work and (
            name in (DATABASE, LOG) or TEMPORARY.match(name) is not None))

    def relative(self, path):
        """A path of this installation as every installation spells it (temporaries alike)."""
        if path is None:
            return None
        path = os.path.relpath(path, os.path.realpath(self.root))
        folder, name = os.path.split(path)
        return os.path.join(folder, "rup*.tmp") if TEMPORARY.match(name) else path


class Context:
    def __init__(self, args, base):
        self.exe = os.path.abspath(args.exe)
        self.loader = args.loader
        self.server = args.wineserver
        self.strace = args.strace
        self.base = base
        self.base_prefix = os.path.join(base, "base-prefix")
        self.keep = args.keep
        self.every_kill = args.every_kill


class Run:
    """What one run of the program did: the exit status, and both processes' traces."""

    def __init__(self):
        self.status = None
        self.program_trace = []
        self.server_trace = []
        self.server_killed = False
        self.stderr = b""


def strace_options(paths, calls, injection):
    options = ["-ttt", "-y"]
    for path in paths or []:
        options += ["-P", path]
    options += ["-e", "trace=" + (",".join(calls) if calls else "%file,%desc")]
    if injection is not None:
        options += ["-e", "inject=" + injection]
    return options


def wait_for_trace(path, deadline):
    """Waits until every process in a server's trace has its last line (strace writes them
    after the server is gone); returns the lines."""
    while True:
        try:
            with open(path, errors="replace") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            lines = []
        pids = {line.split()[0] for line in lines if line[:1].isdigit()}
        ended = {line.split()[0] for line in lines if " +++ " in line}
        if (pids and pids <= ended) or time.time() > deadline:
            return lines
        time.sleep(0.05)


# Calls that Wine's start-up makes by the thousand on the session's server and the program's
# work on its files makes a few of: none for this long, once the holder is up, and the session
# has settled.
SETTLING = {"openat", "readlink", "faccessat2", "rename", "unlink", "fadvise64"}
SETTLED_QUIET = 3.0


def hold_session(ctx, env, server_trace, deadline):
    """Starts a program that keeps the session open (a command prompt waiting on its input)
    and returns once the session's start-up is over: the holder's image opened, then no call
    of SETTLING for SETTLED_QUIET seconds. The holder, or None when it did not start."""
    holder = subprocess.Popen([ctx.loader, "cmd.exe"], cwd=ctx.base, env=env,
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    pattern = re.compile(r"^\d+\s+\S+ (%s)\(" % "|".join(sorted(SETTLING)))
    seen, held, offset, last = 0, False, 0, time.time()
    while time.time() < deadline:
        with open(server_trace, errors="replace") as f:
            f.seek(offset)
            chunk = f.read()
        complete = chunk[:chunk.rfind("\n") + 1]
        offset += len(complete.encode(errors="replace"))
        for line in complete.splitlines():
            if pattern.match(line):
                seen, last = seen + 1, time.time()
                held = held or "cmd.exe" in line.lower()
        if held and time.time() - last >= SETTLED_QUIET:
            return holder
        if holder.poll() is not None:
            break
        time.sleep(0.1)
    raise RuntimeError("the session did not settle (%d start-up calls seen, holder %s)"
                       % (seen, "up" if held else "not seen"))


def end_session(prefix):
    """Kills what is left of the prefix's session. Once its server is killed, the processes
    Wine started for the session (services, devices, the desktop) wait on for good, each
    holding tens of megabytes: a sweep would pile up hundreds of them."""
    marker = b"\0WINEPREFIX=" + os.fsencode(prefix) + b"\0"
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                environment = b"\0" + f.read()
        except OSError:
            continue  # gone, or not ours to read
        if marker in environment:
            try:
                os.kill(int(entry), signal.SIGKILL)
            except OSError:
                pass


def run_program(ctx, inst, program=None, server=None, name="run", settled=False):
    """Runs the update once. `program` and `server` are (paths, calls, injection) for the
    strace of that process, or None to leave it untraced; `settled`, with a traced server: the
    program is started once the session's start-up is over (hold_session)."""
    env = inst.environment()
    result = Run()
    server_trace = os.path.join(inst.root, name + ".server.trace")
    program_trace = os.path.join(inst.root, name + ".program.trace")
    deadline = time.time() + RUN_TIMEOUT
    # Output goes to files, never to pipes: the server and the processes Wine starts beside
    # the program inherit them and outlive the run.
    output = os.path.join(inst.root, name + ".stderr")
    if server is not None:
        # Returns once the server listens: the program then connects to this one.
        with open(output, "wb") as out:
            started = subprocess.run([ctx.strace, "-D", "-f", "-q", "-o", server_trace]
                                     + strace_options(*server) + ["--", ctx.server, "-p0"],
                                     env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                     timeout=RUN_TIMEOUT)
        if started.returncode != 0:
            with open(output, "rb") as f:
                raise RuntimeError("the traced wineserver did not start: %s"
                                   % f.read().decode(errors="replace"))
    holder = None
    command = [ctx.loader, ctx.exe, "1.5"]
    if program is not None:
        # Not -f: the program's work is all on its first thread, and the processes Wine
        # starts beside it would count calls of their own towards the injection.
        command = [ctx.strace, "-qq", "-o", program_trace] + strace_options(*program) + \
            ["--"] + command
    try:
        if settled and server is not None:
            holder = hold_session(ctx, env, server_trace, deadline)
        with open(output, "wb") as out:
            finished = subprocess.run(command, cwd=inst.work, env=env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=out, timeout=RUN_TIMEOUT)
        result.status = finished.returncode
        with open(output, "rb") as f:
            result.stderr = f.read()
    finally:
        # The processes Wine started beside the program take two seconds to leave on their
        # own; they hold none of the update's files. The server goes with them, then its trace
        # is complete.
        if holder is not None:
            holder.stdin.close()
        for how in ("-k", "-w"):
            subprocess.run([ctx.server, how], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=RUN_TIMEOUT)
        end_session(inst.prefix)  # the holder with the rest
        if holder is not None:
            holder.wait(timeout=RUN_TIMEOUT)
    if program is not None:
        with open(program_trace, errors="replace") as f:
            result.program_trace = f.read().splitlines()
    if server is not None:
        result.server_trace = wait_for_trace(server_trace, deadline)
        result.server_killed = any("+++ killed by SIGKILL" in line
                                   for line in result.server_trace)
    return result


# ---- the clean runs ---------------------------------------------------------------------------

def census_calls(run, inst):
    """Both processes' calls of one run, in the order they started."""
    calls = trace.read_decoded(run.program_trace, "program") + \
        trace.read_decoded(run.server_trace, "server")
    calls.sort(key=lambda c: c.time)
    for position, call in enumerate(calls):
        call.position = position
        call.file = inst.relative(call.path)
        call.logging = any(os.path.basename(p) == LOG for p in call.paths)
    return calls


def busiest(pids):
    """The process that made the most of the calls these pids stand for, or None."""
    count = collections.Counter(pids).most_common(1)
    return count[0][0] if count else None


def server_thread(calls):
    """The server's daemon: the one of its processes that serves, and makes most calls."""
    return busiest(c.pid for c in calls if c.role == "server")


def ours(inst, call):
    """Whether a call works on a temporary in the database or working folder."""
    return any(TEMPORARY.match(os.path.basename(p)) and
               os.path.dirname(p) in (os.path.realpath(inst.db), os.path.realpath(inst.work))
               for p in call.paths)


class Way:
    """One way of taking the census: which calls are counted, and for which process."""

    def __init__(self, name, filtered, settled, roles):
        self.name = name
        self.filtered = filtered
        self.settled = settled
        self.roles = roles


# The temporaries' calls in the program's process are counted among all of that thread's
# calls: the same from run to run. In the server they are counted among the calls it makes for
# every process of the session, and the processes Wine starts beside the first program of a
# session (services, devices, the desktop) load their code while the program works, more or
# less of it before a given call of the program's as the machine is loaded: there the program
# starts once the session has settled (run_program), and its calls then come in one order.
WAYS = [Way("whole", False, False, ("program",)),
        Way("settled", False, True, ("server",)),
        Way("filtered", True, False, ("program", "server"))]


def clean_run(ctx, variant, way, problems):
    """One clean update traced (on the listed paths, or whole); its calls that points aim at,
    each with its anchors. What the run did wrong goes to `problems`."""
    filtered = way.filtered
    inst = WineInstallation(tempfile.mkdtemp(prefix="census-" + variant.name + ".",
                                             dir=ctx.base), ctx)
    inst.lay_out(variant.before, variant.update)
    paths = inst.traced_paths() if filtered else None
    try:
        run = run_program(ctx, inst, program=(paths, None, None),
                          server=(paths, None, None), name="census", settled=way.settled)
        calls = census_calls(run, inst)
        installed = inst.read(inst.installed)
        which = way.name
        if run.status != 0 or installed != variant.after:
            problems.append("clean run (%s trace): exit %s, installed database %s; %s" % (
                which, run.status, variant.describe_contents(installed),
                run.stderr.decode(errors="replace")[-500:]))
        if inst.strays():
            problems.append("clean run left %s" % ", ".join(inst.strays()))
        if not variant.copies and (os.path.exists(inst.backup) or
                                   os.path.exists(inst.update)):
            problems.append("clean run: the backup or the update was left behind")
        if not filtered:
            # The merge's copy of the update, and the snapshot: a copy of that copy, since
            # Wine runs every program elevated and an elevated run makes no second names.
            copied = [DATABASE] if variant.copies else [MERGED, SNAPSHOT_TEMPORARY]
            if not variant.copies:
                problems += snapshot_order_problems(calls, inst)
            for problem in trace.durability_problems(
                    calls, inst.db, inst.work, DATABASE, BACKUP, copied,
                    merged=not variant.copies, temporary=TEMPORARY):
                problems.append("clean run: " + problem)
    finally:
        inst.remove()
    daemon = server_thread(calls)
    set_anchors(inst, calls)
    return [call for call in calls
            if call.name not in NOT_FILE_WORK and not (call.role == "server" and call.pid != daemon)
            and call.role in way.roles
            and (filtered or (ours(inst, call) and call.name not in UNAIMABLE))]


def census_key(calls):
    """What a point's aim depends on: each call's process, name, occurrence and file, and the
    occurrences of its kind that a missed aim is taken again from."""
    return [(c.role, c.name, c.occurrence, c.file, tuple(c.concerned)) for c in calls]


def agreed_census(ctx, variant, way, problems):
    """The calls of clean runs that agree. One clean run in a few makes a call more or fewer of
    a kind (Wine's start-up, another process of the session asking the server at that moment):
    a census taken from that run puts every later point of that kind beside its call, so that
    each aim misses the same way. Two runs that agree call by call are a census; (calls, runs)."""
    taken = []
    while len(taken) < CENSUS_RUNS:
        try:
            calls = clean_run(ctx, variant, way, problems)
        except subprocess.TimeoutExpired as timeout:
            # A machine too loaded for one clean run to end in time says nothing of the
            # program: the census takes another.
            print("wine faults: %s: a clean run (%s) did not end in %.0f s; another is taken"
                  % (variant.name, way.name, timeout.timeout))
            taken.append((None, None))
            continue
        if problems:
            return None, len(taken) + 1
        key = census_key(calls)
        if any(key == other for other, _ in taken):
            return calls, len(taken) + 1
        taken.append((key, calls))
    problems.append("no two of %d clean runs (%s trace) made the same calls on the update's "
                    "files" % (CENSUS_RUNS, way.name))
    return None, len(taken)


def take_census(ctx, variant):
    problems = []
    points = []
    for way in WAYS:
        calls, runs = agreed_census(ctx, variant, way, problems)
        if calls is None:
            return problems
        variant.census_runs[way.name] = runs
        points += [(call, way) for call in calls]
    if not points:
        problems.append("strace saw no call on the update's files")
    last = {way.name: max((c.position for c, w in points if w is way), default=None)
            for way in WAYS}
    for call, way in points:
        variant.counts[(call.role, call.name)] += 1
        kinds = ["EIO"] + (["ENOSPC"] if call.name in WRITING else [])
        if ctx.every_kill or changes(call) or call.position == last[way.name]:
            kinds.append("KILL")
        variant.points += [Point(variant, call, kind, way) for kind in kinds]
    return problems


def concerned_calls(inst, calls, name=None):
    """Per (thread, name), the occurrences of the calls on the installation's files."""
    found = collections.defaultdict(list)
    for call in calls:
        if (name is None or call.name == name) and any(inst.concerns(p) for p in call.paths):
            found[(call.pid, call.name)].append(call.occurrence)
    return found


def set_anchors(inst, calls):
    found = concerned_calls(inst, calls)
    for call in calls:
        call.concerned = found.get((call.pid, call.name), [])
        call.ordinal = call.concerned.index(call.occurrence) \
            if call.occurrence in call.concerned else None


def changes(call):
    if call.name in trace.OPENS:
        return "O_CREAT" in call.flags or "O_TRUNC" in call.flags
    return call.name in CHANGING


# ---- one injection point ----------------------------------------------------------------------

def injected_run(ctx, inst, point, occurrence):
    how = ("signal=KILL" if point.kind == "KILL" else "error=" + point.kind)
    # A settled run traces every call: the holder's start shows in the trace (hold_session).
    calls = None if point.settled else [point.call]
    injection = (inst.traced_paths() if point.filtered else None, calls,
                 "%s:%s:when=%d" % (point.call, how, occurrence))
    if point.role == "program":
        return run_program(ctx, inst, program=injection, name="case")
    return run_program(ctx, inst, server=injection, name="case", settled=point.settled)


def traced_calls(point, run):
    """The point's calls in the process it aims at. A settled run's server trace holds every
    call of the session's start-up: only the lines of the point's call are decoded."""
    lines = run.program_trace if point.role == "program" else run.server_trace
    if point.role == "server":
        daemon = busiest(line.split(None, 1)[0] for line in lines if line[:1].isdigit())
        named = (point.call + "(", "<... %s resumed>" % point.call)
        lines = [line for line in lines if line.split(None, 1)[:1] == [daemon] and
                 (named[0] in line or named[1] in line)]
    return trace.read_decoded(lines, point.role)


def hit_calls(point, calls):
    """The calls the fault was injected into (or the kill came at)."""
    if point.kind == "KILL":
        return [c for c in calls if c.result is None and c.name == point.call][-1:]
    return [c for c in calls if c.injected]


def aimed_run(ctx, point, notes):
    """Runs the point on fresh installations until its fault comes at its call, AIMS runs at
    the most; returns (installation, run, hit calls, why the last run's fault missed). A point
    counted among all calls of the program's thread is aimed again from a run's own trace where
    Wine's start-up made more or fewer calls of that name than the census; any other at the
    same occurrence."""
    occurrence = point.occurrence
    inst = None
    for aim in range(AIMS):
        if inst is not None:
            inst.remove()
        inst = WineInstallation(tempfile.mkdtemp(prefix="case.", dir=ctx.base), ctx)
        inst.lay_out(point.variant.before, point.variant.update)
        run = injected_run(ctx, inst, point, occurrence)
        calls = traced_calls(point, run)
        hit = hit_calls(point, calls)
        missed = aiming_problems(point, inst, run, hit)
        if not missed or aim + 1 == AIMS:
            return inst, run, hit, missed
        notes.append("aimed again on a fresh installation (%s)" % missed[0])
        # In a settled session the census's count holds, and a miss was a straggler of the
        # start-up: the same occurrence again. Anywhere else the program's calls may have moved.
        aimed = None if point.filtered or point.settled else reaim(point, inst, calls, hit)
        if aimed is not None:
            occurrence = aimed


def reaim(point, inst, calls, hit):
    """The occurrence that this run's own calls say the point is at, or None."""
    if point.ordinal is None:
        return None
    found = list(concerned_calls(inst, calls, point.call).values())
    seen = found[0] if found else []
    limit = hit[0].occurrence if hit else float("inf")
    for i in range(min(point.ordinal, len(seen) - 1), -1, -1):
        # At or before the call the fault came at: a miss that hit a call of the installation's
        # own is aimed from that call, the nearest anchor there is.
        if seen[i] <= limit:
            return seen[i] + point.concerned[point.ordinal] - point.concerned[i]
    return None


def aiming_problems(point, inst, run, hit):
    """Why a run's fault did not come at the point's call, if it did not: these say nothing of
    the program yet."""
    problems = []
    if point.kind == "KILL":
        killed = run.status == -9 if point.role == "program" else run.server_killed
        if not killed or len(hit) != 1:
            problems.append("not killed (exit %s): the run made other calls than the census"
                            % run.status)
    elif len(hit) != 1:
        problems.append("the fault was injected %d times, not once" % len(hit))
    for call in hit:
        if inst.relative(call.path) != point.file:
            problems.append("the fault hit %s, not %s: the calls drifted from the census"
                            % (inst.relative(call.path), point.file))
    return problems


def try_point(ctx, point):
    problems, notes = [], []
    inst = None
    try:
        inst, run, hit, problems = aimed_run(ctx, point, notes)
        if not problems:
            if point.kind == "KILL":
                check_kill(ctx, inst, point, run, problems, notes)
            else:
                check_error(ctx, inst, point, run, problems, notes)
    except (subprocess.TimeoutExpired, RuntimeError, OSError) as error:
        problems.append("the run did not complete: %s" % error)
    if inst is not None:
        if problems and ctx.keep:
            notes.append("kept in " + inst.root)
        else:
            inst.remove()
    return point, problems, notes


# A rerun whose program never began (Wine's start failed: no line in the log, and an exit
# status that is not the program's) is started again, this many times in all.
RERUN_STARTS = 3


def rerun(ctx, inst):
    """The player runs the program again: (exit status, standard error). Only a run of the
    program counts: one that Wine failed to start is started again, as a player would."""
    log = os.path.join(inst.work, LOG)
    for _ in range(RERUN_STARTS):
        before = os.path.getsize(log) if os.path.exists(log) else 0
        second = run_program(ctx, inst, name="rerun")
        began = os.path.exists(log) and os.path.getsize(log) > before
        if began or second.status in (0, 255):
            break
    return second.status, second.stderr.decode(errors="replace")


# The program ends with 0 or -1; any other status of the loader's is Wine's (a process that
# ended abnormally after the program's work, or a session that went down).
PROGRAM_STATUSES = (0, 255)


def logged_status(inst):
    """The exit status the run's log gives last, or None."""
    try:
        with open(os.path.join(inst.work, LOG), errors="replace") as f:
            found = re.findall(r"exit status (-?\d+)", f.read())
    except OSError:
        return None
    return found[-1] if found else None


def check_error(ctx, inst, point, run, problems, notes):
    variant = point.variant
    before_swap = point.position < variant.swap_at[point.way.name]
    status = run.status
    if status not in PROGRAM_STATUSES:
        # Judged by the files alone, as after a kill.
        notes.append("exit status %s is not the program's (its log says exit status %s)"
                     % (status, logged_status(inst)))
        status = None
    found, found_notes = failed_run_problems(variant.expected, inst, status, before_swap,
                                             point.logging)
    problems += found
    notes += found_notes
    if status == 0 and not found and leaves_work(inst):
        found, found_notes = finished_backup_problems(variant.expected, inst,
                                                      lambda i: rerun(ctx, i))
        problems += found
        notes += found_notes
    elif status != 0 and not found:
        found, found_notes = after_failure_problems(variant.expected, inst,
                                                    lambda i: rerun(ctx, i))
        problems += found
        notes += found_notes


def check_kill(ctx, inst, point, run, problems, notes):
    found, found_notes = kill_problems(point.variant.expected, inst, lambda i: rerun(ctx, i),
                                       ctx.base)
    problems += found
    notes += found_notes


# ---- main -------------------------------------------------------------------------------------

def prepare(ctx):
    """Boots the prefix every case copies, with the game's key in it."""
    env = e2e.wine_env(ctx.base_prefix)
    log = os.path.join(ctx.base, "prepare.log")
    e2e.run_wine(["wineboot", "-i"], env, log, timeout=240)
    for name, value in (("Game Directory", e2e.GAME_DIRECTORY), ("Language", "English")):
        e2e.run_wine(["wine", "reg", "add", "HKLM\\" + e2e.GAME_KEY, "/v", name, "/t", "REG_SZ",
                      "/d", value, "/f", "/reg:32"], env, log)
    e2e.run_wine([ctx.server, "-w"], env, log)  # the registry is on disk before it is copied


def is_64_bit(exe):
    with open(exe, "rb") as f:
        header = f.read(4096)
    (offset,) = struct.unpack_from("<I", header, 0x3C)
    (machine,) = struct.unpack_from("<H", header, offset + 4)
    return machine == 0x8664


def find_loader(exe):
    """The loader that runs `exe` in its own first process (the `wine` of a 64-bit-capable
    install starts a 64-bit program from a 32-bit process, as a grandchild)."""
    names = ["wine64"] if is_64_bit(exe) else ["wine"]
    for folder in ["/usr/lib/wine", "/usr/lib64/wine", "/opt/wine-stable/bin"] + \
            os.environ.get("PATH", "").split(os.pathsep):
        for name in names:
            path = os.path.join(folder, name)
            if os.access(path, os.X_OK) and os.path.isfile(path):
                return path
    return None


def default_jobs():
    """A case spends most of its time waiting for Wine to start and to leave, so two cases per
    usable core keep the cores busy; more only add contention for them."""
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    return max(2, min(8, 2 * cores))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", required=True)
    parser.add_argument("--work", required=True, help="a folder for the prefixes (removed)")
    parser.add_argument("--loader", help="Wine's loader for the program (found if not given)")
    parser.add_argument("--wineserver", default=shutil.which("wineserver") or "wineserver")
    parser.add_argument("--strace", default=shutil.which("strace") or "strace")
    parser.add_argument("--jobs", type=int, default=default_jobs(),
                        help="cases at a time (default: twice the usable cores, 2 to 8)")
    parser.add_argument("--keep", action="store_true", help="keep the folders of failed points")
    parser.add_argument("--variants", default="merge,first,overwrite")
    parser.add_argument("--every-kill", action="store_true",
                        help="a kill at every call, not only at those that change a file")
    args = parser.parse_args()

    if not trace.strace_works(args.strace):
        print("wine faults: skipped, strace is missing or cannot trace here")
        return SKIP
    args.loader = args.loader or find_loader(args.exe)
    if args.loader is None or shutil.which(args.wineserver) is None:
        print("wine faults: skipped, no Wine loader or wineserver found")
        return SKIP

    started = time.time()
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    base = tempfile.mkdtemp(prefix="wine-faults.", dir=work)
    try:
        ctx = Context(args, base)
        prepare(ctx)
        unmergeable = e2e.UNMERGEABLE
        variants = [
            Variant(MERGE, "a merge, everything on drive C: and one filesystem", MERGE,
                    e2e.INSTALLED, e2e.UPDATE),
            Variant(FIRST, "first install: no database yet, a 2 MiB update copied in", FIRST,
                    None, big_update()),
            Variant(OVERWRITE, "the installed database's header is damaged (headerFlags 1): "
                    "the update is copied over it", OVERWRITE, unmergeable, e2e.UPDATE),
        ]
        chosen = args.variants.split(",")
        variants = [v for v in variants if v.name in chosen]
        failed_census = False
        for variant in variants:
            for problem in take_census(ctx, variant):
                print("wine faults: %s: %s" % (variant.name, problem))
                failed_census = True
            variant.swap_at = swap_positions(ctx, variant)
        if failed_census:
            return 1

        print_census(variants)
        points = [p for v in variants for p in v.points]
        if os.environ.get("WINE_FAULTS_ONLY"):  # a quick look at a few points while debugging
            points = [p for p in points if re.search(os.environ["WINE_FAULTS_ONLY"], p.label())]
        failures = trace.try_points(points, lambda p: try_point(ctx, p), args.jobs)
        print("wine faults: %d tried, %d held, in %.0f s with %d jobs" % (
            len(points), len(points) - len(failures), time.time() - started, args.jobs))
        if failures and args.keep:
            base = None
        return 1 if failures else 0
    finally:
        if base is not None:
            shutil.rmtree(work, ignore_errors=True)


def swap_positions(ctx, variant):
    """Where each census renamed the installed database to the backup name: a failure before
    that must leave the player's database."""
    positions = {}
    for way in WAYS:
        renames = [p.position for p in variant.points if p.way is way and
                   p.call in trace.RENAMES and p.role == "server" and p.file is not None and
                   p.file.endswith("db" + os.sep + DATABASE) and p.kind == "EIO"]
        positions[way.name] = renames[0] if renames and not variant.copies else float("inf")
    return positions


def print_census(variants):
    keys = sorted({k for v in variants for k in v.counts})
    print("file-related calls of a successful update under Wine (calls per run):")
    print("  %-28s" % "process/syscall" + "".join("%11s" % v.name for v in variants))
    for key in keys:
        print("  %-28s" % "/".join(key) + "".join("%11s" % v.counts.get(key, "-")
                                                  for v in variants))
    for v in variants:
        print("  %s: %s; %d points; census of clean runs that agree: %s" % (
            v.name, v.describe, len(v.points),
            ", ".join("%d runs (%s)" % (v.census_runs[way.name], way.name) for way in WAYS)))


if __name__ == "__main__":
    sys.exit(main())
