"""A throwaway game installation for runs of the real program, and what a run left behind.

Layout of one installation under `root`:

    root/prefix/system.reg                      the game's key, 64-bit prefix
    root/prefix/dosdevices/c: -> ../drive_c
    root/prefix/drive_c/Games/Vintrel/db/       the installed database and its neighbours
    <work>/vntq7000.dbf                         the shipped update (root/work unless given)
    <work>/rosterupdate.log                     the runs' log, once a run has written it
    root/tmp/                                   the system's temporary folder for the runs

The expected merge is computed here from the two databases' bytes, independently of the
program: the update with the carried ranges of the installed file written over it.
"""

import os
import shutil
import struct
import subprocess

DATABASE = "vntq7000.dbf"
BACKUP = "_vntq7000.dbf"
SNAPSHOT = "lastupdateq7000.dbf"
COPY_FAILED = "Error! Unable to copy new files."
UPDATE_SUCCEEDED = "Vintrel Roster Update Successful!"
LOG = "rosterupdate.log"

SYSTEM_REG = """WINE REGISTRY Version 2
;; All keys relative to \\\\Machine

#arch=win64

[Software\\\\Wow6432Node\\\\Zarquell\\\\Vintrel] 1700000000
#time=1d9e5c0a1b2c3d4
"Game Directory"="C:\\\\Games\\\\Vintrel"
"Language"="English"
"""


class Installation:
    def __init__(self, root, work=None):
        self.root = root
        self.prefix = os.path.join(root, "prefix")
        self.db = os.path.join(self.prefix, "drive_c", "Games", "Vintrel", "db")
        self.work = work or os.path.join(root, "work")

    @property
    def installed(self):
        return os.path.join(self.db, DATABASE)

    @property
    def backup(self):
        return os.path.join(self.db, BACKUP)

    @property
    def snapshot(self):
        return os.path.join(self.db, SNAPSHOT)

    @property
    def update(self):
        return os.path.join(self.work, DATABASE)

    def lay_out(self, installed, update):
        """Writes the prefix and the two databases (bytes; None leaves that file out)."""
        os.makedirs(os.path.join(self.prefix, "dosdevices"), exist_ok=True)
        os.makedirs(self.db, exist_ok=True)
        os.makedirs(self.work, exist_ok=True)
        os.makedirs(os.path.join(self.root, "tmp"), exist_ok=True)
        with open(os.path.join(self.prefix, "system.reg"), "w") as f:
            f.write(SYSTEM_REG)
        os.symlink("../drive_c", os.path.join(self.prefix, "dosdevices", "c:"))
        if installed is not None:
            write_file(self.installed, installed)
        if update is not None:
            write_file(self.update, update)

    def clone(self, root):
        """A copy of this installation and its working folder, under `root` (new)."""
        shutil.copytree(self.root, root, symlinks=True, dirs_exist_ok=True)
        work = None
        if not self.work.startswith(self.root + os.sep):
            work = self.work.rstrip(os.sep) + ".clone"
            shutil.copytree(self.work, work, symlinks=True)
        return Installation(root, work)

    def environment(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["WINEPREFIX"] = self.prefix
        # Where the log goes when the working folder takes none: not the machine's own.
        env["TMPDIR"] = os.path.join(self.root, "tmp")
        return env

    def run(self, command, timeout=60, traced=False):
        """Runs `command` (the program, or strace running it) in the working folder."""
        env = self.environment()
        if traced:
            # LeakSanitizer stops the process's threads with ptrace, which fails under strace;
            # a sanitized build still checks memory there, and leaks in the untraced runs.
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                         "detect_leaks=0"]))
        return subprocess.run(command, cwd=self.work, env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout)

    def read(self, path):
        try:
            with open(path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def strays(self):
        """Names in the database and working folders that no outcome of an update explains:
        the copy's temporary files (".<name>.XXXXXX.tmp") or anything else."""
        expected = {self.db: {DATABASE, BACKUP, SNAPSHOT}, self.work: {DATABASE, LOG}}
        found = []
        for folder, names in expected.items():
            for name in sorted(os.listdir(folder)):
                if name not in names:
                    found.append(os.path.join(os.path.basename(folder), name))
        return found

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)
        if not self.work.startswith(self.root + os.sep):
            shutil.rmtree(self.work, ignore_errors=True)


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


# ---- the expected merge --------------------------------------------------------------------

HEADER_SIZE = 688


def directory(image):
    """(tableCount, {position: (tableId, recordCount, recordSize, dataOffset)}) of a header."""
    flags, tag, count = struct.unpack_from("<HHi", image, 4)
    if len(image) < HEADER_SIZE or tag != 38 or flags != 0:
        raise ValueError("not a mergeable roster database")
    entries = [struct.unpack_from("<iiii", image, 48 + 32 * i + 4) for i in range(20)]
    return count, entries


def carried_range(table, installed_entry):
    """(first, count) of the records the merge carries over for `table`, or None."""
    if table in (0, 7):
        return 54, 2
    if table in (4, 5, 6):
        return (0, installed_entry[1]) if installed_entry[1] > 0 else None
    if table == 9:
        return 2228, 100
    return None


def remap_low_codes(block):
    out = bytearray(block)
    for at in range(0, len(out), 8):
        (word,) = struct.unpack_from("<I", out, at)
        if word & 0x3F < 54:
            struct.pack_into("<I", out, at, (word & ~0x3F) | 57)
    return bytes(out)


def expected_merge(installed, update):
    """The update with every carried range of the installed database written over it. Raises
    if a range does not lie inside both files: the fixture must be one the merge accepts."""
    count, inst = directory(installed)
    _, upd = directory(update)
    merged = bytearray(update)
    for position in range(count):
        table = inst[position][0]
        span = carried_range(table, inst[table])
        if span is None:
            continue
        first, records = span
        _, inst_count, size, inst_offset = inst[table]
        _, upd_count, upd_size, upd_offset = upd[table]
        if size != upd_size or first + records > min(inst_count, upd_count):
            raise ValueError("table %d cannot be carried over" % table)
        start = inst_offset + first * size
        block = installed[start:start + records * size]
        if table == 9:
            block = remap_low_codes(block)
        at = upd_offset + first * size
        if at + len(block) > len(merged) or len(block) != records * size:
            raise ValueError("table %d lies outside the file" % table)
        merged[at:at + len(block)] = block
    return bytes(merged)


def make_sample(rosterdb, path, seed, scale=0):
    """A database from `rosterdb sample`; scale 0 is its default size of a few KiB."""
    command = [os.path.abspath(rosterdb), "sample", path, "--seed", str(seed)]
    if scale > 0:
        command += ["--scale", str(scale)]
    subprocess.run(command, check=True)
    with open(path, "rb") as f:
        return f.read()
