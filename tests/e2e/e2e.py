#!/usr/bin/env python3
"""End-to-end tests of the Windows program under Wine.

Every case runs the real rosterupdate.exe in a Wine prefix of its own (a copy of one freshly
booted prefix) and a virtual display of its own, with the game's key written by Wine's reg
tool. Each box the program shows is waited for, its caption read from the window, its text from
Wine's message box trace, and dismissed with Return; then the exit status and every file in the
game's database folder and the working folder are compared byte for byte.

    e2e.py prepare --work DIR             boots the shared prefix
    e2e.py run CASE --work DIR --exe EXE --holder EXE --code-page-reader EXE
               [--screenshots DIR]
    e2e.py cleanup --work DIR             removes the shared prefix
    e2e.py list                           prints the case names

The database files are written here, and the merged database each case expects is computed
from the carry-over rules (tests/support/scratch.py), independently of the program under test.
The run log (rosterupdate.log in the working folder) is left out of the folder comparisons and
checked on its own where a case says what it must tell.

Wine takes the ANSI code page from the locale variables, with no host locale needed; every case
runs in C.UTF-8 (code page 1252) unless it names another locale. Such a case first starts a
helper exactly as it starts the program, to show the code page the run has.

A case that cannot be set up on this machine (no immutable folders, no second file system for
drive D:) exits with 77, which CTest shows as skipped.
"""

import argparse
import glob
import os
import pwd
import random
import re
import shutil
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from scratch import (BACKUP, GAME_DIRECTORY, GAME_KEY, HEADER_SIZE, LOCK, LOG,  # noqa: E402
                     SNAPSHOT, db_folder, expected_merge, write_directory)
from scratch import DATABASE as DB, DB_FOLDER as DB_FOLDER_W  # noqa: E402

# ---- Roster databases --------------------------------------------------------------------

# (recordCount, recordSize) of tables 0 to 9; table n sits at directory position n, as the
# game's files have it. Tables 1, 2, 3 and 8 are not carried over.
INSTALLED_LAYOUT = [(60, 16), (5, 12), (3, 20), (4, 8), (7, 20), (3, 24), (5, 10), (58, 12),
                    (2, 4), (2400, 8)]
# An update may grow tables 4 to 6: the carried count is the installed one.
UPDATE_LAYOUT = [(60, 16), (6, 12), (3, 20), (4, 8), (9, 20), (5, 24), (5, 10), (58, 12),
                 (2, 4), (2400, 8)]


def roster_database(seed, layout, header_flags=0):
    """A valid database whose every byte follows from the seed; data in shuffled table order."""
    rng = random.Random(seed)
    order = list(range(len(layout)))
    rng.shuffle(order)
    offsets = {}
    at = HEADER_SIZE
    for table in order:
        offsets[table] = at
        at += layout[table][0] * layout[table][1]
    header = bytearray(rng.randbytes(HEADER_SIZE))
    write_directory(header, header_flags, [(table, count, size, offsets[table])
                                           for table, (count, size) in enumerate(layout)])
    data = bytearray(at - HEADER_SIZE)
    data[:] = rng.randbytes(len(data))
    return bytes(header + data)


INSTALLED = roster_database(1, INSTALLED_LAYOUT)
UPDATE = roster_database(2, UPDATE_LAYOUT)
MERGED = expected_merge(INSTALLED, UPDATE)
UNMERGEABLE = roster_database(3, INSTALLED_LAYOUT, header_flags=1)
OLDER_BACKUP = roster_database(4, INSTALLED_LAYOUT)
OLD_SNAPSHOT = roster_database(5, UPDATE_LAYOUT)
SECOND_UPDATE = roster_database(6, UPDATE_LAYOUT)
# Tables 4 to 6 are most of a game's database and go across a part at a time: a table 5 of
# about 2.5 MiB, in records that no part ends on the edge of, must arrive whole.
LARGE_INSTALLED = roster_database(7, INSTALLED_LAYOUT[:5] + [(2600, 1009)] + INSTALLED_LAYOUT[6:])
LARGE_UPDATE = roster_database(8, UPDATE_LAYOUT[:5] + [(2601, 1009)] + UPDATE_LAYOUT[6:])

# ---- What the boxes say ------------------------------------------------------------------

