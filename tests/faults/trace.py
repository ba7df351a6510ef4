"""An strace trace of one run read back as calls in order, with the files they concern, and the
order of writes, syncs and renames that makes an update survive a power cut.

Paths are resolved against the run's working folder and through the prefix's links (the
installation must still be on disk), so that one file has one name whichever way the program
spelled it.

try_points runs a sweep's points, one fault each, and reports those that did not hold.
"""

import collections
import concurrent.futures
import os
import re
import subprocess

LINE = re.compile(r"^(\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\d+|\?)(.*)$")
TEMPORARY = re.compile(r"^\.(.+)\.[A-Za-z0-9]{6}\.tmp$")

RENAMES = {"rename", "renameat", "renameat2", "link", "linkat"}
SYNCS = {"fsync", "fdatasync"}
OPENS = {"open", "openat", "openat2", "creat"}
PROC_SELF_FD = re.compile(r"^/proc/self/fd/(\d+)(/.*)?$")
UNLINKS = {"unlink", "unlinkat"}
# Calls whose first argument is a descriptor.
ON_DESCRIPTOR = {"read", "write", "pread64", "pwrite64", "readv", "writev", "preadv", "pwritev",
                 "preadv2", "pwritev2", "fsync", "fdatasync", "ftruncate", "fallocate", "lseek",
                 "fstat", "fstatfs", "fchmod", "fchown", "fcntl", "ioctl", "getdents64",
                 "close", "flock", "fadvise64", "sync_file_range"}


class Call:
    def __init__(self, pid, name, arguments, result, tail):
        self.pid = pid
        self.name = name
        self.arguments = arguments
        self.ok = result == "0" or (result not in ("?",) and int(result) >= 0)
        self.result = None if result == "?" else int(result)
        self.injected = "(INJECTED)" in tail
        self.path = None     # the file it opens, renames from, unlinks or works on by descriptor
        self.target = None   # the new name of a rename or link
        self.flags = ""      # of an open


def split_arguments(text):
    """Top-level arguments of a call, with quoted strings still quoted."""
    parts, depth, current, quoted, escaped = [], 0, [], False, False
    for char in text:
        if quoted:
            current.append(char)
            if escaped:
                escaped = False
            elif char == "\\":
                escaped = True
            elif char == '"':
                quoted = False
            continue
        if char == '"':
            quoted = True
        elif char in "[{(":
            depth += 1
        elif char in "]})":
            depth -= 1
        elif char == "," and depth == 0:
            parts.append("".join(current).strip())
            current = []
            continue
        current.append(char)
    if current:
        parts.append("".join(current).strip())
    return parts


def unquote(text):
    if len(text) >= 2 and text[0] == '"':
        return text[1:text.rindex('"')].encode().decode("unicode_escape")
    return None


def canonical(path):
    try:
        return os.path.realpath(path)
    except (OSError, ValueError):  # a link of a process that is gone, in /proc
        return os.path.normpath(path)


def read_trace(lines, cwd, pid=None):
    """The calls of one process (the first one seen unless `pid`), each with the file it
    concerns."""
    cwd = canonical(cwd)
    calls = []
    descriptors = {}   # fd -> canonical path of what it was opened on

    def resolve(directory, name):
        if name is None:
            return None
        # The program names the files of its Wine prefix through the descriptors it holds on
        # the prefix: /proc/self/fd/N/... is the file under what N was opened on.
        held = PROC_SELF_FD.match(name)
        if held is not None and descriptors.get(int(held.group(1))) is not None:
            return canonical(descriptors[int(held.group(1))] + (held.group(2) or ""))
        if os.path.isabs(name):
            return canonical(name)
        base = cwd if directory in (None, "AT_FDCWD") else descriptors.get(int(directory), cwd)
        return canonical(os.path.join(base, name))

    for line in lines:
        match = LINE.match(line)
        if match is None:
            continue
        if pid is None:
            pid = match.group(1)
        if match.group(1) != pid:
            continue
        call = Call(*match.groups())
        args = split_arguments(call.arguments)
        name = call.name
        if name in ("open", "creat"):
            call.path = resolve(None, unquote(args[0]))
            call.flags = args[1] if len(args) > 1 else ""
        elif name in ("openat", "openat2"):
            call.path = resolve(args[0], unquote(args[1]))
            call.flags = args[2] if len(args) > 2 else ""
        elif name in ("rename", "link"):
            call.path = resolve(None, unquote(args[0]))
            call.target = resolve(None, unquote(args[1]))
        elif name in ("renameat", "renameat2", "linkat"):
            call.path = resolve(args[0], unquote(args[1]))
            call.target = resolve(args[2], unquote(args[3]))
        elif name == "unlink":
            call.path = resolve(None, unquote(args[0]))
        elif name == "unlinkat":
            call.path = resolve(args[0], unquote(args[1]))
        elif name in ON_DESCRIPTOR and args and args[0].isdigit():
            call.path = descriptors.get(int(args[0]))
        if name in OPENS and call.ok and call.result is not None:
            descriptors[call.result] = call.path
        elif call.ok and call.result is not None and args and args[0].isdigit() and (
                name in ("dup", "dup2", "dup3") or
                (name == "fcntl" and len(args) > 1 and "F_DUPFD" in args[1])):
            # A second descriptor of the same file (a copy kept open past its temporary's close).
            call.path = descriptors.get(int(args[0]))
            descriptors[call.result] = call.path
        elif name in RENAMES and call.ok and name not in ("link", "linkat"):
            # A descriptor open on a renamed file is open on it under its new name.
            for descriptor, path in list(descriptors.items()):
                if path is not None and path == call.path:
                    descriptors[descriptor] = call.target
        elif name == "close" and args and args[0].isdigit():
            descriptors.pop(int(args[0]), None)
        call.descriptor = int(args[0]) if name in ON_DESCRIPTOR and args and \
            args[0].isdigit() else None
        calls.append(call)
    return calls


