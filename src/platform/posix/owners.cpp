/*
 * Works out who besides a file's owner may write it, with help from the account list. Account and
 * group lookups ask the system, or read a passwd or group file when setAccountFiles has named one.
 * The access list comes from an extended attribute, by path or descriptor; otherWritersOf decodes
 * it together with the file's mode, and othersMayWrite turns the result into a verdict. The two
 * halves meet there: a writable owning group is excused only when isPrivateGroup finds it to be
 * the user's own. An access list that cannot be read or decoded counts as writable by others.
 */
#include "owners.h"

#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The account list's files when a test chose them; empty: the system's.
char passwdPath[4096];
char groupPath[4096];

// Room for one account, and for one group with a long member list.
constexpr std::size_t accountBufferSize = 4096;
constexpr std::size_t groupBufferSize = 65536;

// The strings in `account` point into `buffer`, which must hold accountBufferSize bytes and
// outlive every use of them.
bool findAccount(uid_t uid, passwd& account, char* buffer) {
    passwd* found = nullptr;
    if (passwdPath[0] == '\0') {
        // The call also returns 0 when no such account exists, so `found` has to be tested as
        // well.
        return getpwuid_r(uid, &account, buffer, accountBufferSize, &found) == 0 &&
               found != nullptr;
    }
    std::FILE* list = std::fopen(passwdPath, "re");
    if (list == nullptr) {
        return false;
    }
    while (fgetpwent_r(list, &account, buffer, accountBufferSize, &found) == 0) {
        if (account.pw_uid == uid) {
            break;
        }
        // The return tests `found`, so an entry that did not match must not be left in it.
        found = nullptr;
    }
    std::fclose(list);
    return found != nullptr;
}

bool findGroup(gid_t gid, group& entry, char* buffer) {
    group* found = nullptr;
    if (groupPath[0] == '\0') {
        return getgrgid_r(gid, &entry, buffer, groupBufferSize, &found) == 0 && found != nullptr;
    }
    std::FILE* list = std::fopen(groupPath, "re");
    if (list == nullptr) {
        return false;
    }
    while (fgetgrent_r(list, &entry, buffer, groupBufferSize, &found) == 0) {
        if (entry.gr_gid == gid) {
            break;
        }
        found = nullptr;
    }
    std::fclose(list);
    return found != nullptr;
}

// Whether an account other than `uid` has `gid` as its primary group. A list that cannot be
// read says yes: the group is then not taken for anyone's own.
bool anotherAccountHasGroup(gid_t gid, uid_t uid) {
    char buffer[accountBufferSize];
    passwd account;
    passwd* found = nullptr;
    bool shared = false;
    if (passwdPath[0] == '\0') {
        // Starts the walk at the first account, wherever an earlier walk of the list stopped.
        setpwent();
        while (getpwent_r(&account, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
            // A second name with the same uid is the same user here and does not make the group
            // shared.
            if (account.pw_gid == gid && account.pw_uid != uid) {
                shared = true;
                break;
            }
        }
        endpwent();
        return shared;
    }
    std::FILE* list = std::fopen(passwdPath, "re");
    if (list == nullptr) {
        return true;
    }
    while (fgetpwent_r(list, &account, buffer, sizeof buffer, &found) == 0) {
        if (account.pw_gid == gid && account.pw_uid != uid) {
            shared = true;
            break;
        }
    }
    std::fclose(list);
    return shared;
}

// The access list's format (the kernel's posix_acl_xattr): a version, then entries of a tag, a
// permission set and an id, all little-endian.
constexpr std::uint32_t listVersion = 2;
constexpr std::size_t headerSize = 4;
constexpr std::size_t entrySize = 8;
constexpr unsigned tagUserObject = 0x01;
constexpr unsigned tagUser = 0x02;
constexpr unsigned tagGroupObject = 0x04;
constexpr unsigned tagGroup = 0x08;
constexpr unsigned tagMask = 0x10;
constexpr unsigned tagOther = 0x20;
constexpr unsigned permissionWrite = 0x02;

// Builds the value from the last byte down, at most four bytes: 0x34 0x12 gives 0x12 first, then
// 0x1234.
std::uint32_t little(const unsigned char* at, std::size_t bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = bytes; i > 0; --i) {
        value = (value << 8) | at[i - 1];
    }
    return value;
}

}  // namespace

void setAccountFiles(const char* passwdFile, const char* groupFile) {
    std::snprintf(passwdPath, sizeof passwdPath, "%s", passwdFile != nullptr ? passwdFile : "");
    std::snprintf(groupPath, sizeof groupPath, "%s", groupFile != nullptr ? groupFile : "");
}

bool accountHome(uid_t uid, char* out, std::size_t size) {
    char buffer[accountBufferSize];
    passwd account;
    // Only an absolute home is accepted, so a caller never gets a path that depends on the working
    // folder.
    if (!findAccount(uid, account, buffer) || account.pw_dir == nullptr ||
        account.pw_dir[0] != '/') {
        return false;
    }
    int written = std::snprintf(out, size, "%s", account.pw_dir);
    // snprintf returns the length it needed: "/home/ann" is 9 characters, so a size of 9 fails and
    // 10 fits. On failure `out` may hold a cut copy.
    return written >= 0 && static_cast<std::size_t>(written) < size;
}

bool groupName(gid_t gid, char* out, std::size_t size) {
    static char buffer[groupBufferSize];
    group entry;
    if (!findGroup(gid, entry, buffer) || entry.gr_name == nullptr) {
        return false;
    }
    int written = std::snprintf(out, size, "%s", entry.gr_name);
    return written >= 0 && static_cast<std::size_t>(written) < size;
}

