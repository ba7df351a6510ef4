// File operations of an update through the Windows file API, each on one name in a held folder
// (folders.h).
//
// A copy goes through a temporary file of ours in the target's folder, written and flushed to
// disk through the one handle that created it, and given the target's name through that same
// handle: no one else can open, remove or rename it in between, and the target's name never
// holds a half-written file, even after a power cut. Renames never replace a file; only the
// replacing rename (platformReplaceFile) does, within one folder.
//
// What is still reached by path, and why: every call below a held folder names the file by the
// folder's final path and the name. Under Wine 8 a rename by handle with a RootDirectory fails
// through SetFileInformationByHandle and, through NtSetInformationFile, renames whatever is at
// the path the handle was opened by; a delete by handle of a file moved since it was opened
// reports success and deletes nothing; and wineserver does every open on host paths anyway.
// Relative opens would buy nothing there, and on Windows the held folder's handle denies its
// renaming and removal, so its path keeps leading to it. What a name holds is checked by its
// identity before and after each rename and delete instead.
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "elevation.h"
#include "folders.h"
#include "guards.h"
#include "platform/platform.h"
#include "runlog/runlog.h"
#include "win32util.h"

namespace {

// One read and one write per megabyte keeps a copy of the game's database to a few calls.
constexpr DWORD copyChunkSize = 1u << 20;
unsigned char copyBuffer[copyChunkSize];

constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// How a failure's text shows the file `full` (a temporary of ours) of `folder`: the folder's
// path as given and the file's name.
LogText shownIn(const PlatformFolder* folder, const wchar_t* full) {
    const wchar_t* leaf = std::wcsrchr(full, L'\\');
    leaf = leaf != nullptr ? leaf + 1 : full;
    LogText name = wideAsUtf8(leaf);
    LogText shown;
    const char* path = folder->path;
    std::size_t length = std::strlen(path);
    const char* separator = length == 0 || path[length - 1] == '\\' ? "" : "\\";
    std::snprintf(shown.text, sizeof shown.text, "%s%s%s", ansiAsUtf8(path).text, separator,
                  name.text);
    return shown;
}

// The folder as a failure's text shows it, ending in a backslash; the working folder by its
// full path.
LogText shownFolder(const PlatformFolder* folder) {
    if (folder->path[0] == '\0') {
        return wideAsUtf8(folder->base);
    }
    LogText shown;
    std::size_t length = std::strlen(folder->path);
    const char* separator = folder->path[length - 1] == '\\' ? "" : "\\";
    std::snprintf(shown.text, sizeof shown.text, "%s%s", ansiAsUtf8(folder->path).text, separator);
    return shown;
}

// A name that is a link is never followed, nor renamed or removed through: under Wine a rename
// or a delete of a host symlink acts on what it leads to.
void setLinkFailure(Failure& failure, FailureKind kind, const char* what) {
    setFailure(failure, kind, 0, "%s: the name is a link, which is not followed", what);
}

// Removes the temporary `madeName` (if any) that copyToName left, once the source is closed.
void removeMadeTemporary(const PlatformFolder* folder, const wchar_t* madeName) {
    if (madeName[0] == L'\0' || !isPlainFile(madeName) || DeleteFileW(madeName)) {
        return;
    }
    char reason[512];
    systemErrorText(GetLastError(), reason, sizeof reason);
    logLine("The temporary file '%s' could not be removed (the next run removes it): %s.",
            shownIn(folder, madeName).text, reason);
}

// Copies the open `source` (shown as `sourceShown`, for the causes) to a new temporary in
// `to`, flushes it and gives it the name `target`. Returns the handle of the file now under the
// target's name, still open, or INVALID_HANDLE_VALUE with the cause in `failure` and nothing
// left behind but, at most, a temporary named in `madeName` (a buffer of widePathSize) that goes
// once the source is closed (removeMadeTemporary).
HANDLE copyToName(HANDLE source, const char* sourceShown, const PlatformFolder* to,
                  const FolderName& target, bool replace, wchar_t* madeName, Failure& failure,
                  bool flush = true) {
    madeName[0] = L'\0';
    wchar_t tempName[widePathSize];
    DWORD error = ERROR_SUCCESS;
    HANDLE temp = createTemporary(to->base, FILE_FLAG_SEQUENTIAL_SCAN, tempName, error);
    if (temp == INVALID_HANDLE_VALUE) {
        setSystemFailure(failure, error, "unable to create a temporary file in '%s'",
                         shownFolder(to).text);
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
            setSystemFailure(failure, error, "unable to read '%s'", sourceShown);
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
            setSystemFailure(failure, error, "unable to write '%s'", shownIn(to, tempName).text);
            discardByHandle(temp, tempName);
            return INVALID_HANDLE_VALUE;
        }
    }
    if (flush && !FlushFileBuffers(temp)) {
        setSystemFailure(failure, GetLastError(), "unable to flush '%s' to disk",
                         shownIn(to, tempName).text);
        discardByHandle(temp, tempName);
        return INVALID_HANDLE_VALUE;
    }
    if (!renameByHandle(temp, target.full, replace)) {
        DWORD renameError = GetLastError();
        // Wine may report a failure for a rename it made (the new name is resolved once the file
        // has it): a target that is this very file is the copy, whole and flushed.
        FileIdentity made;
        FileIdentity there;
        DWORD unlooked = ERROR_SUCCESS;
        // The temporary was made in `to`, so its volume is the folder's: under Wine a handle
        // whose server call failed may read a volume serial of 0.
        if (fileIdentity(temp, made) && identityAt(to, target, there, unlooked)) {
            made.volume = to->identity.volume;
            if (sameIdentity(made, there)) {
                return temp;
            }
        }
        setSystemFailure(failure, renameError, "unable to rename '%s' to '%s'",
                         shownIn(to, tempName).text, target.shown);
        discardByHandle(temp, tempName);
        return INVALID_HANDLE_VALUE;
    }
    return temp;
}

