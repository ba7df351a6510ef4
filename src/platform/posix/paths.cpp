#include "paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "prefix.h"

namespace {

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Appends `length` bytes of `text` to the NUL-terminated `out`; false when they do not fit.
bool append(char* out, std::size_t size, std::size_t& used, const char* text, std::size_t length) {
    if (length >= size - used) {
        return false;
    }
    std::memcpy(out + used, text, length);
    used += length;
    out[used] = '\0';
    return true;
}

// The component just appended at out[start, start + length) does not exist under that name:
// looks for it in its folder without regard to case and, when found, writes the folder's
// spelling over it (same length: only ASCII case differs). Several spellings of one name can
// only exist on a case-sensitive host; the byte-wise smallest is taken, so the choice does not
// depend on the order readdir happens to return. False when nothing matches.
bool matchIgnoringCase(char* out, std::size_t start, std::size_t length) {
    if (length > NAME_MAX) {
        return false;  // no folder entry is that long
    }
    // The component's own bytes are compared against while the best match is written over
    // them, so keep a copy.
    char wanted[NAME_MAX + 1];
    std::memcpy(wanted, out + start, length);

    // Cut the path at the separator before the component to name its folder.
    DIR* directory;
    if (start == 0) {
        directory = opendir(".");
    } else {
        out[start - 1] = '\0';
        directory = opendir(out);
        out[start - 1] = '/';
    }
    if (directory == nullptr) {
        return false;
    }
    bool found = false;
    while (dirent* entry = readdir(directory)) {
        if (sameNameIgnoringCase(entry->d_name, wanted, length) &&
            (!found || std::memcmp(entry->d_name, out + start, length) < 0)) {
            std::memcpy(out + start, entry->d_name, length);
            found = true;
        }
    }
    closedir(directory);
    return found;
}

// Appends a component. Its bytes are UTF-8, the host's names, as the registry reader gives the
// game's folder: they go to the host as they are, whatever the script.
bool appendComponent(char* out, std::size_t size, std::size_t& used, const char* name,
                     std::size_t length) {
    return append(out, size, used, name, length);
}

bool fail(char* hostPath) {
    hostPath[0] = '\0';
    return false;
}

bool tooLong(char* hostPath, std::size_t size, Failure& failure) {
    setFailure(failure, FailureKind::Other, ENAMETOOLONG, "the host path does not fit in %zu bytes",
               size);
    return fail(hostPath);
}

bool refused(char* hostPath, Failure& failure, const char* reason) {
    setFailure(failure, FailureKind::Other, 0, "%s", reason);
    return fail(hostPath);
}

bool isDots(const char* name, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (name[i] != '.') {
            return false;
        }
    }
    return true;
}

// Whether `path` holds a ".." component.
bool holdsDotDot(const char* path) {
    for (const char* at = path; (at = std::strstr(at, "..")) != nullptr; ++at) {
        if ((at == path || at[-1] == '/') && (at[2] == '\0' || at[2] == '/')) {
            return true;
        }
    }
    return false;
}

// Appends "/x:" to the drive links' folder already in `hostPath` and checks that a folder is
// behind it, saying otherwise which drive and which prefix (as shown: `prefix`).
bool appendDrive(char* hostPath, std::size_t size, std::size_t& used, char letter,
                 const char* prefix, Failure& failure) {
    char drive[] = "/?:";
    drive[1] = asciiLower(letter);  // Wine names its drive links in lower case
    char link[] = "dosdevices/?:";
    link[11] = drive[1];
    char upper = static_cast<char>(drive[1] - 'a' + 'A');
    if (!append(hostPath, size, used, drive, sizeof drive - 1)) {
        return tooLong(hostPath, size, failure);
    }
    struct stat status;
    if (lstat(hostPath, &status) != 0 && errno == ENOENT) {
        setFailure(failure, FailureKind::NotFound, ENOENT,
                   "drive %c: is not mapped in the Wine prefix '%s' (no %s)", upper, prefix, link);
        return fail(hostPath);
    }
    if (stat(hostPath, &status) != 0) {
        int error = errno;
        FailureKind kind = error == ENOENT || error == ENOTDIR ? FailureKind::NotFound
                           : error == EACCES || error == EPERM ? FailureKind::AccessDenied
                                                               : FailureKind::Other;
        setFailure(failure, kind, static_cast<unsigned long>(error),
                   "drive %c: of the Wine prefix '%s' leads to no folder (%s): %s", upper, prefix,
                   link, std::strerror(error));
        return fail(hostPath);
    }
    if (!S_ISDIR(status.st_mode)) {
        setFailure(failure, FailureKind::NotFound, ENOTDIR,
                   "drive %c: of the Wine prefix '%s' leads to no folder (%s): %s", upper, prefix,
                   link, std::strerror(ENOTDIR));
        return fail(hostPath);
    }
    return true;
}

