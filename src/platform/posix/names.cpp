// What a name of the run leads to on Linux: a link, or one of several spellings of one name.
//
// A folder of the host is case-sensitive, and Wine (like the path mapping) takes a name in
// another case for the file when no file has the exact name: "vntq7000.dbf" and "VNTQ7000.DBF"
// side by side are two files here and one name to the game. The run's names are counted in
// their folder, so that the update refuses a folder where its renames would change which file
// a name leads to. A link is judged by lstat, on the name itself.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "descriptors.h"
#include "paths.h"
#include "platform/platform.h"
#include "runlog/runlog.h"

bool platformLookUpLink(const char* path, bool& isLink, Failure& failure) {
    isLink = false;
    if (path == nullptr) {
        setSystemFailure(failure, EINVAL, "unable to tell whether a missing path is a link");
        return false;
    }
    char host[hostPathSize];
    Failure mapping;
    if (!mapPlatformPath(path, host, sizeof host, mapping)) {
        // A drive the prefix does not have: no name is there.
        if (mapping.kind == FailureKind::NotFound) {
            return true;
        }
        // The refusal is the mapping's: its kind and words, no code of the system's.
        setFailure(failure, mapping.kind, 0, "unable to tell whether '%s' is a link: %s",
                   asUtf8(path).text, failureText(mapping));
        return false;
    }
    // lstat: the last name is looked at itself, not at what it points to.
    struct stat status;
    if (lstat(host, &status) == 0) {
        isLink = S_ISLNK(status.st_mode);
        return true;
    }
    if (errno == ENOENT || errno == ENOTDIR) {
        return true;
    }
    setSystemFailure(failure, errno, "unable to tell whether '%s' (%s) is a link",
                     asUtf8(path).text, host);
    return false;
}

bool platformCountSpellings(const char* directory, const char* name, int& count, Failure& failure) {
    count = 0;
    if (directory == nullptr || name == nullptr) {
        setSystemFailure(failure, EINVAL, "unable to look for a name in a folder not given");
        return false;
    }
    char host[hostPathSize] = ".";
    const char* shown = directory[0] != '\0' ? directory : ".";
    Failure mapping;
    if (directory[0] != '\0' && !mapPlatformPath(directory, host, sizeof host, mapping)) {
        if (mapping.kind == FailureKind::NotFound) {
            return true;
        }
        setFailure(failure, mapping.kind, 0, "unable to list the folder '%s': %s",
                   asUtf8(directory).text, failureText(mapping));
        return false;
    }
    DIR* folder = opendir(host);
    if (folder == nullptr) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return true;
        }
        setSystemFailure(failure, errno, "unable to list the folder '%s' (%s)", asUtf8(shown).text,
                         host);
        return false;
    }
    const std::size_t length = std::strlen(name);
    // readdir gives null both at the end and on an error; only errno tells them apart.
    errno = 0;
    while (const dirent* entry = readdir(folder)) {
        if (sameNameIgnoringCase(entry->d_name, name, length)) {
            ++count;
        }
        errno = 0;
    }
    int error = errno;
    closedir(folder);
    if (error != 0) {
        setSystemFailure(failure, error, "unable to list the folder '%s' (%s)", asUtf8(shown).text,
                         host);
        count = 0;
        return false;
    }
    return true;
}
