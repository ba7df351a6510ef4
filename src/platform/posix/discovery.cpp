#include "discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "descriptors.h"

namespace {

// libraryfolders.vdf is a few KiB; anything far larger is not one.
constexpr std::size_t libraryFileLimit = 1024 * 1024;

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isPathKey(const char* text, std::size_t length) {
    const char key[] = "path";
    if (length != sizeof key - 1) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (asciiLower(text[i]) != key[i]) {
            return false;
        }
    }
    return true;
}

// Joins `folder` and `name` (and `suffix`) into `out`; false when it does not fit.
bool joinPath(char* out, const char* folder, const char* name, const char* suffix) {
    int written = std::snprintf(out, hostPathSize, "%s/%s%s", folder, name, suffix);
    return written >= 0 && static_cast<std::size_t>(written) < hostPathSize;
}

// Adds `path` when it is an existing folder not yet listed under any name.
void addCandidate(PrefixCandidates& out, const char* path) {
    struct stat status;
    if (out.count == maxPrefixCandidates || stat(path, &status) != 0 || !S_ISDIR(status.st_mode)) {
        return;
    }
    for (std::size_t i = 0; i < out.count; ++i) {
        if (out.candidates[i].device == status.st_dev && out.candidates[i].inode == status.st_ino) {
            return;
        }
    }
    PrefixCandidate& candidate = out.candidates[out.count];
    std::snprintf(candidate.path, sizeof candidate.path, "%s", path);
    candidate.device = status.st_dev;
    candidate.inode = status.st_ino;
    ++out.count;
}

int byPath(const void* first, const void* second) {
    return std::strcmp(static_cast<const PrefixCandidate*>(first)->path,
                       static_cast<const PrefixCandidate*>(second)->path);
}

// Adds <folder>/<entry><suffix> for every entry of `folder`, in byte order of the paths.
void addEntries(PrefixCandidates& out, const char* folder, const char* suffix) {
    DIR* directory = opendir(folder);
    if (directory == nullptr) {
        return;
    }
    std::size_t first = out.count;
    while (const dirent* entry = readdir(directory)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        char path[hostPathSize];
        if (joinPath(path, folder, entry->d_name, suffix)) {
            addCandidate(out, path);
        }
    }
    closedir(directory);
    std::qsort(out.candidates + first, out.count - first, sizeof(PrefixCandidate), byPath);
}

// The Steam libraries met so far, by identity, so that each is listed once.
struct Libraries {
    std::size_t count;
    dev_t devices[3 * (maxLibraryPaths + 1)];
    ino_t inodes[3 * (maxLibraryPaths + 1)];
};

void addLibrary(PrefixCandidates& out, Libraries& seen, const char* library) {
    struct stat status;
    if (seen.count == sizeof seen.devices / sizeof seen.devices[0] || stat(library, &status) != 0 ||
        !S_ISDIR(status.st_mode)) {
        return;
    }
    for (std::size_t i = 0; i < seen.count; ++i) {
        if (seen.devices[i] == status.st_dev && seen.inodes[i] == status.st_ino) {
            return;
        }
    }
    seen.devices[seen.count] = status.st_dev;
    seen.inodes[seen.count] = status.st_ino;
    ++seen.count;
    char compatdata[hostPathSize];
    if (joinPath(compatdata, library, "steamapps/compatdata", "")) {
        addEntries(out, compatdata, "/pfx");
    }
}

void addSteam(PrefixCandidates& out, Libraries& seen, LibraryPaths& listed, const char* steam) {
    addLibrary(out, seen, steam);
    char vdf[hostPathSize];
    if (!joinPath(vdf, steam, "steamapps/libraryfolders.vdf", "")) {
        return;
    }
    std::size_t size = 0;
    Failure unread;  // a Steam folder without a readable library list has only itself
    char* data = readRegularFile(vdf, libraryFileLimit, &size, unread);
    if (data == nullptr) {
        return;
    }
    readLibraryFolders(data, size, listed);
    std::free(data);
    for (std::size_t i = 0; i < listed.count; ++i) {
        addLibrary(out, seen, listed.paths[i]);
    }
}

}  // namespace

