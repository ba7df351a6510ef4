#include "discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codepage/codepage.h"
#include "descriptors.h"

namespace {

// libraryfolders.vdf and a Heroic game's settings are a few KiB; anything far larger is not one.
constexpr std::size_t launcherFileLimit = 1024 * 1024;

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

// The names in one folder, in byte order: the order the candidates are met in, and so which of
// two names of one folder is kept, does not depend on readdir's.
struct EntryNames {
    std::size_t count;
    char names[maxPrefixCandidates][NAME_MAX + 1];
};

int byName(const void* first, const void* second) {
    return std::strcmp(static_cast<const char*>(first), static_cast<const char*>(second));
}

// The entries of `folder` other than . and .., and with `suffix` only those whose names end
// so; null when the folder cannot be read or there is no memory (free with std::free).
EntryNames* readEntryNames(const char* folder, const char* suffix) {
    DIR* directory = opendir(folder);
    if (directory == nullptr) {
        return nullptr;
    }
    EntryNames* names = static_cast<EntryNames*>(std::calloc(1, sizeof(EntryNames)));
    std::size_t suffixLength = std::strlen(suffix);
    while (names != nullptr && names->count < maxPrefixCandidates) {
        const dirent* entry = readdir(directory);
        if (entry == nullptr) {
            break;
        }
        std::size_t length = std::strlen(entry->d_name);
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0 ||
            length < suffixLength ||
            std::strcmp(entry->d_name + length - suffixLength, suffix) != 0) {
            continue;
        }
        std::memcpy(names->names[names->count++], entry->d_name, length + 1);
    }
    closedir(directory);
    if (names != nullptr) {
        std::qsort(names->names, names->count, sizeof names->names[0], byName);
    }
    return names;
}

// Adds <folder>/<entry><suffix> for every entry of `folder`.
void addEntries(PrefixCandidates& out, const char* folder, const char* suffix) {
    EntryNames* names = readEntryNames(folder, "");
    if (names == nullptr) {
        return;
    }
    for (std::size_t i = 0; i < names->count; ++i) {
        char path[hostPathSize];
        if (joinPath(path, folder, names->names[i], suffix)) {
            addCandidate(out, path);
        }
    }
    std::free(names);
}

const char* const steamFolders[] = {
    ".local/share/Steam",
    ".steam/steam",
    ".var/app/com.valvesoftware.Steam/.local/share/Steam",
    "snap/steam/common/.local/share/Steam",
};
constexpr std::size_t steamFolderCount = sizeof steamFolders / sizeof steamFolders[0];

