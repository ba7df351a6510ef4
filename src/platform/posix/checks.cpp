// Checks made before an update writes anything, on Linux: whether a folder takes new files, and
// whether any process holds a file open for writing.
//
// What the update relies on, and the system behaviour that gives it:
// - A folder takes new files when an unnamed file can be made in it (O_TMPFILE): the kernel asks
//   for the same rights as for a named one (write and search on the folder, not immutable, a
//   writable mount), and the file goes with its descriptor, so a run killed here leaves nothing.
//   File systems without unnamed files get a named temporary of the copies' own form, which the
//   next run's clean-up of leftovers removes should this run be killed before it does.
// - A read lease (F_SETLEASE, F_RDLCK) is refused with EAGAIN while any open file description of
//   the file, in any process, may write it; readers do not stand in its way. It is one call
//   instead of a look through every process's descriptors (which is left to platformFindWriter,
//   to name the writer once there is one), and it is let go at once. While it is held, a
//   program that opens the file for writing waits for it and this process would be sent SIGIO,
//   whose default is to end it: SIGIO is ignored for that moment.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "descriptors.h"
#include "failure/failure.h"
#include "hostpaths.h"
#include "paths.h"
#include "platform/platform.h"
#include "runlog/runlog.h"

namespace {

// The folder part of the Windows path `windowsPath`, for the log ("." for a bare name: it is in
// the working folder).
void windowsFolderOf(const char* windowsPath, char* windowsFolder, std::size_t windowsSize) {
    const char* separator = std::strrchr(windowsPath, '\\');
    if (separator == nullptr) {
        std::snprintf(windowsFolder, windowsSize, ".");
    } else {
        std::snprintf(windowsFolder, windowsSize, "%.*s",
                      static_cast<int>(separator - windowsPath + 1), windowsPath);
    }
}

// A program that has the file open for writing only for a moment (a backup tool, a process that
// inherited a descriptor while it starts another program) is not held: it must still be so after
// a few looks this far apart.
constexpr int heldLooks = 5;
constexpr long heldPauseMilliseconds = 100;

// A named temporary of the copies' form, ".<name>.XXXXXX.tmp", made and removed again.
bool probeByName(const char* folder, const char* name, int& error) {
    char temporary[hostPathSize];
    int descriptor = createCopyTemporary(folder, name, temporary);
    if (descriptor < 0) {
        error = errno;
        return false;
    }
    bool removed = unlink(temporary) == 0;
    error = errno;
    close(descriptor);
    return removed;
}

// One look, through a read lease on a descriptor of our own.
bool checkHeldOnce(const char* path, const char* host, bool& held, Failure& failure) {
    struct stat status;
    int descriptor = openRegularFile(host, O_RDONLY, status);
    if (descriptor < 0) {
        int error = errno;
        if (error == ENOENT || error == ENOTDIR || error == EISDIR || error == ENXIO) {
            held = false;  // no file there, so nothing that a swap of it could lose
            return true;
        }
        setSystemFailure(failure, error, "unable to open %s", describePath(path, host).text);
        return false;
    }
    struct sigaction ignored;
    struct sigaction saved;
    std::memset(&ignored, 0, sizeof ignored);
    ignored.sa_handler = SIG_IGN;
    sigemptyset(&ignored.sa_mask);
    sigaction(SIGIO, &ignored, &saved);
    bool told = true;
    if (fcntl(descriptor, F_SETLEASE, F_RDLCK) == 0) {
        held = false;
        fcntl(descriptor, F_SETLEASE, F_UNLCK);  // the close below lets go of it in any case
    } else if (errno == EAGAIN) {
        held = true;
    } else {
        // Not the file's owner, or a file system without leases (NFS, some FUSE ones).
        setSystemFailure(failure, errno, "unable to take a read lease on %s",
                         describePath(path, host).text);
        told = false;
    }
    close(descriptor);
    sigaction(SIGIO, &saved, nullptr);
    return told;
}

}  // namespace

bool platformProbeFolderOf(const char* path, Failure& failure) {
    char host[hostPathSize];
    if (!mapRunPath(path, host, "a file", failure)) {
        return false;
    }
    char folder[hostPathSize];
    char windowsFolder[platformPathSize];
    const char* name = splitHostPath(host, folder);
    windowsFolderOf(path, windowsFolder, sizeof windowsFolder);
    int descriptor =
        retryInterrupted([&] { return open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); });
    if (descriptor >= 0) {
        close(descriptor);
        return true;
    }
    int error = errno;
    // EOPNOTSUPP: a file system without unnamed files; EISDIR: a kernel without O_TMPFILE.
    if (error == EOPNOTSUPP || error == EISDIR) {
        if (probeByName(folder, name, error)) {
            return true;
        }
    }
    setSystemFailure(failure, error, "unable to create a file in the folder %s",
                     describePath(windowsFolder, folder).text);
    return false;
}

bool platformCheckHeld(const char* path, bool& held, Failure& failure) {
    char host[hostPathSize];
    if (!mapRunPath(path, host, "a file", failure)) {
        return false;
    }
    for (int look = 1;; ++look) {
        if (!checkHeldOnce(path, host, held, failure)) {
            return false;
        }
        if (!held || look == heldLooks) {
            return true;
        }
        struct timespec pause = {0, heldPauseMilliseconds * 1000000L};
        nanosleep(&pause, nullptr);  // an interrupted pause only makes the next look sooner
    }
}
