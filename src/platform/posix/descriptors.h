// Small system-call helpers shared by the Linux layer's files: EINTR handled in one place, whole
// writes, the one open of an existing regular file that never waits on a FIFO, and the one
// place where an errno becomes a failure's kind.
#ifndef ROSTERUPDATE_PLATFORM_POSIX_DESCRIPTORS_H
#define ROSTERUPDATE_PLATFORM_POSIX_DESCRIPTORS_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "failure/failure.h"

// What an errno means for the caller's decisions. Everything not named here is Other.
inline FailureKind failureKindOf(int error) {
    // A full quota is a full disk to the player.
    return error == EDQUOT ? FailureKind::NoSpace : failureKindOfErrno(error);
}

// Fills in `failure` for the errno `error`: "<format>: <strerror's text>", with its kind.
ROSTERUPDATE_PRINTF(3, 4)
inline void setSystemFailure(Failure& failure, int error, const char* format, ...) {
    char what[failureTextSize];
    std::va_list arguments;
    va_start(arguments, format);
    int written = std::vsnprintf(what, sizeof what, format, arguments);
    va_end(arguments);
    if (written < 0) {
        what[0] = '\0';
    }
    setFailure(failure, failureKindOf(error), static_cast<unsigned long>(error), "%s: %s", what,
               std::strerror(error));
}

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

// Writes all `length` bytes. False with errno set when a write fails; a write that takes
// nothing without an error is a full disk (ENOSPC).
inline bool writeAll(int descriptor, const char* data, std::size_t length) {
    while (length > 0) {
        ssize_t written = retryInterrupted([&] { return write(descriptor, data, length); });
        if (written <= 0) {
            if (written == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

// Opens the existing file `path` (relative to the open folder `folder`, or AT_FDCWD) with
// `access` (O_RDONLY or O_RDWR) and its status; -1 when it cannot be opened or is not a regular
// file, with errno set (EISDIR for a folder, ENXIO for a FIFO, socket or device, which the
// callers then name as "not a regular file"). O_NONBLOCK: opening a FIFO for reading would wait
// for a writer that never comes; the flag is cleared again for the reads and writes that follow.
inline int openRegularFileAt(int folder, const char* path, int access, struct stat& status) {
    int descriptor =
        retryInterrupted([&] { return openat(folder, path, access | O_NONBLOCK | O_CLOEXEC); });
    if (descriptor < 0) {
        return -1;
    }
    int flags = fcntl(descriptor, F_GETFL);
    int error = 0;
    if (fstat(descriptor, &status) != 0 || flags == -1 ||
        fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = errno;
    } else if (!S_ISREG(status.st_mode)) {
        error = S_ISDIR(status.st_mode) ? EISDIR : ENXIO;
    }
    if (error != 0) {
        close(descriptor);
        errno = error;
        return -1;
    }
    return descriptor;
}

inline int openRegularFile(const char* path, int access, struct stat& status) {
    return openRegularFileAt(AT_FDCWD, path, access, status);
}

#endif
