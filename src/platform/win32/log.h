// The run log's own check, for the layer's tests: which log file is written.
#ifndef ROSTERUPDATE_PLATFORM_WIN32_LOG_H
#define ROSTERUPDATE_PLATFORM_WIN32_LOG_H

#include <windows.h>

// Whether an open log may be written: not when its name is a link or leads to another file
// (`isLink`, as linkDecision judges it), nor when the file has another name too (a hard link),
// since an elevated run would then append to a file of the user's choosing.
bool logMayBeWritten(bool isLink, DWORD linkCount);

#endif
