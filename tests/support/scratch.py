"""What the Python test drivers and the benchmark build alike: a throwaway game installation in
a Wine prefix, the roster database's header layout, and the merged database a run must leave.

Layout of one scratch installation under `root`:

    root/prefix/system.reg                      the game's key, 64-bit prefix
    root/prefix/dosdevices/c: -> ../drive_c
    root/prefix/drive_c/Games/Vintrel/db/       the game's database folder
    <work>/vntq7000.dbf                         the shipped update, in a folder of the driver's

The expected merge is computed here from the two databases' bytes and the carry-over rules,
independently of the program: the update with the carried ranges of the installed file written
over it.
"""

import os
import struct
import subprocess

DATABASE = "vntq7000.dbf"
BACKUP = "_vntq7000.dbf"
SNAPSHOT = "lastupdateq7000.dbf"
LOG = "rosterupdate.log"
# Made in the database folder by the first run that takes the lock there, and kept for good.
LOCK = "rosterupdate.lock"

# ---- the game's installation ---------------------------------------------------------------

GAME_DIRECTORY = "C:\\Games\\Vintrel"
DB_FOLDER = GAME_DIRECTORY + "\\db"
# The game's key under HKEY_LOCAL_MACHINE as the 32-bit program sees it; a 64-bit prefix keeps
# that view under Wow6432Node.
GAME_KEY = "Software\\Zarquell\\Vintrel"
GAME_KEY_64 = GAME_KEY.replace("Software\\", "Software\\Wow6432Node\\", 1)


def _reg_text(text):
    return text.replace("\\", "\\\\")


SYSTEM_REG = """WINE REGISTRY Version 2
;; All keys relative to \\\\Machine

#arch=win64

[%s] 1700000000
#time=1d9e5c0a1b2c3d4
"Game Directory"="%s"
"Language"="English"
""" % (_reg_text(GAME_KEY_64), _reg_text(GAME_DIRECTORY))


def db_folder(prefix):
    """The game's database folder on the host, under a prefix whose drive C: is drive_c."""
    return os.path.join(prefix, "drive_c", *DB_FOLDER.split("\\")[1:])


def lay_out_prefix(prefix):
    """A prefix just sufficient for the Linux program: the game's key in system.reg, drive C:
    and the game's (empty) database folder."""
    os.makedirs(os.path.join(prefix, "dosdevices"), exist_ok=True)
    os.makedirs(db_folder(prefix), exist_ok=True)
    with open(os.path.join(prefix, "system.reg"), "w") as f:
        f.write(SYSTEM_REG)
    os.symlink("../drive_c", os.path.join(prefix, "dosdevices", "c:"))


class Scratch:
    """The paths of one scratch installation; the drivers add how they fill and run it."""

    def __init__(self, root, work):
        self.root = root
        self.prefix = os.path.join(root, "prefix")
        self.db = db_folder(self.prefix)
        self.work = work
        self.installed = os.path.join(self.db, DATABASE)
        self.backup = os.path.join(self.db, BACKUP)
        self.snapshot = os.path.join(self.db, SNAPSHOT)
        self.update = os.path.join(self.work, DATABASE)

    def lay_out(self):
        """The prefix, the empty database folder and the empty working folder."""
        lay_out_prefix(self.prefix)
        os.makedirs(self.work, exist_ok=True)

    def environment(self):
        """The program's environment: this prefix, and no display, so that no box waits for a
        click (the messages go to the standard error)."""
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["WINEPREFIX"] = self.prefix
        return env


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def write_sample(rosterdb, path, seed, scale=0):
    """Writes a database with `rosterdb sample`; scale 0 is its default size of a few KiB."""
    command = [os.path.abspath(rosterdb), "sample", path, "--seed", str(seed)]
    if scale > 0:
        command += ["--scale", str(scale)]
    subprocess.run(command, check=True)


def make_sample(rosterdb, path, seed, scale=0):
    """The bytes of a database written by `rosterdb sample` (see write_sample)."""
    write_sample(rosterdb, path, seed, scale)
    with open(path, "rb") as f:
        return f.read()


# ---- the header ----------------------------------------------------------------------------