// Opens `name` for a copy to read, refusing a link. Reading and writing stay shared: the update
// is copied while the program itself holds it open for writing.
HANDLE openForCopy(const PlatformFolder* folder, const FolderName& name, Failure& failure,
                   bool follow = false) {
    OpenedName opened;
    DWORD error = ERROR_SUCCESS;
    char what[sizeof name.shown + 64];
    std::snprintf(what, sizeof what, "unable to open '%s' for reading", name.shown);
    if (follow) {
        // Followed as Windows follows a link; only read, and only a file.
        HANDLE file = CreateFileW(name.full, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            setSystemFailure(failure, GetLastError(), "%s", what);
            return INVALID_HANDLE_VALUE;
        }
        if (GetFileType(file) != FILE_TYPE_DISK) {
            CloseHandle(file);
            setFailure(failure, FailureKind::NotFound, 0, "%s: the name holds no regular file",
                       what);
            return INVALID_HANDLE_VALUE;
        }
        return file;
    }
    if (!openName(folder, name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  FILE_FLAG_SEQUENTIAL_SCAN, true, opened, error)) {
        setSystemFailure(failure, error, "%s", what);
        return INVALID_HANDLE_VALUE;
    }
    if (opened.link) {
        CloseHandle(opened.handle);
        setLinkFailure(failure, FailureKind::NotFound, what);
        return INVALID_HANDLE_VALUE;
    }
    return opened.handle;
}

// Copies `name` of `from` to `target` of `to` as copyToName does, and closes the source and
// removes whatever temporary the copy left before it returns. Returns what copyToName returned.
HANDLE copyNameToName(const PlatformFolder* from, const FolderName& name, const PlatformFolder* to,
                      const FolderName& target, bool replace, Failure& failure, bool follow = false,
                      bool flush = true) {
    HANDLE input = openForCopy(from, name, failure, follow);
    if (input == INVALID_HANDLE_VALUE) {
        return INVALID_HANDLE_VALUE;
    }
    wchar_t madeName[widePathSize];
    HANDLE copy = copyToName(input, name.shown, to, target, replace, madeName, failure, flush);
    CloseHandle(input);
    removeMadeTemporary(to, madeName);
    return copy;
}

// Gives the file `target` of `to`, just moved into its folder, the permissions that folder hands
// down, as a file made there has: a move within a volume keeps the file's own, and an update moved
// out of a download folder would keep the download folder's. An empty, unprotected DACL leaves only
// what is inherited. A folder that hands nothing down to files would leave the file open to
// nobody, so there it keeps what it has. The file is in place whatever happens here; a failure
// is logged.
void inheritFolderPermissions(const PlatformFolder* to, const FolderName& target) {
    const wchar_t* folder = to->base;
    const wchar_t* full = target.full;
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
                target.shown);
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
        logLine("The permissions of '%s' could not be set to its folder's: %s.", target.shown,
                reason);
    }
}

