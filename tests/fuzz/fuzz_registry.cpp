// Arbitrary bytes as a prefix's system.reg, through the registry file reader.
//
// The input is the whole file. Both of the game's key paths are looked up and the game's values
// queried into buffers of the program's sizes and of small ones. Checked besides memory safety:
// a query answers "no key" exactly when the key is not found; a query that fails leaves the
// buffer untouched; one that succeeds has its NUL at the length it gives, inside the buffer,
// and a "too long" answer gives a length that indeed does not fit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wine_registry.h"

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "fuzz_registry: %s\n", what);
    std::abort();
}

void query(const char* bytes, std::size_t fileSize, const char* path, bool keyFound,
           const char* name, std::size_t size) {
    // Exactly `size` bytes of heap, filled with a mark to see what a failed query touched.
    std::vector<char> buffer(size, '\x5A');
    WineValueResult result =
        queryWineRegistryValue(bytes, fileSize, path, name, buffer.data(), size);
    if ((result.status == WineValueStatus::NoKey) == keyFound) {
        broken("the query and the key lookup disagree");
    }
    if (result.status == WineValueStatus::Found) {
        if (result.length >= size || buffer[result.length] != '\0') {
            broken("a value was returned without its NUL at its length inside the buffer");
        }
        return;
    }
    if (result.status == WineValueStatus::TooLong && result.length < size) {
        broken("a value that fits was called too long");
    }
    for (char c : buffer) {
        if (c != '\x5A') {
            broken("a failed query wrote into the buffer");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The reader gets the file's bytes as they are: no NUL after them.
    std::vector<char> file(data, data + size);
    static const char empty = '\0';
    const char* bytes = file.empty() ? &empty : file.data();
    wineRegistryArch(bytes, size);

    for (const char* path :
         {"Software\\Wow6432Node\\Zarquell\\Vintrel", "Software\\Zarquell\\Vintrel"}) {
        bool found = wineRegistryHasKey(bytes, size, path);
        for (const char* name : {"Game Directory", "Language", ""}) {
            query(bytes, size, path, found, name, 260);
            query(bytes, size, path, found, name, 256);
            query(bytes, size, path, found, name, 4);
            query(bytes, size, path, found, name, 1);
        }
    }
    return 0;
}