HEADER_SIZE = 688
FORMAT_TAG = 38
TABLE_SLOTS = 20
_FIELDS = struct.Struct("<HHi")  # headerFlags, formatTag, tableCount
_FIELDS_AT = 4
_ENTRY = struct.Struct("<iiii")  # tableId, recordCount, recordSize, dataOffset


def _slot_at(slot):
    return 48 + 32 * slot


def directory(header):
    """(headerFlags, formatTag, tableCount, [(tableId, recordCount, recordSize, dataOffset)] of
    all 20 slots) of a header: the file's first HEADER_SIZE bytes, or more of it."""
    if len(header) < HEADER_SIZE:
        raise ValueError("a header is %d bytes, not %d" % (HEADER_SIZE, len(header)))
    flags, tag, count = _FIELDS.unpack_from(header, _FIELDS_AT)
    entries = [_ENTRY.unpack_from(header, _slot_at(slot) + 4) for slot in range(TABLE_SLOTS)]
    return flags, tag, count, entries


def write_directory(header, flags, entries):
    """Writes headerFlags, the formatTag, the tableCount and `entries` from slot 0 into a header
    (a bytearray); the slots past them are zeroed."""
    _FIELDS.pack_into(header, _FIELDS_AT, flags, FORMAT_TAG, len(entries))
    for slot, entry in enumerate(entries):
        _ENTRY.pack_into(header, _slot_at(slot) + 4, *entry)
    for slot in range(len(entries), TABLE_SLOTS):
        header[_slot_at(slot):_slot_at(slot + 1)] = bytes(32)


# ---- the expected merge --------------------------------------------------------------------

# Table number -> (first record, count); None as count: the installed table's recordCount.
CARRY_RULES = {0: (54, 2), 4: (0, None), 5: (0, None), 6: (0, None), 7: (54, 2), 9: (2228, 100)}
CODE_TABLE = 9  # its carried records have their low codes adjusted


def carried_ranges(installed, update):
    """The ranges the merge carries, in its order, as (table, installed offset, update offset,
    length): each table is found through its number, in both files' own directories. Takes the
    two headers (or whole files); raises ValueError unless both take part in a merge and every
    range lies inside its table in both, so a fixture must be one the merge accepts."""
    inst_flags, inst_tag, count, inst = directory(installed)
    upd_flags, upd_tag, _, upd = directory(update)
    if inst_flags != 0 or upd_flags != 0 or inst_tag != FORMAT_TAG or upd_tag != FORMAT_TAG:
        raise ValueError("not a mergeable pair of roster databases")
    if count > TABLE_SLOTS:
        raise ValueError("tableCount %d points past the directory" % count)
    ranges = []
    for position in range(count):
        table = inst[position][0]
        if table not in CARRY_RULES:
            continue
        _, inst_count, size, inst_offset = inst[table]
        _, upd_count, upd_size, upd_offset = upd[table]
        first, records = CARRY_RULES[table]
        if records is None:
            records = inst_count
            if records <= 0:
                continue
        if size != upd_size or first + records > min(inst_count, upd_count):
            raise ValueError("table %d cannot be carried over" % table)
        ranges.append((table, inst_offset + first * size, upd_offset + first * size,
                       records * size))
    return ranges


def remap_codes(block):
    """Table 9's records with every code (the low 6 bits of the first word) below 54 made 57."""
    out = bytearray(block)
    for at in range(0, len(out) - len(out) % 8, 8):
        (word,) = struct.unpack_from("<I", out, at)
        if word & 0x3F < 54:
            struct.pack_into("<I", out, at, (word & ~0x3F) | 57)
    return bytes(out)


def expected_merge(installed, update):
    """The update with every carried range of the installed database written over it. Raises
    ValueError where carried_ranges does, or if a range does not lie inside both files."""
    merged = bytearray(update)
    for table, source, target, length in carried_ranges(installed, update):
        block = installed[source:source + length]
        if table == CODE_TABLE:
            block = remap_codes(block)
        if len(block) != length or target + length > len(merged):
            raise ValueError("table %d lies outside the file" % table)
        merged[target:target + length] = block
    return bytes(merged)
