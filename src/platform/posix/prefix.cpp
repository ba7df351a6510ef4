#include "prefix.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "paths.h"

namespace {

char chosen[hostPathSize];

}  // namespace

bool environmentPrefix(char* out, std::size_t size) {
    if (out == nullptr || size == 0) {
        return false;
    }
    const char* prefix = std::getenv("WINEPREFIX");
    if (prefix == nullptr || prefix[0] == '\0') {
        return false;
    }
    int written = std::snprintf(out, size, "%s", prefix);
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

void setChosenPrefix(const char* prefix) {
    chosen[0] = '\0';
    if (prefix != nullptr && std::strlen(prefix) < sizeof chosen) {
        std::strcpy(chosen, prefix);
    }
}

const char* chosenPrefix() {
    return chosen[0] != '\0' ? chosen : nullptr;
}