CAPTIONS = {
    "English": "Vintrel Roster Update {}",
    "French": "Mise à jour des effectifs de Vintrel {}",
    "German": "Mannschafts-Update für Vintrel {}",
    "Swedish": "Vintrel spelaruppdatering {}",
    "Finnish": "Vintrel pelaajapäivitys {}",
    "Czech": "Vintrel Aktualizace sestav {}",
}
TEXTS = {
    ("English", "InstallPathNotFound"): "Error! Could not find Install Path.\nPlease reinstall Vintrel.",
    ("English", "CopyFailed"): "Error! Unable to copy new files.",
    ("English", "UpdateSucceeded"): "Vintrel Roster Update Successful!",
    ("English", "GameNotInstalled"): "Vintrel must be installed before running the Roster Update.",
    ("English", "Usage"): "You must run the Roster Updater with version information eg: rosterupdate 1.5",
    ("French", "UpdateSucceeded"): "Mise à jour des effectifs de Vintrel réussie!",
    ("German", "UpdateSucceeded"): "Mannschafts-Update für Vintrel erfolgreich abgeschlossen!",
    ("Swedish", "InstallPathNotFound"): "Fel!  Installationssökväg kunde inte hittas.\nInstallera om Vintrel.",
    ("Swedish", "CopyFailed"): "Fel!  Nya filer kunde inte kopieras.",
    ("Finnish", "CopyFailed"): "Virhe!  Uusia tiedostoja ei voitu kopioida.",
    ("Czech", "UpdateSucceeded"): "Vintrel Aktualizace sestav dokoncena!",
    ("Czech", "CopyFailed"): "Chyba! Není možné zkopírovat nové soubory.",
}

# ---- Cases -------------------------------------------------------------------------------

DAMAGED_UPDATE = UPDATE[:HEADER_SIZE + 100]  # cut off inside the first table

# What the log names, as the Windows program writes the game's paths.
INSTALLED_W = DB_FOLDER_W + "\\" + DB
BACKUP_W = DB_FOLDER_W + "\\" + BACKUP
LOCK_W = DB_FOLDER_W + "\\" + LOCK
SKIPPED = 77


class Case:
    def __init__(self, name, boxes, status, language=None, game_directory=True, args=("1.5",),
                 db=None, work=None, db_after=None, work_after=None, hold_update=False,
                 hold_installed=False, holder_writes=False,
                 program_folder=None, screenshot=None, log_has=(), immutable_db=False,
                 update_linked=False, work_in_db=False, work_on_d=False, locale="C.UTF-8",
                 code_page=None, db_links=None,
                 log_linked=False, game_at=GAME_DIRECTORY, linked_folder=None, linked_to=None,
                 d_drive=None, locks=True, lock_of_another_user=False):
        self.name = name
        self.boxes = boxes  # [(language, message)] in the order shown
        self.status = status
        self.language = language  # the registry's "Language"; None: no key at all
        self.game_directory = game_directory
        self.args = list(args)
        self.db = db  # the game's db folder before the run; None: no folder
        self.work = work if work is not None else {DB: UPDATE}
        self.db_after = db_after if db_after is not None else db
        # A run that takes the lock (one that gets as far as the db folder, and can make a file
        # there) leaves the lock file, empty, for good.
        if locks and self.db_after is not None:
            self.db_after = dict(self.db_after, **{LOCK: b""})
        # The working folder afterwards; a list gives every outcome that is right.
        self.work_after = work_after if work_after is not None else self.work
        self.hold_update = hold_update
        self.hold_installed = hold_installed  # another program holds the installed database
        # ... and writes it, sharing everything (deletion too), instead of reading it
        self.holder_writes = holder_writes
        self.program_folder = program_folder
        self.screenshot = screenshot  # the language whose first box is kept as a picture
        self.log_has = list(log_has)  # texts the run's log must hold (regular expressions)
        self.immutable_db = immutable_db  # the db folder refuses new names, even to root
        self.update_linked = update_linked  # the update is a hard link to the installed file
        self.work_in_db = work_in_db  # run in the db folder: the update is the installed file
        self.work_on_d = work_on_d  # the working folder is drive D:, another file system
        self.locale = locale  # LANG and LC_ALL of every Wine process of the case
        self.code_page = code_page  # the ANSI code page the locale must give; None: not checked
        # Names in the db folder that are host symlinks, each to a file of these bytes in a folder
        # outside the game's (a player's synced folder); both must be as they were afterwards.
        self.db_links = db_links or {}
        # rosterupdate.log in the working folder is a hard link to a file of someone's choosing
        self.log_linked = log_linked
        # The registry's game folder; "{user}" is the prefix's user.
        self.game_at = game_at
        # A folder on the game's way (same form) made a host symlink to this folder of the
        # case's, as Wine's own Documents link or a game library on another disk is; the log must
        # say the run works there.
        self.linked_folder = linked_folder
        self.linked_to = linked_to
        self.d_drive = d_drive  # a folder of the case's that is drive D:
        # The db folder's lock file belongs to another host user (only root can give it away).
        self.lock_of_another_user = lock_of_another_user


