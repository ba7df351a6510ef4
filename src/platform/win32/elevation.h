// Starting the program again with administrator rights when the database folder needs them.
#ifndef ROSTERUPDATE_PLATFORM_WIN32_ELEVATION_H
#define ROSTERUPDATE_PLATFORM_WIN32_ELEVATION_H

#include <windows.h>

#include <cstddef>

#include "platform/platform.h"

// Keeps the command-line tail the program was started with, for an elevated run to get the
// same one. The text must live as long as the process (GetCommandLineA's does).
void rememberCommandLineTail(const char* tail);

// Keeps whether the start-up could make DLLs load from System32 only. Without that (Vista, or
// Windows 7 without KB2533623) the program's own folder, a download folder, stays in the DLL
// search, and no elevated run is started. Not set: false.
void rememberSafeDllSearch(bool set);

// True when an elevated run is called for: the database folder refused a new file with
// ERROR_ACCESS_DENIED and this process is not elevated. A missing folder or drive, or any
// other error, is for the run itself to meet and tell.
bool elevatedRunCalledFor(DWORD writeCheckError, bool isElevated);

// The whole decision: what platformElevateIfNeeded returns for the write check's error, the
// elevation of this process and what starting the elevated run gave (ERROR_SUCCESS when it
// started; not looked at when no elevated run is called for). Ran means "wait for it". A
// declined prompt is Declined; an elevated run that cannot be started otherwise leaves the
// run to go on here.
PlatformElevation elevationDecision(DWORD writeCheckError, bool isElevated,
                                    DWORD shellExecuteError);

// The write check: creates a temporary file of ours in `directory` that goes again on closing.
// ERROR_SUCCESS when it could, otherwise the system's error.
DWORD folderWriteCheck(const char* directory);

// Whether this process runs elevated; true when that cannot be told, so that a process never
// starts another when in doubt.
bool processIsElevated();

// Starts `program` elevated ("runas") with the command-line tail `tail` (system code page) in
// the current working folder and waits for it. Ran with its exit status in `status` (exactly
// as it exited: 0xFFFFFFFF is -1); Declined when the user refused, with the system's word for it
// in `failure`; NotNeeded when it could not be started at all.
PlatformElevation runElevated(const wchar_t* program, const char* tail, int& status,
                              Failure& failure);

// ---- The elevated run's folders ------------------------------------------------------------
//
// Every run whose token is elevated checks them, however it was started: through this
// program's prompt, "Run as administrator", or from an elevated console. (Under Wine every
// token is elevated, so every run there does.)

// Who owns a folder, as the check of the database's folders sorts owners.
enum class OwnerKind {
    System,            // S-1-5-18
    TrustedInstaller,  // NT SERVICE\TrustedInstaller
    Administrators,    // S-1-5-32-544
    Other,
};

OwnerKind ownerKindOf(PSID owner);

// What the walk of holdDatabaseFolders sees of one folder on the way to the database folder.
struct FolderOnTheWay {
    DWORD attributes;      // through its held handle, opened without following a link
    DWORD reparseTag;      // the same
    DWORD nameAttributes;  // of its name, as its parent lists it (GetFileAttributesW)
    bool leadsElsewhere;   // its final path is not its parent's followed by its name
    bool targetOnADrive;   // its final path starts with a drive letter ("D:\")
    bool underWine;        // this process runs under Wine (its ntdll is Wine's)
    OwnerKind owner;       // read only for a link; Other when it cannot be read
};

// Whether the folder is what Wine 8 makes of a host symbolic link: Wine lists the name as a
// reparse point (with no tag), cannot open the link itself (the handle, even with
// FILE_FLAG_OPEN_REPARSE_POINT, is the target's, with no reparse point, and leads elsewhere),
// and says every file is the user's, whoever owns it on the host. `C:\users\NAME\Documents` is
// such a link, and so is a game library on another disk linked into a prefix.
bool isWineHostLink(const FolderOnTheWay& folder);

// Whether a folder on the way to the database folder is refused in an elevated run: a link (a
// name-surrogate reparse point such as a junction or a folder symbolic link, or a folder whose
// handle leads elsewhere) whose owner is not the system's; such a link would let a user point
// the elevated run at a folder of their choice. The system's own links (owned by SYSTEM,
// TrustedInstaller or Administrators) stay usable, and so does a host link under Wine that leads
// to a folder on one of the prefix's drives.
bool folderLinkRefused(const FolderOnTheWay& folder);

// Checks `databaseDirectory` and every folder above it (below the drive's root or the share) by
// folderLinkRefused, and keeps each of them open without FILE_SHARE_DELETE until the process
// ends, so that none can be renamed, removed or replaced by a link while the run works. A
// folder that is not there is refused too: anyone who may make it could make it a link once
// the walk has passed. False, with the cause, when a folder is refused or cannot be checked;
// nothing is held then.
bool holdDatabaseFolders(const char* databaseDirectory, Failure& failure);

// Lets go of what holdDatabaseFolders holds (for tests; the program keeps it to the end).
void releaseDatabaseFolders();

// ---- Mapped drives --------------------------------------------------------------------------

// The UNC form of `path` ("\\server\share\...") when it lies on a mapped network drive, which an
// elevated process does not see. False for any other path, which stays as it is.
bool universalPathOf(const wchar_t* path, wchar_t* out, std::size_t size);

#endif
