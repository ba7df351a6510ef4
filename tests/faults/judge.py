"""What both fault sweeps judge after a point: the Linux program's (faults.py) and the Windows
program's under Wine (wine_faults.py) run their points differently, but a run with a fault must
leave the same files behind, whichever build made it.

After a run that an error was injected into (failed_run_problems):
  the installed database is byte for byte the player's one or the new one; exit status 0 only
  with the new one; a run that failed before the swap leaves the player's one; the download is
  never written: it is the update as shipped whenever it is there, and a failed run leaves it
  there; a failure while writing the run's log changes no outcome; the snapshot is the one from
  before the run (no installation here has one) unless the new database is installed; no stray
  file is left, but for a temporary of ours the system would not let go, which the next run
  removes. Then the player runs the program again (after_failure_problems): it installs
  the merge of the database it finds with the update as shipped, and its snapshot is the update
  as shipped.
After a kill (kill_problems), the player runs the program again, with the update left in place
  and with a fresh copy of it: the installed database is then the new one, or that rerun showed
  CopyFailed and the installed database is exactly the player's one or the new one; the killed
  run's snapshot is the one from before it unless the new database is installed; the download is
  the update as shipped, or gone only where the new database is installed; the rerun removes
  what the kill left, and its snapshot is the update as shipped.
A run that installed the new database but left its backup (finished_backup_problems): the next
  update proves the backup to be that swap's old side, removes it, and is installed.

A sweep gives the judge its installation (Scratch's files and strays()) and a way to run the
program again: rerun(inst) -> (exit status, standard error as text).
"""

import os
import re
import tempfile

from installation import COPY_FAILED, expected_merge, write_file


# The copy's and the probe's temporaries: "rup<hex>.tmp" on Windows, ".<name>.XXXXXX.tmp" on
# Linux.
OUR_TEMPORARY = re.compile(r"(rup[0-9A-Fa-f]+\.tmp|\.[A-Za-z0-9]{6}\.tmp)$")


class Expected:
    """The databases of one kind of installation, and how to name what a run left."""

    def __init__(self, before, update, copies, recovery=False):
        self.before = before      # the player's database before the run (None: no file)
        self.update = update      # the update as shipped
        self.copies = copies      # copied in (first install, overwrite) rather than merged
        self.recovery = recovery  # only an interrupted swap's backup holds the player's database
        self.after = update if copies else expected_merge(before, update)
        # A copy that was complete when a kill came makes the rerun a second update, which
        # merges the update into itself.
        self.twice = expected_merge(update, update)

    def describe(self, contents):
        if contents is None:
            return "missing"
        known = [(self.after, "the new database"), (self.before, "the player's database"),
                 (self.twice, "the update merged into itself"),
                 (self.update, "the update as shipped" if self.copies else
                  "the update as shipped (the player's records lost)")]
        for data, text in known:
            if data is not None and contents == data:
                return text
        return "other contents (%d bytes)" % len(contents)

    def kept(self, inst, installed):
        """Whether the player's database is still there as it was before the run."""
        if installed is None and self.recovery:
            return inst.read(inst.backup) == self.before
        return installed == self.before


def snapshot_problems(expected, inst, installed, when):
    """The snapshot after a run that failed or was killed: none, as before the run, unless that
    run installed the new database, whose snapshot is the update as shipped."""
    snapshot = inst.read(inst.snapshot)
    if snapshot is None or (snapshot == expected.update and installed == expected.after and
                            not expected.copies):
        return []
    return ["%s the snapshot is %s, though no snapshot was there before and the installed "
            "database is %s" % (when, expected.describe(snapshot), expected.describe(installed))]


def failed_run_problems(expected, inst, status, before_swap, logging):
    """(problems, notes) of a run an error was injected into. `status` is None when the exit
    status is not the program's; `before_swap` whether the fault came before the installed
    database was renamed to the backup name; `logging` whether it hit the run's log."""
    problems, notes = [], []
    installed = inst.read(inst.installed)
    kept = expected.kept(inst, installed)
    describe = expected.describe
    if installed != expected.after and not kept:
        problems.append("installed database %s (exit %s)" % (describe(installed), status))
    if status == 0 and installed != expected.after:
        problems.append("exit 0 but the installed database is %s" % describe(installed))
    # The log is the player's report, not part of the update.
    if logging and status is not None and (status != 0 or installed != expected.after):
        problems.append("a failure of the log changed the outcome: exit %s, installed "
                        "database %s" % (status, describe(installed)))
    if status is not None and status != 0:
        if before_swap and not expected.copies and not kept:
            problems.append("failed before the swap, but the installed database is %s"
                            % describe(installed))
        if not os.path.exists(inst.update):
            problems.append("failed and the update is gone from the working folder: the "
                            "player cannot try again")
    elif status is None and not os.path.exists(inst.update) and installed != expected.after:
        problems.append("the update is gone from the working folder, but the installed "
                        "database is %s" % describe(installed))
    problems += download_problems(expected, inst, "after the run (exit %s)" % status)
    if status != 0 or installed != expected.after:
        problems += snapshot_problems(expected, inst, installed, "after the failed run")
    # A temporary of ours that the system would not let go (Wine may fail a create after it
    # made the file, and then refuse its removal) is removed by the next run, which is judged
    # (after_failure_problems, or finished_backup_problems after a success).
    strays = inst.strays()
    ours = [name for name in strays if OUR_TEMPORARY.search(name)]
    if ours and status is not None:
        notes.append("left a temporary of ours for the next run to remove")
        strays = [name for name in strays if name not in ours]
    if strays:
        problems.append("left behind: " + ", ".join(strays))
    if os.path.exists(inst.backup):
        notes.append("backup left beside the installed database (exit %s)" % status)
    return problems, notes


