// File operations of an update on Linux, on single names in held folders (folders.h).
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
// - A replacing rename (platformReplaceFile) is renameat(2): one step within one folder.
// - Every call names the held folder's descriptor and one name, with O_NOFOLLOW or
//   AT_SYMLINK_NOFOLLOW where the call would follow a link at the name: rename, link and unlink
//   never follow one, so a link under a name is renamed or removed itself, and opened never.
// - A copy's temporary left by a killed run is removed by the next run (platformRemoveLeftovers).
//   Should a run still be copying, its temporary disappears, its rename of it fails with ENOENT,
//   and the copy fails whole: the target only ever gets its name from a complete file.
// - Every failure fills in the caller's Failure with the Windows path, the host path the folder
//   was opened by with the name, and strerror's text, where the call failed, before any clean-up
//   changes errno.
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
#include "folders.h"
#include "hostpaths.h"
#include "paths.h"
#include "platform/platform.h"
#include "runlog/runlog.h"

namespace {

// The userspace buffer of the read/write fallback; the kernel copy needs none.
constexpr std::size_t fallbackBufferSize = std::size_t{1} << 20;
// One copy_file_range call moves at most this much; the kernel caps a call near 2 GiB anyway.
constexpr std::size_t kernelCopyChunk = std::size_t{1} << 30;

// A name in a held folder, for the causes of failures.
struct FileName {
    const PlatformFolder* folder;
    const char* name;
    bool own;  // a file of our own making, such as a copy's temporary: named by its host path
};

PathText describe(const FileName& file) {
    return file.own ? describeOwnIn(file.folder, file.name) : describeIn(file.folder, file.name);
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

bool syncDescriptor(int descriptor) {
    return retryInterrupted([&] { return fsync(descriptor); }) == 0;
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

// Gives `from` in the folder `fromFolder` the name `to` in `toFolder` unless `to` exists. Both
// names stay as they were on failure, and errno is the failed call's. `checkedOnly` is set when
// the drive could only check that `to` was free before a plain rename.
bool renameWithoutReplacing(int fromFolder, const char* from, int toFolder, const char* to,
                            bool& checkedOnly) {
    // Through syscall(), so that a C library without the renameat2 wrapper still builds.
    constexpr unsigned renameNoReplace = 1;  // RENAME_NOREPLACE
    if (syscall(SYS_renameat2, fromFolder, from, toFolder, to, renameNoReplace) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // linkat() fails with EEXIST rather than replace, so the check stays atomic; without
    // AT_SYMLINK_FOLLOW it links a link itself.
    if (linkat(fromFolder, from, toFolder, to, 0) != 0) {
        // A drive with neither (exFAT or FAT through FUSE): the target is checked free in the
        // held folder, then renamed to. Another program could take the name in between; the
        // run's lock keeps other updates out, and the caller says when it holds none.
        if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) {
            return false;
        }
        struct stat status;
        if (fstatat(toFolder, to, &status, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = EEXIST;
            return false;
        }
        if (errno != ENOENT) {
            return false;
        }
        checkedOnly = true;
        return renameat(fromFolder, from, toFolder, to) == 0;
    }
    if (unlinkat(fromFolder, from, 0) != 0) {
        int error = errno;
        unlinkat(toFolder, to, 0);  // the same file under two names: take back the new one
        errno = error;
        return false;
    }
    return true;
}

// The log's word for a rename that could only check its target was free, by a run that does
// not hold the folder's lock (under the lock no other update can take the name meanwhile).
void logIfOnlyChecked(bool checkedOnly, const FileName& target) {
    if (checkedOnly && !target.folder->locked) {
        logLine(
            "This drive cannot rename without replacing: %s was checked to be free before "
            "the rename, not reserved.",
            describe(target).text);
    }
}

// openRegularFileAt (descriptors.h) of `name` in `folder` with `access` (O_NOFOLLOW in it: never
// following a link there), and under another spelling when only that is there; the spelling opened
// in `opened`. -1 with errno when it cannot be opened (ELOOP for a link).
int openInFolder(const PlatformFolder* folder, const char* name, int access, struct stat& status,
                 const char*& opened, NameBuffer& spelling) {
    opened = name;
    int descriptor = openRegularFileAt(folder->descriptor, name, access, status);
    if (descriptor < 0 && errno == ENOENT) {
        if (const char* other = otherSpelling(folder, name, spelling)) {
            opened = other;
            descriptor = openRegularFileAt(folder->descriptor, other, access, status);
        }
    }
    return descriptor;
}

// openInFolder, with the cause of a failure. A folder, FIFO, device or link under the name is no
// file to open, as for platformLookUp: NotFound, with its own text. With `follow` a link at the
// name is followed to the file it leads to.
int openRegularFile(const FileName& file, int access, struct stat& status, Failure& failure,
                    bool follow = false) {
    const char* opened;
    NameBuffer spelling;
    int descriptor = openInFolder(file.folder, file.name, follow ? access : access | O_NOFOLLOW,
                                  status, opened, spelling);
    if (descriptor < 0) {
        int error = errno;
        if (error == ENXIO) {
            setFailure(failure, FailureKind::NotFound, 0, "unable to open %s: not a regular file",
                       describe(file).text);
        } else if (error == ELOOP) {
            setFailure(failure, FailureKind::NotFound, 0,
                       "unable to open %s: a link, which is not followed", describe(file).text);
        } else {
            failOn(failure, error, "open", file);
            if (error == EISDIR) {
                failure.kind = FailureKind::NotFound;
            }
        }
    }
    return descriptor;
}

// The copy behind platformCopyFile: `source` to `target`, whose name is already spelled as the
// target folder has it.
bool copyInFolders(const FileName& source, const FileName& target, bool failIfExists,
                   Failure& failure, bool followSource = false, int* kept = nullptr) {
    struct stat status;
    int input = openRegularFile(source, O_RDONLY, status, failure, followSource);
    if (input < 0) {
        return false;
    }

    const int folder = target.folder->descriptor;
    NameBuffer temporary;
    int output = createTemporaryIn(folder, target.name, temporary);
    if (output < 0 && errno == ENAMETOOLONG) {
        failOn(failure, ENAMETOOLONG, "name a temporary file for", target);
        close(input);
        return false;
    }
    if (output < 0) {
        setSystemFailure(failure, errno, "unable to create a temporary file in '%s' for %s",
                         target.folder->shown, describe(target).text);
        close(input);
        return false;
    }
    const FileName copy = {target.folder, temporary.text, true};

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
    // A copy handed back open (`kept`) is the caller's to make durable, once it has written it:
    // a file of the run's own needs its bytes on disk only before anything relies on them.
    if (done && kept == nullptr && !syncDescriptor(output)) {
        failOn(failure, errno, "sync", copy);
        done = false;
    }
    close(input);
    // The caller's own descriptor of the copy, kept past the close below.
    int keep = -1;
    if (done && kept != nullptr) {
        keep = fcntl(output, F_DUPFD_CLOEXEC, 0);
        if (keep < 0) {
            failOn(failure, errno, "keep open", copy);
            done = false;
        }
    }
    // A write-back error may only show at close: the copy is not complete without it.
    if (close(output) != 0 && done) {
        failOn(failure, errno, "close", copy);
        done = false;
    }
    bool checkedOnly = false;
    if (done) {
        done = failIfExists ? renameWithoutReplacing(folder, temporary.text, folder, target.name,
                                                     checkedOnly)
                            : renameat(folder, temporary.text, folder, target.name) == 0;
        if (!done) {
            failOnPair(failure, errno, "rename", copy, target);
        }
    }
    if (!done) {
        unlinkat(folder, temporary.text, 0);
        if (keep >= 0) {
            close(keep);
        }
        return false;
    }
    if (kept != nullptr) {
        *kept = keep;
    }
    logIfOnlyChecked(checkedOnly, target);
    // The new name is in place; a folder that cannot be synced does not undo it.
    if (kept == nullptr) {
        syncDescriptor(folder);
    }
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

PlatformEntryKind kindOf(mode_t mode) {
    if (S_ISREG(mode)) {
        return PlatformEntryKind::File;
    }
    if (S_ISDIR(mode)) {
        return PlatformEntryKind::Folder;
    }
    if (S_ISLNK(mode)) {
        return PlatformEntryKind::Link;
    }
    return PlatformEntryKind::Other;
}

// The flags of open(2) for a C mode that writes ("wb", "ab", "w+b"...): what fopen gives, and
// never through a link at the name.
bool creatingFlags(const char* mode, int& flags) {
    const bool update = std::strchr(mode, '+') != nullptr;
    if (mode[0] == 'w') {
        flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    } else if (mode[0] == 'a') {
        flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    } else {
        return false;
    }
    if (std::strchr(mode, 'x') != nullptr) {
        flags |= O_EXCL;
    }
    flags |= O_NOFOLLOW | O_CLOEXEC;
    return true;
}

}  // namespace

bool platformLookUp(PlatformFolder* folder, const char* name, PlatformEntry& entry,
                    Failure& failure) {
    entry = PlatformEntry{PlatformEntryKind::None, 0, 0, 0, 0, 0};
    if (!checkFolderAndName(folder, name, "look up", failure)) {
        return false;
    }
    struct stat status;
    int looked = fstatat(folder->descriptor, name, &status, AT_SYMLINK_NOFOLLOW);
    if (looked != 0 && errno == ENOENT) {
        NameBuffer spelling;
        if (const char* other = otherSpelling(folder, name, spelling)) {
            looked = fstatat(folder->descriptor, other, &status, AT_SYMLINK_NOFOLLOW);
        }
    }
    if (looked != 0) {
        // Only this says that nothing is there; anything else (EIO, EACCES...) leaves it open.
        if (errno == ENOENT) {
            return true;
        }
        failOn(failure, errno, "look up", {folder, name, false});
        return false;
    }
    entry.kind = kindOf(status.st_mode);
    entry.volume = static_cast<unsigned long long>(status.st_dev);
    entry.file = static_cast<unsigned long long>(status.st_ino);
    entry.size = static_cast<unsigned long long>(status.st_size);
    entry.lastWrite = static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL +
                      static_cast<long long>(status.st_mtim.tv_nsec);
    entry.links = static_cast<unsigned long>(status.st_nlink);
    return true;
}

std::FILE* platformOpenStream(PlatformFolder* folder, const char* name, const char* mode,
                              Failure& failure) {
    if (!checkFolderAndName(folder, name, "open", failure)) {
        return nullptr;
    }
    const FileName file = {folder, name, false};
    if (mode == nullptr) {
        failOn(failure, EINVAL, "open", file);
        return nullptr;
    }
    int descriptor;
    if (mode[0] != 'r') {
        int flags = 0;
        if (!creatingFlags(mode, flags)) {
            failOn(failure, EINVAL, "open", file);
            return nullptr;
        }
        NameBuffer spelling;
        const char* spelled = targetSpelling(folder, name, spelling);
        descriptor =
            retryInterrupted([&] { return openat(folder->descriptor, spelled, flags, 0666); });
        if (descriptor < 0) {
            failOn(failure, errno, "open", file);
            return nullptr;
        }
    } else {
        struct stat status;
        int access = std::strchr(mode, '+') != nullptr ? O_RDWR : O_RDONLY;
        descriptor = openRegularFile(file, access, status, failure);
        if (descriptor < 0) {
            return nullptr;
        }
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

namespace {

// platformCopyFile and platformCopyFileFollowing: the same copy, the source's link followed or
// not.
bool copyNamed(PlatformFolder* from, const char* name, PlatformFolder* to, const char* target,
               bool failIfExists, bool followSource, Failure& failure) {
    if (!checkFolderAndName(from, name, "copy", failure) ||
        !checkFolderAndName(to, target, "copy to", failure)) {
        return false;
    }
    NameBuffer spelling;
    return copyInFolders({from, name, false}, {to, targetSpelling(to, target, spelling), false},
                         failIfExists, failure, followSource);
}

}  // namespace

bool platformCopyFile(PlatformFolder* from, const char* name, PlatformFolder* to,
                      const char* target, bool failIfExists, Failure& failure) {
    return copyNamed(from, name, to, target, failIfExists, false, failure);
}

bool platformCopyFileFollowing(PlatformFolder* from, const char* name, PlatformFolder* to,
                               const char* target, bool failIfExists, Failure& failure) {
    return copyNamed(from, name, to, target, failIfExists, true, failure);
}

bool platformRenameFile(PlatformFolder* from, const char* name, PlatformFolder* to,
                        const char* target, Failure& failure) {
    if (!checkFolderAndName(from, name, "rename", failure) ||
        !checkFolderAndName(to, target, "rename to", failure)) {
        return false;
    }
    NameBuffer targetSpelled;
    const FileName destination = {to, targetSpelling(to, target, targetSpelled), false};
    FileName source = {from, name, false};
    bool checkedOnly = false;
    bool renamed = renameWithoutReplacing(from->descriptor, name, to->descriptor, destination.name,
                                          checkedOnly);
    NameBuffer sourceSpelled;
    if (!renamed && errno == ENOENT) {
        if (const char* other = otherSpelling(from, name, sourceSpelled)) {
            source.name = other;
            renamed = renameWithoutReplacing(from->descriptor, other, to->descriptor,
                                             destination.name, checkedOnly);
        }
    }
    if (renamed) {
        logIfOnlyChecked(checkedOnly, destination);
        return true;
    }
    if (errno != EXDEV) {
        failOnPair(failure, errno, "rename", {from, name, false}, destination);
        return false;
    }
    // Across filesystems. An existing target would make the copy fail only after copying the
    // whole file; find out first (the copy's own check still decides).
    struct stat status;
    if (fstatat(to->descriptor, destination.name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        failOnPair(failure, EEXIST, "rename", {from, name, false}, destination);
        return false;
    }
    if (!copyInFolders(source, destination, true, failure)) {
        return false;
    }
    // The target is whole and durable: taking it back because the source cannot go would fail
    // a move that has happened (and, in the swap, put back a database that was installed).
    if (unlinkat(from->descriptor, source.name, 0) != 0 && errno != ENOENT) {
        Failure unremoved;
        failOn(unremoved, errno, "remove", {from, name, false});
        logLine("The file was copied to %s, but stays under its old name as well: %s.",
                describe(destination).text, failureText(unremoved));
    }
    return true;
}

bool platformReplaceFile(PlatformFolder* folder, const char* name, const char* target,
                         Failure& failure) {
    if (!checkFolderAndName(folder, name, "rename", failure) ||
        !checkFolderAndName(folder, target, "rename to", failure)) {
        return false;
    }
    NameBuffer targetSpelled;
    const char* replaced = targetSpelling(folder, target, targetSpelled);
    // renameat(2) replaces `target` in one step, and never follows a link of that name.
    const char* source = name;
    NameBuffer spelling;
    int renamed = renameat(folder->descriptor, name, folder->descriptor, replaced);
    if (renamed != 0 && errno == ENOENT) {
        if (const char* other = otherSpelling(folder, name, spelling)) {
            source = other;
            renamed = renameat(folder->descriptor, other, folder->descriptor, replaced);
        }
    }
    if (renamed != 0) {
        failOnPair(failure, errno, "rename", {folder, name, false}, {folder, replaced, false});
        return false;
    }
    // Two names of one file (a snapshot that is a second name of a download kept as the snapshot
    // before): rename(2) then does nothing and succeeds. The target already is that file, so
    // the source's name goes, as the rename would have taken it.
    struct stat from;
    struct stat to;
    if (fstatat(folder->descriptor, source, &from, AT_SYMLINK_NOFOLLOW) == 0 &&
        fstatat(folder->descriptor, replaced, &to, AT_SYMLINK_NOFOLLOW) == 0 &&
        from.st_dev == to.st_dev && from.st_ino == to.st_ino &&
        unlinkat(folder->descriptor, source, 0) != 0) {
        failOn(failure, errno, "remove", {folder, source, false});
        return false;
    }
    return true;
}

bool platformDeleteFile(PlatformFolder* folder, const char* name, Failure& failure) {
    if (!checkFolderAndName(folder, name, "remove", failure)) {
        return false;
    }
    int removed = unlinkat(folder->descriptor, name, 0);
    if (removed != 0 && errno == ENOENT) {
        NameBuffer spelling;
        if (const char* other = otherSpelling(folder, name, spelling)) {
            removed = unlinkat(folder->descriptor, other, 0);
        }
    }
    if (removed != 0) {
        failOn(failure, errno, "remove", {folder, name, false});
        return false;
    }
    return true;
}

bool platformSyncFolder(PlatformFolder* folder, Failure& failure) {
    if (folder == nullptr) {
        setSystemFailure(failure, EINVAL, "unable to sync a folder not given");
        return false;
    }
    if (!syncDescriptor(folder->descriptor)) {
        setSystemFailure(failure, errno, "unable to sync the folder %s",
                         describeFolder(folder).text);
        return false;
    }
    return true;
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
        int parent = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        NameBuffer temporary;
        descriptor =
            parent >= 0 ? createTemporaryIn(parent, "rosterupdate-scratch", temporary) : -1;
        if (descriptor >= 0 && unlinkat(parent, temporary.text, 0) != 0) {
            int error = errno;
            close(descriptor);
            errno = error;
            descriptor = -1;
        }
        if (parent >= 0) {
            int error = errno;
            close(parent);
            errno = error;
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

void platformRemoveLeftovers(PlatformFolder* held) {
    if (held == nullptr) {
        return;
    }
    DIR* folder = openListing(held);
    if (folder == nullptr) {
        return;  // nothing to clean up where the folder cannot be read; the copy tells
    }
    // Each leftover is named by its Windows path, as the Windows layer names it; causes add the
    // host path, as every cause here does.
    const int descriptor = held->descriptor;
    while (const dirent* entry = readdir(folder)) {
        if (!isTemporaryName(entry->d_name)) {
            continue;
        }
        // For the log only, and cut should it not fit: the calls go by the held folder.
        char windowsPath[platformPathSize + NAME_MAX + 1];
        windowsPathIn(held, entry->d_name, windowsPath, sizeof windowsPath);
        const FileName file = {held, entry->d_name, false};
        const LogText shown = platformPathText(windowsPath);
        // Without following a link: only a file of ours goes, never what a link or a folder
        // of that name leads to.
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

std::FILE* platformOpenStreamFollowing(PlatformFolder* folder, const char* name, Failure& failure) {
    if (!checkFolderAndName(folder, name, "open", failure)) {
        return nullptr;
    }
    const FileName file = {folder, name, false};
    struct stat status;
    int descriptor = openRegularFile(file, O_RDONLY, status, failure, true);
    if (descriptor < 0) {
        return nullptr;
    }
    std::FILE* stream = fdopen(descriptor, "rb");
    if (stream == nullptr) {
        failOn(failure, errno, "open", file);
        close(descriptor);
    }
    return stream;
}

bool platformLinkFile(PlatformFolder* from, const char* name, PlatformFolder* to,
                      const char* target, Failure& failure) {
    if (!checkFolderAndName(from, name, "link", failure) ||
        !checkFolderAndName(to, target, "link to", failure)) {
        return false;
    }
    const FileName source = {from, name, false};
    // Without AT_SYMLINK_FOLLOW a link at the name is linked itself; the caller proves the new
    // name by the file it opened.
    if (linkat(from->descriptor, name, to->descriptor, target, 0) != 0) {
        failOn(failure, errno, "give a second name to", source);
        return false;
    }
    // Root keeps no file of another user's under a name of its own: that user could change it.
    struct stat status;
    if (geteuid() == 0 && (fstatat(to->descriptor, target, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
                           status.st_uid != 0)) {
        unlinkat(to->descriptor, target, 0);
        failOn(failure, EPERM, "give a second name to", source);
        return false;
    }
    return true;
}

std::FILE* platformCopyFileOpen(PlatformFolder* from, const char* name, PlatformFolder* to,
                                const char* target, bool followSource, Failure& failure) {
    if (!checkFolderAndName(from, name, "copy", failure) ||
        !checkFolderAndName(to, target, "copy to", failure)) {
        return nullptr;
    }
    NameBuffer spelling;
    const FileName copy = {to, targetSpelling(to, target, spelling), false};
    int kept = -1;
    if (!copyInFolders({from, name, false}, copy, false, failure, followSource, &kept)) {
        return nullptr;
    }
    // The copy's descriptor was left at its end.
    std::FILE* stream = lseek(kept, 0, SEEK_SET) == 0 ? fdopen(kept, "r+b") : nullptr;
    if (stream == nullptr) {
        failOn(failure, errno, "open", copy);
        close(kept);
        unlinkat(to->descriptor, copy.name, 0);
    }
    return stream;
}