CASES = [
    Case("usage", [("English", "Usage")], 255, language="German", args=(), db={DB: INSTALLED},
         screenshot="English", locks=False),
    Case("not_installed", [("English", "GameNotInstalled")], 255, language=None, db={DB: INSTALLED},
         locks=False),
    Case("install_path_swedish", [("Swedish", "InstallPathNotFound"), ("English", "GameNotInstalled")],
         255, language="Swedish", game_directory=False, db={DB: INSTALLED}, screenshot="Swedish",
         locks=False),
    Case("first_install", [("French", "UpdateSucceeded")], 0, language="French", db={},
         db_after={DB: UPDATE}, screenshot="French"),
    Case("first_install_without_db_folder", [("English", "CopyFailed")], 255, language="English",
         db=None),
    Case("overwrite_unmergeable", [("German", "UpdateSucceeded")], 0, language="German",
         db={DB: UNMERGEABLE}, db_after={DB: UPDATE}, screenshot="German"),
    # Started from a folder with blanks in its name, so the name is quoted on the command line.
    Case("merge", [("Czech", "UpdateSucceeded")], 0, language="Czech",
         db={DB: INSTALLED, SNAPSHOT: OLD_SNAPSHOT}, db_after={DB: MERGED, SNAPSHOT: UPDATE},
         work_after={}, program_folder="Roster Update 1.5", screenshot="Czech"),
    Case("merge_of_a_large_table", [("English", "UpdateSucceeded")], 0, language="English",
         db={DB: LARGE_INSTALLED}, work={DB: LARGE_UPDATE},
         db_after={DB: expected_merge(LARGE_INSTALLED, LARGE_UPDATE), SNAPSHOT: LARGE_UPDATE},
         work_after={}),
    # Refused before the merge: the update stays as shipped, and the db folder as it was, the
    # earlier snapshot too.
    Case("stale_backup", [("Finnish", "CopyFailed")], 255, language="Finnish",
         db={DB: INSTALLED, BACKUP: OLDER_BACKUP, SNAPSHOT: OLD_SNAPSHOT}, screenshot="Finnish"),
    # A run stopped after its swap, before it deleted the backup: carrying the backup's records
    # into the snapshot gives the installed database, so the backup goes and the update is
    # installed over it.
    Case("finished_swap_backup_removed", [("English", "UpdateSucceeded")], 0, language="English",
         db={DB: MERGED, BACKUP: INSTALLED, SNAPSHOT: UPDATE},
         db_after={DB: expected_merge(MERGED, SECOND_UPDATE), SNAPSHOT: SECOND_UPDATE},
         work={DB: SECOND_UPDATE}, work_after={}, log_has=[re.escape(BACKUP_W), r"was removed"]),
    Case("interrupted_swap_recovered", [("English", "UpdateSucceeded")], 0, language="English",
         db={BACKUP: INSTALLED}, db_after={DB: MERGED, SNAPSHOT: UPDATE}, work_after={}),
    # The download held open without sharing deletion (a player's viewer, a scanner): it is
    # only read, so the update is installed all the same, and the download stays, as shipped.
    Case("download_held_open", [("English", "UpdateSucceeded")], 0, language="English",
         db={DB: INSTALLED}, db_after={DB: MERGED, SNAPSHOT: UPDATE}, work_after={DB: UPDATE},
         hold_update=True, log_has=[r"stays in its folder"]),
    # A folder the program cannot write: Wine runs every program elevated, so no second run is
    # started; it is found out before the merge, and the update stays as shipped.
    Case("db_folder_unwritable", [("English", "CopyFailed")], 255, language="English",
         db={DB: INSTALLED}, immutable_db=True, locks=False,
         log_has=[re.escape(DB_FOLDER_W), r"(?i)denied"]),
    # The game still running, holding its database without sharing deletion: the swap's rename
    # would fail with a sharing violation, and that is found out before the merge.
    Case("installed_held_open", [("English", "CopyFailed")], 255, language="English",
         db={DB: INSTALLED}, hold_installed=True,
         log_has=[r"Another program \(the game\?\) has the installed database '" +
                  re.escape(INSTALLED_W) + "' open", "close the game and run the update again"]),
    # A game that writes its database while sharing deletion does not stop the swap's rename: it
    # would write its next save into the backup, which the swap deletes. Held all the same.
    Case("installed_written_sharing_deletion", [("English", "CopyFailed")], 255,
         language="English", db={DB: INSTALLED}, hold_installed=True, holder_writes=True,
         log_has=[r"Another program \(the game\?\) has the installed database '" +
                  re.escape(INSTALLED_W) + "' open", "close the game and run the update again"]),
    # The update is the installed database itself: nothing to install, nothing may change.
    Case("update_is_installed_hard_link", [("English", "CopyFailed")], 255, language="English",
         db={DB: INSTALLED}, work={DB: INSTALLED}, update_linked=True),
    Case("run_from_db_folder", [("Swedish", "CopyFailed")], 255, language="Swedish",
         db={DB: INSTALLED}, work_in_db=True),
    Case("damaged_update", [("English", "CopyFailed")], 255, language="English",
         db={DB: INSTALLED}, work={DB: DAMAGED_UPDATE}),
    # The update is on another volume: the merge's copy of it in the db folder is whole or not
    # there at all, and the installed database is the whole merged file.
    Case("cross_volume_merge", [("English", "UpdateSucceeded")], 0, language="English",
         db={DB: INSTALLED}, db_after={DB: MERGED, SNAPSHOT: UPDATE}, work_after={},
         work_on_d=True, log_has=[re.escape(INSTALLED_W)]),
    # One name in two spellings, which a case-sensitive host folder can hold: the swap would
    # leave the player's database under the backup name and the game reading the other file.
    Case("installed_in_two_spellings", [("English", "CopyFailed")], 255, language="English",
         db={DB: INSTALLED, DB.upper(): OLDER_BACKUP},
         log_has=[r"holds 2 files named vntq7000\.dbf", r"nothing was changed"]),
    # Wine shows a host symlink as a plain file, and renames and deletes what it leads to: the
    # swap would move the player's file out of the synced folder and delete it as the backup.
    Case("installed_is_host_symlink", [("English", "CopyFailed")], 255, language="English",
         db={}, db_after={DB: INSTALLED}, db_links={DB: INSTALLED},
         log_has=[re.escape(INSTALLED_W) + r"' \(the installed database\) is a link"]),
    # The recovery of an interrupted swap would rename the link, and with it the file.
    Case("backup_is_host_symlink", [("English", "CopyFailed")], 255, language="English",
         db={}, db_after={BACKUP: INSTALLED}, db_links={BACKUP: INSTALLED},
         log_has=[re.escape(BACKUP_W) + r"' \(the backup name\) is a link"]),
    # Every run under Wine is elevated, so it holds the folders on the game's way and judges
    # links among them: Wine's host links (its own Documents link, a library on another disk)
    # must still take the update.
    Case("game_in_linked_documents", [("English", "UpdateSucceeded")], 0, language="English",
         db={DB: INSTALLED}, db_after={DB: MERGED, SNAPSHOT: UPDATE}, work_after={},
         game_at="C:\\users\\{user}\\Documents\\Vintrel",
         linked_folder="C:\\users\\{user}\\Documents", linked_to="home/Documents"),
    Case("game_in_linked_library", [("English", "UpdateSucceeded")], 0, language="English",
         db={DB: INSTALLED}, db_after={DB: MERGED, SNAPSHOT: UPDATE}, work_after={},
         game_at="C:\\Program Files (x86)\\Steam\\steamapps\\common\\Vintrel",
         linked_folder="C:\\Program Files (x86)\\Steam\\steamapps",
         linked_to="library/steamapps", d_drive="library"),
    # A Russian system's code page, 1251, reads the Czech bytes 0xED, 0x9E, 0xE9 and 0x9A as
    # "н", "ћ", "й" and "љ": the box must still show the Czech letters.
    # A log planted in the working folder as a second name of another file: the run's report
    # must not be appended to that file (it goes to the temporary folder instead).
    Case("log_is_hard_link", [("English", "UpdateSucceeded")], 0, language="English",
         db={DB: INSTALLED}, db_after={DB: MERGED, SNAPSHOT: UPDATE}, work_after={},
         log_linked=True),
    # Another user's lock file is not taken (that user could hold every update off), and is
    # no other update either: the update goes on without the lock, and the log names the owner
    # as Wine shows a host file of another user's.
    Case("lock_file_of_another_user", [("English", "UpdateSucceeded")], 0, language="English",
         db={DB: INSTALLED, LOCK: b""}, db_after={DB: MERGED, SNAPSHOT: UPDATE, LOCK: b""},
         work_after={}, lock_of_another_user=True, locks=False,
         log_has=[re.escape(LOCK_W) + r"': it belongs to NT AUTHORITY\\ANONYMOUS LOGON",
                  r"could not be locked against another update \(the update goes on"]),
    # Under a link no run could take the lock, and the Linux and the Windows program would no
    # longer see each other's run: refused, the link and its file as they were.
    Case("lock_file_is_host_symlink", [("English", "CopyFailed")], 255, language="English",
         db={DB: INSTALLED}, db_after={DB: INSTALLED, LOCK: b"private"},
         db_links={LOCK: b"private"}, locks=False,
         log_has=[re.escape(LOCK_W) + r"' \(the lock file that keeps two updates apart\) is a "
                  r"link", "nothing was changed"]),
    Case("czech_under_code_page_1251", [("Czech", "CopyFailed")], 255, language="Czech", db=None,
         locale="ru_RU.UTF-8", code_page=1251),
]

