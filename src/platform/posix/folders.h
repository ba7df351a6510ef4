// The held folders of the Linux layer, and what every operation on one name in them shares: the
// check that a name is one component, the lookup of a name in another case, and how a file in
// a held folder is named in a cause.
//
// A held folder is a descriptor of the folder (O_RDONLY, so that fsync, getdents and flock work
// on it), opened once by its mapped path, following links as Wine does. Every operation after
// that is an *at call relative to it with the single name, so the folder's path is never walked
// again: a folder renamed away, or replaced by a link, after it was opened is not followed.
#ifndef ROSTERUPDATE_PLATFORM_POSIX_FOLDERS_H
#define ROSTERUPDATE_PLATFORM_POSIX_FOLDERS_H

#include <dirent.h>

#include <climits>
#include <cstddef>

#include "failure/failure.h"
#include "hostpaths.h"
#include "paths.h"
#include "platform/platform.h"

struct PlatformFolder {
    int descriptor;
    char windows[platformPathSize];  // as given to platformOpenFolder
    // The host path the folder was opened by, as the player knows it (shownHostPath), with
    // the working folder in front of a relative one: for causes only.
    char shown[hostPathSize];
    // Whether this run holds the folder's lock: a rename on a drive that cannot rename without
    // replacing then checks its target under that lock, and says so only without it.
    bool locked;
};

// A name in a folder as it was found there: NAME_MAX bytes and the NUL.
struct NameBuffer {
    char text[NAME_MAX + 1];
};

// Whether `folder` and `name` are what an operation takes: a folder, and a single component
// (not empty, ".", "..", nor holding '/' or '\'). Otherwise false, with the cause (kind Other,
// EINVAL) saying that `action` ("open", "remove") was refused.
bool checkFolderAndName(const PlatformFolder* folder, const char* name, const char* action,
                        Failure& failure);

// Looks in `folder` for an entry that is `name` without regard to ASCII case, as the path
// mapping and Wine do for a name not there under its exact spelling. Several spellings can
// only be on a case-sensitive host: the byte-wise smallest is taken, so that the choice does not
// depend on the order the folder is listed in. Its spelling in `found`, or null when none (or
// the folder cannot be read); errno is ENOENT then.
const char* otherSpelling(const PlatformFolder* folder, const char* name, NameBuffer& found);

// The spelling an operation that may create `name` uses: `name` itself when something is
// there under it (or it cannot be told), another spelling when only that is there, and `name`
// when nothing is.
const char* targetSpelling(const PlatformFolder* folder, const char* name, NameBuffer& found);

// "'C:\dir\name' (/prefix/dosdevices/c:/dir/name)" for `name` in `folder`.
PathText describeIn(const PlatformFolder* folder, const char* name);
// "'/prefix/dosdevices/c:/dir/name'": a file of the layer's own making, such as a temporary.
PathText describeOwnIn(const PlatformFolder* folder, const char* name);
// The folder itself: "'C:\dir' (/prefix/dosdevices/c:/dir)", "'.' (/work)" for the working one.
PathText describeFolder(const PlatformFolder* folder);

// The Windows path of `name` in `folder` (its path, a backslash where it has none at its end,
// and the name; the name alone in the working folder), cut to fit `size` bytes.
void windowsPathIn(const PlatformFolder* folder, const char* name, char* path, std::size_t size);

// Creates a new temporary (mode 0600) of the copies' form for the file `name` in the folder
// `folder` (a descriptor), and writes its name into `temporary`. The descriptor, or -1 with
// errno (ENAMETOOLONG when the name does not fit).
int createTemporaryIn(int folder, const char* name, NameBuffer& temporary);

// Opens a listing of `folder` from its first entry, on a descriptor of its own (the held one
// stays open whatever the listing does). Null with errno when it cannot.
DIR* openListing(const PlatformFolder* folder);

#endif