// mapWindowsPath, with the drive links looked for in `devices` + `suffix` (the prefix's
// dosdevices, by name or through a descriptor) and the prefix shown as `prefix`.
bool mapThrough(const char* windowsPath, const char* devices, const char* suffix,
                const char* prefix, char* hostPath, std::size_t size, Failure& failure) {
    if (hostPath == nullptr || size == 0) {
        setFailure(failure, FailureKind::Other, ENAMETOOLONG, "there is no room for a host path");
        return false;
    }
    hostPath[0] = '\0';
    if (windowsPath == nullptr || windowsPath[0] == '\0') {
        return refused(hostPath, failure, "the path is empty");
    }

    std::size_t used = 0;
    if (windowsPath[0] == '/') {
        // Already a host path: nothing to look up, only the separators to make the host's.
        std::size_t length = std::strlen(windowsPath);
        if (!append(hostPath, size, used, windowsPath, length)) {
            return tooLong(hostPath, size, failure);
        }
        for (std::size_t i = 0; i < used; ++i) {
            if (hostPath[i] == '\\') {
                hostPath[i] = '/';
            }
        }
        return true;
    }

    const char* rest = windowsPath;
    bool verbatim = false;
    if (std::strncmp(windowsPath, "\\\\?\\", 4) == 0) {
        rest = windowsPath + 4;
        if (std::strncmp(rest, "UNC\\", 4) == 0) {
            return refused(hostPath, failure, "a UNC path names no drive of the prefix");
        }
        if (!isAsciiLetter(rest[0]) || rest[1] != ':' || rest[2] != '\\') {
            return refused(hostPath, failure,
                           "of the \\\\?\\ paths only those of a drive (\\\\?\\X:\\...) can be "
                           "mapped");
        }
        if (std::strchr(rest, '/') != nullptr) {
            return refused(hostPath, failure,
                           "a \\\\?\\ path is taken as it is, and a '/' in it would be part of a "
                           "name, which no host name can hold");
        }
        verbatim = true;
    } else if (windowsPath[0] == '\\') {
        return refused(hostPath, failure,
                       isSeparator(windowsPath[1])
                           ? "a UNC or device path names no drive of the prefix"
                           : "a path from the root of the current drive names no drive");
    }

    char letter = '\0';
    if (isAsciiLetter(rest[0]) && rest[1] == ':') {
        letter = rest[0];
        if (!isSeparator(rest[2])) {
            return refused(hostPath, failure,
                           "a drive letter without a backslash after it is relative to that "
                           "drive's current folder, which the prefix does not have");
        }
        if (prefix == nullptr || prefix[0] == '\0') {
            setFailure(failure, FailureKind::Other, 0,
                       "there is no Wine prefix to find drive %c: in",
                       static_cast<char>(asciiLower(letter) - 'a' + 'A'));
            return fail(hostPath);
        }
        if (!append(hostPath, size, used, devices, std::strlen(devices)) ||
            !append(hostPath, size, used, suffix, std::strlen(suffix))) {
            return tooLong(hostPath, size, failure);
        }
        if (!appendDrive(hostPath, size, used, letter, prefix, failure)) {
            return false;
        }
        rest += 2;
    }

    // What ".." never climbs above: the drive's folder, or the working folder.
    const std::size_t root = used;
    // Once a component is missing, everything below it is missing too: no more lookups, until a
    // ".." takes the missing one away again.
    bool lookUp = true;
    std::size_t missingAt = 0;  // where the missing component starts, while !lookUp
    while (*rest != '\0') {
        while (isSeparator(*rest)) {
            ++rest;
        }
        const char* name = rest;
        while (*rest != '\0' && !isSeparator(*rest)) {
            ++rest;
        }
        std::size_t length = static_cast<std::size_t>(rest - name);
        if (length == 0) {
            continue;
        }
        bool dot = length == 1 && name[0] == '.';
        bool dotDot = length == 2 && name[0] == '.' && name[1] == '.';
        if (verbatim && (dot || dotDot)) {
            return refused(hostPath, failure,
                           "a \\\\?\\ path is taken as it is, and '.' and '..' in it are names "
                           "no file can have");
        }
        if (std::memchr(name, ':', length) != nullptr) {
            return refused(hostPath, failure, "a ':' may only follow the drive letter");
        }
        if (dot) {
            continue;
        }
        if (dotDot) {
            if (used == root) {
                if (letter == '\0') {
                    return refused(hostPath, failure,
                                   "a '..' in it leads above the working folder");
                }
                continue;  // at the drive's root ".." stays there, as on Windows
            }
            std::size_t start = used;
            while (start > root && hostPath[start - 1] != '/') {
                --start;
            }
            if (!lookUp && start <= missingAt) {
                lookUp = true;
            }
            used = start > root ? start - 1 : root;
            hostPath[used] = '\0';
            continue;
        }
        if (!verbatim) {
            if (*rest == '\0') {
                while (length > 0 && (name[length - 1] == '.' || name[length - 1] == ' ')) {
                    --length;
                }
                if (length == 0) {
                    continue;
                }
            } else if (name[length - 1] == '.' && !isDots(name, length)) {
                --length;
            }
        }
        if (used > 0 && !append(hostPath, size, used, "/", 1)) {
            return tooLong(hostPath, size, failure);
        }
        std::size_t start = used;
        if (!appendComponent(hostPath, size, used, name, length)) {
            return tooLong(hostPath, size, failure);
        }
        struct stat status;
        if (lookUp && lstat(hostPath, &status) != 0) {
            lookUp = matchIgnoringCase(hostPath, start, used - start);
            missingAt = start;
        }
    }
    if (used == 0) {
        // Only "." and separators: the working folder itself (a drive's root is never empty).
        return append(hostPath, size, used, ".", 1) || tooLong(hostPath, size, failure);
    }
    // Whatever the names were, nothing of ours may lead out of the drive's or the working
    // folder through a "..": the kernel would take it after following the drive's link.
    if (holdsDotDot(hostPath + root)) {
        return refused(hostPath, failure, "the host path would hold a '..'");
    }
    return true;
}

}  // namespace

