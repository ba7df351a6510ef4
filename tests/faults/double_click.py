#!/usr/bin/env python3
"""Two instances of the program started at once on the same installation (a double click).

Each round lays out a fresh installation and starts the second instance a little later than
the first, the delay sweeping from none to a bit more than one whole run, so that every stage
of one run meets every stage of the other. Afterwards:

  - the installed database is exactly the original or exactly the merged one, never missing;
  - an instance that exited 0 left the merged database installed; one that failed showed
    CopyFailed;
  - no temporary file of the copy is left in the database or working folder;
  - when the original is still installed, the update is still in the working folder, and a
    further run, as the player would start it, installs the merged database or shows CopyFailed.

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
from installation import (COPY_FAILED, Installation, expected_merge,  # noqa: E402
                          make_sample)


def describe(data, original, merged):
    if data is None:
        return "missing"
    if data == original:
        return "original"
    if data == merged:
        return "merged"
    return "other contents (%d bytes)" % len(data)


def start(program, inst):
    return subprocess.Popen([program, "1.5"], cwd=inst.work, env=inst.environment(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)


def one_round(program, inst, delay, original, update, merged):
    """Returns (outcome text, problems)."""
    first = start(program, inst)
    if delay > 0:
        time.sleep(delay)
    second = start(program, inst)
    runs = []
    for process in (first, second):
        _, err = process.communicate(timeout=60)
        runs.append((process.returncode, COPY_FAILED in err.decode(errors="replace")))

    problems = []
    installed = inst.read(inst.installed)
    state = describe(installed, original, merged)
    if installed not in (original, merged):
        problems.append("installed database is " + state)
    for index, (status, copy_failed) in enumerate(runs, 1):
        if status == 0 and installed != merged:
            problems.append("instance %d exited 0 but the installed database is %s"
                            % (index, state))
        if status != 0 and not copy_failed:
            problems.append("instance %d exited %d without showing CopyFailed" % (index, status))
    strays = inst.strays()
    if strays:
        problems.append("left behind: " + ", ".join(strays))
    backup = os.path.exists(inst.backup)

    retried = ""
    if installed == original:
        if not os.path.exists(inst.update):
            problems.append("the original is installed and the update is gone")
        else:
            again = inst.run([program, "1.5"])
            after = inst.read(inst.installed)
            shown = COPY_FAILED in again.stderr.decode(errors="replace")
            retried = ", retry: exit %d, %s" % (again.returncode,
                                                describe(after, original, merged))
            if after != merged and not (shown and after == original):
                problems.append("the retry left the installed database " +
                                describe(after, original, merged))

    statuses = "/".join(str(s) for s in sorted(s for s, _ in runs))
    outcome = "exits %s, installed %s%s%s" % (statuses, state,
                                             ", backup left" if backup else "", retried)
    return outcome, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rosterupdate", required=True)
    parser.add_argument("--rosterdb", required=True)
    parser.add_argument("--rounds", type=int, default=40)
    args = parser.parse_args()
    program = os.path.abspath(args.rosterupdate)

    base = tempfile.mkdtemp(prefix="rosterupdate-double-click.")
    original = make_sample(args.rosterdb, os.path.join(base, "installed.dbf"), 1)
    update = make_sample(args.rosterdb, os.path.join(base, "update.dbf"), 2)
    merged = expected_merge(original, update)

    # How long one run takes here, to spread the delays over it.
    durations = []
    for _ in range(3):
        inst = Installation(tempfile.mkdtemp(prefix="timing.", dir=base))
        inst.lay_out(original, update)
        began = time.perf_counter()
        result = inst.run([program, "1.5"])
        durations.append(time.perf_counter() - began)
        if result.returncode != 0 or inst.read(inst.installed) != merged:
            print("double click: a single run did not install the merged database")
            return 1
        inst.remove()
    duration = min(durations)

    # The working folder beside the game, and on another filesystem, where the final rename is
    # a copy that the other instance can meet half-way.
    layouts = [("same filesystem", None)]
    elsewhere = "/dev/shm"
    if os.path.isdir(elsewhere) and os.stat(elsewhere).st_dev != os.stat(base).st_dev:
        layouts.append(("working folder on " + elsewhere,
                        tempfile.mkdtemp(prefix="rosterupdate-double-click.", dir=elsewhere)))

    print("double click: one run takes %.1f ms; %d rounds per layout, delays 0 to %.1f ms"
          % (duration * 1000, args.rounds, 1.2 * duration * 1000))
    failures = []
    for layout, work_base in layouts:
        outcomes = collections.Counter()
        for round_number in range(args.rounds):
            delay = 1.2 * duration * round_number / max(1, args.rounds - 1)
            work = tempfile.mkdtemp(prefix="work.", dir=work_base) if work_base else None
            inst = Installation(tempfile.mkdtemp(prefix="round.", dir=base), work)
            inst.lay_out(original, update)
            outcome, problems = one_round(program, inst, delay, original, update, merged)
            outcomes[outcome] += 1
            if problems:
                failures.append("%s, round %d (second started %.2f ms later): %s"
                                % (layout, round_number, delay * 1000, "; ".join(problems)))
            else:
                inst.remove()
        print("  %s:" % layout)
        for outcome, count in sorted(outcomes.items()):
            print("    %3d x %s" % (count, outcome))
    for failure in failures:
        print("FAILED " + failure)
    tried = args.rounds * len(layouts)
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
