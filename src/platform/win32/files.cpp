// File operations of an update through the Windows file API.
//
// A copy goes through a temporary file of ours in the target's folder, written and flushed to
// disk through the one handle that created it, and given the target's name through that same
// handle: no one else can open, remove or rename it in between, and the target's name never
// holds a half-written file, even after a power cut. Renames never replace a file; only the
// replacing rename (platformReplaceFile) does, within one folder.
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "guards.h"
#include "platform/platform.h"
#include "runlog/runlog.h"
#include "win32util.h"

namespace {

// One read and one write per megabyte keeps a copy of the game's database to a few calls.
constexpr DWORD copyChunkSize = 1u << 20;
unsigned char copyBuffer[copyChunkSize];

// Removes the temporary `madeName` (if any) that copyToName left, once the source is closed.
void removeMadeTemporary(const wchar_t* madeName) {
    if (madeName[0] == L'\0' || !isPlainFile(madeName) || DeleteFileW(madeName)) {
        return;
    }
    char reason[512];
    systemErrorText(GetLastError(), reason, sizeof reason);
    logLine("The temporary file '%s' could not be removed (the next run removes it): %s.",
            wideAsUtf8(madeName).text, reason);
}

// Copies the open `source` (named `sourceName`, for the causes) to a new temporary in the
// folder of `target`, flushes it and gives it the target's name. Returns the handle of the
// file now under the target's name, still open, or INVALID_HANDLE_VALUE with the cause in
// `failure` and nothing left behind but, at most, a temporary named in `madeName` (a buffer
// of widePathSize) that goes once the source is closed (removeMadeTemporary).
HANDLE copyToName(HANDLE source, const char* sourceName, const char* target, bool replace,
                  wchar_t* madeName, Failure& failure) {
    madeName[0] = L'\0';
    wchar_t wideTarget[widePathSize];
    wchar_t full[widePathSize];
    wchar_t folder[widePathSize];
    if (!ansiToWide(target, wideTarget, widePathSize) || !splitFullPath(wideTarget, full, folder)) {
        setSystemFailure(failure, ERROR_FILENAME_EXCED_RANGE, "unable to copy '%s' to '%s'",
                         ansiAsUtf8(sourceName).text, ansiAsUtf8(target).text);
        return INVALID_HANDLE_VALUE;
    }
    wchar_t tempName[widePathSize];
    DWORD error = ERROR_SUCCESS;
    HANDLE temp = createTemporary(folder, FILE_FLAG_SEQUENTIAL_SCAN, tempName, error);
    if (temp == INVALID_HANDLE_VALUE) {
        setSystemFailure(failure, error, "unable to create a temporary file in '%s'",
                         wideAsUtf8(folder).text);
        // A create that failed after it made the file leaves it when its removal fails too: under
        // Wine, a server that could not read the source's state may count the source's handle
        // as one on the new file, and refuse the removal while the source is open.
        if (error != ERROR_FILE_EXISTS && isPlainFile(tempName)) {
            std::wcscpy(madeName, tempName);
        }
        return INVALID_HANDLE_VALUE;
    }
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(source, copyBuffer, copyChunkSize, &got, nullptr)) {
            error = GetLastError();
            setSystemFailure(failure, error, "unable to read '%s'", ansiAsUtf8(sourceName).text);
            discardByHandle(temp, tempName);
            return INVALID_HANDLE_VALUE;
        }
        if (got == 0) {
            break;
        }
        DWORD put = 0;
        if (!WriteFile(temp, copyBuffer, got, &put, nullptr) || put != got) {
            error =
                put != got && GetLastError() == ERROR_SUCCESS ? ERROR_WRITE_FAULT : GetLastError();
            setSystemFailure(failure, error, "unable to write '%s'", wideAsUtf8(tempName).text);
            discardByHandle(temp, tempName);
            return INVALID_HANDLE_VALUE;
        }
    }
    if (!FlushFileBuffers(temp)) {
        setSystemFailure(failure, GetLastError(), "unable to flush '%s' to disk",
                         wideAsUtf8(tempName).text);
        discardByHandle(temp, tempName);
        return INVALID_HANDLE_VALUE;
    }
    if (!renameByHandle(temp, full, replace)) {
        setSystemFailure(failure, GetLastError(), "unable to rename '%s' to '%s'",
                         wideAsUtf8(tempName).text, ansiAsUtf8(target).text);
        discardByHandle(temp, tempName);
        return INVALID_HANDLE_VALUE;
    }
    return temp;
}

