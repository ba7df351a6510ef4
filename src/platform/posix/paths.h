// Windows paths of the run mapped to host paths, the way Wine maps them in its prefix.
//
// "X:\dir\file" goes through the prefix's drive link $WINEPREFIX/dosdevices/x: (the link itself
// stays in the result; the kernel follows it). A name relative to the working folder stays
// relative. A path that begins with '/' is already a host path. Backslashes and slashes are
// both separators. Each component that does not exist under its exact name is looked up in its
// folder without regard to ASCII case, as Windows compares file names; when nothing matches it
// is kept as given, so a file that does not exist yet is created under the name asked for.
// Names are Windows-1252, as the registry gives them; on the host they are UTF-8, as Wine
// writes them ("Gr\xF6\xDFe" is "Größe" on disk).
//
// Refused (the mapping fails): the empty path, UNC paths ("\\server\share") and paths rooted
// at the current drive ("\dir"), drive-relative paths ("C:", "C:dir"), a drive without a link
// in the prefix, a ':' anywhere but after the drive letter, and any ".." component. The run's
// paths come from the game's registry key and fixed names, which never hold "..": refusing it
// is simpler and safer than guessing where it should lead through the drive's symlink. "."
// components and empty ones (doubled or trailing separators) are dropped; a relative path of
// nothing else is the working folder, ".".
#ifndef ROSTERUPDATE_PLATFORM_POSIX_PATHS_H
#define ROSTERUPDATE_PLATFORM_POSIX_PATHS_H

#include <climits>
#include <cstddef>

// Host paths are longer than the Windows path they come from: the prefix is added in front.
constexpr std::size_t hostPathSize = PATH_MAX;

// Maps `windowsPath` using the prefix folder `prefix` (no trailing slash needed) into
// `hostPath` of `size` bytes. False when the path is refused or the result does not fit;
// `hostPath` then holds the empty string. Reads the file system (the drive link and the
// folders along the path) but never changes it.
bool mapWindowsPath(const char* windowsPath, const char* prefix, char* hostPath, std::size_t size);

// mapWindowsPath with the run's prefix (chosenPrefix, prefix.h): drive paths fail until the
// game's key has been opened.
bool mapPlatformPath(const char* windowsPath, char* hostPath, std::size_t size);

#endif
