// One update at a time per database folder, and who else has the database open for writing, on
// Linux.
//
// What the update relies on, and the system behaviour that gives it:
// - The lock is an open file description lock (F_OFD_SETLK) for writing on the first byte of
//   the lock file in the held folder. Wine turns a Windows program's LockFileEx on a handle with
//   write access into a POSIX write lock that wineserver holds on the same host file, and the two
//   kinds of lock conflict both ways: the Linux build, the Windows build under any Wine server
//   (every prefix that reaches the folder) and every spelling of the folder meet at one lock. A
//   lock belongs to the open file, so it goes when the run closes it or is killed, and two locks
//   taken in one process conflict as two runs' do. flock, which Wine never takes, and which any
//   user who can read the folder could hold, is not used.
// - Who can hold it: a write lock needs a descriptor open for writing and a read lock one open
//   for reading, so the lock file is the user's own, mode 0600 (a group or other bit set, also
//   the mask of an ACL, is taken away first): then only this user and root can hold it. A lock
//   file of another user's is not taken, since that user could hold it for ever; a conflicting
//   lock that the kernel names a process of another user for (a classic POSIX lock, as
//   wineserver's) is that user's hold, not another update.
// - The name is opened with O_NOFOLLOW in the held folder, and O_CREAT makes a file only there,
//   never through a link; O_NONBLOCK, so that a FIFO or a device under the name does not wait.
//   It is looked for in another case as Wine looks for it, so that both builds open one file.
// - The writer is found through /proc: a process's open files are the magic links in
//   /proc/PID/fd, whose stat gives the open file's device and inode whatever name it was opened
//   by, and /proc/PID/fdinfo/FD gives the flags it was opened with. Only this user's processes
//   can be looked into, and only they matter: the player closes their own game.
// - Under Wine both the game's process and wineserver hold the game's files; the game is the
//   one to name, since closing it is what lets wineserver go.
// - The scan reads /proc through descriptors and fixed buffers: no allocation, and a process
//   that ends mid-scan only makes its reads fail, which skips it.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "descriptors.h"
#include "failure/failure.h"
#include "folders.h"
#include "hostpaths.h"
#include "paths.h"
#include "platform/platform.h"
#include "runlog/runlog.h"

struct PlatformFolderLock {
    int descriptor;  // the lock file's, holding the write lock on its first byte
};

namespace {

// How often a held lock is tried again while waiting for it.
constexpr long retryMilliseconds = 20;

// The buffer of one getdents64 call; a folder larger than this is read in several calls.
constexpr std::size_t directoryBufferSize = 8192;

// "unable to ACTION 'WINDOWS' (HOST): REASON" for the errno of the call that failed.
void failOn(Failure& failure, int error, const char* action, const PathText& described) {
    setFailure(failure, failureKindOf(error), static_cast<unsigned long>(error),
               "unable to %s %s: %s", action, described.text, std::strerror(error));
}

constexpr long long nanosecondsPerMillisecond = 1000000;

long long monotonicNanoseconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void sleepNanoseconds(long long nanoseconds) {
    struct timespec pause;
    pause.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
    pause.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    // An interrupted pause only makes the next try come sooner.
    nanosleep(&pause, nullptr);
}

// ---- Reading /proc --------------------------------------------------------------------------

// Entries of a folder read by descriptor into a fixed buffer.
struct DirectoryReader {
    int descriptor;
    alignas(8) char buffer[directoryBufferSize];
    long used;
    long next;
};

void startReading(DirectoryReader& reader, int descriptor) {
    reader.descriptor = descriptor;
    reader.used = 0;
    reader.next = 0;
}

// The next entry's name, or null at the end (or when the folder can no longer be read, as
// when its process has ended).
const char* nextEntry(DirectoryReader& reader) {
    if (reader.next >= reader.used) {
        ssize_t got = retryInterrupted(
            [&] { return getdents64(reader.descriptor, reader.buffer, sizeof reader.buffer); });
        if (got <= 0) {
            return nullptr;
        }
        reader.used = static_cast<long>(got);
        reader.next = 0;
    }
    const struct dirent64* entry =
        reinterpret_cast<const struct dirent64*>(reader.buffer + reader.next);
    reader.next += entry->d_reclen;
    return entry->d_name;
}

// A name of decimal digits only, as /proc names processes and descriptors; its value in
// `number`.
bool isNumber(const char* name, unsigned long& number) {
    if (name[0] == '\0') {
        return false;
    }
    number = 0;
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
        number = number * 10 + static_cast<unsigned long>(*c - '0');
    }
    return true;
}

