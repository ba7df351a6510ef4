// File identity, links and the folder lock through the Win32 API.
//
// The lock is LockFileEx, exclusive, on the first byte of the lock file in the held folder,
// through a handle with read and write access. Under Wine that lock becomes a POSIX write lock
// that wineserver holds on the host file, which the Linux build's lock on the same byte meets
// (and the other way round), and so does every other Wine server whose prefix reaches the
// folder; through a read-only handle Wine would take only a shared host lock. A lock belongs to
// its handle: closed, or its process ended, it is gone. The file is made with an owner and a
// DACL of its own (the user, SYSTEM, Administrators), so that no other user can open it and hold
// it; one that another user owns is not taken.
#include "guards.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "folders.h"
#include "platform/platform.h"
#include "win32util.h"

struct PlatformFolderLock {
    HANDLE file;  // the lock file, holding the lock on its first byte
};

namespace {

constexpr const char* lockHeldText = "another update of this game is running";

bool readAttributeTag(HANDLE file, DWORD& attributes, DWORD& reparseTag) {
    FILE_ATTRIBUTE_TAG_INFO info;
    if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &info, sizeof info)) {
        return false;
    }
    attributes = info.FileAttributes;
    reparseTag = info.ReparseTag;
    return true;
}

}  // namespace

// ---- Identity -------------------------------------------------------------------------------

bool fileIdentity(HANDLE file, FileIdentity& identity) {
    FILE_ID_INFO extended;
    if (GetFileInformationByHandleEx(file, FileIdInfo, &extended, sizeof extended)) {
        static const unsigned char none[sizeof extended.FileId.Identifier] = {};
        // An id of zeros names no file: a file system that fills in nothing.
        if (std::memcmp(extended.FileId.Identifier, none, sizeof none) != 0) {
            identity.volume = extended.VolumeSerialNumber;
            std::memcpy(identity.id, extended.FileId.Identifier, sizeof identity.id);
            identity.extended = true;
            return true;
        }
    }
    // Older systems and file systems without the 128-bit id.
    BY_HANDLE_FILE_INFORMATION basic;
    if (!GetFileInformationByHandle(file, &basic)) {
        return false;
    }
    identity.volume = basic.dwVolumeSerialNumber;
    std::memset(identity.id, 0, sizeof identity.id);
    unsigned long long index =
        (static_cast<unsigned long long>(basic.nFileIndexHigh) << 32) | basic.nFileIndexLow;
    for (std::size_t i = 0; i < 8; ++i) {
        identity.id[i] = static_cast<unsigned char>(index >> (8 * i));
    }
    identity.extended = false;
    return true;
}

bool sameIdentity(const FileIdentity& first, const FileIdentity& second) {
    return first.extended == second.extended && first.volume == second.volume &&
           std::memcmp(first.id, second.id, sizeof first.id) == 0;
}

// ---- Links ----------------------------------------------------------------------------------

bool isNameSurrogateTag(DWORD attributes, DWORD reparseTag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           IsReparseTagNameSurrogate(reparseTag) != 0;
}

bool isNameSurrogateLink(HANDLE file, bool& isLink) {
    DWORD attributes = 0;
    DWORD reparseTag = 0;
    if (!readAttributeTag(file, attributes, reparseTag)) {
        return false;
    }
    isLink = isNameSurrogateTag(attributes, reparseTag);
    return true;
}

bool withoutLongPathPrefix(const wchar_t* finalPath, wchar_t* out, std::size_t size) {
    const wchar_t* rest = finalPath;
    const wchar_t* lead = L"";
    if (std::wcsncmp(finalPath, L"\\\\?\\UNC\\", 8) == 0) {
        rest = finalPath + 8;
        lead = L"\\\\";
    } else if (std::wcsncmp(finalPath, L"\\\\?\\", 4) == 0) {
        rest = finalPath + 4;
    }
    int written = std::swprintf(out, size, L"%ls%ls", lead, rest);
    return written >= 0 && static_cast<std::size_t>(written) < size;
}

