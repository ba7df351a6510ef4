// Who may change a file or folder of the Linux layer, and what the account list says of a user:
// the one place that reads the access list of a file and the one answer to "is this group the
// user's own private group", for the prefix judgement, the log and the dialog tools.
#ifndef ROSTERUPDATE_PLATFORM_POSIX_OWNERS_H
#define ROSTERUPDATE_PLATFORM_POSIX_OWNERS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

// Which account list is read: the system's (both null, the start) or files in the formats of
// /etc/passwd and /etc/group, so that a test decides which accounts and groups exist.
void setAccountFiles(const char* passwdFile, const char* groupFile);

// Writes the home folder the account list gives the user `uid` into `out`. False when the user
// is not listed, has no home, or it does not fit.
bool accountHome(uid_t uid, char* out, std::size_t size);

// Writes the name the account list gives the group `gid` into `out`. False when it has none
// or it does not fit.
bool groupName(gid_t gid, char* out, std::size_t size);

// Whether the group `gid` is the user `uid`'s own private group, the group most systems make
// for each user (and with it the umask 002, so that every folder of theirs is group-writable):
// named like the user, listing no member but the user, and no other account's primary group.
// A user or group that cannot be looked up counts as shared.
bool isPrivateGroup(gid_t gid, uid_t uid);

// Who besides the owner may write a file or folder, by its mode and its POSIX access list.
struct OtherWriters {
    bool everyone = false;     // the "other" class
    bool owningGroup = false;  // the owning group, through the list's mask when there is one
    bool namedUser = false;    // a user the list names, other than the owner (the first one)
    uid_t user = 0;
    bool namedGroup = false;  // a group the list names (the first one)
    gid_t group = 0;
    bool unreadable = false;  // the list could not be read or makes no sense: nothing is known
};

// The writers `status` (mode and owner) and the access list `list` of `size` bytes (the value
// of the attribute system.posix_acl_access; null or 0 for none) give. A list that is not one
// (wrong version, a size that is no whole number of entries, an unknown tag) sets unreadable.
OtherWriters otherWritersOf(const struct stat& status, const unsigned char* list, std::size_t size);

// The same for the file `path` (followed when it is a link) as `status` describes it, with its
// access list read from it; for a descriptor, path may be "/proc/self/fd/N". A file system
// without access lists has none; any other failure to read it sets unreadable.
OtherWriters otherWritersOfPath(const char* path, const struct stat& status);

// The same for the file open as `descriptor` (O_PATH included).
OtherWriters otherWritersOfDescriptor(int descriptor, const struct stat& status);

// Whether anyone but the user `uid` may write what `writers` describes, a group-writable owning
// group `gid` that is the user's private group aside.
bool othersMayWrite(const OtherWriters& writers, gid_t gid, uid_t uid);

#endif
