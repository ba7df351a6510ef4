// File operations of an update on Linux, over paths mapped into the Wine prefix.
//
// What the update relies on, and the system behaviour that gives it:
// - A copy is all or nothing: it is written to a temporary file in the target's folder, made
//   durable with fsync, and only then renamed to the target. A rename within one folder is
//   atomic, so the target is either the old file or the complete new one.
// - Neither a copy with failIfExists nor a rename ever replaces a file: renameat2 with
//   RENAME_NOREPLACE checks and renames in one step. Filesystems without it (EINVAL) and old
//   kernels (ENOSYS) get link(), which never replaces either, followed by unlink().
// - A rename across filesystems (EXDEV) is a copy with failIfExists followed by removal of the
//   source, as MoveFile does on Windows. A source that cannot be removed then stays beside a
//   complete target: the move has happened, and the log says that the source is still there.
// - A replacing rename (platformReplaceFile) is rename(2): one step within one folder.
// - A copy's temporary left by a killed run is removed by the next run (platformRemoveLeftovers).
//   Should a run still be copying, its temporary disappears, its rename of it fails with ENOENT,
//   and the copy fails whole: the target only ever gets its name from a complete file.
// - Every failure fills in the caller's Failure with the Windows path, the host path it maps to
//   and strerror's text, where the call failed, before any clean-up changes errno.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "descriptors.h"
#include "hostpaths.h"
#include "paths.h"
#include "platform/platform.h"
#include "runlog/runlog.h"

