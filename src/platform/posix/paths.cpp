#include "paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>

#include "codepage/codepage.h"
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

// Windows compares file names without regard to case. Only ASCII letters are folded: the run's
// names are ASCII, and folding other bytes would depend on a code page we do not know here.
bool sameNameIgnoringCase(const char* entry, const char* name, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (entry[i] == '\0' || asciiLower(entry[i]) != asciiLower(name[i])) {
            return false;
        }
    }
    return entry[length] == '\0';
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

// Appends a component given in Windows-1252, as the registry hands the game's folder over, in
// the UTF-8 that Wine gives the same name on the host's disk.
bool appendComponent(char* out, std::size_t size, std::size_t& used, const char* name,
                     std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char byte = static_cast<unsigned char>(name[i]);
        if (byte < 0x80) {
            if (!append(out, size, used, name + i, 1)) {
                return false;
            }
            continue;
        }
        char encoded[4];
        std::size_t encodedLength = encodeUtf8(windows1252ToUnicode(byte), encoded);
        if (!append(out, size, used, encoded, encodedLength)) {
            return false;
        }
    }
    return true;
}

bool fail(char* hostPath) {
    hostPath[0] = '\0';
    return false;
}

}  // namespace

bool mapWindowsPath(const char* windowsPath, const char* prefix, char* hostPath, std::size_t size) {
    if (hostPath == nullptr || size == 0) {
        return false;
    }
    hostPath[0] = '\0';
    if (windowsPath == nullptr || windowsPath[0] == '\0') {
        return false;
    }

    std::size_t used = 0;
    const char* rest = windowsPath;
    if (windowsPath[0] == '/') {
        // Already a host path: nothing to look up, only the separators to make the host's.
        std::size_t length = std::strlen(windowsPath);
        if (!append(hostPath, size, used, windowsPath, length)) {
            return fail(hostPath);
        }
        for (std::size_t i = 0; i < used; ++i) {
            if (hostPath[i] == '\\') {
                hostPath[i] = '/';
            }
        }
        return true;
    }
    if (windowsPath[0] == '\\') {
        return fail(hostPath);  // UNC, or the root of a current drive we do not have
    }
    if (isAsciiLetter(windowsPath[0]) && windowsPath[1] == ':') {
        if (!isSeparator(windowsPath[2]) || prefix == nullptr || prefix[0] == '\0') {
            return fail(hostPath);
        }
        char drive[] = "/dosdevices/?:";
        drive[12] = asciiLower(windowsPath[0]);  // Wine names its drive links in lower case
        struct stat status;
        if (!append(hostPath, size, used, prefix, std::strlen(prefix)) ||
            !append(hostPath, size, used, drive, sizeof drive - 1) ||
            stat(hostPath, &status) != 0 || !S_ISDIR(status.st_mode)) {
            return fail(hostPath);
        }
        rest = windowsPath + 2;
    }

    // Once a component is missing, everything below it is missing too: no more lookups.
    bool lookUp = true;
    while (*rest != '\0') {
        while (isSeparator(*rest)) {
            ++rest;
        }
        const char* name = rest;
        while (*rest != '\0' && !isSeparator(*rest)) {
            ++rest;
        }
        std::size_t length = static_cast<std::size_t>(rest - name);
        if (length == 0 || (length == 1 && name[0] == '.')) {
            continue;
        }
        if ((length == 2 && name[0] == '.' && name[1] == '.') ||
            std::memchr(name, ':', length) != nullptr) {
            return fail(hostPath);
        }
        if (used > 0 && !append(hostPath, size, used, "/", 1)) {
            return fail(hostPath);
        }
        std::size_t start = used;
        if (!appendComponent(hostPath, size, used, name, length)) {
            return fail(hostPath);
        }
        struct stat status;
        if (lookUp && lstat(hostPath, &status) != 0) {
            lookUp = matchIgnoringCase(hostPath, start, used - start);
        }
    }
    if (used == 0) {
        // Only "." and separators: the working folder itself (a drive's root is never empty).
        return append(hostPath, size, used, ".", 1) || fail(hostPath);
    }
    return true;
}

bool mapPlatformPath(const char* windowsPath, char* hostPath, std::size_t size) {
    return mapWindowsPath(windowsPath, chosenPrefix(), hostPath, size);
}
