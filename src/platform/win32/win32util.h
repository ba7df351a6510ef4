// What the Windows layer's files share: paths in UTF-16 and UTF-8, failure causes with the
// system's own text, and this program's temporary files ("rup<hex>.tmp").
#ifndef ROSTERUPDATE_PLATFORM_WIN32_WIN32UTIL_H
#define ROSTERUPDATE_PLATFORM_WIN32_WIN32UTIL_H

#include <windows.h>

#include <cstddef>

#include "failure/failure.h"
#include "runlog/runlog.h"

// Room for a full path made from a relative name of up to platformPathSize bytes.
constexpr std::size_t widePathSize = 1024;

// An ANSI (system code page) path as UTF-16. False when it does not fit.
bool ansiToWide(const char* text, wchar_t* out, std::size_t size);

// Text for a log line: a UTF-16 or ANSI text as UTF-8, cut at a character when too long.
LogText wideAsUtf8(const wchar_t* text);
LogText ansiAsUtf8(const char* text);

// The system's text for an error code, in UTF-8, without its trailing line break and period
// ("Access is denied"); "error N" when the system has none.
void systemErrorText(DWORD code, char* out, std::size_t size);

// What a system error code means for the caller's decisions: the layer's one mapping.
// Everything not named in it is Other.
FailureKind failureKindOf(DWORD code);

// Fills in `failure` for the system's `code`: its kind, and "<format>: <system text>".
void setSystemFailure(Failure& failure, DWORD code, const char* format, ...)
    ROSTERUPDATE_PRINTF(3, 4);

// The full form of `path` in `full`, and its folder (with its trailing backslash) in `folder`.
bool splitFullPath(const wchar_t* path, wchar_t* full, wchar_t* folder);

// Whether `name` is a file, and neither a folder nor a link.
bool isPlainFile(const wchar_t* name);

// Creates a new, empty temporary file of ours in `folder` (which ends in a backslash) under a
// name no one else has, and puts its full name in `name`. The handle may write and delete or
// rename the file, and shares nothing: no one can remove, rename or write the file while it is
// open. `extraFlags` are added to the create flags. INVALID_HANDLE_VALUE on failure, with the
// system's error in `error`.
HANDLE createTemporary(const wchar_t* folder, DWORD extraFlags, wchar_t* name, DWORD& error);

// Gives the file open as `file` the name `target` (a full path), replacing an existing file of
// that name only with `replace`. The handle needs DELETE access. False with GetLastError set.
bool renameByHandle(HANDLE file, const wchar_t* target, bool replace);

// Removes the file open as `file`, which this run created new under `name` (CREATE_NEW, shared
// for no deleting), and closes the handle. `name` may be null where the name must not be used.
void discardByHandle(HANDLE file, const wchar_t* name);

// True for the names createTemporary gives: "rup", 1 to 8 hexadecimal digits, ".tmp" (the
// 4-digit form is what earlier versions left).
bool isTemporaryName(const char* name);

#endif
