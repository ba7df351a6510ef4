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
//   source, as MoveFile does on Windows.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "paths.h"
#include "platform/platform.h"

namespace {

// Every call that may be interrupted by a signal goes through here. close() is not: on Linux
// the descriptor is gone even when close reports EINTR, and a retry could close another one.
template <typename Call>
auto retryInterrupted(Call call) -> decltype(call()) {
    decltype(call()) result;
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    return result;
}

// The temporary file of a copy: ".<target name>.XXXXXX.tmp" beside the target, hidden and
// recognisable as ours by whoever cleans up after a crash.
constexpr const char* temporaryPrefix = ".";
constexpr const char* temporarySuffix = ".XXXXXX.tmp";
constexpr int temporarySuffixLength = 4;  // ".tmp", after the X's that mkstemps fills in

// The userspace buffer of the read/write fallback; the kernel copy needs none.
constexpr std::size_t fallbackBufferSize = std::size_t{1} << 20;
// One copy_file_range call moves at most this much; the kernel caps a call near 2 GiB anyway.
constexpr std::size_t kernelCopyChunk = std::size_t{1} << 30;

bool mapPath(const char* windowsPath, char* hostPath) {
    return windowsPath != nullptr && mapPlatformPath(windowsPath, hostPath, hostPathSize);
}

bool syncDescriptor(int descriptor) {
    return retryInterrupted([&] { return fsync(descriptor); }) == 0;
}

// Writes the folder part of `path` ("." for a bare name) into `folder`.
void folderOf(const char* path, char* folder) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        std::strcpy(folder, ".");
    } else if (slash == path) {
        std::strcpy(folder, "/");
    } else {
        std::size_t length = static_cast<std::size_t>(slash - path);
        std::memcpy(folder, path, length);
        folder[length] = '\0';
    }
}

bool syncFolder(const char* hostFolder) {
    int descriptor =
        retryInterrupted([&] { return open(hostFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (descriptor < 0) {
        return false;
    }
    bool synced = syncDescriptor(descriptor);
    bool closed = close(descriptor) == 0;
    return synced && closed;
}

bool writeAll(int descriptor, const char* data, std::size_t length) {
    while (length > 0) {
        ssize_t written = retryInterrupted([&] { return write(descriptor, data, length); });
        if (written <= 0) {
            return false;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

bool copyByReadWrite(int source, int target) {
    char* buffer = static_cast<char*>(std::malloc(fallbackBufferSize));
    if (buffer == nullptr) {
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

// Gives `from` the name `to` unless `to` exists. Both names stay as they were on failure.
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
        unlink(to);  // the same file under two names: take back the new one
        return false;
    }
    return true;
}

// Opens an existing regular file for reading (or reading and writing); -1 otherwise. O_NONBLOCK:
// opening a FIFO for reading would wait for a writer that never comes; it is refused like any
// other file that is not a regular one (Windows opens no folder as a file either), and the
// flag is cleared again for the reads and writes that follow. `status` receives the file's.
int openRegularFile(const char* path, int access, struct stat& status) {
    int descriptor = retryInterrupted([&] { return open(path, access | O_NONBLOCK | O_CLOEXEC); });
    if (descriptor < 0) {
        return -1;
    }
    int flags = fcntl(descriptor, F_GETFL);
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || flags == -1 ||
        fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

// The copy behind platformCopyFile, on host paths.
bool copyHostFile(const char* source, const char* target, bool failIfExists) {
    struct stat status;
    int input = openRegularFile(source, O_RDONLY, status);
    if (input < 0) {
        return false;
    }

    char folder[hostPathSize];
    folderOf(target, folder);
    const char* slash = std::strrchr(target, '/');
    const char* name = slash == nullptr ? target : slash + 1;
    char temporary[hostPathSize];
    int written = std::snprintf(temporary, sizeof temporary, "%s/%s%s%s", folder, temporaryPrefix,
                                name, temporarySuffix);
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof temporary) {
        close(input);
        return false;
    }
    // Not through retryInterrupted: a failed mkostemps has already used up the template.
    int output = mkostemps(temporary, temporarySuffixLength, O_CLOEXEC);
    if (output < 0) {
        close(input);
        return false;
    }

    // The copy carries the source's permissions, as CopyFile carries its attributes.
    bool done = fchmod(output, status.st_mode & 0777) == 0 && copyContents(input, output) &&
                syncDescriptor(output);
    close(input);
    // A write-back error may only show at close: the copy is not complete without it.
    done = close(output) == 0 && done;
    if (done) {
        done = failIfExists ? renameWithoutReplacing(temporary, target)
                            : std::rename(temporary, target) == 0;
    }
    if (!done) {
        unlink(temporary);
        return false;
    }
    // The new name is in place; a folder that cannot be synced does not undo it.
    syncFolder(folder);
    return true;
}

}  // namespace

std::FILE* platformOpenStream(const char* path, const char* mode) {
    char host[hostPathSize];
    if (mode == nullptr || !mapPath(path, host)) {
        return nullptr;
    }
    if (mode[0] != 'r') {
        return std::fopen(host, mode);
    }
    struct stat status;
    int access = std::strchr(mode, '+') != nullptr ? O_RDWR : O_RDONLY;
    int descriptor = openRegularFile(host, access, status);
    if (descriptor < 0) {
        return nullptr;
    }
    std::FILE* stream = fdopen(descriptor, mode);
    if (stream == nullptr) {
        close(descriptor);
    }
    return stream;
}

bool platformSyncStream(std::FILE* stream) {
    return stream != nullptr && std::fflush(stream) == 0 && syncDescriptor(fileno(stream));
}

bool platformCopyFile(const char* source, const char* target, bool failIfExists) {
    char sourceHost[hostPathSize];
    char targetHost[hostPathSize];
    return mapPath(source, sourceHost) && mapPath(target, targetHost) &&
           copyHostFile(sourceHost, targetHost, failIfExists);
}

bool platformRenameFile(const char* from, const char* to) {
    char fromHost[hostPathSize];
    char toHost[hostPathSize];
    if (!mapPath(from, fromHost) || !mapPath(to, toHost)) {
        return false;
    }
    if (renameWithoutReplacing(fromHost, toHost)) {
        return true;
    }
    if (errno != EXDEV) {
        return false;
    }
    // Across filesystems. An existing target would make the copy fail only after copying the
    // whole file; find out first (the copy's own check still decides).
    struct stat status;
    if (lstat(toHost, &status) == 0) {
        return false;
    }
    if (!copyHostFile(fromHost, toHost, true)) {
        return false;
    }
    // A file under both names is not a move: when the source stays, so must the target go.
    if (unlink(fromHost) != 0) {
        unlink(toHost);
        return false;
    }
    return true;
}

bool platformDeleteFile(const char* path) {
    char host[hostPathSize];
    return mapPath(path, host) && unlink(host) == 0;
}

bool platformFileExists(const char* path) {
    char host[hostPathSize];
    struct stat status;
    // Only a regular file: a folder named like the database is not the player's database.
    return mapPath(path, host) && stat(host, &status) == 0 && S_ISREG(status.st_mode);
}

bool platformSyncDirectory(const char* directory) {
    char host[hostPathSize];
    return mapPath(directory, host) && syncFolder(host);
}