namespace {

// The userspace buffer of the read/write fallback; the kernel copy needs none.
constexpr std::size_t fallbackBufferSize = std::size_t{1} << 20;
// One copy_file_range call moves at most this much; the kernel caps a call near 2 GiB anyway.
constexpr std::size_t kernelCopyChunk = std::size_t{1} << 30;

// A file as the run names it and as the host names it, for the causes of failures.
struct FileName {
    const char* windows;  // null for files of our own making, such as a copy's temporary
    const char* host;
};

PathText describe(const FileName& file) {
    return describePath(file.windows, file.host);
}

// "unable to ACTION 'WINDOWS' (HOST): REASON" for the errno of the call that failed.
void failOn(Failure& failure, int error, const char* action, const FileName& file) {
    setSystemFailure(failure, error, "unable to %s %s", action, describe(file).text);
}

void failOnPair(Failure& failure, int error, const char* action, const FileName& from,
                const FileName& to) {
    setSystemFailure(failure, error, "unable to %s %s to %s", action, describe(from).text,
                     describe(to).text);
}

bool mapPath(const char* windowsPath, char* hostPath, Failure& failure) {
    return mapRunPath(windowsPath, hostPath, "a file", failure);
}

bool syncDescriptor(int descriptor) {
    return retryInterrupted([&] { return fsync(descriptor); }) == 0;
}

bool syncFolder(const FileName& folder, Failure& failure) {
    int descriptor =
        retryInterrupted([&] { return open(folder.host, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (descriptor < 0) {
        failOn(failure, errno, "open the folder", folder);
        return false;
    }
    bool synced = syncDescriptor(descriptor);
    if (!synced) {
        failOn(failure, errno, "sync the folder", folder);
    }
    bool closed = close(descriptor) == 0;
    if (synced && !closed) {
        failOn(failure, errno, "close the folder", folder);
    }
    return synced && closed;
}

bool copyByReadWrite(int source, int target) {
    char* buffer = static_cast<char*>(std::malloc(fallbackBufferSize));
    if (buffer == nullptr) {
        errno = ENOMEM;
        return false;
    }
    bool copied = false;
    for (;;) {
        ssize_t got = retryInterrupted([&] { return read(source, buffer, fallbackBufferSize); });
        if (got <= 0) {
            copied = got == 0;
            break;
        }
        if (!writeAll(target, buffer, static_cast<std::size_t>(got))) {
            break;
        }
    }
    std::free(buffer);
    return copied;
}

// Copies from the current offset of `source` to its end, at the current offset of `target`.
// The kernel copies (and may share extents) where it can; between filesystems it cannot on
// every kernel, and then both descriptors' offsets are where the kernel left them, so the
// read/write loop simply goes on from there.
bool copyContents(int source, int target) {
    for (;;) {
        ssize_t copied = retryInterrupted(
            [&] { return copy_file_range(source, nullptr, target, nullptr, kernelCopyChunk, 0); });
        if (copied == 0) {
            return true;
        }
        if (copied < 0) {
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
                return copyByReadWrite(source, target);
            }
            return false;
        }
    }
}

// Gives `from` the name `to` unless `to` exists. Both names stay as they were on failure, and
// errno is the failed call's.
bool renameWithoutReplacing(const char* from, const char* to) {
    // Through syscall(), so that a C library without the renameat2 wrapper still builds.
    constexpr unsigned renameNoReplace = 1;  // RENAME_NOREPLACE
    if (syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, renameNoReplace) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // link() fails with EEXIST rather than replace, so the check stays atomic.
    if (link(from, to) != 0) {
        return false;
    }
    if (unlink(from) != 0) {
        int error = errno;
        unlink(to);  // the same file under two names: take back the new one
        errno = error;
        return false;
    }
    return true;
}

// openRegularFile (descriptors.h), with the cause of a failure. A folder, FIFO or device under
// the name is no file to open, as for platformLookUpFile: NotFound, with its own text.
int openRegularFile(const FileName& file, int access, struct stat& status, Failure& failure) {
    int descriptor = openRegularFile(file.host, access, status);
    if (descriptor < 0) {
        int error = errno;
        if (error == ENXIO) {
            setFailure(failure, FailureKind::NotFound, 0, "unable to open %s: not a regular file",
                       describe(file).text);
        } else {
            failOn(failure, error, "open", file);
            if (error == EISDIR) {
                failure.kind = FailureKind::NotFound;
            }
        }
    }
    return descriptor;
}

// The copy behind platformCopyFile, on host paths.
bool copyHostFile(const FileName& source, const FileName& target, bool failIfExists,
                  Failure& failure) {
    struct stat status;
    int input = openRegularFile(source, O_RDONLY, status, failure);
    if (input < 0) {
        return false;
    }

    char folder[hostPathSize];
    const char* name = splitHostPath(target.host, folder);
    char temporary[hostPathSize];
    int output = createCopyTemporary(folder, name, temporary);
    if (output < 0 && errno == ENAMETOOLONG) {
        failOn(failure, ENAMETOOLONG, "name a temporary file for", target);
        close(input);
        return false;
    }
    if (output < 0) {
        setSystemFailure(failure, errno, "unable to create a temporary file in %s for %s",
                         describe({nullptr, folder}).text, describe(target).text);
        close(input);
        return false;
    }
    const FileName copy = {nullptr, temporary};

    // The copy carries the source's permissions, as CopyFile carries its attributes, but stays
    // writable by its owner: an update shipped read-only must not leave the game a database it
    // cannot write, and Windows makes the installed file writable too.
    bool done = fchmod(output, (status.st_mode & 0777) | S_IWUSR) == 0;
    if (!done) {
        failOn(failure, errno, "set the permissions of", copy);
    }
    if (done && !copyContents(input, output)) {
        failOnPair(failure, errno, "copy", source, copy);
        done = false;
    }
    if (done && !syncDescriptor(output)) {
        failOn(failure, errno, "sync", copy);
        done = false;
    }
    close(input);
    // A write-back error may only show at close: the copy is not complete without it.
    if (close(output) != 0 && done) {
        failOn(failure, errno, "close", copy);
        done = false;
    }
    if (done) {
        done = failIfExists ? renameWithoutReplacing(temporary, target.host)
                            : std::rename(temporary, target.host) == 0;
        if (!done) {
            failOnPair(failure, errno, "rename", copy, target);
        }
    }
    if (!done) {
        unlink(temporary);
        return false;
    }
    // The new name is in place; a folder that cannot be synced does not undo it.
    Failure unsynced;
    syncFolder({nullptr, folder}, unsynced);
    return true;
}

// The name of one of the copy's temporaries: "." + name + "." + six characters of mkstemps
// (letters and digits) + ".tmp", with a name of at least one character.
bool isTemporaryName(const char* name) {
    std::size_t length = std::strlen(name);
    std::size_t prefixLength = std::strlen(temporaryPrefix);
    std::size_t tailLength = std::strlen(temporarySuffix);  // ".XXXXXX.tmp"
    if (length < prefixLength + 1 + tailLength ||
        std::strncmp(name, temporaryPrefix, prefixLength) != 0) {
        return false;
    }
    const char* tail = name + length - tailLength;
    for (std::size_t i = 0; i < tailLength; ++i) {
        if (temporarySuffix[i] == 'X') {
            unsigned char c = static_cast<unsigned char>(tail[i]);
            bool letterOrDigit =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (!letterOrDigit) {
                return false;
            }
        } else if (tail[i] != temporarySuffix[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::FILE* platformOpenStream(const char* path, const char* mode, Failure& failure) {
    char host[hostPathSize];
    if (!mapPath(path, host, failure)) {
        return nullptr;
    }
    const FileName file = {path, host};
    if (mode == nullptr) {
        failOn(failure, EINVAL, "open", file);
        return nullptr;
    }
    if (mode[0] != 'r') {
        std::FILE* stream = std::fopen(host, mode);
        if (stream == nullptr) {
            failOn(failure, errno, "open", file);
        }
        return stream;
    }
    struct stat status;
    int access = std::strchr(mode, '+') != nullptr ? O_RDWR : O_RDONLY;
    int descriptor = openRegularFile(file, access, status, failure);
    if (descriptor < 0) {
        return nullptr;
    }
    std::FILE* stream = fdopen(descriptor, mode);
    if (stream == nullptr) {
        failOn(failure, errno, "open", file);
        close(descriptor);
    }
    return stream;
}

bool platformSyncStream(std::FILE* stream, Failure& failure) {
    if (stream == nullptr) {
        setSystemFailure(failure, EINVAL, "unable to sync a file that is not open");
        return false;
    }
    // A stream knows no name; the caller's log line says which file it is.
    if (std::fflush(stream) != 0) {
        setSystemFailure(failure, errno, "unable to write out an open file");
        return false;
    }
    if (!syncDescriptor(fileno(stream))) {
        setSystemFailure(failure, errno, "unable to sync an open file");
        return false;
    }
    return true;
}

bool platformCopyFile(const char* source, const char* target, bool failIfExists, Failure& failure) {
    char sourceHost[hostPathSize];
    char targetHost[hostPathSize];
    return mapPath(source, sourceHost, failure) && mapPath(target, targetHost, failure) &&
           copyHostFile({source, sourceHost}, {target, targetHost}, failIfExists, failure);
}

bool platformRenameFile(const char* from, const char* to, Failure& failure) {
    char fromHost[hostPathSize];
    char toHost[hostPathSize];
    if (!mapPath(from, fromHost, failure) || !mapPath(to, toHost, failure)) {
        return false;
    }
    const FileName source = {from, fromHost};
    const FileName target = {to, toHost};
    if (renameWithoutReplacing(fromHost, toHost)) {
        return true;
    }
    if (errno != EXDEV) {
        failOnPair(failure, errno, "rename", source, target);
        return false;
    }
    // Across filesystems. An existing target would make the copy fail only after copying the
    // whole file; find out first (the copy's own check still decides).
    struct stat status;
    if (lstat(toHost, &status) == 0) {
        failOnPair(failure, EEXIST, "rename", source, target);
        return false;
    }
    if (!copyHostFile(source, target, true, failure)) {
        return false;
    }
    // The target is whole and durable: taking it back because the source cannot go would fail
    // a move that has happened (and, in the swap, put back a database that was installed).
    if (unlink(fromHost) != 0 && errno != ENOENT) {
        Failure unremoved;
        failOn(unremoved, errno, "remove", source);
        logLine("The file was copied to %s, but stays under its old name as well: %s.",
                describe(target).text, failureText(unremoved));
    }
    return true;
}

bool platformReplaceFile(const char* from, const char* to, Failure& failure) {
    char fromHost[hostPathSize];
    char toHost[hostPathSize];
    if (!mapPath(from, fromHost, failure) || !mapPath(to, toHost, failure)) {
        return false;
    }
    // rename(2) replaces `to` in one step, and never follows a link of that name.
    if (std::rename(fromHost, toHost) != 0) {
        failOnPair(failure, errno, "rename", {from, fromHost}, {to, toHost});
        return false;
    }
    return true;
}

bool platformDeleteFile(const char* path, Failure& failure) {
    char host[hostPathSize];
    if (!mapPath(path, host, failure)) {
        return false;
    }
    if (unlink(host) != 0) {
        failOn(failure, errno, "remove", {path, host});
        return false;
    }
    return true;
}

bool platformLookUpFile(const char* path, bool& exists, Failure& failure) {
    char host[hostPathSize];
    exists = false;
    if (!mapPath(path, host, failure)) {
        return false;
    }
    struct stat status;
    if (stat(host, &status) == 0) {
        exists = S_ISREG(status.st_mode);
        return true;
    }
    // Only these say that nothing is there; anything else (EIO, EACCES, ELOOP...) leaves it open.
    if (errno == ENOENT || errno == ENOTDIR) {
        return true;
    }
    failOn(failure, errno, "look up", {path, host});
    return false;
}

bool platformSyncDirectory(const char* directory, Failure& failure) {
    char host[hostPathSize];
    return mapPath(directory, host, failure) && syncFolder({directory, host}, failure);
}

bool platformSameFile(std::FILE* first, std::FILE* second, bool& same, Failure& failure) {
    struct stat one;
    struct stat other;
    if (first == nullptr || second == nullptr) {
        setSystemFailure(failure, EINVAL, "unable to compare a file that is not open");
        return false;
    }
    if (fstat(fileno(first), &one) != 0 || fstat(fileno(second), &other) != 0) {
        setSystemFailure(failure, errno, "unable to tell whether two open files are one");
        return false;
    }
    same = one.st_dev == other.st_dev && one.st_ino == other.st_ino;
    return true;
}

std::FILE* platformOpenScratchStream(Failure& failure) {
    const char* folder = std::getenv("TMPDIR");
    if (folder == nullptr || folder[0] == '\0') {
        folder = "/tmp";
    }
    int descriptor =
        retryInterrupted([&] { return open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
    // A file system without unnamed files (or a kernel without them, which takes the flag for
    // a folder to open): a name of our own, gone as soon as it is made.
    if (descriptor < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
        char temporary[hostPathSize];
        descriptor = createCopyTemporary(folder, "rosterupdate-scratch", temporary);
        if (descriptor >= 0 && unlink(temporary) != 0) {
            int error = errno;
            close(descriptor);
            errno = error;
            descriptor = -1;
        }
    }
    if (descriptor < 0) {
        setSystemFailure(failure, errno, "unable to make a scratch file in '%s'", folder);
        return nullptr;
    }
    std::FILE* stream = fdopen(descriptor, "w+b");
    if (stream == nullptr) {
        setSystemFailure(failure, errno, "unable to make a scratch file in '%s'", folder);
        close(descriptor);
    }
    return stream;
}

void platformRemoveLeftovers(const char* directory) {
    if (directory == nullptr) {
        return;
    }
    char host[hostPathSize];
    Failure failure;  // nothing to clean up where the folder cannot be read; the copy tells
    if (!mapPath(directory, host, failure)) {
        return;
    }
    DIR* folder = opendir(host);
    if (folder == nullptr) {
        return;
    }
    // Each leftover is named by its Windows path, as the Windows layer names it; causes add the
    // host path, as every cause here does.
    std::size_t length = std::strlen(directory);
    const char* separator =
        length > 0 && (directory[length - 1] == '\\' || directory[length - 1] == '/') ? "" : "\\";
    int descriptor = dirfd(folder);
    while (const dirent* entry = readdir(folder)) {
        if (!isTemporaryName(entry->d_name)) {
            continue;
        }
        // For the log only, and cut should they not fit: the calls go by the open folder.
        char windowsPath[platformPathSize + NAME_MAX + 1];
        char hostFile[hostPathSize];
        if (std::snprintf(windowsPath, sizeof windowsPath, "%s%s%s", directory, separator,
                          entry->d_name) < 0 ||
            std::snprintf(hostFile, sizeof hostFile, "%s/%s", host, entry->d_name) < 0) {
            continue;  // an encoding error, which plain byte strings never give
        }
        const FileName file = {windowsPath, hostFile};
        const LogText shown = platformPathText(windowsPath);
        // Relative to the folder already open, and without following a link: only a file of
        // ours goes, never what a link or a folder of that name leads to.
        struct stat status;
        // A name gone since the listing (another run took it) was left by no one any more.
        if (fstatat(descriptor, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                continue;
            }
            Failure untold;
            setSystemFailure(untold, errno, "unable to tell whether %s is a link",
                             describe(file).text);
            logLine("A temporary file left by an earlier run, '%s', was left alone: %s.",
                    shown.text, failureText(untold));
            continue;
        }
        if (S_ISLNK(status.st_mode)) {
            // A link to a folder is listed as a folder under Wine and on Windows: passed over as
            // one.
            struct stat target;
            if (fstatat(descriptor, entry->d_name, &target, 0) != 0 || !S_ISDIR(target.st_mode)) {
                logLine(
                    "'%s' has the name of a temporary file of ours but is a link; it was left "
                    "alone.",
                    shown.text);
            }
            continue;
        }
        if (!S_ISREG(status.st_mode)) {
            continue;  // a folder, FIFO or socket is no temporary of ours
        }
        if (unlinkat(descriptor, entry->d_name, 0) == 0) {
            logLine("A temporary file left by an earlier run, '%s', was removed.", shown.text);
        } else if (errno != ENOENT) {
            Failure undeleted;
            failOn(undeleted, errno, "remove", file);
            logLine("A temporary file left by an earlier run, '%s', could not be removed: %s.",
                    shown.text, failureText(undeleted));
        }
    }
    closedir(folder);
}
