#!/usr/bin/env python3
"""The two builds' locks on one database folder meet: the Windows program's, taken under Wine,
keeps the Linux program's out, and the other way round.

Both sides are the same helper (holdlock.cpp) over each layer: the Windows build's under Wine,
in the build's prefix and in a second prefix (another Wine server, as a second installation of
Wine or a second game library reaches the same folder), and the Linux build's, built beside
the Windows build with the host's compiler. A holder prints "held" and keeps the lock until its
standard input ends; one that is refused prints "not taken: in use" (another run holds it) or
"not taken: " and the cause.

    crosslock.py --windows-holder EXE --linux-holder PROGRAM --wine SCRIPT --prefix DIR --work DIR

SCRIPT runs a Windows program in a prefix (cmake/mingw-wine.sh). Exit status 0 when every case
held, 1 otherwise.
"""

import argparse
import os
import pwd
import shutil
import signal
import subprocess
import sys
import time

LOCK = "rosterupdate.lock"
READY_SECONDS = 60  # a first start of Wine in a prefix may take a while


class Holder:
    """One helper started on the folder, its output in a file of its own: the Wine server it
    starts outlives it and would keep a pipe open."""

    def __init__(self, command, out_path):
        self.out_path = out_path
        with open(out_path, "wb") as out:
            self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=out,
                                            stderr=subprocess.STDOUT)

    def said(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def line(self):
        """Its first line, once it has one or has ended."""
        deadline = time.time() + READY_SECONDS
        while time.time() < deadline:
            text = self.said()
            for line in text.splitlines():
                if line.startswith("held") or line.startswith("not taken"):
                    return line.strip()
            if self.process.poll() is not None and text == self.said():
                break
            time.sleep(0.05)
        return "<nothing: %r>" % self.said()

    def let_go(self):
        if self.process.stdin is not None:
            self.process.stdin.close()
            self.process.stdin = None
        return self.process.wait(timeout=READY_SECONDS)

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(timeout=READY_SECONDS)


class Sides:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.count = 0
        self.second_prefix = os.path.join(work, "second-prefix")

    def out(self, name):
        self.count += 1
        return os.path.join(self.work, "%02d-%s.txt" % (self.count, name))

    def windows(self, folder, wait, prefix=None):
        windows_path = "Z:" + folder.replace("/", "\\")
        return Holder(["sh", self.args.wine, prefix or self.args.prefix, self.args.windows_holder,
                       windows_path, str(wait)], self.out("windows"))

    def linux(self, folder, wait):
        return Holder([self.args.linux_holder, folder, str(wait)], self.out("linux"))

    def remove_second_prefix(self):
        """Its server ended, and its 1.3 GB gone whatever the cases found: the holders' lines
        are what a failure is looked into by."""
        env = dict(os.environ, WINEPREFIX=self.second_prefix)
        subprocess.run(["wineserver", "-k"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        shutil.rmtree(self.second_prefix, ignore_errors=True)


def expect(problems, what, got, wanted):
    if isinstance(wanted, str):
        ok = got == wanted
    else:
        ok = wanted(got)
    if not ok:
        problems.append("%s: %r" % (what, got))


def fresh_folder(work, name):
    folder = os.path.join(work, name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


def first_holds_second_is_refused(sides, problems, first, second, label):
    """`first` and `second` start holders on one folder: the first holds, the second is refused
    after its wait; once the first lets go, the second's next try holds."""
    folder = fresh_folder(sides.work, label)
    holder = first(folder, 0)
    expect(problems, label + ": the first holder", holder.line(), "held")
    started = time.time()
    refused = second(folder, 300)
    expect(problems, label + ": the second holder while the first holds", refused.line(),
           "not taken: in use")
    refused.let_go()
    if time.time() - started < 0.3:
        problems.append(label + ": the second holder did not wait before it was refused")
    holder.let_go()
    after = second(folder, 0)
    expect(problems, label + ": the second holder once the first let go", after.line(), "held")
    after.let_go()
    return folder


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--windows-holder", required=True)
    parser.add_argument("--linux-holder", required=True)
    parser.add_argument("--wine", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    sides = Sides(args, work)
    problems = []

    # The Windows build's lock keeps the Linux build out, and the other way round.
    first_holds_second_is_refused(sides, problems, sides.windows, sides.linux,
                                           "windows-then-linux")
    first_holds_second_is_refused(sides, problems, sides.linux, sides.windows, "linux-then-windows")

    # Made by the Windows build, the lock file is open to no other host user; Wine gives the
    # host group the user's own rights, which the Linux build's next run takes away. Neither
    # writes it.
    folder = fresh_folder(work, "made-by-windows")
    lock_file = os.path.join(folder, LOCK)
    made = sides.windows(folder, 0)
    expect(problems, "made-by-windows: the holder", made.line(), "held")
    made.let_go()
    expect(problems, "made-by-windows: the lock file's mode for others",
           "%04o" % (os.stat(lock_file).st_mode & 0o7777), lambda mode: mode.endswith("0"))
    after = sides.linux(folder, 0)
    expect(problems, "made-by-windows: the Linux holder", after.line(), "held")
    after.let_go()
    expect(problems, "made-by-windows: the lock file's mode after a Linux run",
           "%04o" % (os.stat(lock_file).st_mode & 0o7777), "0600")
    expect(problems, "made-by-windows: the lock file's size", os.stat(lock_file).st_size,
           lambda size: size == 0)

    # A Windows run killed while it holds the lock leaves nothing held: its Wine server lets go.
    folder = fresh_folder(work, "windows-killed")
    killed = sides.windows(folder, 0)
    expect(problems, "windows-killed: the holder", killed.line(), "held")
    killed.kill()
    deadline = time.time() + 10
    while True:
        after = sides.linux(folder, 0)
        line = after.line()
        after.let_go()
        if line == "held" or time.time() > deadline:
            break
        time.sleep(0.2)
    expect(problems, "windows-killed: the Linux holder after the kill", line, "held")

    # Two Wine servers, one for each prefix (the second one made on its first use), over one
    # folder: the host lock is what they share.
    try:
        first_holds_second_is_refused(
            sides, problems, sides.windows,
            lambda folder, wait: sides.windows(folder, wait, sides.second_prefix),
            "two-prefixes")
    finally:
        sides.remove_second_prefix()

    # Another user's lock file is taken by neither build, and neither says another update runs:
    # each names the owner.
    if os.geteuid() == 0:
        folder = fresh_folder(work, "another-user")
        with open(os.path.join(folder, LOCK), "wb"):
            pass
        os.chmod(os.path.join(folder, LOCK), 0o600)
        os.chown(os.path.join(folder, LOCK), pwd.getpwnam("nobody").pw_uid, -1)
        # Wine shows the owner as a Windows account: a host file of another user's is
        # ANONYMOUS LOGON's there.
        for side, owner in ((sides.windows, "ANONYMOUS LOGON"), (sides.linux, "the user nobody")):
            holder = side(folder, 300)
            line = holder.line()
            holder.let_go()
            expect(problems, "another-user", line,
                   lambda text: text.startswith("not taken: unable to take the lock file") and
                   ("it belongs to" in text and owner in text))
    else:
        print("another-user skipped: only root can give the lock file away")

    for problem in problems:
        print("FAILED " + problem)
    if problems:
        print("the holders' lines are kept in " + work)
    if not problems:
        print("every case held")
        shutil.rmtree(work, ignore_errors=True)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
