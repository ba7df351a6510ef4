// Held folders, and what a name in one holds, through the Win32 API (folders.h).
#include "folders.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

void closeIfOpen(HANDLE& file) {
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
    }
}

// Whether the file open as `file` is the one its name should lead to: the folder's final path
// and the name, or the name's long form (a short 8.3 spelling never matches a final path). A
// host file symlink under Wine opens its target, and so leads elsewhere.
bool leadsToItsName(const PlatformFolder* folder, const FolderName& name, HANDLE file,
                    bool& matches) {
    wchar_t actual[widePathSize];
    if (!finalPathOf(file, actual, widePathSize)) {
        return false;
    }
    wchar_t expected[widePathSize];
    std::swprintf(expected, widePathSize, L"%ls%ls", folder->base, name.name);
    matches = !linkDecision(0, 0, actual, expected);
    if (matches) {
        return true;
    }
    wchar_t longPath[widePathSize];
    DWORD length = GetLongPathNameW(name.full, longPath, static_cast<DWORD>(widePathSize));
    const wchar_t* leaf =
        length > 0 && length < widePathSize ? std::wcsrchr(longPath, L'\\') : nullptr;
    if (leaf != nullptr && leaf[1] != L'\0') {
        std::swprintf(expected, widePathSize, L"%ls%ls", folder->base, leaf + 1);
        matches = !linkDecision(0, 0, actual, expected);
    }
    return true;
}

}  // namespace

bool isMissingError(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

PlatformFolder* platformOpenFolder(const char* directory, Failure& failure) {
    if (directory == nullptr) {
        setSystemFailure(failure, ERROR_INVALID_PARAMETER, "unable to open a missing folder");
        return nullptr;
    }
    const char* shown = directory[0] != '\0' ? directory : ".";
    wchar_t wide[widePathSize];
    if (std::strlen(directory) >= platformPathSize || !ansiToWide(shown, wide, widePathSize)) {
        setSystemFailure(failure, ERROR_FILENAME_EXCED_RANGE, "unable to open the folder '%s'",
                         ansiAsUtf8(shown).text);
        return nullptr;
    }
    // Followed as Windows follows links (no FILE_FLAG_OPEN_REPARSE_POINT), once. Not shared for
    // deletion: the folder cannot be renamed or removed while this handle is open.
    HANDLE handle = CreateFileW(wide, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        setSystemFailure(failure, GetLastError(), "unable to open the folder '%s'",
                         ansiAsUtf8(shown).text);
        return nullptr;
    }
    PlatformFolder* folder = static_cast<PlatformFolder*>(std::calloc(1, sizeof(PlatformFolder)));
    BY_HANDLE_FILE_INFORMATION info;
    DWORD error = ERROR_SUCCESS;
    if (folder == nullptr) {
        error = ERROR_NOT_ENOUGH_MEMORY;
    } else if (!GetFileInformationByHandle(handle, &info)) {
        error = GetLastError();
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        error = ERROR_DIRECTORY;
    } else if (!fileIdentity(handle, folder->identity) ||
               !finalPathOf(handle, folder->base, widePathSize - 1)) {
        error = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_INVALID_HANDLE;
    }
    if (error != ERROR_SUCCESS) {
        setSystemFailure(failure, error, "unable to open the folder '%s'", ansiAsUtf8(shown).text);
        if (error == ERROR_DIRECTORY) {
            failure.kind = FailureKind::NotFound;  // a file is no folder to work in
        }
        CloseHandle(handle);
        std::free(folder);
        return nullptr;
    }
    std::size_t length = std::wcslen(folder->base);
    if (length == 0 || folder->base[length - 1] != L'\\') {
        folder->base[length] = L'\\';
        folder->base[length + 1] = L'\0';
    }
    folder->handle = handle;
    std::snprintf(folder->path, sizeof folder->path, "%s", directory);
    return folder;
}

void platformCloseFolder(PlatformFolder* folder) {
    if (folder == nullptr) {
        return;
    }
    CloseHandle(folder->handle);
    std::free(folder);
}

const char* platformFolderPath(const PlatformFolder* folder) {
    return folder != nullptr ? folder->path : "";
}

bool folderNameOf(const PlatformFolder* folder, const char* name, FolderName& out,
                  const char* doing, Failure& failure) {
    out.name[0] = L'\0';
    out.full[0] = L'\0';
    const char* path = folder != nullptr ? folder->path : "";
    const char* given = name != nullptr ? name : "";
    std::size_t pathLength = std::strlen(path);
    const char* separator =
        pathLength == 0 || path[pathLength - 1] == '\\' || path[pathLength - 1] == '/' ? "" : "\\";
    char joined[platformPathSize + MAX_PATH + 2];
    std::snprintf(joined, sizeof joined, "%s%s%s", path, separator, given);
    std::snprintf(out.shown, sizeof out.shown, "%s", ansiAsUtf8(joined).text);
    bool single = name != nullptr && name[0] != '\0' && std::strcmp(name, ".") != 0 &&
                  std::strcmp(name, "..") != 0 && std::strpbrk(name, "\\/") == nullptr;
    if (folder == nullptr || !single) {
        setSystemFailure(failure, ERROR_INVALID_PARAMETER, "unable to %s '%s'", doing, out.shown);
        return false;
    }
    if (!ansiToWide(name, out.name, sizeof out.name / sizeof out.name[0]) ||
        std::swprintf(out.full, widePathSize, L"%ls%ls", folder->base, out.name) < 0) {
        setSystemFailure(failure, ERROR_FILENAME_EXCED_RANGE, "unable to %s '%s'", doing,
                         out.shown);
        return false;
    }
    return true;
}

bool openName(const PlatformFolder* folder, const FolderName& name, DWORD access, DWORD sharing,
              DWORD flags, bool asFile, OpenedName& opened, DWORD& error) {
    opened.handle = INVALID_HANDLE_VALUE;
    opened.link = false;
    HANDLE file = CreateFileW(name.full, access, sharing, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | flags, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return false;
    }
    FILE_ATTRIBUTE_TAG_INFO tag;
    bool read = GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) != 0;
    if (read && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        opened.link = isNameSurrogateTag(tag.FileAttributes, tag.ReparseTag);
        if (!opened.link && asFile) {
            // A placeholder or a deduplicated file: what it stands for is the file itself.
            closeIfOpen(file);
            file = CreateFileW(name.full, access, sharing, nullptr, OPEN_EXISTING, flags, nullptr);
            if (file == INVALID_HANDLE_VALUE) {
                error = GetLastError();
                return false;
            }
        }
    }
    bool matches = true;
    if (read && !opened.link) {
        read = leadsToItsName(folder, name, file, matches);
        opened.link = !matches;
    }
    read = read && fileIdentity(file, opened.identity);
    if (!read) {
        error = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_INVALID_HANDLE;
        CloseHandle(file);
        return false;
    }
    opened.attributes = tag.FileAttributes;
    opened.reparseTag = tag.ReparseTag;
    opened.handle = file;
    error = ERROR_SUCCESS;
    return true;
}

