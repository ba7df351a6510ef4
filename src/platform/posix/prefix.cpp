#include "prefix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "descriptors.h"
#include "owners.h"
#include "paths.h"
#include "runlog/runlog.h"

namespace {

// The held prefix: its folder and its dosdevices, open for the run, and how each is named.
int heldFolder = -1;
int heldDevices = -1;
char shown[hostPathSize];
char folderPath[32];   // "/proc/self/fd/N"
char devicesPath[32];  // "" without dosdevices

void release() {
    if (heldFolder >= 0) {
        close(heldFolder);
    }
    if (heldDevices >= 0) {
        close(heldDevices);
    }
    heldFolder = -1;
    heldDevices = -1;
    shown[0] = '\0';
    folderPath[0] = '\0';
    devicesPath[0] = '\0';
}

// Writes "/proc/self/fd/<descriptor>" into `path` (32 bytes) when that name leads to what the
// descriptor is open on; false, with errno, when it does not (no /proc mounted).
bool procPath(int descriptor, char* path) {
    int written = std::snprintf(path, 32, "/proc/self/fd/%d", descriptor);
    if (written < 0 || written >= 32) {
        errno = ENAMETOOLONG;
        return false;
    }
    struct stat opened;
    struct stat named;
    if (fstat(descriptor, &opened) != 0 || stat(path, &named) != 0) {
        return false;
    }
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
        errno = ENOENT;
        return false;
    }
    return true;
}

// Refuses the prefix for `problem` of its folder (`name` null) or of the entry `name` in it.
void refuse(Failure& failure, const char* prefix, const char* name, const char* problem) {
    if (name == nullptr) {
        setFailure(failure, FailureKind::AccessDenied, 0,
                   "the Wine prefix '%s' %s, so it is not used", prefix, problem);
    } else {
        setFailure(failure, FailureKind::AccessDenied, 0,
                   "'%s/%s' %s, so the Wine prefix '%s' is not used", prefix, name, problem,
                   prefix);
    }
}

// The name of the group `gid` as a cause shows it: quoted, or its number when it has none.
void groupShown(gid_t gid, char* out, std::size_t size) {
    char name[256];
    if (!groupName(gid, name, sizeof name) ||
        static_cast<std::size_t>(std::snprintf(out, size, "'%s'", name)) >= size) {
        std::snprintf(out, size, "%u", static_cast<unsigned>(gid));
    }
}

// Says in `out` who besides the owner may write what `status` and `writers` describe, the most
// open first. False when no one may.
bool describeWriters(const struct stat& status, const OtherWriters& writers, char* out,
                     std::size_t size) {
    const unsigned mode = static_cast<unsigned>(status.st_mode & 07777);
    char groupName[300];
    if (writers.everyone) {
        // The sticky bit does not help: anyone may still put names of their own in it.
        std::snprintf(out, size, "may be written by every user (mode %04o)", mode);
    } else if (writers.unreadable) {
        std::snprintf(out, size, "has an access list that cannot be read");
    } else if (writers.namedUser) {
        std::snprintf(out, size, "may be written by user %u through its access list",
                      static_cast<unsigned>(writers.user));
    } else if (writers.namedGroup) {
        groupShown(writers.group, groupName, sizeof groupName);
        std::snprintf(out, size, "may be written by the group %s through its access list",
                      groupName);
    } else if (writers.owningGroup) {
        groupShown(status.st_gid, groupName, sizeof groupName);
        std::snprintf(out, size, "may be written by the group %s (mode %04o)", groupName, mode);
    } else {
        return false;
    }
    return true;
}

// Judges the prefix folder or its entry at `descriptor`, as prefix.h's judgePrefixEntry does,
// for the effective user; a note goes to the log.
bool trusted(int descriptor, const struct stat& status, const char* prefix, const char* name,
             Failure& failure) {
    char note[600];
    if (!judgePrefixEntry(status, otherWritersOfDescriptor(descriptor, status), geteuid(), prefix,
                          name, note, sizeof note, failure)) {
        return false;
    }
    if (note[0] != '\0') {
        logLine("%s", note);
    }
    return true;
}

}  // namespace

bool environmentPrefix(char* out, std::size_t size) {
    if (out == nullptr || size == 0) {
        return false;
    }
    const char* prefix = std::getenv("WINEPREFIX");
    if (prefix == nullptr || prefix[0] == '\0') {
        return false;
    }
    int written = std::snprintf(out, size, "%s", prefix);
    if (written < 0 || static_cast<std::size_t>(written) >= size) {
        return false;
    }
    // Wine accepts a prefix given with a trailing slash; strip it so paths join cleanly.
    std::size_t length = static_cast<std::size_t>(written);
    while (length > 1 && out[length - 1] == '/') {
        out[--length] = '\0';
    }
    return true;
}

int openPrefixFolder(const char* prefix, Failure& failure) {
    int folder = retryInterrupted([&] { return open(prefix, O_PATH | O_DIRECTORY | O_CLOEXEC); });
    if (folder < 0) {
        setSystemFailure(failure, errno, "unable to open the Wine prefix '%s'", prefix);
    }
    return folder;
}

