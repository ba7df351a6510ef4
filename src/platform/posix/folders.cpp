#include "folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "descriptors.h"
#include "prefix.h"

namespace {

// Where the mapped `host` leads below the held descriptor whose /proc name is `held`: the rest
// of the path after it ("." for the folder itself), or null when it does not go through it.
const char* below(const char* host, const char* held) {
    std::size_t length = held != nullptr ? std::strlen(held) : 0;
    if (length == 0 || std::strncmp(host, held, length) != 0) {
        return nullptr;
    }
    if (host[length] == '\0') {
        return ".";
    }
    return host[length] == '/' ? host + length + 1 : nullptr;
}

// Opens the mapped folder `host` from the prefix's held descriptors when it leads through them,
// so that the kernel starts from the folder that was judged; following links on the way, as
// Wine does.
int openMappedFolder(const char* host) {
    int base = AT_FDCWD;
    const char* rest = host;
    if (const char* inDevices = below(host, heldDevicesPath())) {
        base = heldDevicesDescriptor();
        rest = inDevices;
    } else if (const char* inPrefix = below(host, heldPrefixPath())) {
        base = heldPrefixDescriptor();
        rest = inPrefix;
    }
    return retryInterrupted([&] { return openat(base, rest, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
}

// The host path `host` as causes show it, with the working folder in front of a relative one.
void shownFolder(const char* host, char* shown, std::size_t size) {
    char working[hostPathSize] = "";
    if (host[0] != '/' && getcwd(working, sizeof working) == nullptr) {
        working[0] = '\0';
    }
    if (std::strcmp(host, ".") == 0 && working[0] != '\0') {
        host = "";
    }
    const ShownPath path = shownHostPath(host);
    const char* separator = working[0] != '\0' && path.text[0] != '\0' ? "/" : "";
    if (std::snprintf(shown, size, "%s%s%s", working, separator, path.text) < 0) {
        shown[0] = '\0';
    }
}

bool isSingleName(const char* name) {
    return name[0] != '\0' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
           std::strpbrk(name, "/\\") == nullptr;
}

}  // namespace

PlatformFolder* platformOpenFolder(const char* directory, Failure& failure) {
    if (directory == nullptr) {
        setSystemFailure(failure, EINVAL, "unable to open a folder not given");
        return nullptr;
    }
    if (std::strlen(directory) >= platformPathSize) {
        setSystemFailure(failure, ENAMETOOLONG, "unable to open the folder '%s'",
                         platformPathText(directory).text);
        return nullptr;
    }
    char host[hostPathSize] = ".";
    if (directory[0] != '\0' && !mapRunPath(directory, host, "a folder", failure)) {
        return nullptr;
    }
    int descriptor = openMappedFolder(host);
    if (descriptor < 0) {
        setSystemFailure(failure, errno, "unable to open the folder %s",
                         describePath(directory[0] != '\0' ? directory : ".", host).text);
        return nullptr;
    }
    PlatformFolder* folder = static_cast<PlatformFolder*>(std::calloc(1, sizeof(PlatformFolder)));
    if (folder == nullptr) {
        setSystemFailure(failure, ENOMEM, "unable to hold the folder %s",
                         describePath(directory[0] != '\0' ? directory : ".", host).text);
        close(descriptor);
        return nullptr;
    }
    folder->descriptor = descriptor;
    std::strcpy(folder->windows, directory);
    shownFolder(host, folder->shown, sizeof folder->shown);
    return folder;
}

void platformCloseFolder(PlatformFolder* folder) {
    if (folder != nullptr) {
        close(folder->descriptor);
        std::free(folder);
    }
}

const char* platformFolderPath(const PlatformFolder* folder) {
    return folder != nullptr ? folder->windows : "";
}

bool checkFolderAndName(const PlatformFolder* folder, const char* name, const char* action,
                        Failure& failure) {
    if (folder == nullptr || name == nullptr) {
        setSystemFailure(failure, EINVAL, "unable to %s a file in a folder not given", action);
        return false;
    }
    if (!isSingleName(name)) {
        setSystemFailure(failure, EINVAL, "unable to %s '%s' in the folder %s: not a single name",
                         action, platformPathText(name).text, describeFolder(folder).text);
        return false;
    }
    return true;
}

const char* otherSpelling(const PlatformFolder* folder, const char* name, NameBuffer& found) {
    const std::size_t length = std::strlen(name);
    if (length > NAME_MAX) {
        errno = ENOENT;
        return nullptr;  // no folder entry is that long
    }
    DIR* listing = openListing(folder);
    if (listing == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    bool matched = false;
    while (const dirent* entry = readdir(listing)) {
        if (sameNameIgnoringCase(entry->d_name, name, length) &&
            (!matched || std::strcmp(entry->d_name, found.text) < 0)) {
            std::memcpy(found.text, entry->d_name, length + 1);
            matched = true;
        }
    }
    closedir(listing);
    errno = ENOENT;
    return matched && std::strcmp(found.text, name) != 0 ? found.text : nullptr;
}

const char* targetSpelling(const PlatformFolder* folder, const char* name, NameBuffer& found) {
    struct stat status;
    if (fstatat(folder->descriptor, name, &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
        return name;
    }
    const char* other = otherSpelling(folder, name, found);
    return other != nullptr ? other : name;
}

void windowsPathIn(const PlatformFolder* folder, const char* name, char* path, std::size_t size) {
    const std::size_t length = std::strlen(folder->windows);
    const char* separator =
        length == 0 || folder->windows[length - 1] == '\\' || folder->windows[length - 1] == '/'
            ? ""
            : "\\";
    if (std::snprintf(path, size, "%s%s%s", folder->windows, separator, name) < 0) {
        path[0] = '\0';
    }
}

PathText describeIn(const PlatformFolder* folder, const char* name) {
    char windows[platformPathSize + NAME_MAX + 1];
    windowsPathIn(folder, name, windows, sizeof windows);
    char host[hostPathSize];
    if (std::snprintf(host, sizeof host, "%s/%s", folder->shown, name) < 0) {
        host[0] = '\0';
    }
    return describePath(windows, host);
}

PathText describeOwnIn(const PlatformFolder* folder, const char* name) {
    char host[hostPathSize];
    if (std::snprintf(host, sizeof host, "%s/%s", folder->shown, name) < 0) {
        host[0] = '\0';
    }
    return describePath(nullptr, host);
}

PathText describeFolder(const PlatformFolder* folder) {
    return describePath(folder->windows[0] != '\0' ? folder->windows : ".", folder->shown);
}

int createTemporaryIn(int folder, const char* name, NameBuffer& temporary) {
    int written = std::snprintf(temporary.text, sizeof temporary.text, "%s%s%s", temporaryPrefix,
                                name, temporarySuffix);
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof temporary.text) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // The six characters before ".tmp", as mkstemps makes them, but relative to the folder.
    char* letters = temporary.text + written - 10;
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static unsigned long long state = 0;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    state ^= (static_cast<unsigned long long>(now.tv_nsec) << 16) ^
             static_cast<unsigned long long>(now.tv_sec) ^
             (static_cast<unsigned long long>(getpid()) << 40);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // A 64-bit linear congruential step: names only need to differ, not to be secret,
        // since O_EXCL and O_NOFOLLOW refuse whatever is already there.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        unsigned long long bits = state >> 16;
        for (int i = 0; i < 6; ++i) {
            letters[i] = alphabet[bits % 62];
            bits /= 62;
        }
        int descriptor = retryInterrupted([&] {
            return openat(folder, temporary.text,
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        });
        if (descriptor >= 0 || errno != EEXIST) {
            return descriptor;
        }
    }
    return -1;  // EEXIST
}

DIR* openListing(const PlatformFolder* folder) {
    int descriptor = retryInterrupted([&] { return dup(folder->descriptor); });
    if (descriptor < 0) {
        return nullptr;
    }
    DIR* listing = fdopendir(descriptor);
    if (listing == nullptr) {
        int error = errno;
        close(descriptor);
        errno = error;
        return nullptr;
    }
    // The copy shares the held descriptor's offset, which an earlier listing left at the end.
    rewinddir(listing);
    return listing;
}