bool identityAt(const PlatformFolder* folder, const FolderName& name, FileIdentity& identity,
                DWORD& error) {
    OpenedName opened;
    if (!openName(folder, name, FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  FILE_FLAG_BACKUP_SEMANTICS, false, opened, error)) {
        return false;
    }
    identity = opened.identity;
    CloseHandle(opened.handle);
    return true;
}

bool platformLookUp(PlatformFolder* folder, const char* name, PlatformEntry& entry,
                    Failure& failure) {
    entry = PlatformEntry{};
    FolderName named;
    if (!folderNameOf(folder, name, named, "look up", failure)) {
        return false;
    }
    // Opened for its attributes only, sharing everything: no other program is kept from
    // anything, and a folder opens too.
    OpenedName opened;
    DWORD error = ERROR_SUCCESS;
    if (!openName(folder, named, FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  FILE_FLAG_BACKUP_SEMANTICS, false, opened, error)) {
        if (isMissingError(error)) {
            return true;  // None: nothing there
        }
        setSystemFailure(failure, error, "unable to look up '%s'", named.shown);
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    bool read = GetFileInformationByHandle(opened.handle, &info) != 0;
    error = GetLastError();
    DWORD type = FILE_TYPE_DISK;
    if (read && !opened.link && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        type = GetFileType(opened.handle);
    }
    CloseHandle(opened.handle);
    if (!read) {
        setSystemFailure(failure, error, "unable to look up '%s'", named.shown);
        return false;
    }
    if (opened.link) {
        entry.kind = PlatformEntryKind::Link;
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        entry.kind = PlatformEntryKind::Folder;
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0 || type != FILE_TYPE_DISK) {
        entry.kind = PlatformEntryKind::Other;
    } else {
        entry.kind = PlatformEntryKind::File;
    }
    entry.volume = opened.identity.volume;
    unsigned long long id = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        id |= static_cast<unsigned long long>(opened.identity.id[i]) << (8 * i);
    }
    entry.file = id;
    entry.size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    entry.lastWrite = static_cast<long long>(
        (static_cast<unsigned long long>(info.ftLastWriteTime.dwHighDateTime) << 32) |
        info.ftLastWriteTime.dwLowDateTime);
    entry.links = info.nNumberOfLinks;
    return true;
}