HANDLE streamHandle(std::FILE* stream) {
    intptr_t handle = _get_osfhandle(_fileno(stream));
    return handle == -1 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(handle);
}

// Whether the file now under a name in `to` is the one that was opened in `from` and moved
// there. A file keeps its id through a rename; its volume serial stays the same on Windows, but
// Wine gives each drive letter a serial of its own, so a file renamed from a folder on Z: to one
// on C: of the same host file system shows the other drive's serial. Where the two folders show
// different serials only the id is compared: a rename between real volumes fails (and is done
// as a copy), so a file that arrived by rename came from the same volume.
bool isTheMovedFile(const FileIdentity& now, const FileIdentity& moved, const PlatformFolder* from,
                    const PlatformFolder* to) {
    FileIdentity expected = moved;
    if (from->identity.volume != to->identity.volume) {
        expected.volume = now.volume;
    }
    return sameIdentity(now, expected);
}

// Opens `name` for a rename or a removal: DELETE access, sharing everything, as the system's
// own MoveFileEx and DeleteFile do (a program holding the file without sharing deletion makes
// it fail with a sharing violation). A link is refused: kind Other, with `what` for the text.
bool openForChange(const PlatformFolder* folder, const FolderName& name, const char* what,
                   OpenedName& opened, Failure& failure) {
    DWORD error = ERROR_SUCCESS;
    if (!openName(folder, name, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, shareAll, 0, false,
                  opened, error)) {
        setSystemFailure(failure, error, "%s", what);
        return false;
    }
    if (opened.link) {
        CloseHandle(opened.handle);
        opened.handle = INVALID_HANDLE_VALUE;
        setLinkFailure(failure, FailureKind::Other, what);
        return false;
    }
    return true;
}

// Gives the file open as `opened` the name `target` of `to`, and checks that the target holds
// that file then: under Wine a rename by handle renames whatever is at the handle's path by
// now. Closes the handle.
bool renameOpened(OpenedName& opened, const PlatformFolder* to, const FolderName& target,
                  bool replace, const char* what, Failure& failure) {
    bool renamed = renameByHandle(opened.handle, target.full, replace);
    DWORD error = GetLastError();
    CloseHandle(opened.handle);
    opened.handle = INVALID_HANDLE_VALUE;
    if (!renamed) {
        setSystemFailure(failure, error, "%s", what);
        return false;
    }
    FileIdentity now;
    if (!identityAt(to, target, now, error) || !sameIdentity(now, opened.identity)) {
        setFailure(failure, FailureKind::Other, 0,
                   "%s: another file took the name while it was renamed", what);
        return false;
    }
    return true;
}

// Removes `name` of `folder`; with `expected`, only while the name still holds that file. A
// link there that is a reparse point goes itself (its handle is the link's); one that shows no
// reparse point (a host symlink under Wine) would take what it leads to, and is refused.
bool deleteName(const PlatformFolder* folder, const FolderName& name, const FileIdentity* expected,
                Failure& failure) {
    char what[sizeof name.shown + 32];
    std::snprintf(what, sizeof what, "unable to remove '%s'", name.shown);
    OpenedName opened;
    DWORD error = ERROR_SUCCESS;
    if (!openName(folder, name, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, shareAll, 0, false,
                  opened, error)) {
        setSystemFailure(failure, error, "%s", what);
        return false;
    }
    if (opened.link && (opened.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        CloseHandle(opened.handle);
        setLinkFailure(failure, FailureKind::Other, what);
        return false;
    }
    if (expected != nullptr && !sameIdentity(opened.identity, *expected)) {
        CloseHandle(opened.handle);
        setFailure(failure, FailureKind::Other, 0, "%s: another file has taken the name", what);
        return false;
    }
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = TRUE;
    bool marked = SetFileInformationByHandle(opened.handle, FileDispositionInfo, &disposition,
                                             sizeof disposition) != 0;
    error = GetLastError();
    CloseHandle(opened.handle);
    if (!marked) {
        setSystemFailure(failure, error, "%s", what);
        return false;
    }
    // Under Wine the disposition may report success and remove nothing (a file moved since it
    // was opened, or one whose name the server did not resolve). The same file still under the
    // name goes by its name, once.
    FileIdentity now;
    if (!identityAt(folder, name, now, error) || !sameIdentity(now, opened.identity)) {
        return true;
    }
    if (!DeleteFileW(name.full)) {
        setSystemFailure(failure, GetLastError(), "%s", what);
        return false;
    }
    return true;
}

}  // namespace

