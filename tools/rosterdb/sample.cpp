/*
 * Builds a roster file in one forward pass: the table layout is fixed first, the header is
 * computed from it, and then header and pseudo-random table data are written in sequence without
 * seeking. Both the offset loop and the write loop walk fileOrder, and this agreement is what
 * makes the stored offsets true. One generator state runs through the tables, so changing a
 * table's size or place changes the data after it.
 */
#include "sample.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rosterdb/rosterdb.h"

namespace {

constexpr int sampleTables = 10;
constexpr std::int64_t mebibyte = 1024 * 1024;
constexpr std::size_t chunkSize = 4 * 1024 * 1024;

struct SampleTable {
    std::int32_t recordCount;
    std::int32_t recordSize;
};

// The order the tables' data takes in the file: the large tables 4 to 6 last.
constexpr int fileOrder[sampleTables] = {0, 1, 2, 3, 7, 8, 9, 4, 5, 6};

std::uint64_t nextRandom(std::uint64_t* state) {
    std::uint64_t x = (*state += 0x9E3779B97F4A7C15u);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

void sampleLayout(int scaleMiB, SampleTable* tables) {
    const SampleTable fixed[sampleTables] = {
        {60, 64},   {40, 32},  {24, 128}, {120, 16}, {120, 256},
        {200, 128}, {400, 64}, {72, 48},  {300, 12}, {2400, 8},
    };
    std::memcpy(tables, fixed, sizeof fixed);
    if (scaleMiB > 0) {
        // Each table gets a third of the scale, rounded down to whole records: scale 3 gives
        // 1048576 bytes, so 4096 records of 256 bytes in table 4.
        std::int64_t perTable = scaleMiB * mebibyte / 3;
        for (int t = 4; t <= 6; ++t) {
            tables[t].recordCount = static_cast<std::int32_t>(perTable / tables[t].recordSize);
        }
    }
}

bool writeData(std::FILE* file, std::uint64_t* state, std::int64_t bytes, std::uint8_t* chunk) {
    while (bytes > 0) {
        std::size_t size = bytes < static_cast<std::int64_t>(chunkSize)
                               ? static_cast<std::size_t>(bytes)
                               : chunkSize;
        for (std::size_t i = 0; i < size; i += 8) {
            std::uint64_t value = nextRandom(state);
            // The last value of a block may be cut: with 10 bytes, the step at 8 copies only 2. As
            // chunkSize is a multiple of 8, splitting a table into chunks drops no random bytes
            // midway.
            std::size_t take = size - i < 8 ? size - i : 8;
            std::memcpy(chunk + i, &value, take);
        }
        if (std::fwrite(chunk, size, 1, file) != 1) {
            return false;
        }
        bytes -= static_cast<std::int64_t>(size);
    }
    return true;
}

}  // namespace

bool writeSample(const char* path, std::uint64_t seed, int scaleMiB) {
    if (scaleMiB < 0 || scaleMiB > sampleLargestScale) {
        return false;
    }
    SampleTable tables[sampleTables];
    sampleLayout(scaleMiB, tables);

    RosterHeader header;
    std::memset(&header, 0, sizeof header);
    header.headerFlags = 0;
    header.formatTag = rosterFormatTag;
    header.tableCount = sampleTables;
    std::int64_t offset = rosterHeaderSize;
    for (int t : fileOrder) {
        TableEntry& entry = header.tables[t];
        entry.tableId = t;
        entry.recordCount = tables[t].recordCount;
        entry.recordSize = tables[t].recordSize;
        // The cast cannot overflow, because the previous round's check already bounded offset.
        entry.dataOffset = static_cast<std::int32_t>(offset);
        offset += static_cast<std::int64_t>(entry.recordCount) * entry.recordSize;
        if (offset > INT32_MAX) {
            return false;
        }
    }

    std::uint8_t* chunk = static_cast<std::uint8_t*>(std::malloc(chunkSize));
    std::FILE* file = chunk == nullptr ? nullptr : std::fopen(path, "wb");
    if (file == nullptr) {
        int code = errno;
        std::free(chunk);
        errno = code;
        return false;
    }
    std::uint8_t headerBytes[rosterHeaderSize];
    std::memcpy(headerBytes, &header, sizeof headerBytes);
    bool written = std::fwrite(headerBytes, sizeof headerBytes, 1, file) == 1;
    std::uint64_t state = seed;
    for (int t : fileOrder) {
        if (!written) {
            break;
        }
        std::int64_t bytes =
            static_cast<std::int64_t>(header.tables[t].recordCount) * header.tables[t].recordSize;
        written = writeData(file, &state, bytes, chunk);
    }
    // Saved before free and fclose, which may overwrite errno.
    int code = written ? 0 : errno;
    std::free(chunk);
    bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        // No code from the writing step usually means fclose failed while flushing, so errno is
        // read before remove can change it.
        if (code == 0) {
            code = errno;
        }
        std::remove(path);
        // The caller reports why the write failed, not how the removal went.
        errno = code;
        return false;
    }
    return true;
}
