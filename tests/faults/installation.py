"""A throwaway game installation for the fault tests' runs of the real program, and what a run
left behind.

The prefix, the database folder and the expected merge come from tests/support/scratch.py;
here the installation also has:

    <work>/vntq7000.dbf                         the shipped update (root/work unless given)
    <work>/rosterupdate.log                     the runs' log, once a run has written it
    root/tmp/                                   the system's temporary folder for the runs
"""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from scratch import (BACKUP, DATABASE, LOCK, LOG, SNAPSHOT, Scratch,  # noqa: E402,F401
                     expected_merge, make_sample, write_file)

COPY_FAILED = "Error! Unable to copy new files."
UPDATE_SUCCEEDED = "Vintrel Roster Update Successful!"


class Installation(Scratch):
    def __init__(self, root, work=None):
        super().__init__(root, work or os.path.join(root, "work"))

    def lay_out(self, installed, update):
        """Writes the prefix and the two databases (bytes; None leaves that file out)."""
        super().lay_out()
        os.makedirs(os.path.join(self.root, "tmp"), exist_ok=True)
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

    def environment(self, traced=False):
        env = super().environment()
        # Where the log goes when the working folder takes none: not the machine's own.
        env["TMPDIR"] = os.path.join(self.root, "tmp")
        if traced:
            # LeakSanitizer stops the process's threads with ptrace, which fails under strace;
            # a sanitized build still checks memory there, and leaks in the untraced runs.
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                         "detect_leaks=0"]))
        return env

    def run(self, command, timeout=60, traced=False):
        """Runs `command` (the program, or strace running it) in the working folder."""
        env = self.environment(traced)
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
        the copy's temporary files (".<name>.XXXXXX.tmp") or anything else. The lock file
        stays for good once a run has taken the lock."""
        expected = {self.db: {DATABASE, BACKUP, SNAPSHOT, LOCK}, self.work: {DATABASE, LOG}}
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