// Reads what fits of the file `name` under `folder` into `buffer`, NUL-terminated; the length
// read, or -1 when it cannot be read.
long readSmallFile(int folder, const char* name, char* buffer, std::size_t size) {
    int descriptor = retryInterrupted([&] { return openat(folder, name, O_RDONLY | O_CLOEXEC); });
    if (descriptor < 0) {
        return -1;
    }
    std::size_t used = 0;
    while (used + 1 < size) {
        ssize_t got =
            retryInterrupted([&] { return read(descriptor, buffer + used, size - 1 - used); });
        if (got <= 0) {
            if (got < 0) {
                close(descriptor);
                return -1;
            }
            break;
        }
        used += static_cast<std::size_t>(got);
    }
    close(descriptor);
    buffer[used] = '\0';
    return static_cast<long>(used);
}

// True when descriptor `name` of the process behind `process` was opened for writing, from the
// "flags:" line (octal) of its fdinfo.
bool openedForWriting(int process, const char* name) {
    char path[64];
    int written = std::snprintf(path, sizeof path, "fdinfo/%s", name);
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof path) {
        return false;  // no descriptor has a name that long
    }
    char info[4096];
    if (readSmallFile(process, path, info, sizeof info) < 0) {
        return false;
    }
    const char* line = std::strncmp(info, "flags:", 6) == 0 ? info : std::strstr(info, "\nflags:");
    if (line == nullptr) {
        return false;
    }
    line += line[0] == '\n' ? 7 : 6;
    char* end = nullptr;
    unsigned long flags = std::strtoul(line, &end, 8);
    if (end == line) {
        return false;
    }
    unsigned long access = flags & O_ACCMODE;
    return access == O_WRONLY || access == O_RDWR;
}

// True for wineserver's own names ("wineserver", "wineserver64" as some systems install it).
bool isWineserver(const char* name) {
    return std::strncmp(name, "wineserver", 10) == 0;
}

// The process's program name: the last part of argv[0], after its last '/' or '\' (under Wine
// that is the Windows program, "C:\Games\Vintrel\Vintrel.exe"), or its comm when it has no
// command line. `wineserver` tells whether either name is wineserver's.
void readProcessName(int process, char* name, std::size_t size, bool& wineserver) {
    char comm[64];
    long commLength = readSmallFile(process, "comm", comm, sizeof comm);
    if (commLength <= 0) {
        comm[0] = '\0';
    } else if (comm[commLength - 1] == '\n') {
        comm[commLength - 1] = '\0';
    }
    char commandLine[4096];
    long length = readSmallFile(process, "cmdline", commandLine, sizeof commandLine);
    const char* program = "";
    if (length > 0) {
        program = commandLine;  // argv[0] ends at the first NUL
        for (const char* c = commandLine; *c != '\0'; ++c) {
            if (*c == '/' || *c == '\\') {
                program = c + 1;
            }
        }
    }
    if (program[0] == '\0') {
        program = comm;
    }
    // Cut to fit, as the contract says: the name is only shown.
    std::size_t kept = std::min(std::strlen(program), size - 1);
    std::memcpy(name, program, kept);
    name[kept] = '\0';
    wineserver = isWineserver(program) || isWineserver(comm);
}