// Opens `path` for a copy to read. Reading and writing stay shared: the update is copied while
// the program itself holds it open for writing.
HANDLE openForCopy(const char* path, Failure& failure) {
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        setSystemFailure(failure, GetLastError(), "unable to open '%s' for reading",
                         ansiAsUtf8(path).text);
    }
    return file;
}

// Copies the file `source` to `target` as copyToName does, and closes the source and removes
// whatever temporary the copy left before it returns. Returns what copyToName returned.
HANDLE copyPathToName(const char* source, const char* target, bool replace, Failure& failure) {
    HANDLE input = openForCopy(source, failure);
    if (input == INVALID_HANDLE_VALUE) {
        return INVALID_HANDLE_VALUE;
    }
    wchar_t madeName[widePathSize];
    HANDLE copy = copyToName(input, source, target, replace, madeName, failure);
    CloseHandle(input);
    removeMadeTemporary(madeName);
    return copy;
}

// Gives the file `path`, just moved into its folder, the permissions that folder hands down, as
// a file made there has: a move within a volume keeps the file's own, and an update moved out
// of a download folder would keep the download folder's. An empty, unprotected DACL leaves only
// what is inherited. A folder that hands nothing down to files would leave the file open to
// nobody, so there it keeps what it has. The file is in place whatever happens here; a failure
// is logged.
void inheritFolderPermissions(const char* path) {
    wchar_t wide[widePathSize];
    wchar_t full[widePathSize];
    wchar_t folder[widePathSize];
    if (!ansiToWide(path, wide, widePathSize) || !splitFullPath(wide, full, folder)) {
        return;
    }
    PACL folderDacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = GetNamedSecurityInfoW(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                        nullptr, &folderDacl, nullptr, &descriptor);
    bool handsDown = false;
    if (error == ERROR_SUCCESS && folderDacl != nullptr) {
        for (DWORD i = 0; i < folderDacl->AceCount && !handsDown; ++i) {
            void* ace = nullptr;
            handsDown = GetAce(folderDacl, i, &ace) &&
                        (static_cast<ACE_HEADER*>(ace)->AceFlags & OBJECT_INHERIT_ACE) != 0;
        }
    }
    if (descriptor != nullptr) {
        LocalFree(descriptor);
    }
    if (error == ERROR_SUCCESS && !handsDown) {
        logLine("The folder of '%s' hands no permissions down to files: the file keeps its own.",
                ansiAsUtf8(path).text);
        return;
    }
    ACL empty;
    if (error == ERROR_SUCCESS && !InitializeAcl(&empty, sizeof empty, ACL_REVISION)) {
        error = GetLastError();
    }
    // Through a handle of our own whose name can be had: the inherited entries are found from
    // the file's name, and Wine's lookup of a handle without one reads out of bounds (a server
    // that could not resolve the name as it opened the file gives an empty one).
    HANDLE file = INVALID_HANDLE_VALUE;
    if (error == ERROR_SUCCESS) {
        file = CreateFileW(full, READ_CONTROL | WRITE_DAC,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        error = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    }
    wchar_t named[widePathSize];
    if (error == ERROR_SUCCESS &&
        GetFinalPathNameByHandleW(file, named, widePathSize, FILE_NAME_NORMALIZED) == 0) {
        error = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_INVALID_HANDLE;
    }
    if (error == ERROR_SUCCESS) {
        error = SetSecurityInfo(file, SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, &empty, nullptr);
    }
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    if (error != ERROR_SUCCESS) {
        char reason[512];
        systemErrorText(error, reason, sizeof reason);
        logLine("The permissions of '%s' could not be set to its folder's: %s.",
                ansiAsUtf8(path).text, reason);
    }
}

// Whether the two names are in one folder, as the system resolves them. False when that cannot
// be told.
bool inSameFolder(const char* first, const char* second) {
    wchar_t wide[widePathSize];
    wchar_t full[widePathSize];
    wchar_t firstFolder[widePathSize];
    wchar_t secondFolder[widePathSize];
    return ansiToWide(first, wide, widePathSize) && splitFullPath(wide, full, firstFolder) &&
           ansiToWide(second, wide, widePathSize) && splitFullPath(wide, full, secondFolder) &&
           CompareStringOrdinal(firstFolder, -1, secondFolder, -1, TRUE) == CSTR_EQUAL;
}

// The cause of a call given no path where the caller must name one: the system's own refusal
// of an invalid argument, as the Linux layer gives EINVAL.
void failOnMissing(Failure& failure, const char* action) {
    setSystemFailure(failure, ERROR_INVALID_PARAMETER, "unable to %s without a path", action);
}

HANDLE streamHandle(std::FILE* stream) {
    intptr_t handle = _get_osfhandle(_fileno(stream));
    return handle == -1 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(handle);
}

}  // namespace

