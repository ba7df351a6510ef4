// Checks made before an update writes anything, on Linux: whether a folder takes new files, and
// whether any process holds a file open for writing.
//
// What the update relies on, and the system behaviour that gives it:
// - A folder takes new files when an unnamed file can be made in it (O_TMPFILE): the kernel asks
//   for the same rights as for a named one (write and search on the folder, not immutable, a
//   writable mount), and the file goes with its descriptor, so a run killed here leaves nothing.
//   File systems without unnamed files get a named temporary of the copies' own form, which the
//   next run's clean-up of leftovers removes should this run be killed before it does. Both are
//   made relative to the held folder.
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
#include "folders.h"
#include "hostpaths.h"
#include "paths.h"
#include "platform/platform.h"
#include "runlog/runlog.h"

namespace {

// A program that has the file open for writing only for a moment (a backup tool, a process that
// inherited a descriptor while it starts another program) is not held: it must still be so after
// a few looks this far apart.
constexpr int heldLooks = 5;
constexpr long heldPauseMilliseconds = 100;

// The name the probe's named temporary is made for: ".probe.XXXXXX.tmp".
constexpr const char* probeName = "probe";

// A named temporary of the copies' form, made and removed again.
bool probeByName(int folder, int& error) {
    NameBuffer temporary;
    int descriptor = createTemporaryIn(folder, probeName, temporary);
    if (descriptor < 0) {
        error = errno;
        return false;
    }
    bool removed = unlinkat(folder, temporary.text, 0) == 0;
    error = errno;
    close(descriptor);
    return removed;
}

// One look, through a read lease on a descriptor of our own.
bool checkHeldOnce(const PlatformFolder* folder, const char* name, bool& held, Failure& failure) {
    struct stat status;
    int descriptor = openRegularFileAt(folder->descriptor, name, O_RDONLY | O_NOFOLLOW, status);
    if (descriptor < 0 && errno == ENOENT) {
        NameBuffer spelling;
        if (const char* other = otherSpelling(folder, name, spelling)) {
            descriptor =
                openRegularFileAt(folder->descriptor, other, O_RDONLY | O_NOFOLLOW, status);
        }
    }
    if (descriptor < 0) {
        int error = errno;
        // No file there (a link is none either), so nothing that a swap of it could lose.
        if (error == ENOENT || error == ENOTDIR || error == EISDIR || error == ENXIO ||
            error == ELOOP) {
            held = false;
            return true;
        }
        setSystemFailure(failure, error, "unable to open %s", describeIn(folder, name).text);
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
                         describeIn(folder, name).text);
        told = false;
    }
    close(descriptor);
    sigaction(SIGIO, &saved, nullptr);
    return told;
}

}  // namespace

bool platformProbeFolder(PlatformFolder* folder, Failure& failure) {
    if (folder == nullptr) {
        setSystemFailure(failure, EINVAL, "unable to create a file in a folder not given");
        return false;
    }
    int descriptor = retryInterrupted(
        [&] { return openat(folder->descriptor, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); });
    if (descriptor >= 0) {
        close(descriptor);
        return true;
    }
    int error = errno;
    // EOPNOTSUPP: a file system without unnamed files; EISDIR: a kernel without O_TMPFILE.
    if (error == EOPNOTSUPP || error == EISDIR) {
        if (probeByName(folder->descriptor, error)) {
            return true;
        }
    }
    setSystemFailure(failure, error, "unable to create a file in the folder %s",
                     describeFolder(folder).text);
    return false;
}

bool platformCheckHeld(PlatformFolder* folder, const char* name, bool& held, Failure& failure) {
    if (!checkFolderAndName(folder, name, "open", failure)) {
        return false;
    }
    for (int look = 1;; ++look) {
        if (!checkHeldOnce(folder, name, held, failure)) {
            return false;
        }
        if (!held || look == heldLooks) {
            return true;
        }
        struct timespec pause = {0, heldPauseMilliseconds * 1000000L};
        nanosleep(&pause, nullptr);  // an interrupted pause only makes the next look sooner
    }
}
