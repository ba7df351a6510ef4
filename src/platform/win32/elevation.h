// Starting the program again with administrator rights when the database folder needs them.
#ifndef ROSTERUPDATE_PLATFORM_WIN32_ELEVATION_H
#define ROSTERUPDATE_PLATFORM_WIN32_ELEVATION_H

#include <windows.h>

#include "platform/platform.h"

// Keeps the command-line tail the program was started with, for an elevated run to get the
// same one. The text must live as long as the process (GetCommandLineA's does).
void rememberCommandLineTail(const char* tail);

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

#endif