bool isPrivateGroup(gid_t gid, uid_t uid) {
    char userBuffer[accountBufferSize];
    passwd account;
    if (!findAccount(uid, account, userBuffer) || account.pw_name == nullptr) {
        return false;
    }
    // Static to keep 64 KiB off the stack. It is separate from userBuffer because the names of
    // both entries are compared while both are in use.
    static char groupBuffer[groupBufferSize];
    group entry;
    if (!findGroup(gid, entry, groupBuffer) || entry.gr_name == nullptr ||
        std::strcmp(entry.gr_name, account.pw_name) != 0) {
        return false;
    }
    for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
        if (std::strcmp(*member, account.pw_name) != 0) {
            return false;
        }
    }
    // A group's member list need not show accounts that have it as their primary group, so the
    // accounts themselves are searched, last because that can walk the whole list.
    return !anotherAccountHasGroup(gid, uid);
}

OtherWriters otherWritersOf(const struct stat& status, const unsigned char* list,
                            std::size_t size) {
    OtherWriters writers;
    writers.everyone = (status.st_mode & S_IWOTH) != 0;
    // Without a list the mode alone decides: 0775 gives a writing group and no writing "other".
    if (list == nullptr || size == 0) {
        writers.owningGroup = (status.st_mode & S_IWGRP) != 0;
        return writers;
    }
    // Three entries make 4 + 3 * 8 = 28 bytes; 30 would leave 2 over and is rejected. Checking the
    // size first also keeps the reads below inside the list.
    if (size < headerSize || (size - headerSize) % entrySize != 0 ||
        little(list, 4) != listVersion) {
        writers.unreadable = true;
        return writers;
    }
    // Named entries and the owning group count through the mask; the owner's own entry and
    // "other" do not.
    bool hasMask = false;
    // Stays true without a mask entry, so that nothing is then held back.
    bool maskWrites = true;
    bool groupObjectWrites = false;
    unsigned seen = 0;
    // A first pass finds the mask, which can stand after the entries it limits, and collects the
    // tags for the check below.
    for (std::size_t at = headerSize; at < size; at += entrySize) {
        unsigned tag = little(list + at, 2);
        if (tag == tagMask) {
            hasMask = true;
            maskWrites = (little(list + at + 2, 2) & permissionWrite) != 0;
        }
        seen |= tag;
    }
    const unsigned known = tagUserObject | tagUser | tagGroupObject | tagGroup | tagMask | tagOther;
    const unsigned required = tagUserObject | tagGroupObject | tagOther;
    // The three basic entries must be present, and named entries need a mask. A list of only the
    // header passes the size check but fails here.
    if ((seen & ~known) != 0 || (seen & required) != required ||
        ((seen & (tagUser | tagGroup)) != 0 && !hasMask)) {
        writers.unreadable = true;
        return writers;
    }
    for (std::size_t at = headerSize; at < size; at += entrySize) {
        unsigned tag = little(list + at, 2);
        bool writes = (little(list + at + 2, 2) & permissionWrite) != 0;
        std::uint32_t id = little(list + at + 4, 4);
        if (tag == tagOther && writes) {
            writers.everyone = true;
        } else if (tag == tagGroupObject) {
            // Taken from the list and not the mode, whose group bits show the mask once there is
            // one.
            groupObjectWrites = writes;
        } else if (tag == tagUser && writes && maskWrites && id != status.st_uid &&
                   !writers.namedUser) {
            writers.namedUser = true;
            writers.user = id;
        } else if (tag == tagGroup && writes && maskWrites && !writers.namedGroup) {
            writers.namedGroup = true;
            writers.group = id;
        }
    }
    // A group entry of rwx under a mask of r-x does not write.
    writers.owningGroup = groupObjectWrites && (!hasMask || maskWrites);
    return writers;
}

OtherWriters otherWritersOfDescriptor(int descriptor, const struct stat& status) {
    static unsigned char list[65536];
    ssize_t got = fgetxattr(descriptor, "system.posix_acl_access", list, sizeof list);
    if (got < 0 && errno == EBADF) {
        // A descriptor that only names its file (O_PATH) is read through its /proc name.
        char path[32];
        // The longest result, 14 characters of prefix and 11 of a negative int, fits in 32 bytes
        // with its NUL.
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", descriptor);
        return otherWritersOfPath(path, status);
    }
    if (got < 0) {
        OtherWriters writers = otherWritersOf(status, nullptr, 0);
        // errno still holds fgetxattr's error, as otherWritersOf makes no system call. ENODATA (no
        // list) and ENOTSUP (no support for lists) leave the mode's answer standing.
        writers.unreadable = errno != ENODATA && errno != ENOTSUP;
        return writers;
    }
    return otherWritersOf(status, list, static_cast<std::size_t>(got));
}

OtherWriters otherWritersOfPath(const char* path, const struct stat& status) {
    // A list has a few entries for each user or group it names; 64 KiB is the attribute's limit.
    static unsigned char list[65536];
    // getxattr follows links, so `status` must describe the target and not the link.
    ssize_t got = getxattr(path, "system.posix_acl_access", list, sizeof list);
    if (got < 0) {
        OtherWriters writers = otherWritersOf(status, nullptr, 0);
        writers.unreadable = errno != ENODATA && errno != ENOTSUP;
        return writers;
    }
    return otherWritersOf(status, list, static_cast<std::size_t>(got));
}

bool othersMayWrite(const OtherWriters& writers, gid_t gid, uid_t uid) {
    // The private-group lookup comes last and runs only when a writing owning group is all that
    // was found.
    return writers.everyone || writers.namedUser || writers.namedGroup || writers.unreadable ||
           (writers.owningGroup && !isPrivateGroup(gid, uid));
}
