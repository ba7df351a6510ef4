#include <cstdint>
#include <cstring>

#include "rosterdb/internal.h"
#include "rosterdb/rosterdb.h"

namespace {

// Table 9's records: two 32-bit words, the code in the low 6 bits of the first.
constexpr std::int32_t codeTable = 9;
constexpr std::int32_t codeRecordSize = 8;
constexpr std::uint32_t codeMask = 0x3F;
constexpr std::uint32_t firstKeptCode = 54;
constexpr std::uint32_t replacementCode = 57;

struct CarryOverRule {
    bool carried;
    bool wholeTable;  // first 0, count the installed table's recordCount
    std::int32_t first;
    std::int32_t count;
};

CarryOverRule ruleFor(std::int32_t table) {
    switch (table) {
        case 0:
        case 7:
            return {true, false, 54, 2};
        case 4:
        case 5:
        case 6:
            return {true, true, 0, 0};
        case codeTable:
            return {true, false, 2228, 100};
        default:
            return {false, false, 0, 0};
    }
}

}  // namespace

bool carryOver(std::FILE* installedStream, const RosterHeader* installedHeader,
               std::FILE* updateStream, const RosterHeader* updateHeader, CarryOverReport* report) {
    if (report != nullptr) {
        report->count = 0;
    }
    if (installedHeader == nullptr || updateHeader == nullptr) {
        setRosterFailure("no header for the %s",
                         installedHeader == nullptr ? "installed database" : "update");
        return false;
    }
    // A header with more entries in use than its directory holds never comes from
    // readRosterHeader; refuse it rather than walk past the directory.
    if (installedHeader->tableCount > rosterTableSlots) {
        setRosterFailure(
            "tableCount is %d, more than the %d directory entries, in the installed "
            "database",
            static_cast<int>(installedHeader->tableCount), rosterTableSlots);
        return false;
    }
    for (std::int32_t i = 0; i < installedHeader->tableCount; ++i) {
        std::int32_t table = installedHeader->tables[i].tableId;
        CarryOverRule rule = ruleFor(table);
        if (!rule.carried) {
            continue;
        }
        const TableEntry& installedEntry = installedHeader->tables[table];
        std::int32_t first = rule.first;
        std::int32_t count = rule.count;
        if (rule.wholeTable) {
            count = installedEntry.recordCount;
            if (count <= 0) {
                continue;
            }
        }
        // A block read with one record size must not be written with another, and the code
        // adjustment steps through 8-byte records.
        std::int32_t updateSize = updateHeader->tables[table].recordSize;
        if (installedEntry.recordSize != updateSize) {
            setRosterFailure(
                "table %d's record size differs: %d bytes in the installed "
                "database, %d in the update",
                static_cast<int>(table), static_cast<int>(installedEntry.recordSize),
                static_cast<int>(updateSize));
            return false;
        }
        if (table == codeTable && installedEntry.recordSize != codeRecordSize) {
            setRosterFailure("table %d's records are %d bytes, not the %d its codes are kept in",
                             static_cast<int>(table), static_cast<int>(installedEntry.recordSize),
                             static_cast<int>(codeRecordSize));
            return false;
        }
        RecordBlock* block = readRange(installedStream, installedHeader, table, first, count,
                                       "the installed database");
        if (block == nullptr) {
            return false;
        }
        if (table == codeTable) {
            remapLowCodes(block, count);
        }
        bool written =
            writeRange(updateStream, updateHeader, table, first, count, block, "the update");
        releaseRecords(block);
        if (!written) {
            return false;
        }
        // At most one range per directory entry in use, and there are at most rosterTableSlots.
        if (report != nullptr && report->count < rosterTableSlots) {
            report->ranges[report->count] = {table, first, count};
            ++report->count;
        }
    }
    return true;
}

void remapLowCodes(RecordBlock* block, std::int32_t count) {
    if (block == nullptr) {
        return;
    }
    for (std::int32_t k = 0; k < count; ++k) {
        RecordBlock* at = block + static_cast<std::size_t>(k) * codeRecordSize;
        std::uint8_t bytes[4];
        std::memcpy(bytes, at, sizeof bytes);
        std::uint32_t word =
            static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
            static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
        if ((word & codeMask) >= firstKeptCode) {
            continue;
        }
        word = (word & ~codeMask) | replacementCode;
        for (int b = 0; b < 4; ++b) {
            bytes[b] = static_cast<std::uint8_t>(word >> (8 * b));
        }
        std::memcpy(at, bytes, sizeof bytes);
    }
}