std::FILE* platformOpenStream(const char* path, const char* mode, Failure& failure) {
    if (path == nullptr) {
        failOnMissing(failure, "open a file");
        return nullptr;
    }
    if (mode == nullptr) {
        setSystemFailure(failure, ERROR_INVALID_PARAMETER, "unable to open '%s'",
                         ansiAsUtf8(path).text);
        return nullptr;
    }
    // The C runtime's fopen shares the file for reading and writing with other processes.
    std::FILE* stream = std::fopen(path, mode);
    if (stream == nullptr) {
        // The runtime keeps the system's own error beside errno.
        setSystemFailure(failure, static_cast<DWORD>(_doserrno), "unable to open '%s'",
                         ansiAsUtf8(path).text);
        // A folder under the name is refused as access denied; it is no file either.
        DWORD attributes = GetFileAttributesA(path);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            failure.kind = FailureKind::NotFound;
        }
    }
    return stream;
}

bool platformSyncStream(std::FILE* stream, Failure& failure) {
    if (stream == nullptr) {
        setSystemFailure(failure, ERROR_INVALID_PARAMETER,
                         "unable to sync a file that is not open");
        return false;
    }
    // A stream knows no name; the caller's log line says which file it is.
    if (std::fflush(stream) != 0) {
        setSystemFailure(failure, static_cast<DWORD>(_doserrno),
                         "unable to write out an open file");
        return false;
    }
    // Through the stream's own handle: the flush reaches the file the stream has open.
    HANDLE handle = streamHandle(stream);
    if (handle == INVALID_HANDLE_VALUE || !FlushFileBuffers(handle)) {
        setSystemFailure(failure, GetLastError(), "unable to sync an open file");
        return false;
    }
    return true;
}

bool platformCopyFile(const char* source, const char* target, bool failIfExists, Failure& failure) {
    if (source == nullptr || target == nullptr) {
        failOnMissing(failure, "copy a file");
        return false;
    }
    HANDLE copy = copyPathToName(source, target, !failIfExists, failure);
    if (copy == INVALID_HANDLE_VALUE) {
        return false;
    }
    // The file is in place and flushed; closing cannot take that back.
    CloseHandle(copy);
    return true;
}

