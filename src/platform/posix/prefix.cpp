#include "prefix.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

bool winePrefixPath(char* out, std::size_t size) {
    if (out == nullptr || size == 0) {
        return false;
    }
    const char* prefix = std::getenv("WINEPREFIX");
    int written;
    if (prefix != nullptr && prefix[0] != '\0') {
        written = std::snprintf(out, size, "%s", prefix);
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] == '\0') {
            return false;
        }
        written = std::snprintf(out, size, "%s/.wine", home);
    }
    if (written < 0 || static_cast<std::size_t>(written) >= size) {
        return false;
    }
    // Wine accepts a prefix given with a trailing slash; strip it so paths join cleanly.
    std::size_t length = static_cast<std::size_t>(written);
    while (length > 1 && out[length - 1] == '/') {
        out[--length] = '\0';
    }
    return true;
}
