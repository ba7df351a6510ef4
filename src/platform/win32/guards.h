// What the update checks before it touches a database: which file a handle is (its identity,
// never its name), whether a name is a link, and the security the lock file is made with.
#ifndef ROSTERUPDATE_PLATFORM_WIN32_GUARDS_H
#define ROSTERUPDATE_PLATFORM_WIN32_GUARDS_H

#include <windows.h>

#include <cstddef>

#include "failure/failure.h"

// ---- Identity -------------------------------------------------------------------------------

// Which file an open handle is: the volume and the file's id on it. Two handles of one file
// (through two names, a hard link or a link to a folder) have the same identity.
struct FileIdentity {
    unsigned long long volume;  // the volume's serial number
    unsigned char id[16];       // the file's id, least significant byte first
    bool extended;              // the 128-bit id and 64-bit serial, not the older 64-bit index
};

// The identity of the file open as `file` (any access, even none): the 128-bit id with the
// 64-bit serial where the system gives them, the 64-bit index with the 32-bit serial otherwise
// (that index is not unique on every file system, ReFS among them). False when neither can be
// read, with GetLastError set.
bool fileIdentity(HANDLE file, FileIdentity& identity);

bool sameIdentity(const FileIdentity& first, const FileIdentity& second);

// ---- Links ----------------------------------------------------------------------------------

// True for a reparse point that stands for another name: symbolic links, junctions and the
// like. A reparse point of another kind (a cloud-file placeholder, a deduplicated file) is the
// file itself. The tag counts only when `attributes` has FILE_ATTRIBUTE_REPARSE_POINT.
bool isNameSurrogateTag(DWORD attributes, DWORD reparseTag);

// Reads the reparse tag of the file open as `file` (opened with FILE_FLAG_OPEN_REPARSE_POINT
// and FILE_FLAG_BACKUP_SEMANTICS, so that the handle is the link's and not its target's) and
// judges it as isNameSurrogateTag does. False when it cannot be read, with GetLastError set.
bool isNameSurrogateLink(HANDLE file, bool& isLink);

// `finalPath` without the "\\?\" of GetFinalPathNameByHandleW ("\\?\UNC\" becomes "\\"), in
// `out` of `size` characters. False when it does not fit.
bool withoutLongPathPrefix(const wchar_t* finalPath, wchar_t* out, std::size_t size);

// The final path of the file open as `file` (GetFinalPathNameByHandleW, drive-letter form,
// without its "\\?\"), in `out` of `size` characters. False when it cannot be had, with
// GetLastError set.
bool finalPathOf(HANDLE file, wchar_t* out, std::size_t size);

// True when the two full paths are one spelling apart from case.
bool samePathIgnoringCase(const wchar_t* first, const wchar_t* second);

// Whether the final path of the file open as `file` is `expectedFullPath`, without regard to
// case. False when the final path cannot be had, with GetLastError set.
bool finalPathIs(HANDLE file, const wchar_t* expectedFullPath, bool& matches);

// The decision of judgeLink on what it read: a link when the tag is a name surrogate, or when
// the name leads to another file than the one it names (`finalPath` is not `expectedPath`, the
// folder's own final path and the name). Under Wine a host file symlink shows no reparse point
// at all, and only its final path (the target's) gives it away.
bool linkDecision(DWORD attributes, DWORD reparseTag, const wchar_t* finalPath,
                  const wchar_t* expectedPath);

// ---- The lock file ---------------------------------------------------------------------------

// The security a new lock file is made with: owned by the user (an elevated run's new files would
// otherwise be the Administrators group's), and a DACL that no parent's entries are added to,
// for its owner, SYSTEM and Administrators alone: everything but running it, which would only
// give it the host's execute bits under Wine. There, which keeps no DACL but the host mode, it
// is made 0640 with the usual umask: Wine gives the host group the rights of the token's
// groups, and the user and Administrators are among them; the Linux build's next run takes
// the group's bits away. The descriptor points into the struct: it is filled in where it is used,
// never copied.
struct LockSecurity {
    SECURITY_DESCRIPTOR descriptor;
    SECURITY_ATTRIBUTES attributes;
    unsigned char system[SECURITY_MAX_SID_SIZE];
    unsigned char administrators[SECURITY_MAX_SID_SIZE];
    alignas(DWORD) unsigned char acl[512];
};

// Fills in `security` for a lock file of `user`. False when the system would not build it.
bool makeLockSecurity(PSID user, LockSecurity& security);

#endif
