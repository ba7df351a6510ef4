#include "win32util.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

constexpr const wchar_t* tempPrefix = L"rup";
constexpr const wchar_t* tempSuffix = L".tmp";

// A name to try next. Uniqueness comes from CREATE_NEW and retrying; the mix only keeps runs
// that start at the same time from trying the same names one after the other.
unsigned long nextTemporaryNumber() {
    static unsigned long long state = 0;
    if (state == 0) {
        LARGE_INTEGER counter;
        QueryPerformanceCounter(&counter);
        state = static_cast<unsigned long long>(counter.QuadPart) ^
                (static_cast<unsigned long long>(GetCurrentProcessId()) << 32);
    }
    state += 0x9E3779B97F4A7C15ull;
    unsigned long long z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<unsigned long>(z & 0xFFFFFFFFu);
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool ansiToWide(const char* text, wchar_t* out, std::size_t size) {
    if (text == nullptr || size == 0 || size > 0x7FFFFFFF) {
        return false;
    }
    return MultiByteToWideChar(CP_ACP, 0, text, -1, out, static_cast<int>(size)) > 0;
}

LogText wideAsUtf8(const wchar_t* text) {
    LogText converted;
    converted.text[0] = '\0';
    if (text == nullptr) {
        return converted;
    }
    int written = WideCharToMultiByte(CP_UTF8, 0, text, -1, converted.text,
                                      static_cast<int>(sizeof converted.text), nullptr, nullptr);
    if (written <= 0) {
        // Too long: as much as fits, whole characters only.
        std::size_t length = std::wcslen(text);
        while (length > 0 && written <= 0) {
            length = length * 3 / 4;
            if (length > 0 && text[length] >= 0xDC00 && text[length] <= 0xDFFF) {
                --length;  // never split a surrogate pair
            }
            written =
                WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), converted.text,
                                    static_cast<int>(sizeof converted.text - 1), nullptr, nullptr);
        }
        converted.text[written > 0 ? written : 0] = '\0';
    }
    return converted;
}

LogText ansiAsUtf8(const char* text) {
    wchar_t wide[widePathSize];
    if (!ansiToWide(text, wide, widePathSize)) {
        return asUtf8(text);
    }
    return wideAsUtf8(wide);
}

void systemErrorText(DWORD code, char* out, std::size_t size) {
    if (size == 0) {
        return;
    }
    wchar_t message[512];
    DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                       message, sizeof message / sizeof message[0], nullptr);
    while (length > 0 && (message[length - 1] == L'\r' || message[length - 1] == L'\n' ||
                          message[length - 1] == L' ' || message[length - 1] == L'.')) {
        --length;
    }
    if (length == 0) {
        std::snprintf(out, size, "error %lu", static_cast<unsigned long>(code));
        return;
    }
    message[length] = L'\0';
    // Some of the system's texts run over several lines; a cause is one line of the log.
    DWORD kept = 0;
    for (DWORD i = 0; i < length; ++i) {
        bool lineBreak = message[i] == L'\r' || message[i] == L'\n';
        if (!lineBreak) {
            message[kept++] = message[i];
        } else if (kept > 0 && message[kept - 1] != L' ') {
            message[kept++] = L' ';
        }
    }
    message[kept] = L'\0';
    std::snprintf(out, size, "%s", wideAsUtf8(message).text);
}

FailureKind failureKindOf(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return FailureKind::NotFound;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return FailureKind::AlreadyExists;
        case ERROR_ACCESS_DENIED:
            return FailureKind::AccessDenied;
        case ERROR_WRITE_PROTECT:
            return FailureKind::ReadOnly;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return FailureKind::InUse;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return FailureKind::NoSpace;
        default:
            return FailureKind::Other;
    }
}

