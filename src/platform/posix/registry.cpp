// The game's registry key on Linux: the machine hive of the Wine prefix the game was installed
// into, the file system.reg in $WINEPREFIX (default ~/.wine), read once when the key is opened.
//
// The game's installer is a 32-bit program, so the Windows build reads the key in the 32-bit
// view. A 64-bit prefix ("#arch=win64") keeps that view under Software\Wow6432Node; a 32-bit
// prefix ("#arch=win32", or no arch line) has only the one view. The key is only ever read;
// Wine may rewrite the file while we run, which at worst shows the key as it was a moment ago.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"
#include "prefix.h"
#include "wine_registry.h"

struct PlatformKey {
    WineRegistryKey values;
};

namespace {

constexpr const char* gameKey32 = "Software\\Zarquell\\Vintrel";
constexpr const char* gameKey64 = "Software\\Wow6432Node\\Zarquell\\Vintrel";

// Reads the whole regular file `path` into a heap block of *size bytes (free with std::free).
// Null when it cannot be opened or read, or is larger than wineRegistryMaxFileSize.
char* readWholeFile(const char* path, std::size_t* size) {
    // Non-blocking, so that a FIFO in the file's place cannot hang the open; it is refused below.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return nullptr;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
        static_cast<unsigned long long>(info.st_size) > wineRegistryMaxFileSize) {
        ::close(fd);
        return nullptr;
    }
    // One byte more than the file's size, so that a file still growing is noticed.
    std::size_t capacity = static_cast<std::size_t>(info.st_size) + 1;
    char* data = static_cast<char*>(std::malloc(capacity));
    if (data == nullptr) {
        ::close(fd);
        return nullptr;
    }
    std::size_t used = 0;
    bool complete = false;
    for (;;) {
        if (used == capacity) {
            // More bytes than the file had when we looked: grow, up to one past the limit.
            if (capacity > wineRegistryMaxFileSize) {
                break;
            }
            std::size_t grown =
                capacity > wineRegistryMaxFileSize / 2 ? wineRegistryMaxFileSize + 1 : capacity * 2;
            char* larger = static_cast<char*>(std::realloc(data, grown));
            if (larger == nullptr) {
                break;
            }
            data = larger;
            capacity = grown;
        }
        ssize_t got = ::read(fd, data + used, capacity - used);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (got == 0) {
            complete = true;
            break;
        }
        used += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (!complete) {
        std::free(data);
        return nullptr;
    }
    *size = used;
    return data;
}

}  // namespace

PlatformKey* platformOpenGameKey() {
    char prefix[4096];
    if (!winePrefixPath(prefix, sizeof prefix)) {
        return nullptr;
    }
    char path[4096 + 16];
    int written = std::snprintf(path, sizeof path, "%s/system.reg", prefix);
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof path) {
        return nullptr;
    }
    std::size_t size = 0;
    char* data = readWholeFile(path, &size);
    if (data == nullptr) {
        return nullptr;
    }
    // calloc, like every other block here: the program then needs no C++ runtime at all.
    PlatformKey* key = static_cast<PlatformKey*>(std::calloc(1, sizeof(PlatformKey)));
    if (key != nullptr) {
        const char* keyPath =
            wineRegistryArch(data, size) == WineRegistryArch::Win64 ? gameKey64 : gameKey32;
        if (!readWineRegistryKey(data, size, keyPath, key->values)) {
            std::free(key);
            key = nullptr;
        }
    }
    std::free(data);
    return key;
}

bool platformQueryValue(PlatformKey* key, const char* name, char* buffer, std::size_t size) {
    if (key == nullptr) {
        return false;
    }
    return queryWineRegistryValue(key->values, name, buffer, size);
}

void platformCloseKey(PlatformKey* key) {
    std::free(key);
}