def writable(call):
    return "O_RDWR" in call.flags or "O_WRONLY" in call.flags


def first_index(calls, test, start=0):
    for index in range(start, len(calls)):
        if test(calls[index]):
            return index
    return None


def synced_between(calls, path, start, end):
    """Whether a sync of a descriptor open on `path` succeeded at an index in (start, end)."""
    return any(c.name in SYNCS and c.ok and c.path == path for c in calls[start + 1:end])


def durability_problems(calls, db, work, database, backup, copies, merged, temporary=TEMPORARY,
                        merged_name="vntq7000.new"):
    """What a successful run did out of the order that keeps the player's database through a
    power cut, and whether it wrote the download. `copies` are the names in `db` that must be
    written by a copy; `merged` says whether the run merged into its own copy of the update
    (`merged_name` in `db`) and swapped that in; `temporary` matches the names of the copy's
    temporaries."""
    db = canonical(db)
    installed = os.path.join(db, database)
    problems = []

    # A copy takes its target's name only once its temporary's data is on disk.
    copied = set()
    for index, call in enumerate(calls):
        if call.name not in RENAMES or not call.ok:
            continue
        if temporary.match(os.path.basename(call.path or "")) is None:
            continue
        copied.add(call.target)
        # The merge's own copy is made durable once merged, before the swap (checked below).
        if merged and call.target == os.path.join(db, merged_name):
            continue
        opened = first_index(calls, lambda c: c.name in OPENS and c.ok and c.path == call.path)
        if opened is None or not synced_between(calls, call.path, opened, index):
            problems.append("the copy's temporary %s was not synced before it was renamed to %s"
                            % (os.path.basename(call.path), os.path.basename(call.target)))
    for name in copies:
        if os.path.join(db, name) not in copied:
            problems.append("%s was not written through a temporary" % name)

    # The download is only ever read, whichever way the update goes.
    download = canonical(os.path.join(work, database))
    if first_index(calls, lambda c: c.name in OPENS and c.ok and c.path == download and
                   writable(c)) is not None:
        problems.append("the download was opened for writing")
    if not merged:
        return problems
    update = os.path.join(db, merged_name)
    swap = first_index(calls, lambda c: c.name in RENAMES and c.ok and c.path == installed and
                       c.target == os.path.join(db, backup))
    if swap is None:
        return problems + ["the installed database was never renamed to %s" % backup]
    # The merge writes the run's copy: its data reaches the disk before the installed database
    # gives up its name.
    # The copy is made under a temporary name and kept open: it is the merged copy from the
    # rename that gives it its name.
    opened = first_index(calls, lambda c: (c.name in OPENS and c.ok and c.path == update and
                                           writable(c)) or
                         (c.name in RENAMES and c.ok and c.target == update))
    if opened is None or opened > swap:
        problems.append("the merged copy was not opened for writing before the swap")
    elif not synced_between(calls, update, opened, swap):
        problems.append("the merged update was not synced before the installed database was "
                        "renamed to %s" % backup)
    # The backup goes only once the folder holds the swap's names on disk.
    removed = first_index(calls, lambda c: c.name in UNLINKS and c.ok and
                          c.path == os.path.join(db, backup), swap)
    if removed is None:
        return problems + ["the backup was never deleted"]
    moved = None
    for index in range(swap, removed):
        call = calls[index]
        if call.name in RENAMES and call.ok and call.target == installed:
            moved = index
    if moved is None:
        problems.append("nothing took the installed database's name before the backup was "
                        "deleted")
    elif not synced_between(calls, db, moved, removed):
        problems.append("the database folder was not synced between the swap's renames and "
                        "the deletion of the backup")
    return problems