# What the logs of three kinds of run must tell: the step, the path and the reason.
LOGS = {
    "stale_backup": [r'started with the version text "1\.5"', re.escape(BACKUP_W),
                     r"(?i)backup"],
    "first_install_without_db_folder": [re.escape(DB_FOLDER_W),
                                        r"(?i)(path|file) not found|cannot find"],
    "merge": [r'started with the version text "1\.5"', re.escape(INSTALLED_W),
              r"(?i)merg|carr"],
}
for _case in CASES:
    _case.log_has += LOGS.get(_case.name, [])

# ---- Running under Wine ------------------------------------------------------------------

BOX_TIMEOUT = 30  # seconds for a box to appear, or for the program to end after the last one


def wine_env(prefix, display=None, debug="-all", locale="C.UTF-8"):
    env = dict(os.environ)
    env.update(WINEPREFIX=prefix, WINEDEBUG=debug, WINEDLLOVERRIDES="mscoree,mshtml=",
               LANG=locale, LC_ALL=locale)
    env.pop("DISPLAY", None)
    if display is not None:
        env["DISPLAY"] = display
    return env


def run(command, env, timeout=60, **kwargs):
    return subprocess.run(command, env=env, timeout=timeout, stdin=subprocess.DEVNULL,
                          capture_output=True, **kwargs)