// Only ASCII letters are folded: the run's names are ASCII, and folding other bytes would depend
// on a code page we do not know here.
bool sameNameIgnoringCase(const char* entry, const char* name, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (entry[i] == '\0' || asciiLower(entry[i]) != asciiLower(name[i])) {
            return false;
        }
    }
    return entry[length] == '\0';
}

bool mapWindowsPath(const char* windowsPath, const char* prefix, char* hostPath, std::size_t size,
                    Failure& failure) {
    return mapThrough(windowsPath, prefix, "/dosdevices", prefix, hostPath, size, failure);
}

bool mapPlatformPath(const char* windowsPath, char* hostPath, std::size_t size, Failure& failure) {
    const char* devices = heldDevicesPath();
    if (devices != nullptr) {
        return mapThrough(windowsPath, devices, "", chosenPrefix(), hostPath, size, failure);
    }
    // A prefix without dosdevices when it was judged: through the folder, where a drive link
    // is then looked for (and not found) by name.
    const char* folder = heldPrefixPath();
    return mapThrough(windowsPath, folder, "/dosdevices",
                      folder != nullptr ? chosenPrefix() : nullptr, hostPath, size, failure);
}

ShownPath shownHostPath(const char* hostPath) {
    ShownPath shownPath;
    shownPath.text[0] = '\0';
    if (hostPath == nullptr) {
        return shownPath;
    }
    const char* rest = hostPath;
    const char* folder = nullptr;
    const char* inFolder = "";
    auto leadsThrough = [&](const char* held) {
        std::size_t length = held != nullptr ? std::strlen(held) : 0;
        if (length > 0 && std::strncmp(hostPath, held, length) == 0 &&
            (hostPath[length] == '/' || hostPath[length] == '\0')) {
            rest = hostPath + length;
            return true;
        }
        return false;
    };
    if (leadsThrough(heldDevicesPath())) {
        folder = chosenPrefix();
        inFolder = "/dosdevices";
    } else if (leadsThrough(heldPrefixPath())) {
        folder = chosenPrefix();
    }
    int written = std::snprintf(shownPath.text, sizeof shownPath.text, "%s%s%s",
                                folder != nullptr ? folder : "", inFolder, rest);
    if (written < 0) {
        shownPath.text[0] = '\0';
    }
    return shownPath;  // one cut short still shows where it leads
}
