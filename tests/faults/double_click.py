#!/usr/bin/env python3
"""Two instances of the program started at once on the same installation (a double click).

Each round lays out a fresh installation and starts the second instance a little later than
the first, the delay sweeping from none to a bit more than one whole run, so that every stage
of one run meets every stage of the other: among them one instance's removal of leftover
temporaries while the other's copy is still writing its own. Rounds are run for every way an
update goes: the merge, the first install (no database yet) and the overwrite (a database whose
header the merge refuses); the copies are of 2 MiB, so that they take a while. Afterwards:

  - the installed database is exactly the one before or a complete new one, never partial;
  - each instance told the truth: exit 0 and the success box with a new database installed,
    or exit -1 (255) and the CopyFailed box;
  - no temporary file of the copy is left in the database or working folder;
  - when the database before is still installed, the update is still in the working folder,
    and a further run, as the player would start it, installs a new database or shows
    CopyFailed.

One run at a time works in a database folder (a lock on it), so the two runs never meet
half-way: one runs after the other. Hence also:

  - no instance's copy loses its temporary to the other's clean-up of leftovers, and no log
    blames "an earlier run" for anything (every round starts from a fresh installation);
  - an instance that shows CopyFailed says that another update of this game is running, or
    found the update gone because the other instance, which succeeded, had installed it;
  - a snapshot, where there is one, is the update as shipped.

And in one round per way the first instance is held up (strace delays its first fsync) for
longer than a run waits for the lock: the second must then show CopyFailed saying that another
update is running, and the first must still install a new database.

Prints what the rounds ended with and fails when any round did not hold.
"""

import argparse
import collections
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import trace  # noqa: E402
from installation import (COPY_FAILED, LOG, UPDATE_SUCCEEDED, Installation,  # noqa: E402
                          expected_merge, make_sample)


class Way:
    """One way of an update: the installed database before (None: none), the update, and the
    complete databases a run may leave installed, by name."""

    def __init__(self, name, before, update, new):
        self.name = name
        self.before = before
        self.update = update
        self.new = new   # {description: contents}

    def describe(self, data):
        if data is None:
            return "missing"
        if data == self.before:
            return "as before"
        for name, contents in self.new.items():
            if data == contents:
                return name
        return "other contents (%d bytes)" % len(data)

    def is_new(self, data):
        return data is not None and data in self.new.values()


def ways_of(rosterdb, base):
    original = make_sample(rosterdb, os.path.join(base, "installed.dbf"), 1)
    update = make_sample(rosterdb, os.path.join(base, "update.dbf"), 2)
    big = make_sample(rosterdb, os.path.join(base, "update-2m.dbf"), 3, 2)
    # A copy finished before the other instance opened the database makes that one a second
    # update, which merges the update into itself.
    copied = {"the update": big, "the update merged into itself": expected_merge(big, big)}
    damaged = original[:4] + b"\x01\x00" + original[6:]  # headerFlags 1: not merged
    return [Way("merge", original, update, {"merged": expected_merge(original, update)}),
            Way("first install", None, big, copied),
            Way("overwrite", damaged, big, copied)]


def told(status, stderr):
    """What an instance said: "ok", "CopyFailed", or what it showed that is neither."""
    text = stderr.decode(errors="replace")
    if COPY_FAILED in text and UPDATE_SUCCEEDED not in text:
        return "CopyFailed"
    if UPDATE_SUCCEEDED in text and COPY_FAILED not in text:
        return "ok"
    return "a box of neither kind"


def temporary_vanished(stderr):
    """Whether an instance's cause says its copy's temporary was removed under it: the other
    instance's clean-up of leftovers took it, and the copy must then have failed whole."""
    text = stderr.decode(errors="replace")
    return ".tmp" in text and "No such file or directory" in text


ANOTHER_RUN = "Another update of this game is running"
# What a log says of a run before this one; no round has had one.
EARLIER_RUN = ("left by an earlier run", "An earlier run had left", "from an earlier run")
# How long the held-up instance's first fsync is delayed: longer than a run waits for the lock
# (3 s) after the second instance is started.
HOLD_MICROSECONDS = 5000000
SECOND_AFTER_HOLD = 0.5