bool judgePrefixEntry(const struct stat& status, const OtherWriters& writers, uid_t user,
                      const char* prefix, const char* name, char* note, std::size_t noteSize,
                      Failure& failure) {
    note[0] = '\0';
    char problem[512];
    if (status.st_uid != user) {
        std::snprintf(problem, sizeof problem, "belongs to user %u, not to this user (%u)",
                      static_cast<unsigned>(status.st_uid), static_cast<unsigned>(user));
        refuse(failure, prefix, name, problem);
        return false;
    }
    if (user == 0) {
        if (describeWriters(status, writers, problem, sizeof problem)) {
            refuse(failure, prefix, name, problem);
            return false;
        }
        return true;
    }
    // The user's private group writing is the user writing: no note for it.
    if (othersMayWrite(writers, status.st_gid, user) &&
        describeWriters(status, writers, problem, sizeof problem)) {
        // A note too long for its buffer is cut: it is only shown.
        int written;
        if (name == nullptr) {
            written = std::snprintf(note, noteSize,
                                    "The Wine prefix '%s' %s; it is used all the same, as Wine "
                                    "uses a prefix that is the user's own.",
                                    prefix, problem);
        } else {
            written = std::snprintf(note, noteSize,
                                    "'%s/%s' %s; the Wine prefix '%s' is used all the same, as "
                                    "Wine uses a prefix that is the user's own.",
                                    prefix, name, problem, prefix);
        }
        if (written < 0) {
            note[0] = '\0';
        }
    }
    return true;
}

bool judgePrefix(int folder, const struct stat& systemReg, const char* prefix, int* devices,
                 Failure& failure) {
    *devices = -1;
    struct stat status;
    if (fstat(folder, &status) != 0) {
        setSystemFailure(failure, errno, "unable to look at the Wine prefix '%s'", prefix);
        return false;
    }
    if (!trusted(folder, status, prefix, nullptr, failure)) {
        return false;
    }
    // The system.reg that was read, as it was read (a link followed): its access list is read
    // from the file the name leads to now, which must be that one.
    int registry =
        retryInterrupted([&] { return openat(folder, "system.reg", O_PATH | O_CLOEXEC); });
    if (registry < 0) {
        setSystemFailure(failure, errno, "unable to open '%s/system.reg'", prefix);
        return false;
    }
    if (fstat(registry, &status) != 0 || status.st_dev != systemReg.st_dev ||
        status.st_ino != systemReg.st_ino) {
        refuse(failure, prefix, "system.reg", "was changed while it was read");
        close(registry);
        return false;
    }
    bool judged = trusted(registry, systemReg, prefix, "system.reg", failure);
    close(registry);
    if (!judged) {
        return false;
    }
    // Followed when it is a link, as Wine follows it; what it leads to is judged and held.
    int opened = retryInterrupted(
        [&] { return openat(folder, "dosdevices", O_PATH | O_DIRECTORY | O_CLOEXEC); });
    if (opened < 0) {
        if (errno == ENOENT) {
            return true;  // no drives: every drive path fails as not mapped
        }
        setSystemFailure(failure, errno, "unable to open '%s/dosdevices'", prefix);
        return false;
    }
    if (fstat(opened, &status) != 0) {
        setSystemFailure(failure, errno, "unable to look at '%s/dosdevices'", prefix);
        close(opened);
        return false;
    }
    if (!trusted(opened, status, prefix, "dosdevices", failure)) {
        close(opened);
        return false;
    }
    *devices = opened;
    return true;
}

bool holdPrefix(int folder, int devices, const char* prefix, Failure& failure) {
    release();
    heldFolder = folder;
    heldDevices = devices;
    if (prefix == nullptr || std::strlen(prefix) >= sizeof shown) {
        setFailure(failure, FailureKind::Other, ENAMETOOLONG,
                   "the path of the Wine prefix does not fit in %zu bytes", sizeof shown);
        release();
        return false;
    }
    if (!procPath(folder, folderPath) || (devices >= 0 && !procPath(devices, devicesPath))) {
        setSystemFailure(failure, errno,
                         "unable to reach the Wine prefix '%s' through /proc/self/fd, which the "
                         "program needs mounted",
                         prefix);
        release();
        return false;
    }
    std::strcpy(shown, prefix);
    return true;
}

void setChosenPrefix(const char* prefix) {
    release();
    if (prefix == nullptr) {
        return;
    }
    Failure ignored;
    int folder = openPrefixFolder(prefix, ignored);
    if (folder < 0) {
        return;
    }
    int devices = retryInterrupted(
        [&] { return openat(folder, "dosdevices", O_PATH | O_DIRECTORY | O_CLOEXEC); });
    holdPrefix(folder, devices, prefix, ignored);
}

const char* chosenPrefix() {
    return shown[0] != '\0' ? shown : nullptr;
}

const char* heldPrefixPath() {
    return folderPath[0] != '\0' ? folderPath : nullptr;
}

const char* heldDevicesPath() {
    return devicesPath[0] != '\0' ? devicesPath : nullptr;
}

int heldPrefixDescriptor() {
    return heldFolder;
}

int heldDevicesDescriptor() {
    return heldDevices;
}