std::FILE* platformOpenStream(PlatformFolder* folder, const char* name, const char* mode,
                              Failure& failure) {
    FolderName named;
    if (!folderNameOf(folder, name, named, "open", failure)) {
        return nullptr;
    }
    bool reading = mode != nullptr && mode[0] == 'r';
    bool writing = reading && std::strchr(mode, '+') != nullptr;
    if (!reading) {
        // Only the modes that neither create nor truncate: a database is never made here.
        setSystemFailure(failure, ERROR_INVALID_PARAMETER, "unable to open '%s'", named.shown);
        return nullptr;
    }
    // Shared for reading and writing with other processes, as the C runtime's fopen shares.
    OpenedName opened;
    DWORD error = ERROR_SUCCESS;
    if (!openName(folder, named, GENERIC_READ | (writing ? GENERIC_WRITE : 0),
                  FILE_SHARE_READ | FILE_SHARE_WRITE, 0, true, opened, error)) {
        setSystemFailure(failure, error, "unable to open '%s'", named.shown);
        // A folder under the name is refused as access denied; it is no file either.
        DWORD attributes = GetFileAttributesW(named.full);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            failure.kind = FailureKind::NotFound;
        }
        return nullptr;
    }
    char what[sizeof named.shown + 32];
    std::snprintf(what, sizeof what, "unable to open '%s'", named.shown);
    if (opened.link) {
        CloseHandle(opened.handle);
        setLinkFailure(failure, FailureKind::NotFound, what);
        return nullptr;
    }
    if (GetFileType(opened.handle) != FILE_TYPE_DISK) {
        CloseHandle(opened.handle);
        setFailure(failure, FailureKind::NotFound, 0, "%s: the name holds no regular file", what);
        return nullptr;
    }
    int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(opened.handle),
                                     (writing ? _O_RDWR : _O_RDONLY) | _O_BINARY);
    if (descriptor == -1) {
        CloseHandle(opened.handle);
        setSystemFailure(failure, ERROR_TOO_MANY_OPEN_FILES, "%s", what);
        return nullptr;
    }
    std::FILE* stream = _fdopen(descriptor, writing ? "r+b" : "rb");
    if (stream == nullptr) {
        _close(descriptor);  // closes the handle too
        setSystemFailure(failure, ERROR_NOT_ENOUGH_MEMORY, "%s", what);
    }
    return stream;
}

