// The run log: "rosterupdate.log" in the working folder, or in the system's temporary folder
// when the working folder cannot be written (an update unpacked to a read-only medium).
//
// The log is never written through a link or into a file with a second name: the working
// folder is the user's, and an elevated run would append to whatever file a link planted
// there leads to. Such a log is left alone and the report goes to the temporary folder.
#include "log.h"

#include <windows.h>

#include <cstring>
#include <cwchar>

#include "guards.h"
#include "platform/platform.h"
#include "runlog/runlog.h"
#include "win32util.h"

namespace {

constexpr const wchar_t* logName = L"rosterupdate.log";

// The kept part of a log that is cut back; untouched until a log grows that far.
char existingLog[logMaxSize];

bool writeAll(HANDLE file, const char* bytes, std::size_t length) {
    while (length > 0) {
        DWORD chunk = length > 0x40000000 ? 0x40000000 : static_cast<DWORD>(length);
        DWORD put = 0;
        if (!WriteFile(file, bytes, chunk, &put, nullptr) || put == 0) {
            return false;
        }
        bytes += put;
        length -= put;
    }
    return true;
}

bool readAt(HANDLE file, long long offset, char* out, std::size_t length) {
    LARGE_INTEGER at;
    at.QuadPart = offset;
    if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) {
        return false;
    }
    while (length > 0) {
        DWORD got = 0;
        if (!ReadFile(file, out, static_cast<DWORD>(length), &got, nullptr) || got == 0) {
            return false;
        }
        out += got;
        length -= got;
    }
    return true;
}

// Writes the kept end of the log (already read into existingLog) and the report to a
// temporary that then replaces the log, so a run stopped half-way leaves the old log, never a
// cut one. False with the system's error in `error`.
bool rewriteLog(std::size_t window, const wchar_t* path, const char* report, std::size_t length,
                DWORD& error) {
    std::size_t keepFrom = logKeepFrom(existingLog, window, length, logMaxSize);
    wchar_t full[widePathSize];
    wchar_t folder[widePathSize];
    wchar_t tempName[widePathSize];
    if (!splitFullPath(path, full, folder)) {
        error = ERROR_FILENAME_EXCED_RANGE;
        return false;
    }
    HANDLE temp = createTemporary(folder, 0, tempName, error);
    if (temp == INVALID_HANDLE_VALUE) {
        return false;
    }
    if (!writeAll(temp, existingLog + keepFrom, window - keepFrom) ||
        !writeAll(temp, report, length) || !FlushFileBuffers(temp) ||
        !renameByHandle(temp, full, true)) {
        error = GetLastError();
        discardByHandle(temp, tempName);
        return false;
    }
    CloseHandle(temp);
    return true;
}

