// File operations of an update through the Windows file API.
//
// Copies go through a temporary file in the target's folder that is flushed to disk before it
// takes the target's name, so a target is never seen half-written, even after a power cut.
// Renames never replace a file.
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {

// Our temporary files are "rup<hex>.tmp", recognisable as this program's leftovers.
constexpr const char* tempPrefix = "rup";

// The folder part of `path` ("." for a bare name, which is relative to the working folder).
bool folderOf(const char* path, char* folder, std::size_t size) {
    const char* lastSeparator = nullptr;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/') {
            lastSeparator = p;
        }
    }
    if (lastSeparator == nullptr) {
        return std::snprintf(folder, size, ".") == 1;
    }
    // "C:\x" keeps its root backslash: "C:" alone would mean the drive's current folder.
    std::size_t length = static_cast<std::size_t>(lastSeparator - path);
    if (length == 0 || path[length - 1] == ':') {
        ++length;
    }
    if (length >= size) {
        return false;
    }
    std::memcpy(folder, path, length);
    folder[length] = '\0';
    return true;
}

// Removes a temporary file of ours, even when the copy gave it the source's read-only bit.
void removeTemp(const char* temp) {
    SetFileAttributesA(temp, FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(temp);
}

// Puts the copy's bytes on disk. The copy is the game's working database, which must stay
// writable, so a read-only bit taken over from the source is dropped first (flushing needs
// write access anyway).
bool flushToDisk(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        !SetFileAttributesA(path, attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
        return false;
    }
    HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool flushed = FlushFileBuffers(file) != 0;
    bool closed = CloseHandle(file) != 0;
    return flushed && closed;
}

}  // namespace

std::FILE* platformOpenStream(const char* path, const char* mode) {
    if (path == nullptr || mode == nullptr) {
        return nullptr;
    }
    // The C runtime's fopen shares the file for reading and writing with other processes.
    return std::fopen(path, mode);
}

bool platformSyncStream(std::FILE* stream) {
    if (stream == nullptr || std::fflush(stream) != 0) {
        return false;
    }
    // _commit is FlushFileBuffers on the descriptor's handle.
    return _commit(_fileno(stream)) == 0;
}

bool platformCopyFile(const char* source, const char* target, bool failIfExists) {
    if (source == nullptr || target == nullptr) {
        return false;
    }
    if (failIfExists && GetFileAttributesA(target) != INVALID_FILE_ATTRIBUTES) {
        return false;  // checked again, without a race, by the final move
    }
    char folder[platformPathSize];
    char temp[MAX_PATH];
    // GetTempFileNameA creates the file, so the name is ours alone; it fails when the target's
    // folder does not exist, which is not created here.
    if (!folderOf(target, folder, sizeof folder) ||
        GetTempFileNameA(folder, tempPrefix, 0, temp) == 0) {
        return false;
    }
    DWORD moveFlags = MOVEFILE_WRITE_THROUGH;
    if (!failIfExists) {
        moveFlags |= MOVEFILE_REPLACE_EXISTING;
    }
    if (!CopyFileA(source, temp, FALSE) || !flushToDisk(temp) ||
        !MoveFileExA(temp, target, moveFlags)) {
        removeTemp(temp);
        return false;
    }
    return true;
}

bool platformRenameFile(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) {
        return false;
    }
    // Without MOVEFILE_REPLACE_EXISTING an existing `to` makes the move fail and leaves both
    // names alone. Across volumes the file is copied and the source deleted; write-through
    // returns only once that is on disk.
    return MoveFileExA(from, to, MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH) != 0;
}

bool platformDeleteFile(const char* path) {
    return path != nullptr && DeleteFileA(path) != 0;
}

bool platformFileExists(const char* path) {
    if (path == nullptr) {
        return false;
    }
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool platformSyncDirectory(const char* directory) {
    if (directory == nullptr) {
        return false;
    }
    // The swap's renames are already on disk (MOVEFILE_WRITE_THROUGH). What is left is the
    // removal of the backup: a backup that came back after a power cut would stop every later
    // update. A directory handle can be flushed on NTFS; where it cannot, false says so.
    HANDLE handle = CreateFileA(directory, GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool flushed = FlushFileBuffers(handle) != 0;
    CloseHandle(handle);
    return flushed;
}
