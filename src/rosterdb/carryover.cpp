#include <cerrno>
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

// The tables whose carried range lies where it does whatever the installed database holds.
constexpr std::int32_t fixedRangeTables[] = {0, 7, codeTable};

// The merge's needs without the rewind.
bool judgeMergeNeeds(std::FILE* stream, const RosterHeader& header, Failure& failure) {
    if (header.headerFlags != 0) {
        setFailure(failure, FailureKind::Other, 0, "headerFlags is %u, not 0",
                   static_cast<unsigned>(header.headerFlags));
        return false;
    }
    for (std::int32_t table : fixedRangeTables) {
        CarryOverRule rule = ruleFor(table);
        std::int32_t recordSize = header.tables[table].recordSize;
        // In the merge's own order: the record size first, then where the range lies.
        if (table == codeTable && recordSize != codeRecordSize) {
            setFailure(failure, FailureKind::Other, 0,
                       "table %d's records are %d bytes, not the %d its codes are kept in",
                       static_cast<int>(table), static_cast<int>(recordSize),
                       static_cast<int>(codeRecordSize));
            return false;
        }
        if (!rangeWritable(stream, &header, table, rule.first, rule.count, nullptr, failure)) {
            return false;
        }
    }
    return true;
}

// One range across. Table 9's 100 records are held whole to adjust their codes; every other
// range goes across through a bounded buffer, since tables 4 to 6 are most of the file.
bool carryRange(std::FILE* installedStream, const RosterHeader* installedHeader,
                std::FILE* updateStream, const RosterHeader* updateHeader, std::int32_t table,
                std::int32_t first, std::int32_t count, Failure& failure) {
    if (table != codeTable) {
        return moveRange(installedStream, installedHeader, "the installed database", updateStream,
                         updateHeader, "the update", table, first, count, failure);
    }
    RecordBlock* block = readRange(installedStream, installedHeader, table, first, count,
                                   "the installed database", failure);
    if (block == nullptr) {
        return false;
    }
    remapLowCodes(block, count);
    bool written =
        writeRange(updateStream, updateHeader, table, first, count, block, "the update", failure);
    releaseRecords(block);
    return written;
}

}  // namespace

bool checkMergeNeeds(std::FILE* stream, const RosterHeader* header, Failure& failure) {
    if (stream == nullptr || header == nullptr) {
        setFailure(failure, FailureKind::Other, 0, "no %s to judge the merge's needs in",
                   stream == nullptr ? "stream" : "header");
        return false;
    }
    bool met = judgeMergeNeeds(stream, *header, failure);
    errno = 0;
    if (std::fseek(stream, 0, SEEK_SET) != 0 && met) {
        int code = errno;
        setFailure(failure, failureKindOfErrno(code), static_cast<unsigned long>(code),
                   "unable to return to the start of the file: %s",
                   code != 0 ? std::strerror(code) : "the stream cannot seek");
        return false;
    }
    return met;
}

bool carryOver(std::FILE* installedStream, const RosterHeader* installedHeader,
               std::FILE* updateStream, const RosterHeader* updateHeader, CarryOverReport* report,
               Failure& failure) {
    if (report != nullptr) {
        report->count = 0;
    }
    if (installedHeader == nullptr || updateHeader == nullptr) {
        setFailure(failure, FailureKind::Other, 0, "no header for the %s",
                   installedHeader == nullptr ? "installed database" : "update");
        return false;
    }
    // A header with more entries in use than its directory holds never comes from
    // readRosterHeader; refuse it rather than walk past the directory.
    if (installedHeader->tableCount > rosterTableSlots) {
        setFailure(failure, FailureKind::Other, 0,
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
            setFailure(failure, FailureKind::Other, 0,
                       "table %d's record size differs: %d bytes in the installed "
                       "database, %d in the update",
                       static_cast<int>(table), static_cast<int>(installedEntry.recordSize),
                       static_cast<int>(updateSize));
            return false;
        }
        if (table == codeTable && installedEntry.recordSize != codeRecordSize) {
            setFailure(failure, FailureKind::Other, 0,
                       "table %d's records are %d bytes, not the %d its codes are kept in",
                       static_cast<int>(table), static_cast<int>(installedEntry.recordSize),
                       static_cast<int>(codeRecordSize));
            return false;
        }
        if (!carryRange(installedStream, installedHeader, updateStream, updateHeader, table, first,
                        count, failure)) {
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