void readLibraryFolders(const char* data, std::size_t size, LibraryPaths& out) {
    out.count = 0;
    if (data == nullptr) {
        return;
    }
    const char* at = data;
    const char* end = data + size;
    bool afterPathKey = false;
    char text[hostPathSize];
    while (at < end) {
        char c = *at++;
        if (c == '{' || c == '}') {
            afterPathKey = false;  // "path" { ... } is a block, not a path
            continue;
        }
        if (c != '"') {
            continue;  // blanks, and junk outside quotes
        }
        std::size_t length = 0;
        bool fits = true;
        bool closed = false;
        while (at < end) {
            char d = *at++;
            if (d == '"') {
                closed = true;
                break;
            }
            if (d == '\\' && at < end && (*at == '\\' || *at == '"')) {
                d = *at++;
            }
            if (length + 1 < sizeof text) {
                text[length++] = d;
            } else {
                fits = false;
            }
        }
        if (!closed) {
            return;
        }
        text[length] = '\0';
        if (afterPathKey) {
            if (fits && length > 0 && out.count < maxLibraryPaths) {
                std::memcpy(out.paths[out.count++], text, length + 1);
            }
            afterPathKey = false;
        } else {
            afterPathKey = fits && isPathKey(text, length);
        }
    }
}

void findPrefixCandidates(const char* home, PrefixCandidates& out) {
    out.count = 0;
    if (home == nullptr || home[0] == '\0') {
        return;
    }
    char path[hostPathSize];
    if (joinPath(path, home, ".wine", "")) {
        addCandidate(out, path);
    }
    static const char* const steamFolders[] = {
        ".local/share/Steam",
        ".steam/steam",
        ".var/app/com.valvesoftware.Steam/.local/share/Steam",
    };
    Libraries seen{};
    LibraryPaths* listed = static_cast<LibraryPaths*>(std::calloc(1, sizeof(LibraryPaths)));
    if (listed != nullptr) {
        for (const char* steam : steamFolders) {
            if (joinPath(path, home, steam, "")) {
                addSteam(out, seen, *listed, path);
            }
        }
        std::free(listed);
    }
    if (joinPath(path, home, "Games", "")) {
        addEntries(out, path, "");
    }
    if (joinPath(path, home, ".local/share/bottles/bottles", "")) {
        addEntries(out, path, "");
    }
}

char* readRegularFile(const char* path, std::size_t limit, std::size_t* size, Failure& failure) {
    return readRegularFileAt(AT_FDCWD, path, path, limit, size, nullptr, failure);
}

char* readRegularFileAt(int folder, const char* name, const char* path, std::size_t limit,
                        std::size_t* size, struct stat* status, Failure& failure) {
    auto tooLarge = [&] {
        setFailure(failure, FailureKind::Other, 0,
                   "unable to read '%s': larger than the program reads", path);
    };
    struct stat info;
    int fd = openRegularFileAt(folder, name, O_RDONLY, info);
    if (fd < 0) {
        if (errno == ENXIO || errno == EISDIR) {
            setFailure(failure, FailureKind::Other, 0, "unable to read '%s': not a regular file",
                       path);
        } else {
            setSystemFailure(failure, errno, "unable to read '%s'", path);
        }
        return nullptr;
    }
    if (info.st_size < 0) {
        setFailure(failure, FailureKind::Other, 0, "unable to read '%s': not a regular file", path);
        ::close(fd);
        return nullptr;
    }
    if (static_cast<unsigned long long>(info.st_size) > limit) {
        tooLarge();
        ::close(fd);
        return nullptr;
    }
    // One byte more than the file's size, so that a file still growing is noticed.
    std::size_t capacity = static_cast<std::size_t>(info.st_size) + 1;
    char* data = static_cast<char*>(std::malloc(capacity));
    if (data == nullptr) {
        setSystemFailure(failure, ENOMEM, "unable to read '%s'", path);
        ::close(fd);
        return nullptr;
    }
    std::size_t used = 0;
    for (;;) {
        if (used == capacity) {
            // More bytes than the file had when we looked: grow, up to one past the limit.
            if (capacity > limit) {
                tooLarge();
                break;
            }
            std::size_t grown = capacity > limit / 2 ? limit + 1 : capacity * 2;
            char* larger = static_cast<char*>(std::realloc(data, grown));
            if (larger == nullptr) {
                setSystemFailure(failure, ENOMEM, "unable to read '%s'", path);
                break;
            }
            data = larger;
            capacity = grown;
        }
        ssize_t got = retryInterrupted([&] { return ::read(fd, data + used, capacity - used); });
        if (got < 0) {
            setSystemFailure(failure, errno, "unable to read '%s'", path);
            break;
        }
        if (got == 0) {
            ::close(fd);
            *size = used;
            if (status != nullptr) {
                *status = info;
            }
            return data;
        }
        used += static_cast<std::size_t>(got);
    }
    ::close(fd);
    std::free(data);
    return nullptr;
}