def update_gone(stderr):
    """Whether an instance stopped because there was no update to open: the other instance's
    merge had moved it into the database folder."""
    text = stderr.decode(errors="replace")
    return "Opening the update failed" in text and "No such file or directory" in text


def start(program, inst, home, command=None):
    """Starts an instance, with `home` (Installation.own_root_home) as root's home."""
    env = inst.environment(traced=command is not None)
    return subprocess.Popen(home.wrap(command or [program, "1.5"]), cwd=inst.work, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)


def logged_earlier_run(inst):
    try:
        with open(os.path.join(inst.work, LOG), encoding="utf-8", errors="replace") as f:
            log = f.read()
    except FileNotFoundError:
        return False
    return any(words in log for words in EARLIER_RUN)


def one_round(program, inst, delay, way):
    """Returns (outcome text, problems)."""
    runs = []
    errors = []
    vanished = []  # the instances whose copy lost its temporary to the other's clean-up
    with inst.own_root_home([program]) as home:
        first = start(program, inst, home)
        if delay > 0:
            time.sleep(delay)
        second = start(program, inst, home)
        for index, process in enumerate((first, second), 1):
            _, err = process.communicate(timeout=60)
            runs.append((process.returncode, told(process.returncode, err)))
            errors.append(err)
            if temporary_vanished(err):
                vanished.append((index, process.returncode))

    problems = []
    installed = inst.read(inst.installed)
    state = way.describe(installed)
    if installed != way.before and not way.is_new(installed):
        problems.append("installed database is " + state)
    for index, (status, shown) in enumerate(runs, 1):
        if (status, shown) not in ((0, "ok"), (255, "CopyFailed")):
            problems.append("instance %d exited %d and showed %s" % (index, status, shown))
        if status == 0 and not way.is_new(installed):
            problems.append("instance %d exited 0 but the installed database is %s"
                            % (index, state))
    for index, status in vanished:
        problems.append("instance %d lost its temporary to the other's clean-up (exit %d)"
                        % (index, status))
    for index, ((status, shown), err) in enumerate(zip(runs, errors), 1):
        other = runs[2 - index][0]
        if shown == "CopyFailed" and ANOTHER_RUN.encode() not in err and \
                not (update_gone(err) and other == 0):
            problems.append("instance %d showed CopyFailed for neither another run nor an update "
                            "the other installed: %s" % (index, err.decode(errors="replace")))
    if logged_earlier_run(inst):
        problems.append("the log blames an earlier run")
    snapshot = inst.read(inst.snapshot)
    if snapshot is not None and snapshot != way.update:
        problems.append("the snapshot is not the update as shipped")
    strays = inst.strays()
    if strays:
        problems.append("left behind: " + ", ".join(strays))
    backup = os.path.exists(inst.backup)

    retried = ""
    if installed == way.before:
        if not os.path.exists(inst.update):
            problems.append("the database before is installed and the update is gone")
        else:
            again = inst.run([program, "1.5"])
            after = inst.read(inst.installed)
            shown = told(again.returncode, again.stderr)
            retried = ", retry: exit %d, %s" % (again.returncode, way.describe(after))
            if not way.is_new(after) and not (shown == "CopyFailed" and after == way.before):
                problems.append("the retry left the installed database " +
                                way.describe(after))

    statuses = "/".join("%d %s" % run for run in sorted(runs))
    outcome = "exits %s, installed %s%s%s%s" % (
        statuses, state, ", backup left" if backup else "", retried,
        ", a temporary removed under a running copy" if vanished else "")
    return outcome, problems