bool platformRenameFile(const char* from, const char* to, Failure& failure) {
    if (from == nullptr || to == nullptr) {
        failOnMissing(failure, "rename a file");
        return false;
    }
    // Without MOVEFILE_REPLACE_EXISTING an existing `to` makes the move fail and leaves both
    // names alone. Write-through returns only once the new name is on disk.
    if (MoveFileExA(from, to, MOVEFILE_WRITE_THROUGH)) {
        // Within its own folder a file keeps what that folder gave it.
        if (!inSameFolder(from, to)) {
            inheritFolderPermissions(to);
        }
        return true;
    }
    DWORD error = GetLastError();
    if (error != ERROR_NOT_SAME_DEVICE) {
        setSystemFailure(failure, error, "unable to rename '%s' to '%s'", ansiAsUtf8(from).text,
                         ansiAsUtf8(to).text);
        return false;
    }
    // Across volumes the system's own fallback would copy straight onto `to`, and a crash
    // during that copy would leave a partial file under the final name. Instead: a whole,
    // flushed copy takes the name, and only then does the source go.
    HANDLE copy = copyPathToName(from, to, false, failure);
    if (copy == INVALID_HANDLE_VALUE) {
        return false;
    }
    // The copy under `to` is whole and on disk: taking it back because the source cannot go
    // would fail a move that has happened (and, in the swap, put back a database that was
    // installed). The source stays, and the log says so.
    if (!DeleteFileA(from)) {
        Failure unremoved;
        setSystemFailure(unremoved, GetLastError(), "unable to remove '%s'", ansiAsUtf8(from).text);
        logLine("The file was copied to '%s', but stays under its old name as well: %s.",
                ansiAsUtf8(to).text, failureText(unremoved));
    }
    CloseHandle(copy);
    return true;
}

bool platformReplaceFile(const char* from, const char* to, Failure& failure) {
    if (from == nullptr || to == nullptr) {
        failOnMissing(failure, "replace a file");
        return false;
    }
    wchar_t wideFrom[widePathSize];
    wchar_t wideTo[widePathSize];
    if (!ansiToWide(from, wideFrom, widePathSize) || !ansiToWide(to, wideTo, widePathSize)) {
        setSystemFailure(failure, ERROR_FILENAME_EXCED_RANGE, "unable to rename '%s' to '%s'",
                         ansiAsUtf8(from).text, ansiAsUtf8(to).text);
        return false;
    }
    // Without MOVEFILE_COPY_ALLOWED it is a rename or nothing: never a copy onto `to`.
    if (!MoveFileExW(wideFrom, wideTo, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        setSystemFailure(failure, GetLastError(), "unable to rename '%s' to '%s'",
                         ansiAsUtf8(from).text, ansiAsUtf8(to).text);
        return false;
    }
    return true;
}

bool platformDeleteFile(const char* path, Failure& failure) {
    if (path == nullptr) {
        failOnMissing(failure, "remove a file");
        return false;
    }
    if (!DeleteFileA(path)) {
        setSystemFailure(failure, GetLastError(), "unable to remove '%s'", ansiAsUtf8(path).text);
        return false;
    }
    return true;
}

bool platformLookUpFile(const char* path, bool& exists, Failure& failure) {
    exists = false;
    if (path == nullptr) {
        failOnMissing(failure, "look up a file");
        return false;
    }
    DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        exists = (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
        return true;
    }
    // Only these say that nothing is there; a read error or a refused access leaves it open.
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        return true;
    }
    setSystemFailure(failure, error, "unable to look up '%s'", ansiAsUtf8(path).text);
    return false;
}

bool platformSyncDirectory(const char* directory, Failure& failure) {
    if (directory == nullptr) {
        failOnMissing(failure, "flush a folder");
        return false;
    }
    // The swap's renames are already on disk (MOVEFILE_WRITE_THROUGH). What is left is the
    // removal of the backup: a backup that came back after a power cut would stop every later
    // update. A directory handle can be flushed on NTFS; where it cannot, false says so.
    HANDLE handle = CreateFileA(directory, GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        setSystemFailure(failure, GetLastError(), "unable to open the folder '%s'",
                         ansiAsUtf8(directory).text);
        return false;
    }
    if (!FlushFileBuffers(handle)) {
        setSystemFailure(failure, GetLastError(), "unable to flush the folder '%s' to disk",
                         ansiAsUtf8(directory).text);
        CloseHandle(handle);
        return false;
    }
    CloseHandle(handle);
    return true;
}

