// One name in several spellings in a held folder on Linux.
//
// A folder of the host is case-sensitive, and Wine (like the path mapping and the operations on
// held folders) takes a name in another case for the file when no file has the exact name:
// "vntq7000.dbf" and "VNTQ7000.DBF" side by side are two files here and one name to the game.
// The run's names are counted in their folder, so that the update refuses a folder where its
// renames would change which file a name leads to.
#include <dirent.h>

#include <cerrno>
#include <cstring>

#include "descriptors.h"
#include "folders.h"
#include "paths.h"
#include "platform/platform.h"

bool platformCountSpellings(PlatformFolder* folder, const char* name, int& count,
                            Failure& failure) {
    count = 0;
    if (!checkFolderAndName(folder, name, "look for", failure)) {
        return false;
    }
    DIR* listing = openListing(folder);
    if (listing == nullptr) {
        setSystemFailure(failure, errno, "unable to list the folder %s",
                         describeFolder(folder).text);
        return false;
    }
    const std::size_t length = std::strlen(name);
    // readdir gives null both at the end and on an error; only errno tells them apart.
    errno = 0;
    while (const dirent* entry = readdir(listing)) {
        if (sameNameIgnoringCase(entry->d_name, name, length)) {
            ++count;
        }
        errno = 0;
    }
    int error = errno;
    closedir(listing);
    if (error != 0) {
        setSystemFailure(failure, error, "unable to list the folder %s",
                         describeFolder(folder).text);
        count = 0;
        return false;
    }
    return true;
}