def held_round(program, inst, way):
    """The first instance held up in its first fsync, with the lock, for longer than the second
    waits for it. Returns (outcome text, problems)."""
    with inst.own_root_home([program]) as home:
        first = start(program, inst, home,
                      ["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=fsync",
                       "-e", "inject=fsync:delay_enter=%d:when=1" % HOLD_MICROSECONDS,
                       "--", program, "1.5"])
        time.sleep(SECOND_AFTER_HOLD)
        second = start(program, inst, home)
        _, second_err = second.communicate(timeout=60)
        _, first_err = first.communicate(timeout=60)
    problems = []
    installed = inst.read(inst.installed)
    if first.returncode != 0 or not way.is_new(installed):
        problems.append("the held-up instance exited %d with the installed database %s: %s" % (
            first.returncode, way.describe(installed), first_err.decode(errors="replace")))
    shown = told(second.returncode, second_err)
    if second.returncode != 255 or shown != "CopyFailed" or \
            ANOTHER_RUN.encode() not in second_err:
        problems.append("the waiting instance exited %d, showed %s and said: %s" % (
            second.returncode, shown, second_err.decode(errors="replace")))
    if temporary_vanished(first_err):
        problems.append("the held-up instance lost its temporary")
    strays = inst.strays()
    if strays:
        problems.append("left behind: " + ", ".join(strays))
    return "held up: exits %d/%d, installed %s" % (first.returncode, second.returncode,
                                                   way.describe(installed)), problems


def timed_run(program, base, way):
    """Seconds one run of `way` takes here, or None when a single run does not succeed."""
    inst = Installation(tempfile.mkdtemp(prefix="timing.", dir=base))
    inst.lay_out(way.before, way.update)
    began = time.perf_counter()
    result = inst.run([program, "1.5"])
    took = time.perf_counter() - began
    ok = result.returncode == 0 and way.is_new(inst.read(inst.installed))
    inst.remove()
    return took if ok else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rosterupdate", required=True)
    parser.add_argument("--rosterdb", required=True)
    parser.add_argument("--rounds", type=int, default=40)
    args = parser.parse_args()
    program = os.path.abspath(args.rosterupdate)

    base = tempfile.mkdtemp(prefix="rosterupdate-double-click.")
    ways = ways_of(args.rosterdb, base)

    # The working folder beside the game, and on another filesystem, where the final rename is
    # a copy that the other instance can meet half-way.
    layouts = [("same filesystem", None)]
    elsewhere = "/dev/shm"
    if os.path.isdir(elsewhere) and os.stat(elsewhere).st_dev != os.stat(base).st_dev:
        layouts.append(("working folder on " + elsewhere,
                        tempfile.mkdtemp(prefix="rosterupdate-double-click.", dir=elsewhere)))

    failures = []
    tried = 0
    can_hold = trace.strace_works("strace")
    if not can_hold:
        print("double click: strace cannot trace here; no instance is held up")
    for way in ways:
        # How long one run takes here, to spread the delays over it.
        durations = [timed_run(program, base, way) for _ in range(3)]
        if None in durations:
            print("double click: a single run of the %s did not install a new database"
                  % way.name)
            return 1
        duration = min(durations)
        print("double click, %s: one run takes %.1f ms; %d rounds per layout, delays 0 to "
              "%.1f ms" % (way.name, duration * 1000, args.rounds, 1.2 * duration * 1000))
        for layout, work_base in layouts:
            outcomes = collections.Counter()
            for round_number in range(args.rounds):
                delay = 1.2 * duration * round_number / max(1, args.rounds - 1)
                work = tempfile.mkdtemp(prefix="work.", dir=work_base) if work_base else None
                inst = Installation(tempfile.mkdtemp(prefix="round.", dir=base), work)
                inst.lay_out(way.before, way.update)
                outcome, problems = one_round(program, inst, delay, way)
                outcomes[outcome] += 1
                tried += 1
                if problems:
                    failures.append("%s, %s, round %d (second started %.2f ms later): %s"
                                    % (way.name, layout, round_number, delay * 1000,
                                       "; ".join(problems)))
                else:
                    inst.remove()
            print("  %s:" % layout)
            for outcome, count in sorted(outcomes.items()):
                print("    %3d x %s" % (count, outcome))
        if not can_hold:
            continue
        inst = Installation(tempfile.mkdtemp(prefix="held.", dir=base))
        inst.lay_out(way.before, way.update)
        outcome, problems = held_round(program, inst, way)
        tried += 1
        print("  " + outcome)
        if problems:
            failures.append("%s, held up: %s" % (way.name, "; ".join(problems)))
        else:
            inst.remove()
    for failure in failures:
        print("FAILED " + failure)
    print("double click: %d rounds, %d held" % (tried, tried - len(failures)))
    if not failures:
        Installation(base).remove()
        for _, work_base in layouts:
            if work_base:
                Installation(work_base).remove()
    else:
        print("the failed rounds are kept under " + base)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
