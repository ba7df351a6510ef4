// File identity, links and the folder lock through the Win32 API.
#include "guards.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "folders.h"
#include "platform/platform.h"
#include "win32util.h"

struct PlatformFolderLock {
    HANDLE mutex;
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

bool folderLockName(const FileIdentity& folder, wchar_t* out, std::size_t size) {
    wchar_t id[2 * sizeof folder.id + 1];
    for (std::size_t i = 0; i < sizeof folder.id; ++i) {
        std::swprintf(id + 2 * i, 3, L"%02x", folder.id[sizeof folder.id - 1 - i]);
    }
    // Global\: a run in another session (another user logged on, or a service) meets the same
    // lock for a shared folder. A mutex needs no privilege there, unlike a file mapping.
    int written = std::swprintf(out, size, L"Global\\rosterupdate-%016llx-%ls", folder.volume, id);
    return written >= 0 && static_cast<std::size_t>(written) < size;
}

PlatformFolderLock* platformLockFolder(PlatformFolder* folder, int waitMilliseconds,
                                       Failure& failure) {
    if (folder == nullptr) {
        setSystemFailure(failure, ERROR_INVALID_PARAMETER, "unable to lock a missing folder");
        return nullptr;
    }
    const char* directory = folder->path[0] != '\0' ? folder->path : ".";
    // The held folder's identity names the lock, so every spelling of it and every link to it
    // meet the same one. Nothing is created in the folder, and the mutex goes with the last
    // process that has it open.
    wchar_t name[128];
    if (!folderLockName(folder->identity, name, sizeof name / sizeof name[0])) {
        setSystemFailure(failure, ERROR_FILENAME_EXCED_RANGE, "unable to lock the folder '%s'",
                         ansiAsUtf8(directory).text);
        return nullptr;
    }

    // Only the rights the lock uses: a mutex another account made may still grant them.
    DWORD error = ERROR_SUCCESS;
    HANDLE mutex = CreateMutexExW(nullptr, name, 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
    if (mutex == nullptr) {
        error = GetLastError();
        if (error == ERROR_ACCESS_DENIED) {
            // It exists, so some process has it open: a run of another account (an elevated
            // one, or another user's) whose lock does not let us in.
            setFailure(failure, FailureKind::InUse, error, "unable to lock the folder '%s': %s",
                       ansiAsUtf8(directory).text, lockHeldText);
        } else {
            setSystemFailure(failure, error, "unable to lock the folder '%s'",
                             ansiAsUtf8(directory).text);
        }
        return nullptr;
    }
    DWORD waited =
        WaitForSingleObject(mutex, waitMilliseconds > 0 ? static_cast<DWORD>(waitMilliseconds) : 0);
    // WAIT_ABANDONED: the run that held it ended without letting go (it was killed); the lock is
    // ours now, as a file lock would be after its owner's end. A mutex belongs to a thread and
    // a thread that owns it may take it again: the program takes it once, on its only thread,
    // and lets go on that thread.
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        error = GetLastError();
        CloseHandle(mutex);
        if (waited == WAIT_TIMEOUT) {
            setFailure(failure, FailureKind::InUse, 0, "unable to lock the folder '%s': %s",
                       ansiAsUtf8(directory).text, lockHeldText);
        } else {
            setSystemFailure(failure, error, "unable to lock the folder '%s'",
                             ansiAsUtf8(directory).text);
        }
        return nullptr;
    }
    PlatformFolderLock* lock =
        static_cast<PlatformFolderLock*>(std::calloc(1, sizeof(PlatformFolderLock)));
    if (lock == nullptr) {
        ReleaseMutex(mutex);
        CloseHandle(mutex);
        setSystemFailure(failure, ERROR_NOT_ENOUGH_MEMORY, "unable to lock the folder '%s'",
                         ansiAsUtf8(directory).text);
        return nullptr;
    }
    lock->mutex = mutex;
    return lock;
}

void platformUnlockFolder(PlatformFolderLock* lock) {
    if (lock == nullptr) {
        return;
    }
    ReleaseMutex(lock->mutex);
    CloseHandle(lock->mutex);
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
