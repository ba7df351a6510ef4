// Arbitrary bytes as a prefix's system.reg, through the registry file reader.
//
// The input is the whole file. Both of the game's key paths are looked up and the game's values
// queried into buffers of the program's sizes and of small ones. Checked besides memory safety:
// a key not found is empty; every value the reader keeps is within its limits; a query that
// fails leaves the buffer untouched, and one that succeeds ends inside it.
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

void checkKey(const WineRegistryKey& key) {
    if (key.valueCount > wineRegistryMaxValues) {
        broken("more values than the key holds");
    }
    for (std::size_t i = 0; i < key.valueCount; ++i) {
        const WineRegistryValue& value = key.values[i];
        if (value.nameLength > wineRegistryNameLength) {
            broken("a value name longer than its array");
        }
        if (value.kind == WineValueKind::String &&
            (value.dataLength >= wineRegistryValueSize || value.data[value.dataLength] != '\0')) {
            broken("a string value not terminated inside its array");
        }
    }
}

void query(const WineRegistryKey& key, const char* name, std::size_t size) {
    // Exactly `size` bytes of heap, filled with a mark to see what a failed query touched.
    std::vector<char> buffer(size, '\x5A');
    bool found = queryWineRegistryValue(key, name, buffer.data(), size);
    if (found) {
        if (std::memchr(buffer.data(), '\0', size) == nullptr) {
            broken("a value was returned without its NUL inside the buffer");
        }
    } else {
        for (char c : buffer) {
            if (c != '\x5A') {
                broken("a failed query wrote into the buffer");
            }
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

    static WineRegistryKey key;  // large: kept off the stack
    for (const char* path :
         {"Software\\Wow6432Node\\Zarquell\\Vintrel", "Software\\Zarquell\\Vintrel"}) {
        std::memset(&key, 0xA5, sizeof key);
        bool found = readWineRegistryKey(bytes, size, path, key);
        if (!found && key.valueCount != 0) {
            broken("a key that was not found has values");
        }
        checkKey(key);
        for (const char* name : {"Game Directory", "Language", ""}) {
            query(key, name, 260);
            query(key, name, 256);
            query(key, name, 4);
            query(key, name, 1);
        }
    }
    return 0;
}
