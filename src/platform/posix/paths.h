// Windows paths of the run mapped to host paths, the way Wine maps them in its prefix.
//
// "X:\dir\file" goes through the prefix's drive link $WINEPREFIX/dosdevices/x: (the link itself
// stays in the result; the kernel follows it, as Wine does). A name relative to the working folder
// stays relative. A path that begins with '/' is already a host path and is kept as it is, only its
// backslashes made slashes. Backslashes and slashes are both separators. Each component that
// does not exist under its exact name is looked up in its folder without regard to ASCII case,
// as Windows compares file names; when nothing matches it is kept as given, so a file that does
// not exist yet is created under the name asked for. Names are UTF-8, as the registry reader
// gives them and as Wine writes them on the host, and go there byte for byte ("Vintrel
// čeština" is the folder of that name whatever the locale).
//
// Before it is mapped, a Windows path is normalised as Windows normalises it, so that a game
// folder Windows accepts names the same folder here:
// - empty and "." components are dropped; ".." drops the component before it, lexically,
//   before any link is followed, and at the drive's root stays at the root ("C:\..\x" is
//   "C:\x"). In a relative path a ".." that would climb above the working folder is refused:
//   the working folder's parent is no place the run's files are meant to be;
// - a name followed by a separator loses one trailing dot ("Vintrel.\db" is "Vintrel\db",
//   "a..\" is "a.\"), but keeps trailing blanks; a name of dots alone ("...") is kept;
// - the last name, with no separator after it, loses all its trailing dots and blanks
//   ("C:\Games\Vintrel. " is "C:\Games\Vintrel"); one of nothing else goes altogether.
// "\\?\X:\dir" is taken as it is, not normalised: only empty components are passed over, its
// separators are backslashes alone, and dots and blanks stay in its names. A "." or ".."
// component or a '/' in it is refused: Windows would hand them to the file system as names,
// and on the host they would lead elsewhere.
// After mapping, what a path that came from a drive or the working folder adds to the prefix's
// drive link (or to nothing) holds no ".." component: the result is checked for it, so that no
// name leads out of the drive's folder once the kernel has followed the link.
//
// Refused (the mapping fails, with its cause): the empty path, UNC paths ("\\server\share",
// "\\?\UNC\server\share"), device paths ("\\.\x") and other "\\?\" forms, paths rooted at the
// current drive ("\dir"), drive-relative paths ("C:", "C:dir"), a drive without a link in the
// prefix or one that leads to no folder, a ':' anywhere but after the drive letter, and a result
// that does not fit.
#ifndef ROSTERUPDATE_PLATFORM_POSIX_PATHS_H
#define ROSTERUPDATE_PLATFORM_POSIX_PATHS_H

#include <climits>
#include <cstddef>

#include "failure/failure.h"

// Host paths are longer than the Windows path they come from: the prefix is added in front.
constexpr std::size_t hostPathSize = PATH_MAX;

// Whether the NUL-terminated `entry` is the `length` bytes of `name` without regard to ASCII
// case, as Windows compares file names.
bool sameNameIgnoringCase(const char* entry, const char* name, std::size_t length);

// Maps `windowsPath` using the prefix folder `prefix` (no trailing slash needed) into
// `hostPath` of `size` bytes. False when the path is refused or the result does not fit:
// `hostPath` then holds the empty string and `failure` says why, in a sentence that names
// neither path ("drive D: is not mapped in the Wine prefix '/home/u/.wine' (no dosdevices/d:)")
// with the kind NotFound for a drive without a folder behind it, and Other for a refused form.
// Reads the file system (the drive link and the folders along the path) but never changes it.
bool mapWindowsPath(const char* windowsPath, const char* prefix, char* hostPath, std::size_t size,
                    Failure& failure);

// mapWindowsPath with the run's prefix (prefix.h): drive paths fail until the game's key has
// been opened. A drive path goes through the descriptors the run holds, as
// "/proc/self/fd/N/c:/dir" (N the prefix's dosdevices) or, in a prefix without dosdevices,
// "/proc/self/fd/N/dosdevices/c:/dir" (N the prefix folder): the kernel resolves it from the
// folder that was judged, whatever the prefix's path names by now. The causes of a refused
// mapping name the prefix by its path.
bool mapPlatformPath(const char* windowsPath, char* hostPath, std::size_t size, Failure& failure);

// A host path as the player knows it: one that mapPlatformPath made through a held descriptor
// with the prefix's path in its place ("/home/u/.wine/dosdevices/c:/dir"), any other as it is.
// For causes and log lines only: the kernel is always given the mapped path itself. A shown
// path longer than a host path is cut: no cause or log line holds that much.
struct ShownPath {
    char text[hostPathSize];
};
ShownPath shownHostPath(const char* hostPath);

#endif