def download_problems(expected, inst, when):
    """The download is never written: whenever it is there it is the update as shipped."""
    if os.path.exists(inst.update) and inst.read(inst.update) != expected.update:
        return ["%s the download is %s, not the update as shipped" % (
            when, expected.describe(inst.read(inst.update)))]
    return []


def after_failure_problems(expected, inst, rerun):
    """The player runs the program again after a failed run, with the download it left: the
    database it finds (the player's one, or the new one where the failed run installed it) is
    merged with the update as shipped. (problems, notes)."""
    installed = inst.read(inst.installed)
    if not os.path.exists(inst.update):
        return [], []  # judged as a failure already, or the update was installed
    # A failed run that installed the new database all the same makes the rerun a second
    # update: for the copy ways the update merged into itself.
    target_db = expected.after
    if installed == expected.after and installed != expected.before:
        target_db = expected.twice if expected.copies else expected_merge(expected.after,
                                                                          expected.update)
    return rerun_problems(expected, inst, "the download left in place",
                          "the failed run left %s" % expected.describe(installed), target_db,
                          rerun)


def leaves_work(inst):
    """Whether a successful run left what the next update must clear: its backup, or a
    temporary of ours the system would not let go."""
    return os.path.exists(inst.backup) or any(OUR_TEMPORARY.search(name)
                                              for name in inst.strays())


def finished_backup_problems(expected, inst, rerun):
    """A run that installed the new database but could not delete its backup, or a temporary
    of ours: the next update (the update as shipped again) proves the backup the finished
    swap's old side, removes it and the temporary, and is installed. (problems, notes)."""
    left = "the backup" if os.path.exists(inst.backup) else "a temporary"
    write_file(inst.update, expected.update)
    status, _ = rerun(inst)
    installed = inst.read(inst.installed)
    merged = expected_merge(expected.after, expected.update)
    problems, notes = [], []
    if status != 0 or installed != merged or os.path.exists(inst.backup):
        problems.append("%s was left beside the new database; the next update: exit "
                        "%s, installed database %s, backup %s" % (
                            left, status, expected.describe(installed),
                            "still there" if os.path.exists(inst.backup) else "removed"))
    else:
        notes.append("the next update removed %s" % left)
    strays = inst.strays()
    if strays:
        problems.append("after a success that left work for the next update, it left behind %s"
                        % ", ".join(strays))
    return problems, notes


def kill_problems(expected, inst, rerun, clone_root):
    """(problems, notes) of a run that was killed: the player runs the program again, with the
    update the killed run left in place and, where that is no longer the update as shipped,
    also in a copy of the installation (made under `clone_root`) with a fresh update."""
    problems, notes = [], []
    killed_with = inst.read(inst.installed)
    after_kill = "the kill " + expected.describe(killed_with)
    problems += snapshot_problems(expected, inst, killed_with, "after the kill")
    problems += download_problems(expected, inst, "after the kill")
    if not os.path.exists(inst.update) and killed_with != expected.after:
        problems.append("after the kill the download is gone, but the installed database is %s"
                        % expected.describe(killed_with))
    target_db = expected.after
    if expected.copies and killed_with == expected.update:
        target_db = expected.twice
    strays = inst.strays()
    if strays:
        # The temporaries' random parts would make every note different.
        notes.append("left behind by the kill: " + ", ".join(
            re.sub(r"rup[0-9A-Fa-f]+\.tmp$", "rup*.tmp",
                   re.sub(r"\.[A-Za-z0-9]{6}\.tmp$", ".XXXXXX.tmp", name)) for name in strays))
    reruns = [("the update left in place", inst)]
    if os.path.exists(inst.update) and inst.read(inst.update) != expected.update:
        reruns.append(("a fresh update", inst.clone(tempfile.mkdtemp(prefix="again.",
                                                                     dir=clone_root))))
    for how, target in reruns:
        if target is not inst or not os.path.exists(inst.update):
            write_file(target.update, expected.update)
        found_problems, found_notes = rerun_problems(expected, target, how, after_kill,
                                                     target_db, rerun)
        problems += found_problems
        notes += found_notes
        if target is not inst:
            target.remove()
    return problems, notes


def rerun_problems(expected, inst, how, after_kill, target_db, rerun):
    status, stderr = rerun(inst)
    installed = inst.read(inst.installed)
    copy_failed = COPY_FAILED in stderr
    found = "after %s; rerun with %s: exit %s, installed database %s" % (
        after_kill, how, status, expected.describe(installed))
    problems, notes = [], []
    # A failed rerun may leave either database, but always one.
    kept = [data for data in (expected.before, expected.after) if data is not None]
    if installed != target_db and not (copy_failed and installed in kept):
        problems.append(found + ("" if copy_failed else ", no CopyFailed"))
    elif status == 0 and installed != target_db:
        problems.append(found)
    if copy_failed:
        notes.append("rerun with %s showed CopyFailed (installed: %s)"
                     % (how, expected.describe(installed)))
    # The rerun clears what the killed run left, before it copies anything of its own.
    strays = inst.strays()
    if strays:
        problems.append("after %s; the rerun with %s left behind %s"
                        % (after_kill, how, ", ".join(strays)))
    snapshot = inst.read(inst.snapshot)
    if snapshot is not None and snapshot != expected.update:
        problems.append("after a rerun with %s the snapshot is %s, not the update as shipped"
                        % (how, expected.describe(snapshot)))
    problems += download_problems(expected, inst, "after the rerun with %s" % how)
    return problems, notes