bool platformSameFile(std::FILE* first, std::FILE* second, bool& same, Failure& failure) {
    if (first == nullptr || second == nullptr) {
        setSystemFailure(failure, ERROR_INVALID_PARAMETER,
                         "unable to compare a file that is not open");
        return false;
    }
    // The 128-bit file id with the 64-bit volume serial where the system gives them: the older
    // 64-bit index is not unique on ReFS, and two files taken for one would refuse a good update,
    // or one file taken for two merge a database into itself.
    FileIdentity a;
    FileIdentity b;
    HANDLE firstHandle = streamHandle(first);
    HANDLE secondHandle = streamHandle(second);
    if (firstHandle == INVALID_HANDLE_VALUE || secondHandle == INVALID_HANDLE_VALUE ||
        !fileIdentity(firstHandle, a) || !fileIdentity(secondHandle, b)) {
        setSystemFailure(failure, GetLastError(),
                         "unable to tell whether two databases are one file");
        return false;
    }
    same = sameIdentity(a, b);
    return true;
}

std::FILE* platformOpenScratchStream(Failure& failure) {
    wchar_t folder[widePathSize];
    DWORD length = GetTempPathW(static_cast<DWORD>(widePathSize), folder);
    if (length == 0 || length >= widePathSize) {
        setSystemFailure(failure, length == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE,
                         "unable to find the temporary folder");
        return nullptr;
    }
    // Shared with no one, and deleted by the system with its last handle: the stream's close,
    // or the end of the process however it ends.
    wchar_t name[widePathSize];
    DWORD error;
    HANDLE file = createTemporary(folder, FILE_FLAG_DELETE_ON_CLOSE, name, error);
    if (file == INVALID_HANDLE_VALUE) {
        setSystemFailure(failure, error, "unable to make a scratch file in '%s'",
                         wideAsUtf8(folder).text);
        return nullptr;
    }
    // The runtime refuses a descriptor or a stream only when it has none left to give.
    int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
    if (descriptor == -1) {
        setSystemFailure(failure, ERROR_TOO_MANY_OPEN_FILES,
                         "unable to open a stream on the scratch file '%s'", wideAsUtf8(name).text);
        CloseHandle(file);
        return nullptr;
    }
    std::FILE* stream = _fdopen(descriptor, "w+b");
    if (stream == nullptr) {
        setSystemFailure(failure, ERROR_TOO_MANY_OPEN_FILES,
                         "unable to open a stream on the scratch file '%s'", wideAsUtf8(name).text);
        _close(descriptor);  // and with it the handle
    }
    return stream;
}

void platformRemoveLeftovers(const char* directory) {
    if (directory == nullptr) {
        return;
    }
    char pattern[platformPathSize + 16];
    std::size_t length = std::strlen(directory);
    const char* separator =
        length > 0 && (directory[length - 1] == '\\' || directory[length - 1] == '/') ? "" : "\\";
    int written = std::snprintf(pattern, sizeof pattern, "%s%srup*.tmp", directory, separator);
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof pattern) {
        return;
    }
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA(pattern, &entry);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        // The pattern also matches short names and other programs' "rup..." files: only our
        // own form goes.
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
            !isTemporaryName(entry.cFileName)) {
            continue;
        }
        char path[platformPathSize + MAX_PATH];
        std::snprintf(path, sizeof path, "%s%s%s", directory, separator, entry.cFileName);
        // Under Wine a delete of a host symlink removes what it leads to: a link of that name is
        // no temporary of ours, and stays.
        bool isLink = true;
        Failure untold;
        if (!judgeLink(path, isLink, untold)) {
            logLine("A temporary file left by an earlier run, '%s', was left alone: %s.",
                    ansiAsUtf8(path).text, failureText(untold));
            continue;
        }
        if (isLink) {
            logLine(
                "'%s' has the name of a temporary file of ours but is a link; it was left "
                "alone.",
                ansiAsUtf8(path).text);
            continue;
        }
        // A live copy's temporary is shared with no one, so it cannot be removed here.
        if (DeleteFileA(path)) {
            logLine("A temporary file left by an earlier run, '%s', was removed.",
                    ansiAsUtf8(path).text);
        } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {  // gone since the listing
            Failure undeleted;
            setSystemFailure(undeleted, GetLastError(), "unable to remove '%s'",
                             ansiAsUtf8(path).text);
            logLine("A temporary file left by an earlier run, '%s', could not be removed: %s.",
                    ansiAsUtf8(path).text, failureText(undeleted));
        }
    } while (FindNextFileA(search, &entry));
    FindClose(search);
}
