#include "prefix.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "descriptors.h"
#include "paths.h"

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

// Whether the group `gid` has no member but the user `uid`. Most distributions give each user a
// private group of the user's own name, and with it the umask 002, so that every folder of
// theirs is group-writable: such a prefix is the user's alone all the same. The group counts
// as private when it is named like the user, lists no member but the user, and no other
// account has it as its primary group. A user or group that cannot be looked up counts as
// shared: the prefix is then refused rather than trusted.
bool privateGroupOf(gid_t gid, uid_t uid) {
    const passwd* account = getpwuid(uid);
    if (account == nullptr || account->pw_name == nullptr) {
        return false;
    }
    // getpwent below reuses getpwuid's buffer.
    char user[256];
    int written = std::snprintf(user, sizeof user, "%s", account->pw_name);
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof user) {
        return false;
    }
    const group* entry = getgrgid(gid);
    if (entry == nullptr || entry->gr_name == nullptr || std::strcmp(entry->gr_name, user) != 0) {
        return false;
    }
    for (char** member = entry->gr_mem; member != nullptr && *member != nullptr; ++member) {
        if (std::strcmp(*member, user) != 0) {
            return false;
        }
    }
    bool alone = true;
    setpwent();
    while (const passwd* other = getpwent()) {
        if (other->pw_gid == gid && other->pw_uid != uid) {
            alone = false;
            break;
        }
    }
    endpwent();
    return alone;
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

// Whether what `status` describes (the prefix folder, or its entry `name`) is the effective
// user's and may be changed by no other user; else the cause in `failure`.
bool trusted(const struct stat& status, const char* prefix, const char* name, Failure& failure) {
    char problem[512];
    int written = 0;
    const unsigned mode = static_cast<unsigned>(status.st_mode & 07777);
    if (status.st_uid != geteuid()) {
        written =
            std::snprintf(problem, sizeof problem, "belongs to user %u, not to this user (%u)",
                          static_cast<unsigned>(status.st_uid), static_cast<unsigned>(geteuid()));
    } else if ((status.st_mode & S_IWOTH) != 0) {
        // The sticky bit does not help: anyone may still put names of their own in it.
        written = std::snprintf(problem, sizeof problem, "may be written by every user (mode %04o)",
                                mode);
    } else if ((status.st_mode & S_IWGRP) != 0 && !privateGroupOf(status.st_gid, geteuid())) {
        const group* entry = getgrgid(status.st_gid);
        char groupName[300];
        int named = entry != nullptr && entry->gr_name != nullptr
                        ? std::snprintf(groupName, sizeof groupName, "'%s'", entry->gr_name)
                        : -1;
        if (named < 0 || static_cast<std::size_t>(named) >= sizeof groupName) {
            std::snprintf(groupName, sizeof groupName, "%u", static_cast<unsigned>(status.st_gid));
        }
        written = std::snprintf(problem, sizeof problem,
                                "may be written by the group %s (mode %04o), which is not this "
                                "user's own private group",
                                groupName, mode);
    } else {
        return true;
    }
    if (written < 0) {
        problem[0] = '\0';  // a problem cut short is still refused
    }
    refuse(failure, prefix, name, problem);
    return false;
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

bool judgePrefix(int folder, const struct stat& systemReg, const char* prefix, int* devices,
                 Failure& failure) {
    *devices = -1;
    struct stat status;
    if (fstat(folder, &status) != 0) {
        setSystemFailure(failure, errno, "unable to look at the Wine prefix '%s'", prefix);
        return false;
    }
    if (!trusted(status, prefix, nullptr, failure) ||
        !trusted(systemReg, prefix, "system.reg", failure)) {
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
    if (!trusted(status, prefix, "dosdevices", failure)) {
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