// The Steam libraries met so far, by identity, so that each is listed once.
struct Libraries {
    std::size_t count;
    dev_t devices[steamFolderCount * (maxListedPaths + 1)];
    ino_t inodes[steamFolderCount * (maxListedPaths + 1)];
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

void addSteam(PrefixCandidates& out, Libraries& seen, ListedPaths& listed, const char* steam) {
    addLibrary(out, seen, steam);
    char vdf[hostPathSize];
    if (!joinPath(vdf, steam, "steamapps/libraryfolders.vdf", "")) {
        return;
    }
    std::size_t size = 0;
    Failure unread;  // a Steam folder without a readable library list has only itself
    char* data = readRegularFile(vdf, launcherFileLimit, &size, unread);
    if (data == nullptr) {
        return;
    }
    readLibraryFolders(data, size, listed);
    std::free(data);
    for (std::size_t i = 0; i < listed.count; ++i) {
        addLibrary(out, seen, listed.paths[i]);
    }
}

// Adds `prefix` and its pfx: Heroic names the folder it hands Proton, whose Wine prefix is pfx.
void addWithProtonPrefix(PrefixCandidates& out, const char* prefix) {
    addCandidate(out, prefix);
    char proton[hostPathSize];
    if (joinPath(proton, prefix, "pfx", "")) {
        addCandidate(out, proton);
    }
}

// Heroic's own prefixes: <prefixes>/<setup>/<game> ("default/Vintrel"), and the pfx of each; and
// <prefixes>/<game>, where older versions made them.
void addHeroicPrefixes(PrefixCandidates& out, const char* prefixes) {
    EntryNames* setups = readEntryNames(prefixes, "");
    if (setups == nullptr) {
        return;
    }
    for (std::size_t i = 0; i < setups->count; ++i) {
        char setup[hostPathSize];
        if (!joinPath(setup, prefixes, setups->names[i], "")) {
            continue;
        }
        addWithProtonPrefix(out, setup);
        EntryNames* games = readEntryNames(setup, "");
        if (games != nullptr) {
            for (std::size_t j = 0; j < games->count; ++j) {
                char game[hostPathSize];
                if (joinPath(game, setup, games->names[j], "")) {
                    addWithProtonPrefix(out, game);
                }
            }
            std::free(games);
        }
    }
    std::free(setups);
}

// The prefixes that Heroic's game settings in `folder` (one file per game) name, "~" read as
// `home`; a path that is neither absolute nor from "~" names nothing here.
void addHeroicSettings(PrefixCandidates& out, ListedPaths& listed, const char* home,
                       const char* folder) {
    EntryNames* files = readEntryNames(folder, ".json");
    if (files == nullptr) {
        return;
    }
    for (std::size_t i = 0; i < files->count; ++i) {
        char file[hostPathSize];
        std::size_t size = 0;
        Failure unread;  // a game whose settings cannot be read names no prefix
        char* data = joinPath(file, folder, files->names[i], "")
                         ? readRegularFile(file, launcherFileLimit, &size, unread)
                         : nullptr;
        if (data == nullptr) {
            continue;
        }
        readHeroicPrefixes(data, size, listed);
        std::free(data);
        for (std::size_t j = 0; j < listed.count; ++j) {
            const char* named = listed.paths[j];
            char path[hostPathSize];
            if (named[0] == '/') {
                addWithProtonPrefix(out, named);
            } else if (named[0] == '~' && (named[1] == '/' || named[1] == '\0') &&
                       joinPath(path, home, named[1] == '/' ? named + 2 : "", "")) {
                addWithProtonPrefix(out, path);
            }
        }
    }
    std::free(files);
}

// Appends the code point `value` to `out` as UTF-8; false when it does not fit in `size`.
bool appendUtf8(char* out, std::size_t& length, std::size_t size, std::uint32_t value) {
    char bytes[4];
    std::size_t count = encodeUtf8(value, bytes);
    if (length + count >= size) {
        return false;
    }
    std::memcpy(out + length, bytes, count);
    length += count;
    return true;
}

// The four hex digits at `at` as a number; -1 when fewer than four are there.
long hexQuad(const char* at, const char* end) {
    if (end - at < 4) {
        return -1;
    }
    long value = 0;
    for (int i = 0; i < 4; ++i) {
        char c = at[i];
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) {
            return -1;
        }
        value = value * 16 + digit;
    }
    return value;
}

}  // namespace

const char* const prefixPlaces =
    "~/.wine; steamapps/compatdata/*/pfx of the Steam libraries (~/.local/share/Steam, "
    "~/.steam/steam, ~/.var/app/com.valvesoftware.Steam/.local/share/Steam, "
    "~/snap/steam/common/.local/share/Steam and the libraries their "
    "steamapps/libraryfolders.vdf lists); ~/Games/* (Lutris); ~/.local/share/bottles/bottles/* "
    "and ~/.var/app/com.usebottles.bottles/data/bottles/bottles/* (Bottles); "
    "~/Games/Heroic/Prefixes/* and */* and the prefixes named in "
    "~/.config/heroic/GamesConfig/*.json "
    "and ~/.var/app/com.heroicgameslauncher.hgl/config/heroic/GamesConfig/*.json (Heroic); "
    "~/.PlayOnLinux/wineprefix/* (PlayOnLinux)";

void readLibraryFolders(const char* data, std::size_t size, ListedPaths& out) {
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
            if (fits && length > 0 && out.count < maxListedPaths) {
                std::memcpy(out.paths[out.count++], text, length + 1);
            }
            afterPathKey = false;
        } else {
            afterPathKey = fits && isPathKey(text, length);
        }
    }
}