void setSystemFailure(Failure& failure, DWORD code, const char* format, ...) {
    char what[failureTextSize];
    std::va_list arguments;
    va_start(arguments, format);
    int written = std::vsnprintf(what, sizeof what, format, arguments);
    va_end(arguments);
    if (written < 0) {
        what[0] = '\0';
    }
    char reason[512];
    systemErrorText(code, reason, sizeof reason);
    setFailure(failure, failureKindOf(code), code, "%s: %s", what, reason);
}

bool splitFullPath(const wchar_t* path, wchar_t* full, wchar_t* folder) {
    wchar_t* filePart = nullptr;
    DWORD length = GetFullPathNameW(path, static_cast<DWORD>(widePathSize), full, &filePart);
    if (length == 0 || length >= widePathSize || filePart == nullptr) {
        return false;  // too long, or a folder's name ending in a backslash
    }
    std::size_t folderLength = static_cast<std::size_t>(filePart - full);
    std::wmemcpy(folder, full, folderLength);
    folder[folderLength] = L'\0';
    return true;
}

bool isPlainFile(const wchar_t* name) {
    DWORD attributes = GetFileAttributesW(name);
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

HANDLE createTemporary(const wchar_t* folder, DWORD extraFlags, wchar_t* name, DWORD& error) {
    error = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 64 && error == ERROR_FILE_EXISTS; ++attempt) {
        int written = std::swprintf(name, widePathSize, L"%ls%ls%08lx%ls", folder, tempPrefix,
                                    nextTemporaryNumber(), tempSuffix);
        if (written < 0) {
            error = ERROR_FILENAME_EXCED_RANGE;
            return INVALID_HANDLE_VALUE;
        }
        // Shared with no one, FILE_SHARE_DELETE above all: the file cannot be removed or
        // renamed under us, and a leftover clean-up cannot take a live copy's temporary.
        HANDLE file = CreateFileW(name, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL | extraFlags, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            error = ERROR_SUCCESS;
            return file;
        }
        error = GetLastError();
        // Under Wine a create can fail after it made the file (the server checks sharing once
        // the file is there). A name that was free for this call and is taken now was taken by
        // it: the file is ours, and goes. A folder or a link under the name is not ours.
        if (error != ERROR_FILE_EXISTS && isPlainFile(name)) {
            DeleteFileW(name);
        }
    }
    return INVALID_HANDLE_VALUE;
}

bool renameByHandle(HANDLE file, const wchar_t* target, bool replace) {
    std::size_t length = std::wcslen(target);
    if (length >= widePathSize) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    // FILE_RENAME_INFO ends in a variable-length name; the system reads it NUL-terminated.
    alignas(FILE_RENAME_INFO) unsigned char
        buffer[sizeof(FILE_RENAME_INFO) + widePathSize * sizeof(wchar_t)];
    std::memset(buffer, 0, sizeof buffer);
    FILE_RENAME_INFO* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer);
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
    std::wmemcpy(info->FileName, target, length + 1);
    DWORD size = static_cast<DWORD>(sizeof(FILE_RENAME_INFO) + length * sizeof(wchar_t));
    return SetFileInformationByHandle(file, FileRenameInfo, info, size) != 0;
}

void discardByHandle(HANDLE file, const wchar_t* name) {
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = TRUE;
    SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
    CloseHandle(file);
    // The disposition removes the file at the close. Under Wine it may not: a handle whose name
    // the server could not resolve as it opened the file has no name to remove, and a removal
    // that fails at the close is not reported. Then the file goes by its name, which this run
    // made and held unshared until just now; a folder or a link under it is not ours.
    if (name == nullptr || !isPlainFile(name)) {
        return;
    }
    DeleteFileW(name);
}

bool isTemporaryName(const char* name) {
    if (name == nullptr || std::strncmp(name, "rup", 3) != 0) {
        return false;
    }
    std::size_t digits = 0;
    while (isHexDigit(name[3 + digits])) {
        ++digits;
    }
    return digits >= 1 && digits <= 8 && std::strcmp(name + 3 + digits, ".tmp") == 0;
}
