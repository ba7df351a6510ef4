// The run log: "rosterupdate.log" in the working folder, or in the system's temporary folder
// when the working folder cannot be written (an update unpacked to a read-only medium).
#include <windows.h>

#include <cstring>
#include <cwchar>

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
        discardByHandle(temp);
        return false;
    }
    CloseHandle(temp);
    return true;
}

// Opens the log at `path`, making it when it is not there. A log this run makes is opened with
// the right to delete it too, so that a run that cannot write it takes it away again through
// the same handle: never another run's log of that name. `created` says which it was.
HANDLE openLog(const wchar_t* path, bool& created, DWORD& error) {
    constexpr DWORD access = GENERIC_READ | FILE_APPEND_DATA;
    HANDLE log = CreateFileW(path, access | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    created = log != INVALID_HANDLE_VALUE;
    if (created) {
        return log;
    }
    DWORD createError = GetLastError();
    log = CreateFileW(path, access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                      nullptr);
    if (log == INVALID_HANDLE_VALUE) {
        // Nothing there and nothing made: the reason it could not be made is the one to tell.
        error = GetLastError() == ERROR_FILE_NOT_FOUND ? createError : GetLastError();
    }
    return log;
}

// Closes the log; one this run made and could not write goes again.
void closeLog(HANDLE log, bool created, bool written) {
    if (created && !written) {
        discardByHandle(log);
    } else {
        CloseHandle(log);
    }
}

// Appends the report to the log at `path`. False with the system's error in `error`, read
// where the call failed, before any clean-up can change it.
bool appendToLog(const wchar_t* path, const char* report, std::size_t length, DWORD& error) {
    bool created = false;
    HANDLE log = openLog(path, created, error);
    if (log == INVALID_HANDLE_VALUE) {
        return false;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(log, &size)) {
        error = GetLastError();
        closeLog(log, created, false);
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
        closeLog(log, created, written);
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
    closeLog(log, created, !created);
    return read && rewriteLog(window, path, report, length, error);
}

bool writeLogAt(const wchar_t* path, const char* report, std::size_t length, Failure& failure) {
    DWORD error = ERROR_SUCCESS;
    if (appendToLog(path, report, length, error)) {
        return true;
    }
    if (error == ERROR_SUCCESS) {
        error = ERROR_WRITE_FAULT;  // a write that took nothing, without a word from the system
    }
    setSystemFailure(failure, error, "unable to write the log '%s'", wideAsUtf8(path).text);
    return false;
}

}  // namespace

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
