"""A throwaway game installation for the fault tests' runs of the real program, and what a run
left behind.

The prefix, the database folder and the expected merge come from tests/support/scratch.py;
here the installation also has:

    <work>/vntq7000.dbf                         the shipped update (root/work unless given)
    <work>/rosterupdate.log                     the runs' log, once a run has written it
    root/tmp/                                   the system's temporary folder for the runs
    root/root-home/                             root's home for a run as root (see RootHome)
"""

import contextlib
import fcntl
import functools
import os
import pwd
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from scratch import (BACKUP, DATABASE, LOCK, LOG, SNAPSHOT, Scratch,  # noqa: E402,F401
                     expected_merge, make_sample, write_file)

COPY_FAILED = "Error! Unable to copy new files."
UPDATE_SUCCEEDED = "Vintrel Roster Update Successful!"

# The log's temporary while it is trimmed: ".rosterupdate.log.XXXXXX.tmp".
LOG_TEMPORARY = re.compile(r"^\." + re.escape(LOG) + r"\.[A-Za-z0-9]{6}\.tmp$")


def account_root_home():
    """Root's home as the account list gives it, where a run as root puts its log when the
    working folder takes none; None when the list gives none."""
    try:
        home = pwd.getpwuid(0).pw_dir
    except KeyError:
        return None
    return os.path.realpath(home) if home.startswith("/") else None


@functools.lru_cache(maxsize=None)
def mount_namespace_works():
    """Whether a run can have a mount namespace of its own here (a container without the
    capability gives none)."""
    if shutil.which("unshare") is None or shutil.which("mount") is None:
        return False
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "true"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def _inside(path, folder):
    path = os.path.realpath(path)
    return folder == "/" or path == folder or path.startswith(folder + os.sep)


class RootHome:
    """Keeps a run as root out of the machine's own home for root: `stand_in` takes its place.
    Where the machine gives a mount namespace, wrap() starts the command in one of its own with
    `stand_in` bound over root's home. Where it does not, or the run's files lie in root's home,
    the runs inside the `with` write into the real home, one such block at a time (a lock on
    the folder); on leaving, what they made of the log is moved into `stand_in` and the home is
    put back as it was. Either way `stand_in` then holds what the runs wrote into root's home.
    For a run as another user it does nothing."""

    def __init__(self, stand_in, used):
        self.stand_in = stand_in
        self.home = account_root_home() if os.geteuid() == 0 else None
        self.mount = False
        self.lock = None
        if self.home is not None:
            used = [stand_in, os.getcwd()] + list(used)
            self.mount = mount_namespace_works() and self.home != "/" and \
                not any(_inside(path, self.home) for path in used)

    def wrap(self, command):
        if not self.mount:
            return command
        return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh",
                self.stand_in, self.home] + list(command)

    def __enter__(self):
        os.makedirs(self.stand_in, mode=0o700, exist_ok=True)
        if self.home is not None and not self.mount:
            self.lock = os.open(self.home, os.O_RDONLY | os.O_DIRECTORY)
            fcntl.flock(self.lock, fcntl.LOCK_EX)
            self.names = set(os.listdir(self.home))
            self.log = self._read(os.path.join(self.home, LOG))
        return self

    def __exit__(self, *exc):
        if self.lock is None:
            return False
        try:
            for name in os.listdir(self.home):
                if name != LOG and (name in self.names or not LOG_TEMPORARY.match(name)):
                    continue
                real = os.path.join(self.home, name)
                now = self._read(real)
                if now is None:
                    continue
                mode = os.stat(real).st_mode & 0o7777
                added = now
                if name in self.names:
                    if self.log is None or now == self.log:
                        continue  # not a log of the runs', or not written by them
                    if now.startswith(self.log):
                        added = now[len(self.log):]
                    with open(real, "r+b") as f:
                        f.truncate(0)
                        f.write(self.log)
                else:
                    os.unlink(real)
                moved = os.path.join(self.stand_in, name)
                with open(moved, "ab") as f:
                    f.write(added)
                os.chmod(moved, mode)
        finally:
            os.close(self.lock)
            self.lock = None
        return False

    @staticmethod
    def _read(path):
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
        except OSError:
            return None
        with os.fdopen(fd, "rb") as f:
            return f.read()


class Installation(Scratch):
    def __init__(self, root, work=None):
        super().__init__(root, work or os.path.join(root, "work"))
        self.root_home = os.path.join(root, "root-home")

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

    def own_root_home(self, command):
        """root_home as root's home for the runs of `command` (RootHome)."""
        return RootHome(self.root_home,
                        [self.root, self.work] + [a for a in command if os.path.isabs(a)])

    def run(self, command, timeout=60, traced=False, home=None):
        """Runs `command` (the program, or strace running it) in the working folder, with
        root_home as root's home unless `home`, a RootHome the caller holds, is given."""
        env = self.environment(traced)
        with contextlib.ExitStack() as stack:
            if home is None:
                home = stack.enter_context(self.own_root_home(command))
            return subprocess.run(home.wrap(command), cwd=self.work, env=env,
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
        if os.path.isdir(self.root_home):
            expected[self.root_home] = {LOG}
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