// Whether the name `path` is a name-surrogate reparse point, judged on the name itself, never
// what it leads to. False when it could not be opened: `exists` says whether that was because
// nothing is there.
bool nameIsSurrogate(const wchar_t* path, bool& exists, DWORD& error) {
    exists = false;
    HANDLE name = CreateFileW(
        path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (name == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return false;
    }
    exists = true;
    bool surrogate = false;
    bool read = isNameSurrogateLink(name, surrogate);
    error = GetLastError();
    CloseHandle(name);
    // A name whose kind cannot be read is not written through either.
    return !read || surrogate;
}

// Whether the open `log` is the plain file of one name that `path` names (`plain`): its final
// path is the folder's own and the name, and it has no other name. False, with the system's
// error, when that cannot be told.
bool judgeLog(HANDLE log, const wchar_t* path, bool& plain, DWORD& error) {
    wchar_t full[widePathSize];
    wchar_t folder[widePathSize];
    wchar_t actual[widePathSize];
    wchar_t folderFinal[widePathSize];
    BY_HANDLE_FILE_INFORMATION information;
    if (!splitFullPath(path, full, folder) || !finalPathOf(log, actual, widePathSize) ||
        !GetFileInformationByHandle(log, &information)) {
        error = GetLastError();
        return false;
    }
    HANDLE directory = CreateFileW(folder, FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    bool known =
        directory != INVALID_HANDLE_VALUE && finalPathOf(directory, folderFinal, widePathSize);
    error = GetLastError();
    if (directory != INVALID_HANDLE_VALUE) {
        CloseHandle(directory);
    }
    if (!known) {
        return false;
    }
    std::size_t folderLength = std::wcslen(folderFinal);
    const wchar_t* separator =
        folderLength > 0 && folderFinal[folderLength - 1] == L'\\' ? L"" : L"\\";
    wchar_t expected[widePathSize];
    int written = std::swprintf(expected, widePathSize, L"%ls%ls%ls", folderFinal, separator,
                                full + std::wcslen(folder));
    if (written < 0) {
        error = ERROR_FILENAME_EXCED_RANGE;
        return false;
    }
    plain = logMayBeWritten(linkDecision(0, 0, actual, expected), information.nNumberOfLinks);
    return true;
}

// Opens the log at `path` for appending, creating it when there is none: a name that is a link
// is refused before anything is opened through it (`refused` set), and a new log is made only
// where no name is, so that a dangling link never makes its target. A log this run makes is
// opened with the right to delete it too (`created`), so that a run that cannot write it takes
// it away again through the same handle: never another run's log of that name.
// INVALID_HANDLE_VALUE with the system's error in `error` otherwise.
HANDLE openLog(const wchar_t* path, bool& refused, bool& created, DWORD& error) {
    constexpr DWORD access = GENERIC_READ | FILE_APPEND_DATA;
    bool exists = false;
    if (nameIsSurrogate(path, exists, error)) {
        refused = true;
        return INVALID_HANDLE_VALUE;
    }
    if (exists) {
        // Opened the usual way, so that a cloud-synced log is brought in before it is written.
        HANDLE log = CreateFileW(path, access, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (log != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_NOT_FOUND) {
            error = GetLastError();
            return log;
        }
    } else if (error != ERROR_FILE_NOT_FOUND) {
        return INVALID_HANDLE_VALUE;
    }
    HANDLE log = CreateFileW(path, access | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    error = GetLastError();
    created = log != INVALID_HANDLE_VALUE;
    return log;
}

// Closes the log; one this run made and could not write goes again (by its `path` too, unless
// that is null: a name that leads elsewhere).
void closeLog(HANDLE log, bool created, bool written, const wchar_t* path) {
    if (created && !written) {
        discardByHandle(log, path);
    } else {
        CloseHandle(log);
    }
}

// Appends the report to the log at `path`. False with the system's error in `error`, read
// where the call failed, before any clean-up can change it; `refused` when the log is a link
// or has another name.
bool appendToLog(const wchar_t* path, const char* report, std::size_t length, bool& refused,
                 DWORD& error) {
    bool created = false;
    HANDLE log = openLog(path, refused, created, error);
    if (log == INVALID_HANDLE_VALUE) {
        return false;
    }
    // Judged on the handle that writes: a link put in place after the name was looked at leads
    // to another file, whose final path gives it away.
    bool plain = false;
    bool judged = judgeLog(log, path, plain, error);
    if (!judged || !plain) {
        refused = judged;
        closeLog(log, created, false, nullptr);
        return false;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(log, &size)) {
        error = GetLastError();
        closeLog(log, created, false, path);
        return false;
    }
    unsigned long long existing = static_cast<unsigned long long>(size.QuadPart);
    if (existing + length <= logMaxSize) {
        // A log cut off mid-line (a full disk) still gets each run on lines of its own.
        char last = '\n';
        if (existing > 0 && !readAt(log, size.QuadPart - 1, &last, 1)) {
            last = '\n';
        }
        bool written = (last == '\n' || writeAll(log, "\n", 1)) && writeAll(log, report, length);
        if (!written) {
            error = GetLastError();
        }
        closeLog(log, created, written, path);
        return written;
    }
    // Only the last logMaxSize bytes can stay; older ones are not even read.
    std::size_t window = existing > logMaxSize ? logMaxSize : static_cast<std::size_t>(existing);
    bool read = readAt(log, size.QuadPart - static_cast<long long>(window), existingLog, window);
    if (!read) {
        error = GetLastError();
    }
    // Closed before the rename: the log is not shared for deleting, so it could not be
    // replaced while open. An empty log this run made goes: the rename gives the name again,
    // and a rewrite that fails leaves nothing.
    closeLog(log, created, !created, path);
    return read && rewriteLog(window, path, report, length, error);
}

bool writeLogAt(const wchar_t* path, const char* report, std::size_t length, Failure& failure) {
    DWORD error = ERROR_SUCCESS;
    bool refused = false;
    if (appendToLog(path, report, length, refused, error)) {
        return true;
    }
    if (refused) {
        setFailure(failure, FailureKind::AccessDenied, 0,
                   "unable to use the log '%s': it is a link, or a file with another name",
                   wideAsUtf8(path).text);
        return false;
    }
    if (error == ERROR_SUCCESS) {
        error = ERROR_WRITE_FAULT;  // a write that took nothing, without a word from the system
    }
    setSystemFailure(failure, error, "unable to write the log '%s'", wideAsUtf8(path).text);
    return false;
}

}  // namespace

bool logMayBeWritten(bool isLink, DWORD linkCount) {
    return !isLink && linkCount == 1;
}

bool platformWriteLog(const char* report, std::size_t length, Failure& failure) {
    if (report == nullptr) {
        setSystemFailure(failure, ERROR_INVALID_PARAMETER,
                         "unable to write the log without a report");
        return false;
    }
    if (length == 0) {
        setFailure(failure, FailureKind::Other, 0, "unable to write an empty report to the log");
        return false;
    }
    if (writeLogAt(logName, report, length, failure)) {
        return true;
    }
    // Without a temporary folder, the working folder's cause is the one to tell.
    wchar_t path[widePathSize];
    DWORD folderLength = GetTempPathW(static_cast<DWORD>(widePathSize), path);
    if (folderLength == 0 || folderLength + std::wcslen(logName) >= widePathSize) {
        return false;
    }
    std::wcscat(path, logName);
    return writeLogAt(path, report, length, failure);
}

void platformEchoFailure(const char*) {
    // A Windows program started from Explorer has no console; the log and the box tell it.
}

LogText platformPathText(const char* path) {
    // The layer's paths are ANSI, in whatever code page the system has (1250 on a Czech
    // Windows), not Windows-1252.
    return ansiAsUtf8(path != nullptr ? path : "");
}