# ---- traces of several processes, with timestamps and descriptors' paths (-ttt -y) ----------

# "PID " only where strace followed more than one process.
DECODED = re.compile(r"^(?:(\d+)\s+)?(\d+\.\d+)\s+(.*)$")
COMPLETE = re.compile(r"^(\w+)\((.*)\)\s+=\s+(-?\d+|\?)(.*)$")
RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>(.*)$")
DESCRIPTOR = re.compile(r"^(-?\d+|AT_FDCWD)<(.*)>$")
# Calls whose first argument is a folder's descriptor and whose second is a name in it.
AT_CALLS = {"openat", "openat2", "newfstatat", "fstatat64", "statx", "faccessat", "faccessat2",
            "unlinkat", "mkdirat", "mknodat", "fchmodat", "fchownat", "readlinkat", "utimensat",
            "futimesat", "name_to_handle_at", "execveat"}
UNFINISHED = "<unfinished ...>"


def _decoded_argument(text):
    """(descriptor's path, string) of one argument; either may be None."""
    match = DESCRIPTOR.match(text)
    if match is not None:
        return match.group(2), None
    return None, unquote(text)


def read_decoded(lines, role):
    """The calls of a trace written with -ttt -y, in order, each with `role`, its thread's id,
    its start time and the files it concerns (canonical paths): the descriptors' paths strace
    printed, and the names it was given. `occurrence` counts the calls of one name in one
    thread, as strace's injections count them."""
    calls = []
    pending = {}
    counts = {}
    for line in lines:
        match = DECODED.match(line)
        if match is None:
            continue
        pid, started, rest = match.group(1) or "-", float(match.group(2)), match.group(3)
        if rest.startswith(("+++", "---")):
            continue
        if rest.endswith(UNFINISHED):
            pending[pid] = (started, rest[:-len(UNFINISHED)].rstrip())
            continue
        resumed = RESUMED.match(rest)
        if resumed is not None:
            if pid not in pending:
                continue
            started, start = pending.pop(pid)
            rest = start + resumed.group(2)
        complete = COMPLETE.match(rest)
        if complete is None:
            continue
        name, arguments, result, tail = complete.groups()
        call = Call(pid, name, arguments, result, tail)
        call.role = role
        call.time = started
        counts[(pid, name)] = counts.get((pid, name), 0) + 1
        call.occurrence = counts[(pid, name)]
        raw = split_arguments(arguments)
        _attribute(call, [_decoded_argument(a) for a in raw], raw, tail)
        calls.append(call)
    return calls


def _attribute(call, args, raw, tail):
    def resolve(directory, name):
        if name is None or "\0" in name:
            return None
        if not os.path.isabs(name) and directory is not None:
            name = os.path.join(directory, name)
        return canonical(name) if os.path.isabs(name) else None

    first_fd, first_name = args[0] if args else (None, None)
    second_fd, second_name = args[1] if len(args) > 1 else (None, None)
    name = call.name
    if name in ("rename", "link"):
        call.path, call.target = resolve(None, first_name), resolve(None, second_name)
    elif name in ("renameat", "renameat2", "linkat") and len(args) >= 4:
        call.path = resolve(first_fd, second_name)
        call.target = resolve(args[2][0], args[3][1])
    elif name in AT_CALLS:
        call.path = resolve(first_fd, second_name)
    elif first_name is not None:
        call.path = resolve(None, first_name)         # open, unlink, readlink, getxattr...
    elif first_fd is not None:
        call.path = canonical(first_fd)               # read, write, fsync, close...
    if name in OPENS:
        at = 1 if name in ("open", "creat") else 2
        call.flags = raw[at] if len(raw) > at else ""
        opened = DESCRIPTOR.match(tail.strip()) if call.ok else None
        if opened is not None:
            call.path = canonical(opened.group(2))
    call.paths = [p for p in (call.path, call.target) if p is not None]


def strace_works(strace):
    """Whether `strace` is there and can trace a program here."""
    try:
        return subprocess.run([strace, "-f", "-o", os.devnull, "--", "true"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        return False


def try_points(points, try_point, jobs):
    """Tries every point of a sweep, `jobs` at a time; try_point(point) gives (point, problems,
    notes). Prints the notes, counted over the points, then the points that did not hold, and
    returns those as (point, problems)."""
    failures = []
    notes = collections.Counter()
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        for point, problems, point_notes in pool.map(try_point, points):
            for note in set(point_notes):  # counted once per point
                notes["%s, %s: %s" % (point.variant.name, point.kind, note)] += 1
            if problems:
                failures.append((point, problems))
    for note, count in sorted(notes.items()):
        print("note: %s (%d points)" % (note, count))
    for point, problems in failures:
        print("FAILED %s: %s" % (point.label(), "; ".join(problems)))
    return failures