void readHeroicPrefixes(const char* data, std::size_t size, ListedPaths& out) {
    out.count = 0;
    if (data == nullptr) {
        return;
    }
    const char* at = data;
    const char* end = data + size;
    bool afterPrefixKey = false;
    char text[hostPathSize];
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (at < end) {
        char c = *at++;
        if (blank(c)) {
            continue;
        }
        if (c != '"') {
            afterPrefixKey = false;  // the member's value is no string: an object, a number, null
            continue;
        }
        std::size_t length = 0;
        bool usable = true;  // fits, and every escape in it is well formed and not U+0000
        bool closed = false;
        while (at < end) {
            char d = *at++;
            if (d == '"') {
                closed = true;
                break;
            }
            if (d != '\\') {
                if (length + 1 < sizeof text) {
                    text[length++] = d;
                } else {
                    usable = false;
                }
                continue;
            }
            if (at == end) {
                break;
            }
            char escape = *at++;
            static const char escapes[] = "\"\\/bfnrt";
            static const char undone[] = "\"\\/\b\f\n\r\t";
            const char* simple = escape != '\0' ? std::strchr(escapes, escape) : nullptr;
            if (simple != nullptr) {
                usable = usable && appendUtf8(text, length, sizeof text,
                                              static_cast<unsigned char>(undone[simple - escapes]));
                continue;
            }
            long unit = escape == 'u' ? hexQuad(at, end) : -1;
            if (unit < 0) {
                usable = false;  // the string still ends at its closing quote
                continue;
            }
            at += 4;
            std::uint32_t value = static_cast<std::uint32_t>(unit);
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                long low =
                    end - at >= 2 && at[0] == '\\' && at[1] == 'u' ? hexQuad(at + 2, end) : -1;
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    at += 6;
                    value = 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) +
                            (static_cast<std::uint32_t>(low) - 0xDC00);
                } else {
                    usable = false;
                    continue;
                }
            } else if ((unit >= 0xDC00 && unit <= 0xDFFF) || unit == 0) {
                usable = false;
                continue;
            }
            usable = usable && appendUtf8(text, length, sizeof text, value);
        }
        if (!closed) {
            return;
        }
        text[length] = '\0';
        while (at < end && blank(*at)) {
            ++at;
        }
        if (at < end && *at == ':') {
            ++at;
            afterPrefixKey = usable && std::strcmp(text, "winePrefix") == 0;
            continue;
        }
        if (afterPrefixKey && usable && length > 0 && out.count < maxListedPaths) {
            std::memcpy(out.paths[out.count++], text, length + 1);
        }
        afterPrefixKey = false;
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
    ListedPaths* listed = static_cast<ListedPaths*>(std::calloc(1, sizeof(ListedPaths)));
    if (listed != nullptr) {
        Libraries seen{};
        for (const char* steam : steamFolders) {
            if (joinPath(path, home, steam, "")) {
                addSteam(out, seen, *listed, path);
            }
        }
    }
    static const char* const foldersOfPrefixes[] = {
        "Games",  // Lutris
        ".local/share/bottles/bottles",
        ".var/app/com.usebottles.bottles/data/bottles/bottles",
    };
    for (const char* folder : foldersOfPrefixes) {
        if (joinPath(path, home, folder, "")) {
            addEntries(out, path, "");
        }
    }
    if (joinPath(path, home, "Games/Heroic/Prefixes", "")) {
        addHeroicPrefixes(out, path);
    }
    static const char* const heroicSettings[] = {
        ".config/heroic/GamesConfig",
        ".var/app/com.heroicgameslauncher.hgl/config/heroic/GamesConfig",
    };
    for (const char* folder : heroicSettings) {
        if (listed != nullptr && joinPath(path, home, folder, "")) {
            addHeroicSettings(out, *listed, home, path);
        }
    }
    std::free(listed);
    if (joinPath(path, home, ".PlayOnLinux/wineprefix", "")) {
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