def run_wine(command, env, log, timeout=60):
    """Runs a Wine command to its end. Its output goes to a file, never to a pipe: the
    prefix's background processes that Wine starts inherit it and outlive the command."""
    with open(log, "ab") as out:
        subprocess.run(command, env=env, timeout=timeout, stdin=subprocess.DEVNULL, stdout=out,
                       stderr=out, check=True)


def prepare(work):
    base = os.path.join(work, "base-prefix")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    env = wine_env(base)
    log = os.path.join(work, "prepare.log")
    run_wine(["wineboot", "-i"], env, log, timeout=240)
    # Without a window manager nobody draws a box's frame: Wine then draws it itself, caption
    # included, so the screenshots show the caption too.
    run_wine(["wine", "reg", "add", "HKCU\\Software\\Wine\\X11 Driver", "/v", "Decorated", "/t",
              "REG_SZ", "/d", "N", "/f"], env, log)
    run_wine(["wineserver", "-w"], env, log)  # the registry is saved before it is copied


def shm_folder(work, name):
    """Drive D: of a case: a folder on /dev/shm, named after the run's work folder."""
    tag = "%08x" % (zlib.crc32(work.encode()) & 0xFFFFFFFF)
    return "/dev/shm/rosterupdate-e2e-%s-%s" % (tag, name)


def cleanup(work):
    shutil.rmtree(work, ignore_errors=True)
    for case in CASES:
        shutil.rmtree(shm_folder(work, case.name), ignore_errors=True)


def copy_prefix(base, prefix):
    # The prefix is 1.3 GB of mostly system files that no case changes: the copy links them and
    # copies only the registry, which every case writes.
    subprocess.run(["cp", "-al", base, prefix], check=True)
    for name in os.listdir(prefix):
        if name.endswith(".reg"):
            path = os.path.join(prefix, name)
            data = open(path, "rb").read()
            os.unlink(path)
            open(path, "wb").write(data)


def start_display():
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                             "-nolisten", "tcp"], pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    deadline = time.time() + 20
    while not number.endswith(b"\n") and time.time() < deadline:
        chunk = os.read(read_end, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_end)
    if not number.strip().isdigit():
        xvfb.kill()
        sys.exit("Xvfb did not start")
    return xvfb, ":" + number.strip().decode()


def visible_boxes(env):
    result = run(["xdotool", "search", "--onlyvisible", "--class", "rosterupdate.exe"], env,
                 timeout=10)
    return [line for line in result.stdout.decode().split() if line]


def window_caption(env, window):
    result = run(["xprop", "-id", window, "-notype", "_NET_WM_NAME"], env, timeout=10, check=True)
    match = re.search(r'= "(.*)"$', result.stdout.decode("utf-8").strip())
    if match is None:
        return None
    return re.sub(r'\\(.)', r"\1", match.group(1))