namespace {

// A live server's socket in the server folder `folder`: a socket of this user's, and the lock
// beside it held, when there is a lock to look at.
bool serverSocketIn(const char* folder) {
    char path[hostPathSize];
    struct stat status;
    if (!joinPath(path, folder, "socket", "") || lstat(path, &status) != 0 ||
        !S_ISSOCK(status.st_mode) || status.st_uid != geteuid()) {
        return false;
    }
    if (!joinPath(path, folder, "lock", "")) {
        return true;
    }
    int lock = retryInterrupted([&] { return open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC); });
    if (lock < 0) {
        return true;
    }
    struct flock held = {};
    held.l_type = F_WRLCK;
    held.l_whence = SEEK_SET;
    bool runs = fcntl(lock, F_GETLK, &held) != 0 || held.l_type != F_UNLCK;
    close(lock);
    return runs;
}

// The name of the folder that <prefix>/wineserver holds ("wine-AbC123"), when it holds one
// that is a plain name.
bool serverFolderName(const char* prefix, char* name, std::size_t size) {
    char path[hostPathSize];
    if (!joinPath(path, prefix, "wineserver", "")) {
        return false;
    }
    Failure ignored;
    std::size_t length = 0;
    char* data = readRegularFile(path, 255, &length, ignored);
    if (data == nullptr) {
        return false;
    }
    while (length > 0 && (data[length - 1] == '\n' || data[length - 1] == '\r')) {
        --length;
    }
    bool plain = length > 0 && length < size && std::memchr(data, '/', length) == nullptr &&
                 std::memchr(data, '\0', length) == nullptr &&
                 !(length <= 2 && data[0] == '.' && data[length - 1] == '.');
    if (plain) {
        std::memcpy(name, data, length);
        name[length] = '\0';
    }
    std::free(data);
    return plain;
}

}  // namespace

bool wineServerRuns(const char* prefix) {
    struct stat status;
    if (prefix == nullptr || stat(prefix, &status) != 0) {
        return false;
    }
    char server[64];
    std::snprintf(server, sizeof server, "server-%llx-%llx",
                  static_cast<unsigned long long>(status.st_dev),
                  static_cast<unsigned long long>(status.st_ino));
    char folder[hostPathSize];
    int written = std::snprintf(folder, sizeof folder, "/tmp/.wine-%u/%s",
                                static_cast<unsigned>(geteuid()), server);
    if (written > 0 && static_cast<std::size_t>(written) < sizeof folder &&
        serverSocketIn(folder)) {
        return true;
    }
    char name[256];
    if (!serverFolderName(prefix, name, sizeof name)) {
        return false;
    }
    const char* temporary = std::getenv("TMPDIR");
    const char* bases[] = {temporary != nullptr && temporary[0] == '/' ? temporary : nullptr,
                           "/tmp"};
    for (const char* base : bases) {
        written = std::snprintf(folder, sizeof folder, "%s/%s/%s", base != nullptr ? base : "",
                                name, server);
        if (base != nullptr && written > 0 && static_cast<std::size_t>(written) < sizeof folder &&
            serverSocketIn(folder)) {
            return true;
        }
    }
    return false;
}