bool finalPathOf(HANDLE file, wchar_t* out, std::size_t size) {
    wchar_t raw[widePathSize];
    DWORD length = GetFinalPathNameByHandleW(file, raw, static_cast<DWORD>(widePathSize),
                                             FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) {
        return false;
    }
    if (length >= widePathSize || !withoutLongPathPrefix(raw, out, size)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    return true;
}

bool samePathIgnoringCase(const wchar_t* first, const wchar_t* second) {
    // Ordinal, as the file system compares names; not the user's language's rules.
    return CompareStringOrdinal(first, -1, second, -1, TRUE) == CSTR_EQUAL;
}

bool finalPathIs(HANDLE file, const wchar_t* expectedFullPath, bool& matches) {
    wchar_t actual[widePathSize];
    if (!finalPathOf(file, actual, widePathSize)) {
        return false;
    }
    matches = samePathIgnoringCase(actual, expectedFullPath);
    return true;
}

bool linkDecision(DWORD attributes, DWORD reparseTag, const wchar_t* finalPath,
                  const wchar_t* expectedPath) {
    return isNameSurrogateTag(attributes, reparseTag) ||
           !samePathIgnoringCase(finalPath, expectedPath);
}

// ---- Folder lock ----------------------------------------------------------------------------

namespace {

// How often a held lock is tried again while waiting for it.
constexpr DWORD retryMilliseconds = 20;

// Read and write: under Wine only a handle with write access takes a host write lock. Shared
// for reading and writing, as every run opens it; not for deletion, so that the file cannot go
// while a run holds it.
constexpr DWORD lockAccess = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD lockSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD lockFileRights =
    FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE | WRITE_DAC | WRITE_OWNER;

// The user this process runs as.
struct UserSid {
    alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    PSID sid;
};

bool currentUser(UserSid& user) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return false;
    }
    DWORD needed = 0;
    bool read = GetTokenInformation(token, TokenUser, user.buffer, sizeof user.buffer, &needed);
    DWORD error = GetLastError();
    CloseHandle(token);
    if (!read) {
        SetLastError(error);
        return false;
    }
    user.sid = reinterpret_cast<TOKEN_USER*>(user.buffer)->User.Sid;
    return true;
}

// "DOMAIN\name" of an account, or its SID's text when it has no name here.
LogText accountName(PSID sid) {
    wchar_t name[256];
    wchar_t domain[256];
    DWORD nameSize = 256;
    DWORD domainSize = 256;
    SID_NAME_USE use;
    wchar_t shown[600];
    if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
        std::swprintf(shown, 600, domain[0] != L'\0' ? L"%ls\\%ls" : L"%ls%ls", domain, name);
        return wideAsUtf8(shown);
    }
    wchar_t* text = nullptr;
    if (ConvertSidToStringSidW(sid, &text)) {
        LogText converted = wideAsUtf8(text);
        LocalFree(text);
        return converted;
    }
    return wideAsUtf8(L"an account without a name");
}

// Whose the lock file open as `file` is: false, with the cause, when it is another account's
// than `user`. A file system that keeps no owners (FAT) gives none, and the file is taken.
bool isOwnLockFile(HANDLE file, PSID user, const FolderName& named, Failure& failure) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                  nullptr, nullptr, &descriptor);
    bool own =
        error != ERROR_SUCCESS || owner == nullptr || !IsValidSid(owner) || EqualSid(owner, user);
    if (!own) {
        setFailure(failure, FailureKind::AccessDenied, 0,
                   "unable to take the lock file '%s': it belongs to %s, and this update runs as "
                   "%s; another user's lock file is not taken",
                   named.shown, accountName(owner).text, accountName(user).text);
    }
    if (descriptor != nullptr) {
        LocalFree(descriptor);
    }
    return own;
}

// Opens the lock file of `folder`, made when it is not there, never through a link at its name.
// An existing name is opened as it is (a link is found out and refused); a new file is made with
// CREATE_NEW, which never follows a link either, not even under Wine: there a host symlink is
// opened as its target, and a create that may open would make the file a dangling one leads to.
HANDLE openLockFile(const PlatformFolder* folder, Failure& failure) {
    FolderName named;
    if (!folderNameOf(folder, platformLockFileName, named, "lock", failure)) {
        return INVALID_HANDLE_VALUE;
    }
    UserSid user;
    LockSecurity security;
    if (!currentUser(user) || !makeLockSecurity(user.sid, security)) {
        setSystemFailure(failure, GetLastError(), "unable to make the lock file '%s'", named.shown);
        return INVALID_HANDLE_VALUE;
    }
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 2; ++attempt) {
        OpenedName opened;
        if (openName(folder, named, lockAccess, lockSharing, 0, false, opened, error)) {
            if (opened.link) {
                CloseHandle(opened.handle);
                setFailure(failure, FailureKind::Other, 0,
                           "unable to open the lock file '%s': the name is a link, which is not "
                           "followed",
                           named.shown);
                return INVALID_HANDLE_VALUE;
            }
            if (!isOwnLockFile(opened.handle, user.sid, named, failure)) {
                CloseHandle(opened.handle);
                return INVALID_HANDLE_VALUE;
            }
            return opened.handle;
        }
        if (!isMissingError(error)) {
            break;
        }
        HANDLE made =
            CreateFileW(named.full, lockAccess, lockSharing, &security.attributes, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (made != INVALID_HANDLE_VALUE) {
            return made;
        }
        error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            break;
        }
        // Made by another run in between: opened as it is on the next round. A name that is
        // neither there to open nor free to make is a link that leads nowhere, under Wine.
    }
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
        setFailure(failure, FailureKind::Other, error,
                   "unable to open the lock file '%s': the name holds something that cannot be "
                   "opened (a link that leads nowhere?), which is not followed",
                   named.shown);
    } else {
        setSystemFailure(failure, error, "unable to open the lock file '%s'", named.shown);
    }
    return INVALID_HANDLE_VALUE;
}

}  // namespace