std::FILE* platformOpenStreamFollowing(PlatformFolder* folder, const char* name, Failure& failure) {
    FolderName named;
    if (!folderNameOf(folder, name, named, "open", failure)) {
        return nullptr;
    }
    HANDLE file = openForCopy(folder, named, failure, true);
    if (file == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY);
    if (descriptor == -1) {
        CloseHandle(file);
        setSystemFailure(failure, ERROR_TOO_MANY_OPEN_FILES, "unable to open '%s'", named.shown);
        return nullptr;
    }
    std::FILE* stream = _fdopen(descriptor, "rb");
    if (stream == nullptr) {
        _close(descriptor);  // closes the handle too
        setSystemFailure(failure, ERROR_NOT_ENOUGH_MEMORY, "unable to open '%s'", named.shown);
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

namespace {

// platformCopyFile and platformCopyFileFollowing: the same copy, the source's link followed or
// not.
bool copyNamed(PlatformFolder* from, const char* name, PlatformFolder* to, const char* target,
               bool failIfExists, bool followSource, Failure& failure) {
    FolderName source;
    FolderName destination;
    if (!folderNameOf(from, name, source, "copy", failure) ||
        !folderNameOf(to, target, destination, "copy a file to", failure)) {
        return false;
    }
    HANDLE copy =
        copyNameToName(from, source, to, destination, !failIfExists, failure, followSource);
    if (copy == INVALID_HANDLE_VALUE) {
        return false;
    }
    // The file is in place and flushed; closing cannot take that back.
    CloseHandle(copy);
    return true;
}

}  // namespace

bool platformCopyFile(PlatformFolder* from, const char* name, PlatformFolder* to,
                      const char* target, bool failIfExists, Failure& failure) {
    return copyNamed(from, name, to, target, failIfExists, false, failure);
}

bool platformLinkFile(PlatformFolder* from, const char* name, PlatformFolder* to,
                      const char* target, Failure& failure) {
    FolderName source;
    FolderName destination;
    if (!folderNameOf(from, name, source, "link", failure) ||
        !folderNameOf(to, target, destination, "link a file to", failure)) {
        return false;
    }
    // An elevated run's file would stay the user's (its owner and DACL): it copies instead.
    if (processIsElevated()) {
        setSystemFailure(failure, ERROR_ACCESS_DENIED, "unable to give '%s' a second name",
                         source.shown);
        return false;
    }
    if (!CreateHardLinkW(destination.full, source.full, nullptr)) {
        setSystemFailure(failure, GetLastError(), "unable to give '%s' a second name",
                         source.shown);
        return false;
    }
    return true;
}

std::FILE* platformCopyFileOpen(PlatformFolder* from, const char* name, PlatformFolder* to,
                                const char* target, bool followSource, Failure& failure) {
    FolderName source;
    FolderName destination;
    if (!folderNameOf(from, name, source, "copy", failure) ||
        !folderNameOf(to, target, destination, "copy a file to", failure)) {
        return nullptr;
    }
    // The copy's own handle, shared with no one, stays open for the caller, who flushes it once
    // it has written it.
    HANDLE copy = copyNameToName(from, source, to, destination, true, failure, followSource, false);
    if (copy == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    // The copy's handle was left at its end.
    LARGE_INTEGER start{};
    int descriptor = SetFilePointerEx(copy, start, nullptr, FILE_BEGIN)
                         ? _open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_RDWR | _O_BINARY)
                         : -1;
    std::FILE* stream = descriptor != -1 ? _fdopen(descriptor, "r+b") : nullptr;
    if (stream == nullptr) {
        if (descriptor != -1) {
            _close(descriptor);  // closes the handle too
        } else {
            CloseHandle(copy);
        }
        DeleteFileW(destination.full);
        setSystemFailure(failure, ERROR_NOT_ENOUGH_MEMORY, "unable to open '%s'",
                         destination.shown);
    }
    return stream;
}

bool platformCopyFileFollowing(PlatformFolder* from, const char* name, PlatformFolder* to,
                               const char* target, bool failIfExists, Failure& failure) {
    return copyNamed(from, name, to, target, failIfExists, true, failure);
}

bool platformRenameFile(PlatformFolder* from, const char* name, PlatformFolder* to,
                        const char* target, Failure& failure) {
    FolderName source;
    FolderName destination;
    if (!folderNameOf(from, name, source, "rename", failure) ||
        !folderNameOf(to, target, destination, "rename a file to", failure)) {
        return false;
    }
    char what[2 * sizeof source.shown + 32];
    std::snprintf(what, sizeof what, "unable to rename '%s' to '%s'", source.shown,
                  destination.shown);
    OpenedName opened;
    if (!openForChange(from, source, what, opened, failure)) {
        return false;
    }
    // Never replacing: an existing target makes the rename fail and leaves both names alone.
    if (!renameByHandle(opened.handle, destination.full, false)) {
        DWORD error = GetLastError();
        CloseHandle(opened.handle);
        if (error != ERROR_NOT_SAME_DEVICE) {
            setSystemFailure(failure, error, "%s", what);
            return false;
        }
        // Across volumes the system's own fallback would copy straight onto the target, and a
        // crash during that copy would leave a partial file under the final name. Instead: a
        // whole, flushed copy takes the name, and only then does the source go.
        HANDLE copy = copyNameToName(from, source, to, destination, false, failure);
        if (copy == INVALID_HANDLE_VALUE) {
            return false;
        }
        // The copy under the target is whole and on disk: taking it back because the source
        // cannot go would fail a move that has happened (and, in the swap, put back a database
        // that was installed). The source stays, and the log says so.
        Failure unremoved;
        if (!deleteName(from, source, &opened.identity, unremoved)) {
            logLine("The file was copied to '%s', but stays under its old name as well: %s.",
                    destination.shown, failureText(unremoved));
        }
        CloseHandle(copy);
        return true;
    }
    CloseHandle(opened.handle);
    FileIdentity now;
    DWORD error = ERROR_SUCCESS;
    if (!identityAt(to, destination, now, error) ||
        !isTheMovedFile(now, opened.identity, from, to)) {
        setFailure(failure, FailureKind::Other, 0,
                   "%s: another file took the name while it was renamed", what);
        return false;
    }
    // Within its own folder a file keeps what that folder gave it.
    if (!sameIdentity(from->identity, to->identity)) {
        inheritFolderPermissions(to, destination);
    }
    return true;
}

bool platformReplaceFile(PlatformFolder* folder, const char* name, const char* target,
                         Failure& failure) {
    FolderName source;
    FolderName destination;
    if (!folderNameOf(folder, name, source, "rename", failure) ||
        !folderNameOf(folder, target, destination, "rename a file to", failure)) {
        return false;
    }
    char what[2 * sizeof source.shown + 32];
    std::snprintf(what, sizeof what, "unable to rename '%s' to '%s'", source.shown,
                  destination.shown);
    OpenedName opened;
    // A rename or nothing: never a copy onto the target.
    return openForChange(folder, source, what, opened, failure) &&
           renameOpened(opened, folder, destination, true, what, failure);
}

bool platformDeleteFile(PlatformFolder* folder, const char* name, Failure& failure) {
    FolderName named;
    return folderNameOf(folder, name, named, "remove", failure) &&
           deleteName(folder, named, nullptr, failure);
}

bool platformSyncFolder(PlatformFolder* folder, Failure& failure) {
    if (folder == nullptr) {
        setSystemFailure(failure, ERROR_INVALID_PARAMETER, "unable to flush a missing folder");
        return false;
    }
    const char* shown = folder->path[0] != '\0' ? folder->path : ".";
    // The swap's renames are already made; what is left is the removal of the backup: a backup
    // that came back after a power cut would stop every later update. A directory handle can be
    // flushed on NTFS; where it cannot, false says so. The held handle has no write access (a
    // flush needs it), so the folder is opened again by its final path.
    HANDLE handle = CreateFileW(folder->base, GENERIC_WRITE, shareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        setSystemFailure(failure, GetLastError(), "unable to open the folder '%s'",
                         ansiAsUtf8(shown).text);
        return false;
    }
    if (!FlushFileBuffers(handle)) {
        setSystemFailure(failure, GetLastError(), "unable to flush the folder '%s' to disk",
                         ansiAsUtf8(shown).text);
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

void platformRemoveLeftovers(PlatformFolder* folder) {
    if (folder == nullptr) {
        return;
    }
    wchar_t pattern[widePathSize];
    int written = std::swprintf(pattern, widePathSize, L"%lsrup*.tmp", folder->base);
    if (written < 0) {
        return;
    }
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW(pattern, &entry);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        // The pattern also matches short names and other programs' "rup..." files: only our
        // own form goes, and that form is ASCII.
        char name[MAX_PATH];
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
            WideCharToMultiByte(CP_ACP, 0, entry.cFileName, -1, name, sizeof name, nullptr,
                                nullptr) <= 0 ||
            !isTemporaryName(name)) {
            continue;
        }
        FolderName named;
        Failure unnamed;
        if (!folderNameOf(folder, name, named, "remove", unnamed)) {
            continue;
        }
        // Under Wine a delete of a host symlink removes what it leads to: a link of that name is
        // no temporary of ours, and stays.
        OpenedName opened;
        DWORD error = ERROR_SUCCESS;
        if (!openName(folder, named, FILE_READ_ATTRIBUTES, shareAll, FILE_FLAG_BACKUP_SEMANTICS,
                      false, opened, error)) {
            if (!isMissingError(error)) {  // gone since the listing
                Failure untold;
                setSystemFailure(untold, error, "unable to tell whether '%s' is a link",
                                 named.shown);
                logLine("A temporary file left by an earlier run, '%s', was left alone: %s.",
                        named.shown, failureText(untold));
            }
            continue;
        }
        CloseHandle(opened.handle);
        if (opened.link) {
            logLine(
                "'%s' has the name of a temporary file of ours but is a link; it was left "
                "alone.",
                named.shown);
            continue;
        }
        // A live copy's temporary is shared with no one, so it cannot be removed here.
        Failure undeleted;
        if (deleteName(folder, named, &opened.identity, undeleted)) {
            logLine("A temporary file left by an earlier run, '%s', was removed.", named.shown);
        } else if (!isMissingError(undeleted.code)) {
            logLine("A temporary file left by an earlier run, '%s', could not be removed: %s.",
                    named.shown, failureText(undeleted));
        }
    } while (FindNextFileW(search, &entry));
    FindClose(search);
}
