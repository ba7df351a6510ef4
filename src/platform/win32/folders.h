// Held folders of the Windows layer, and how a single name in one is reached without following
// a link there.
//
// A held folder is a handle of the folder, opened once (following links, as Windows does) and
// shared for reading and writing but not for deletion: while the run holds it, the folder can
// be neither renamed nor removed. The Win32 calls below it are still made by path: the
// folder's final path (the one the handle has open, so a link above it is not walked again)
// and the name. Under Wine relative opens and renames by handle do not do what Windows does
// (see files.cpp), and the folder's path cannot change under a handle that denies deletion.
// What a name holds is checked by its identity around each rename and delete.
#ifndef ROSTERUPDATE_PLATFORM_WIN32_FOLDERS_H
#define ROSTERUPDATE_PLATFORM_WIN32_FOLDERS_H

#include <windows.h>

#include <cstddef>

#include "guards.h"
#include "platform/platform.h"
#include "win32util.h"

struct PlatformFolder {
    HANDLE handle;
    FileIdentity identity;
    char path[platformPathSize];  // as given, for texts ("" is the working folder)
    wchar_t base[widePathSize];   // the final path the handle has open, ending in a backslash
};

// A name of a held folder in the forms the layer needs: as the Win32 calls take it, and as a
// failure's text shows it (the folder's path as given and the name, in UTF-8).
struct FolderName {
    wchar_t name[MAX_PATH + 1];  // the name alone
    wchar_t full[widePathSize];  // the folder's final path and the name
    char shown[sizeof(LogText::text)];
};

// Checks `name` (one component: no separator, not "", "." or "..") and fills in `out`. False,
// with ERROR_INVALID_PARAMETER and "unable to DOING 'SHOWN'" in `failure`, when the folder or
// the name is missing or the name is not one component.
bool folderNameOf(const PlatformFolder* folder, const char* name, FolderName& out,
                  const char* doing, Failure& failure);

// What a name was found to hold when it was opened without following a link.
struct OpenedName {
    HANDLE handle;  // INVALID_HANDLE_VALUE when nothing was opened
    DWORD attributes;
    DWORD reparseTag;
    bool link;  // a name-surrogate reparse point, or a name that opened another name
    FileIdentity identity;
};

// Opens `name` with `access` and `sharing`, never following a link at the name: with
// FILE_FLAG_OPEN_REPARSE_POINT, and judged as linkDecision judges it (a host file symlink under
// Wine shows no reparse point, only where its handle leads). A reparse point that is no link (a
// cloud-file placeholder) is opened again without the flag, as the file it stands for, when
// `asFile`. `flags` are added to the open's (FILE_FLAG_BACKUP_SEMANTICS opens a folder).
// False with the system's error in `error`; a link is opened (true) and left to the caller.
bool openName(const PlatformFolder* folder, const FolderName& name, DWORD access, DWORD sharing,
              DWORD flags, bool asFile, OpenedName& opened, DWORD& error);

// The identity of what `name` holds now, without following a link. False when nothing is
// there (`error` ERROR_FILE_NOT_FOUND) or it cannot be told.
bool identityAt(const PlatformFolder* folder, const FolderName& name, FileIdentity& identity,
                DWORD& error);

bool isMissingError(DWORD error);

#endif