bool makeLockSecurity(PSID user, LockSecurity& security) {
    DWORD systemSize = sizeof security.system;
    DWORD administratorsSize = sizeof security.administrators;
    PACL acl = reinterpret_cast<PACL>(security.acl);
    bool made =
        CreateWellKnownSid(WinLocalSystemSid, nullptr, security.system, &systemSize) &&
        CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, security.administrators,
                           &administratorsSize) &&
        InitializeAcl(acl, sizeof security.acl, ACL_REVISION) &&
        AddAccessAllowedAce(acl, ACL_REVISION, lockFileRights, user) &&
        AddAccessAllowedAce(acl, ACL_REVISION, lockFileRights, security.system) &&
        AddAccessAllowedAce(acl, ACL_REVISION, lockFileRights, security.administrators) &&
        InitializeSecurityDescriptor(&security.descriptor, SECURITY_DESCRIPTOR_REVISION) &&
        SetSecurityDescriptorOwner(&security.descriptor, user, FALSE) &&
        SetSecurityDescriptorDacl(&security.descriptor, TRUE, acl, FALSE) &&
        SetSecurityDescriptorControl(&security.descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    security.attributes = {sizeof security.attributes, &security.descriptor, FALSE};
    return made;
}

PlatformFolderLock* platformLockFolder(PlatformFolder* folder, int waitMilliseconds,
                                       Failure& failure) {
    if (folder == nullptr) {
        setSystemFailure(failure, ERROR_INVALID_PARAMETER, "unable to lock a missing folder");
        return nullptr;
    }
    const char* directory = folder->path[0] != '\0' ? folder->path : ".";
    HANDLE file = openLockFile(folder, failure);
    if (file == INVALID_HANDLE_VALUE) {
        // Only a lock held is another run's: a program that keeps the file from being opened
        // (a sharing violation) may be anyone's.
        if (failure.kind == FailureKind::InUse) {
            failure.kind = FailureKind::Other;
        }
        return nullptr;
    }
    ULONGLONG deadline =
        GetTickCount64() + static_cast<ULONGLONG>(waitMilliseconds > 0 ? waitMilliseconds : 0);
    for (;;) {
        OVERLAPPED firstByte = {};
        if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                       &firstByte)) {
            break;
        }
        DWORD error = GetLastError();
        ULONGLONG now = GetTickCount64();
        if (error != ERROR_LOCK_VIOLATION || now >= deadline) {
            if (error == ERROR_LOCK_VIOLATION) {
                setFailure(failure, FailureKind::InUse, error, "unable to lock the folder '%s': %s",
                           ansiAsUtf8(directory).text, lockHeldText);
            } else {
                setSystemFailure(failure, error, "unable to lock the folder '%s'",
                                 ansiAsUtf8(directory).text);
            }
            CloseHandle(file);
            return nullptr;
        }
        ULONGLONG left = deadline - now;
        Sleep(left < retryMilliseconds ? static_cast<DWORD>(left) : retryMilliseconds);
    }
    PlatformFolderLock* lock =
        static_cast<PlatformFolderLock*>(std::calloc(1, sizeof(PlatformFolderLock)));
    if (lock == nullptr) {
        CloseHandle(file);
        setSystemFailure(failure, ERROR_NOT_ENOUGH_MEMORY, "unable to lock the folder '%s'",
                         ansiAsUtf8(directory).text);
        return nullptr;
    }
    lock->file = file;
    return lock;
}

void platformUnlockFolder(PlatformFolderLock* lock) {
    if (lock == nullptr) {
        return;
    }
    // Let go of at once: a lock left to the handle's closing may linger a while on Windows.
    OVERLAPPED firstByte = {};
    UnlockFileEx(lock->file, 0, 1, 0, &firstByte);
    CloseHandle(lock->file);
    std::free(lock);
}

// ---- The writer -----------------------------------------------------------------------------

bool platformFindWriter(PlatformFolder* folder, const char* name, bool& found,
                        PlatformProcess& writer, Failure& failure) {
    FolderName named;
    if (!folderNameOf(folder, name, named, "look for a program writing", failure)) {
        return false;
    }
    // Windows' sharing rules do the work here: a program that holds the database open for
    // writing (without FILE_SHARE_DELETE, as the C runtime and nearly every program open
    // files) makes the update's rename fail with a sharing violation, and the update tells the
    // player from that cause. The Restart Manager could name the program, but it names readers
    // too (a file indexer, a virus scanner) and under Wine it is a stub that finds no one, so
    // it is not asked.
    found = false;
    writer.id = 0;
    writer.name[0] = '\0';
    return true;
}