// Looks through the descriptors of the process behind `process` for the file `target`, opened
// for writing.
bool holdsForWriting(int process, const struct stat& target) {
    int descriptors =
        retryInterrupted([&] { return openat(process, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (descriptors < 0) {
        return false;
    }
    DirectoryReader reader;
    startReading(reader, descriptors);
    bool holds = false;
    unsigned long number = 0;
    for (const char* name = nextEntry(reader); name != nullptr && !holds;
         name = nextEntry(reader)) {
        struct stat status;
        if (!isNumber(name, number) || fstatat(descriptors, name, &status, 0) != 0 ||
            status.st_dev != target.st_dev || status.st_ino != target.st_ino) {
            continue;
        }
        // The descriptor may have been closed and its number reused between the two reads: the
        // flags count only when it still names the file afterwards.
        holds = openedForWriting(process, name) && fstatat(descriptors, name, &status, 0) == 0 &&
                status.st_dev == target.st_dev && status.st_ino == target.st_ino;
    }
    close(descriptors);
    return holds;
}

// ---- The lock file ---------------------------------------------------------------------------

// The lock's range: the file's first byte. A lock may lie past the end of a file, so the lock
// file stays empty.
struct flock firstByte(short type) {
    struct flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    return range;
}

// "the user NAME (uid N)", or "the user with uid N" when the account list has no name for it.
struct UserText {
    char text[160];
};

UserText describeUser(uid_t user) {
    UserText described;
    char buffer[1024];
    struct passwd entry;
    struct passwd* found = nullptr;
    unsigned int id = static_cast<unsigned int>(user);
    int written =
        getpwuid_r(user, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr
            ? std::snprintf(described.text, sizeof described.text, "the user %s (uid %u)",
                            entry.pw_name, id)
            : std::snprintf(described.text, sizeof described.text, "the user with uid %u", id);
    if (written < 0) {
        described.text[0] = '\0';
    }
    return described;
}

void failOnOwner(Failure& failure, const PathText& described, uid_t owner) {
    setFailure(failure, FailureKind::AccessDenied, 0,
               "unable to take the lock file %s: it belongs to %s, and this update runs as %s; "
               "another user's lock file is not taken",
               described.text, describeUser(owner).text, describeUser(geteuid()).text);
}

// Opens the lock file of `folder` for writing, made (mode 0600) when it is not there, and only
// when it is this user's own with no one else's access bit set. -1 with the cause otherwise.
int openLockFile(PlatformFolder* folder, Failure& failure) {
    NameBuffer spelling;
    const char* name = targetSpelling(folder, platformLockFileName, spelling);
    const PathText described = describeIn(folder, name);
    // A run as root leaves no file of its own in a folder of the player's, who could then not
    // take the lock, nor remove it without being told why.
    struct stat folderStatus;
    if (fstat(folder->descriptor, &folderStatus) != 0) {
        failOn(failure, errno, "look at the folder", describeFolder(folder));
        return -1;
    }
    bool mayMake = geteuid() != 0 || folderStatus.st_uid == 0;
    int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (mayMake ? O_CREAT : 0);
    int descriptor =
        retryInterrupted([&] { return openat(folder->descriptor, name, flags, 0600); });
    if (descriptor < 0) {
        int error = errno;
        struct stat there;
        bool found = fstatat(folder->descriptor, name, &there, AT_SYMLINK_NOFOLLOW) == 0;
        if (error == ELOOP || (found && S_ISLNK(there.st_mode))) {
            setFailure(failure, FailureKind::Other, static_cast<unsigned long>(error),
                       "unable to open the lock file %s: the name is a link, which is not "
                       "followed",
                       described.text);
        } else if (error == ENOENT && !mayMake) {
            setFailure(failure, FailureKind::AccessDenied, 0,
                       "unable to make the lock file %s: a run as root makes no file in a folder "
                       "of %s",
                       described.text, describeUser(folderStatus.st_uid).text);
        } else if ((error == EACCES || error == EPERM) && found && there.st_uid != geteuid()) {
            failOnOwner(failure, described, there.st_uid);
        } else {
            failOn(failure, error, "open the lock file", described);
        }
        return -1;
    }
    struct stat status;
    bool refused = true;
    if (fstat(descriptor, &status) != 0) {
        failOn(failure, errno, "look at the lock file", described);
    } else if (!S_ISREG(status.st_mode)) {
        setFailure(failure, FailureKind::Other, 0,
                   "unable to take the lock file %s: it is not a regular file", described.text);
    } else if (status.st_uid != geteuid()) {
        failOnOwner(failure, described, status.st_uid);
    } else if ((status.st_mode & 077) != 0 && fchmod(descriptor, 0600) != 0) {
        // Anyone who can open it could hold it; made 0600 it is the user's alone again.
        setSystemFailure(failure, errno,
                         "unable to take the lock file %s: others may open it (mode %04o), and it "
                         "could not be made 0600",
                         described.text, static_cast<unsigned int>(status.st_mode & 07777));
    } else {
        refused = false;
    }
    if (refused) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

// True, with the cause, when the lock that keeps `descriptor` from its lock is a process's of
// another user: a classic POSIX lock names its process (wineserver's, for a Windows program's
// lock); an open file description lock names none (-1), nor does a process the kernel does not
// show here (0), and those count as another update's.
bool heldByAnotherUser(PlatformFolder* folder, int descriptor, Failure& failure) {
    struct flock holder = firstByte(F_WRLCK);
    if (fcntl(descriptor, F_OFD_GETLK, &holder) != 0 || holder.l_type == F_UNLCK ||
        holder.l_pid <= 0) {
        return false;
    }
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%ld", static_cast<long>(holder.l_pid));
    struct stat process;
    if (stat(path, &process) != 0 || process.st_uid == geteuid()) {
        return false;
    }
    setFailure(failure, FailureKind::AccessDenied, 0,
               "unable to lock the file %s: process %ld of %s holds it, which is no update of "
               "this user's",
               describeIn(folder, platformLockFileName).text, static_cast<long>(holder.l_pid),
               describeUser(process.st_uid).text);
    return true;
}

}  // namespace

PlatformFolderLock* platformLockFolder(PlatformFolder* folder, int waitMilliseconds,
                                       Failure& failure) {
    if (folder == nullptr) {
        setSystemFailure(failure, EINVAL, "unable to lock a folder not given");
        return nullptr;
    }
    int descriptor = openLockFile(folder, failure);
    if (descriptor < 0) {
        // Only a lock held is another run's: a file that cannot be opened (busy) says nothing of
        // one.
        if (failure.kind == FailureKind::InUse) {
            failure.kind = FailureKind::Other;
        }
        return nullptr;
    }
    PlatformFolderLock* lock =
        static_cast<PlatformFolderLock*>(std::calloc(1, sizeof(PlatformFolderLock)));
    if (lock == nullptr) {
        failOn(failure, ENOMEM, "lock the folder", describeFolder(folder));
        close(descriptor);
        return nullptr;
    }
    lock->descriptor = descriptor;
    long long deadline = monotonicNanoseconds() +
                         (waitMilliseconds > 0 ? waitMilliseconds : 0) * nanosecondsPerMillisecond;
    for (;;) {
        struct flock range = firstByte(F_WRLCK);
        if (retryInterrupted([&] { return fcntl(descriptor, F_OFD_SETLK, &range); }) == 0) {
            folder->locked = true;
            return lock;
        }
        int error = errno;
        bool conflict = error == EAGAIN || error == EACCES;
        if (conflict && heldByAnotherUser(folder, descriptor, failure)) {
            break;  // no update of this user's: waiting for it would be waiting for that user
        }
        long long left = deadline - monotonicNanoseconds();
        if (!conflict || left <= 0) {
            if (conflict) {
                setFailure(failure, FailureKind::InUse, static_cast<unsigned long>(error),
                           "unable to lock the folder %s: another update of Vintrel is running "
                           "in it",
                           describeFolder(folder).text);
            } else {
                failOn(failure, error, "lock the file", describeIn(folder, platformLockFileName));
            }
            break;
        }
        long long retry = retryMilliseconds * nanosecondsPerMillisecond;
        sleepNanoseconds(left < retry ? left : retry);
    }
    close(descriptor);
    std::free(lock);
    return nullptr;
}

void platformUnlockFolder(PlatformFolderLock* lock) {
    if (lock != nullptr) {
        // Closing the only descriptor of its open file lets go of the lock; the file stays.
        close(lock->descriptor);
        std::free(lock);
    }
}

bool platformFindWriter(PlatformFolder* folder, const char* name, bool& found,
                        PlatformProcess& writer, Failure& failure) {
    found = false;
    if (!checkFolderAndName(folder, name, "look up", failure)) {
        return false;
    }
    // The file's identity, looked at in the held folder without following a link at the name:
    // a link is no file that anyone holds open under it.
    struct stat target;
    int looked = fstatat(folder->descriptor, name, &target, AT_SYMLINK_NOFOLLOW);
    if (looked != 0 && errno == ENOENT) {
        NameBuffer spelling;
        if (const char* other = otherSpelling(folder, name, spelling)) {
            looked = fstatat(folder->descriptor, other, &target, AT_SYMLINK_NOFOLLOW);
        }
    }
    if (looked != 0) {
        int error = errno;
        if (error == ENOENT) {
            return true;  // no file, so no writer
        }
        failOn(failure, error, "look up the file", describeIn(folder, name));
        return false;
    }
    if (!S_ISREG(target.st_mode)) {
        return true;
    }
    int processes =
        retryInterrupted([&] { return open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (processes < 0) {
        int error = errno;
        setFailure(failure, failureKindOf(error), static_cast<unsigned long>(error),
                   "unable to list the processes in '/proc' to find who has %s open: %s",
                   describeIn(folder, name).text, std::strerror(error));
        return false;
    }
    unsigned long self = static_cast<unsigned long>(getpid());
    uid_t user = geteuid();
    DirectoryReader reader;
    startReading(reader, processes);
    bool wineserverFound = false;
    PlatformProcess wineserver;
    unsigned long id = 0;
    for (const char* entry = nextEntry(reader); entry != nullptr; entry = nextEntry(reader)) {
        if (!isNumber(entry, id) || id == self) {
            continue;
        }
        int process = retryInterrupted(
            [&] { return openat(processes, entry, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
        if (process < 0) {
            continue;  // ended since the folder was read
        }
        struct stat owner;
        bool candidate =
            fstat(process, &owner) == 0 && owner.st_uid == user && holdsForWriting(process, target);
        if (candidate) {
            PlatformProcess holder;
            holder.id = id;
            bool isWineserver = false;
            readProcessName(process, holder.name, sizeof holder.name, isWineserver);
            if (!isWineserver) {
                close(process);
                close(processes);
                writer = holder;
                found = true;
                return true;
            }
            if (!wineserverFound) {
                wineserver = holder;
                wineserverFound = true;
            }
        }
        close(process);
    }
    close(processes);
    if (wineserverFound) {
        writer = wineserver;
        found = true;
    }
    return true;
}
