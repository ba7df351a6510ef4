// Checks made before an update writes anything, through the Win32 API: whether a folder takes new
// files, and whether another program holds a file so that it cannot be renamed.
//
// What the update relies on, and the system behaviour that gives it:
// - A folder takes new files when a temporary of ours can be made in it; it is created shared
//   with no one and removed through its own handle, so no other program ever sees it in use.
// - A rename needs the file opened with DELETE access. Opening it so, while sharing everything,
//   fails with a sharing violation exactly when another program holds it without sharing
//   deletion, as the C runtime and nearly every program open files: then the swap's rename
//   would fail the same way.
// - A program that writes the file while sharing deletion does not stop the rename: it goes on
//   writing into the file under its new name, the backup, which the swap then deletes. Opening
//   the file to read it while sharing reading and deletion but not writing fails with a sharing
//   violation exactly when some handle has it open with write (or append) access, whatever it
//   shares; readers and programs that only set its times pass.
// This program's own streams must be closed by then.
#include <cstdio>

#include "folders.h"
#include "guards.h"
#include "platform/platform.h"
#include "win32util.h"

namespace {

// A program that has the file open only for a moment (a backup tool, a virus scanner) is not
// holding it: it must still be so after a few looks this far apart.
constexpr int heldLooks = 5;
constexpr DWORD heldPauseMilliseconds = 100;

// One open of the name that asks `access` and shares `sharing`: held when another handle's
// access or sharing conflicts with it.
bool heldAgainst(const FolderName& name, DWORD access, DWORD sharing, bool& held,
                 Failure& failure) {
    HANDLE file = CreateFileW(name.full, access, sharing, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        held = false;
        return true;
    }
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        held = false;  // no file there, so nothing that a swap of it could lose
        return true;
    }
    if (failureKindOf(error) == FailureKind::InUse) {
        held = true;
        return true;
    }
    setSystemFailure(failure, error, "unable to tell whether '%s' is in use", name.shown);
    return false;
}

// One look: held by a program that does not share deletion, or by one that writes.
bool checkHeldOnce(const FolderName& name, bool& held, Failure& failure) {
    if (!heldAgainst(name, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, held,
                     failure)) {
        return false;
    }
    // Read data, not attributes: an open for attributes alone is not weighed in the sharing
    // checks.
    return held ||
           heldAgainst(name, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, held, failure);
}

}  // namespace

bool platformProbeFolder(PlatformFolder* folder, Failure& failure) {
    if (folder == nullptr) {
        setSystemFailure(failure, ERROR_INVALID_PARAMETER,
                         "unable to create a file in a missing folder");
        return false;
    }
    wchar_t name[widePathSize];
    DWORD error = ERROR_SUCCESS;
    HANDLE file = createTemporary(folder->base, 0, name, error);
    if (file == INVALID_HANDLE_VALUE) {
        setSystemFailure(failure, error, "unable to create a file in the folder '%s'",
                         ansiAsUtf8(folder->path[0] != '\0' ? folder->path : ".").text);
        return false;
    }
    discardByHandle(file, name);
    return true;
}

bool platformCheckHeld(PlatformFolder* folder, const char* name, bool& held, Failure& failure) {
    FolderName named;
    if (!folderNameOf(folder, name, named, "tell who holds", failure)) {
        return false;
    }
    // By the name in the held folder, without following a link at it
    // (FILE_FLAG_OPEN_REPARSE_POINT): a link's target is not the file a swap renames.
    for (int look = 1;; ++look) {
        if (!checkHeldOnce(named, held, failure)) {
            return false;
        }
        if (!held || look == heldLooks) {
            return true;
        }
        Sleep(heldPauseMilliseconds);
    }
}
