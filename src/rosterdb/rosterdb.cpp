#include "rosterdb/rosterdb.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::int64_t largestOffset = INT32_MAX;

// Where a range lies in the file, once the directory entry has been judged usable.
struct RangePlace {
    long offset;
    std::size_t recordSize;
    std::size_t count;
};

// Locates records first .. first+count-1 of `table` through the header's own directory. False
// for anything a damaged directory could turn into a transfer outside the table's records: an
// index outside the directory, a negative or empty range, a record size of 0 or less, a range
// past recordCount, or a range whose start or end does not fit the format's signed 32-bit
// offsets. Everything is computed in 64 bits, so nothing wraps before it is checked.
bool placeRange(const RosterHeader* header, std::int32_t table, std::int32_t first,
                std::int32_t count, RangePlace* place) {
    if (header == nullptr || table < 0 || table >= rosterTableSlots || first < 0 || count <= 0) {
        return false;
    }
    const TableEntry& entry = header->tables[table];
    if (entry.recordSize <= 0) {
        return false;
    }
    if (static_cast<std::int64_t>(entry.recordCount) <
        static_cast<std::int64_t>(first) + static_cast<std::int64_t>(count)) {
        return false;
    }
    std::int64_t start = static_cast<std::int64_t>(entry.recordSize) * first + entry.dataOffset;
    std::int64_t size = static_cast<std::int64_t>(entry.recordSize) * count;
    // start >= 0 and an end within 32 bits also keep the size within 32 bits.
    if (start < 0 || start + size > largestOffset) {
        return false;
    }
    place->offset = static_cast<long>(start);
    place->recordSize = static_cast<std::size_t>(entry.recordSize);
    place->count = static_cast<std::size_t>(count);
    return true;
}

}  // namespace

RosterHeader* readRosterHeader(std::FILE* stream) {
    if (stream == nullptr) {
        return nullptr;
    }
    RosterHeader* header = static_cast<RosterHeader*>(std::malloc(sizeof(RosterHeader)));
    if (header == nullptr) {
        return nullptr;
    }
    std::uint8_t bytes[rosterHeaderSize];
    if (std::fread(bytes, sizeof bytes, 1, stream) != 1) {
        std::free(header);
        return nullptr;
    }
    std::memcpy(header, bytes, sizeof bytes);
    if (header->formatTag != rosterFormatTag || header->tableCount > rosterTableSlots) {
        std::free(header);
        return nullptr;
    }
    return header;
}

void releaseRosterHeader(RosterHeader* header) {
    std::free(header);
}

RecordBlock* readRecords(std::FILE* stream, const RosterHeader* header, std::int32_t table,
                         std::int32_t first, std::int32_t count) {
    RangePlace place;
    if (stream == nullptr || !placeRange(header, table, first, count, &place)) {
        return nullptr;
    }
    RecordBlock* block = static_cast<RecordBlock*>(std::malloc(place.recordSize * place.count));
    if (block == nullptr) {
        return nullptr;
    }
    if (std::fseek(stream, place.offset, SEEK_SET) != 0 ||
        std::fread(block, place.recordSize, place.count, stream) != place.count) {
        std::free(block);
        return nullptr;
    }
    return block;
}

void releaseRecords(RecordBlock* block) {
    std::free(block);
}

bool writeRecords(std::FILE* stream, const RosterHeader* header, std::int32_t table,
                  std::int32_t first, std::int32_t count, const RecordBlock* block) {
    RangePlace place;
    if (stream == nullptr || block == nullptr || !placeRange(header, table, first, count, &place)) {
        return false;
    }
    if (std::fseek(stream, place.offset, SEEK_SET) != 0) {
        return false;
    }
    // No flush here: the caller syncs and closes the stream, and checks that.
    return std::fwrite(block, place.recordSize, place.count, stream) == place.count;
}