def decode_trace_text(text):
    """A text as Wine's debug channel writes it: \\n, \\t, \\", \\\\ and \\xxxx escapes."""
    escapes = {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\"}
    return re.sub(r'\\([0-9a-f]{4}|.)',
                  lambda m: escapes.get(m.group(1), None) or chr(int(m.group(1), 16)), text)


def dismiss_boxes(process, env, case_dir, screenshot_path):
    """Waits for each box, records its caption, dismisses it; returns the captions."""
    captions = []
    deadline = time.time() + BOX_TIMEOUT
    while True:
        windows = visible_boxes(env)
        if windows:
            window = windows[0]
            caption = window_caption(env, window)
            captions.append(caption)
            run(["xdotool", "windowfocus", "--sync", window], env, timeout=10)
            picture = os.path.join(case_dir, "box%d.png" % len(captions))
            run(["import", "-window", window, picture], env, timeout=20)
            if screenshot_path is not None and len(captions) == 1 and os.path.exists(picture):
                shutil.copyfile(picture, screenshot_path)
            run(["xdotool", "key", "--clearmodifiers", "Return"], env, timeout=10)
            gone_by = time.time() + 10
            while window in visible_boxes(env) and time.time() < gone_by:
                time.sleep(0.1)
            if window in visible_boxes(env):
                raise RuntimeError("box %s did not close on Return" % window)
            deadline = time.time() + BOX_TIMEOUT
            continue
        if process.poll() is not None:
            return captions
        if time.time() > deadline:
            raise RuntimeError("no box and no exit within %d s" % BOX_TIMEOUT)
        time.sleep(0.1)


def write_files(folder, files):
    os.makedirs(folder, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def folder_contents(folder):
    """Every file's bytes, the run log left out."""
    if not os.path.isdir(folder):
        return None
    return {name: open(os.path.join(folder, name), "rb").read() for name in os.listdir(folder)
            if name != LOG}


def set_immutable(folder, on):
    result = subprocess.run(["chattr", "+i" if on else "-i", folder], stdin=subprocess.DEVNULL,
                            capture_output=True)
    return result.returncode == 0


def describe(files):
    if files is None:
        return "no folder"
    known = {INSTALLED: "installed", UPDATE: "update", MERGED: "merged", UNMERGEABLE: "unmergeable",
             OLDER_BACKUP: "older backup", OLD_SNAPSHOT: "old snapshot",
             DAMAGED_UPDATE: "damaged update", SECOND_UPDATE: "second update",
             expected_merge(MERGED, SECOND_UPDATE): "second update merged",
             LARGE_INSTALLED: "large installed", LARGE_UPDATE: "large update",
             expected_merge(LARGE_INSTALLED, LARGE_UPDATE): "large merged", b"": "empty"}
    return ", ".join("%s=%s" % (name, known.get(data, "%d other bytes" % len(data)))
                     for name, data in sorted(files.items())) or "empty"


def on_host(prefix, path):
    """The host path of a Windows path on drive C: of the prefix."""
    return os.path.join(prefix, "drive_c", *path.split("\\")[1:])


def run_case(case, work, exe, holder, code_page_reader, screenshots):
    case_dir = os.path.join(work, "cases", case.name)
    shutil.rmtree(case_dir, ignore_errors=True)
    os.makedirs(case_dir)
    prefix = os.path.join(case_dir, "prefix")
    copy_prefix(os.path.join(work, "base-prefix"), prefix)
    user = next(name for name in sorted(os.listdir(os.path.join(prefix, "drive_c", "users")))
                if name != "Public")
    game_w = case.game_at.format(user=user)
    log_has = list(case.log_has)
    if case.linked_folder is not None:
        link_w = case.linked_folder.format(user=user)
        link, target = on_host(prefix, link_w), os.path.join(case_dir, case.linked_to)
        os.makedirs(target)
        if os.path.islink(link):
            os.unlink(link)
        elif os.path.isdir(link):
            shutil.rmtree(link)
        os.makedirs(os.path.dirname(link), exist_ok=True)
        os.symlink(target, link)
        if case.d_drive is not None:
            drive = os.path.join(case_dir, case.d_drive)
            os.symlink(drive, os.path.join(prefix, "dosdevices", "d:"))
            target_w = "D:\\" + os.path.relpath(target, drive).replace("/", "\\")
        else:
            target_w = "Z:" + target.replace("/", "\\")
        log_has.append(re.escape("The folder '%s' is a link of the host's to '%s' (Wine)" % (
            link_w, target_w)))
    db_dir = db_folder(prefix) if case.game_at == GAME_DIRECTORY else on_host(prefix,
                                                                               game_w + "\\db")
    os.makedirs(os.path.dirname(db_dir), exist_ok=True)
    if case.db is not None:
        write_files(db_dir, case.db)
    work_dir = os.path.join(case_dir, "work")
    shm_dir = None
    if case.work_in_db:
        work_dir = db_dir
    elif case.work_on_d:
        shm_dir = shm_folder(work, case.name)
        shutil.rmtree(shm_dir, ignore_errors=True)
        os.makedirs(shm_dir)
        if os.stat(shm_dir).st_dev == os.stat(prefix).st_dev:
            shutil.rmtree(shm_dir, ignore_errors=True)
            print("%s skipped: /dev/shm is on the prefix's file system" % case.name)
            return SKIPPED
        os.symlink(shm_dir, os.path.join(prefix, "dosdevices", "d:"))
        work_dir = shm_dir
        write_files(work_dir, case.work)
    else:
        if case.update_linked:
            # A hard link lives on the installed file's own volume, as on Windows: a download
            # folder on drive C:. (Wine gives each drive letter a volume serial of its own, even
            # over one host file system, so a link reached through Z: would be another volume.)
            work_dir = os.path.join(prefix, "drive_c", "Downloads")
        write_files(work_dir, case.work)
    synced_dir = os.path.join(case_dir, "synced")
    for name, data in case.db_links.items():
        write_files(synced_dir, {name: data})
        os.symlink(os.path.join(synced_dir, name), os.path.join(db_dir, name))
    if case.update_linked:
        os.unlink(os.path.join(work_dir, DB))
        os.link(os.path.join(db_dir, DB), os.path.join(work_dir, DB))
    victim = os.path.join(case_dir, "victim.txt")
    if case.log_linked:
        with open(victim, "wb") as out:
            out.write(b"victim\n")
        os.link(victim, os.path.join(work_dir, LOG))
    if case.lock_of_another_user:
        if os.geteuid() != 0:
            print("%s skipped: only root can give the lock file to another user" % case.name)
            shutil.rmtree(case_dir, ignore_errors=True)
            return SKIPPED
        os.chown(os.path.join(db_dir, LOCK), pwd.getpwnam("nobody").pw_uid, -1)
    if case.immutable_db and not set_immutable(db_dir, True):
        print("%s skipped: chattr +i is not possible here" % case.name)
        shutil.rmtree(case_dir, ignore_errors=True)
        return SKIPPED
    program = exe
    if case.program_folder is not None:
        program = os.path.join(case_dir, case.program_folder, "rosterupdate.exe")
        os.makedirs(os.path.dirname(program))
        shutil.copyfile(exe, program)

    xvfb, display = start_display()
    # The prefix was booted in C.UTF-8; Wine brings its registry to another locale by itself,
    # in the case's first process.
    env = wine_env(prefix, display, locale=case.locale)
    program_env = wine_env(prefix, display, "-all,+msgbox", case.locale)
    failures = []
    holder_process = None
    log = os.path.join(case_dir, "wine.log")
    try:
        run_wine(["wineserver", "-p"], env, log)  # one server for the whole case
        if case.language is not None:
            values = [("Language", case.language)]
            if case.game_directory:
                values.append(("Game Directory", game_w))
            for name, value in values:
                run_wine(["wine", "reg", "add", "HKLM\\" + GAME_KEY, "/v", name, "/t", "REG_SZ",
                          "/d", value, "/f", "/reg:32"], env, log)
        if case.hold_update or case.hold_installed:
            held = os.path.join(case_dir, "held.txt")
            with open(held, "wb") as out:
                holder_process = subprocess.Popen(
                    ["wine", holder, INSTALLED_W if case.hold_installed else DB] +
                    (["writer"] if case.holder_writes else []), cwd=work_dir,
                    env=env, stdin=subprocess.PIPE, stdout=out, stderr=out)
            ready_by = time.time() + BOX_TIMEOUT
            while b"held" not in open(held, "rb").read():
                if holder_process.poll() is not None or time.time() > ready_by:
                    raise RuntimeError("the helper could not hold the update open")
                time.sleep(0.1)

        if case.code_page is not None:
            shown = os.path.join(case_dir, "code_page.txt")
            with open(shown, "wb") as out:
                subprocess.run(["wine", code_page_reader], cwd=work_dir, env=program_env,
                               timeout=60, stdin=subprocess.DEVNULL, stdout=out,
                               stderr=subprocess.DEVNULL, check=True)
            code_page = open(shown, "rb").read().strip().decode(errors="replace")
            if code_page != str(case.code_page):
                raise RuntimeError("the run's ANSI code page is %s, expected %d" % (
                    code_page, case.code_page))

        trace_path = os.path.join(case_dir, "trace.txt")
        with open(trace_path, "wb") as trace:
            process = subprocess.Popen(["wine", program] + case.args, cwd=work_dir,
                                       env=program_env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=trace)
            shot = None
            if screenshots is not None and case.screenshot is not None:
                os.makedirs(screenshots, exist_ok=True)
                shot = os.path.join(screenshots, case.screenshot + ".png")
            try:
                captions = dismiss_boxes(process, env, case_dir, shot)
                status = process.wait(timeout=BOX_TIMEOUT)
            finally:
                if process.poll() is None:
                    process.kill()
        texts = [decode_trace_text(m.group(1)) for m in
                 re.finditer(r'MSGBOX_OnInit L"(.*)"$', open(trace_path, encoding="utf-8",
                                                             errors="replace").read(), re.M)]
        if holder_process is not None:
            holder_process.stdin.close()
            holder_process.wait(timeout=30)

        version = " ".join(case.args)
        want_captions = [CAPTIONS[language].format(version) for language, _ in case.boxes]
        want_texts = [TEXTS[box] for box in case.boxes]
        if captions != want_captions:
            failures.append("captions %r, expected %r" % (captions, want_captions))
        if texts != want_texts:
            failures.append("texts %r, expected %r" % (texts, want_texts))
        if status != case.status:
            failures.append("exit status %d, expected %d" % (status, case.status))
        db_after = folder_contents(db_dir)
        if db_after != case.db_after:
            failures.append("db folder: %s; expected %s" % (describe(db_after),
                                                           describe(case.db_after)))
        if not case.work_in_db:
            work_after = folder_contents(work_dir)
            allowed = case.work_after if isinstance(case.work_after, list) else [case.work_after]
            if work_after not in allowed:
                failures.append("working folder: %s; expected %s" % (
                    describe(work_after), " or ".join(describe(files) for files in allowed)))
        for name, data in case.db_links.items():
            link, target = os.path.join(db_dir, name), os.path.join(synced_dir, name)
            if not os.path.islink(link) or os.readlink(link) != target:
                failures.append("%s is no longer the link to %s" % (name, target))
            if not os.path.isfile(target) or open(target, "rb").read() != data:
                failures.append("the file %s led to is gone or changed" % name)
        update_path, installed_path = os.path.join(work_dir, DB), os.path.join(db_dir, DB)
        if case.update_linked and not (os.path.exists(update_path) and os.path.exists(
                installed_path) and os.path.samefile(update_path, installed_path)):
            failures.append("the update is no longer the installed file")
        if case.log_linked:
            if open(victim, "rb").read() != b"victim\n":
                failures.append("the run wrote into the file its log is a hard link of")
            temporary_logs = glob.glob(os.path.join(prefix, "drive_c", "users", "*", "Temp", LOG)) + \
                glob.glob(os.path.join(prefix, "drive_c", "users", "*", "AppData", "Local", "Temp",
                                       LOG))
            if not any("UpdateSucceeded" in open(path, encoding="utf-8").read() or
                       "Successful" in open(path, encoding="utf-8").read()
                       for path in temporary_logs):
                failures.append("no report in the temporary folder's log: %r" % temporary_logs)
        if log_has:
            log_path = os.path.join(work_dir, LOG)
            log_text = open(log_path, encoding="utf-8").read() if os.path.exists(log_path) else ""
            if not log_text:
                failures.append("no run log in the working folder")
            for pattern in log_has:
                if log_text and re.search(pattern, log_text) is None:
                    failures.append("the log does not tell %r:\n%s" % (pattern, log_text))
    except (RuntimeError, subprocess.SubprocessError, OSError) as error:
        failures.append(str(error))
    finally:
        if case.immutable_db:
            set_immutable(db_dir, False)
        if holder_process is not None and holder_process.poll() is None:
            holder_process.kill()
        subprocess.run(["wineserver", "-k"], env=env, timeout=30, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        xvfb.terminate()
        xvfb.wait(timeout=10)

    if failures:
        print("%s FAILED (files kept in %s):" % (case.name, case_dir))
        for failure in failures:
            print("  " + failure)
        return 1
    shutil.rmtree(case_dir, ignore_errors=True)
    if shm_dir is not None:
        shutil.rmtree(shm_dir, ignore_errors=True)
    print("%s passed" % case.name)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command", choices=["prepare", "run", "cleanup", "list"])
    parser.add_argument("case", nargs="?")
    parser.add_argument("--work")
    parser.add_argument("--exe")
    parser.add_argument("--holder")
    parser.add_argument("--code-page-reader")
    parser.add_argument("--screenshots")
    args = parser.parse_args()
    if args.command == "list":
        print(";".join(case.name for case in CASES))
        return 0
    if args.work is None:
        parser.error("--work is needed")
    work = os.path.abspath(args.work)
    if args.command == "prepare":
        prepare(work)
        return 0
    if args.command == "cleanup":
        cleanup(work)
        return 0
    cases = [case for case in CASES if case.name == args.case]
    if not cases or None in (args.exe, args.holder, args.code_page_reader):
        parser.error("run needs a known CASE, --exe, --holder and --code-page-reader")
    return run_case(cases[0], work, os.path.abspath(args.exe), os.path.abspath(args.holder),
                    os.path.abspath(args.code_page_reader), args.screenshots)


if __name__ == "__main__":
    sys.exit(main())
