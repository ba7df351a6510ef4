"""An strace trace of one run read back as calls in order, with the files they concern, and the
order of writes, syncs and renames that makes an update survive a power cut.

Paths are resolved against the run's working folder and through the prefix's links (the
installation must still be on disk), so that one file has one name whichever way the program
spelled it.
"""

import os
import re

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
    return os.path.realpath(path)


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


def durability_problems(calls, db, work, database, backup, copies, merged):
    """What a successful run did out of the order that keeps the player's database through a
    power cut. `copies` are the names in `db` that must be written by a copy; `merged` says
    whether the run merged the update in place and swapped it in."""
    db = canonical(db)
    installed = os.path.join(db, database)
    problems = []

    # A copy takes its target's name only once its temporary's data is on disk.
    copied = set()
    for index, call in enumerate(calls):
        if call.name not in RENAMES or not call.ok:
            continue
        if TEMPORARY.match(os.path.basename(call.path or "")) is None:
            continue
        copied.add(call.target)
        opened = first_index(calls, lambda c: c.name in OPENS and c.ok and c.path == call.path)
        if opened is None or not synced_between(calls, call.path, opened, index):
            problems.append("the copy's temporary %s was not synced before it was renamed to %s"
                            % (os.path.basename(call.path), os.path.basename(call.target)))
    for name in copies:
        if os.path.join(db, name) not in copied:
            problems.append("%s was not written through a temporary" % name)

    if not merged:
        return problems
    update = canonical(os.path.join(work, database))
    swap = first_index(calls, lambda c: c.name in RENAMES and c.ok and c.path == installed and
                       c.target == os.path.join(db, backup))
    if swap is None:
        return problems + ["the installed database was never renamed to %s" % backup]
    # The merge writes the update in place: its data reaches the disk before the installed
    # database gives up its name.
    opened = first_index(calls, lambda c: c.name in OPENS and c.ok and c.path == update and
                         writable(c))
    if opened is None or opened > swap:
        problems.append("the update was not opened for writing before the swap")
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
