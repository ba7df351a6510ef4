// Two arbitrary database images, the installed one and the update, through the update check,
// the check of what a merge needs of the update, the header reader, the range functions and the
// carry-over merge.
//
// Input: int32 table, first and count for a direct range call, a uint32 that splits the rest,
// then the installed image and the update image. Both are memory streams, so nothing touches
// the disk; the update's buffer is compared afterwards to check what the calls changed.
//
// The directory may claim ranges of up to 2 GiB; a range is judged against the stream's size
// before its block is allocated, so no allocation is larger than the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rosterdb/rosterdb.h"

namespace {

std::int32_t takeInt32(const std::uint8_t* bytes) {
    std::uint32_t bits =
        static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
        static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    std::int32_t value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "fuzz_rosterdb: %s\n", what);
    std::abort();
}

// The update's bytes that a merge may change: for every installed directory position whose
// table has a rule, the rule's range located through the update's own directory. A damaged
// directory can place a range anywhere (the header included), which is allowed; any other byte
// changing is a fault.
std::vector<bool> mayChange(const RosterHeader& installed, const RosterHeader& update,
                            std::size_t size) {
    std::vector<bool> allowed(size, false);
    for (std::int32_t i = 0; i < installed.tableCount && i < rosterTableSlots; ++i) {
        std::int32_t table = installed.tables[i].tableId;
        std::int64_t first = 0;
        std::int64_t count = 0;
        if (table == 0 || table == 7) {
            first = 54;
            count = 2;
        } else if (table >= 4 && table <= 6) {
            count = installed.tables[table].recordCount;
        } else if (table == 9) {
            first = 2228;
            count = 100;
        } else {
            continue;
        }
        const TableEntry& entry = update.tables[table];
        std::int64_t start = entry.dataOffset + first * static_cast<std::int64_t>(entry.recordSize);
        std::int64_t end = start + count * static_cast<std::int64_t>(entry.recordSize);
        for (std::int64_t at = start < 0 ? 0 : start;
             at < end && at < static_cast<std::int64_t>(size); ++at) {
            allowed[static_cast<std::size_t>(at)] = true;
        }
    }
    return allowed;
}

// What an update that passed the check promises: a readable header, and every table in use
// with records readable whole, after the header and inside the file.
void soundUpdateHolds(std::FILE* update, const RosterHeader* header, std::size_t size) {
    if (header == nullptr) {
        broken("an update that passed the check has no readable header");
    }
    if (header->tableCount < 0) {
        broken("an update with a negative tableCount passed the check");
    }
    for (std::int32_t i = 0; i < header->tableCount; ++i) {
        const TableEntry& entry = header->tables[i];
        if (entry.recordCount <= 0) {
            continue;
        }
        std::int64_t end = static_cast<std::int64_t>(entry.dataOffset) +
                           static_cast<std::int64_t>(entry.recordCount) * entry.recordSize;
        if (entry.dataOffset < rosterHeaderSize || end > static_cast<std::int64_t>(size)) {
            broken("an update with a table outside its records' place passed the check");
        }
        Failure failure;
        RecordBlock* block = readRecords(update, header, i, 0, entry.recordCount, failure);
        if (block == nullptr) {
            broken("a table of an update that passed the check could not be read");
        }
        releaseRecords(block);
    }
}

// What an update that also meets the merge's needs promises: the ranges of tables 0, 7 and 9
// can be read and written back where they are, so a merge never fails on the update's side of
// them (it may still fail on the installed database, or on a record size that differs).
void mergeNeedsHold(std::FILE* update, const RosterHeader* header) {
    const std::int32_t ranges[][3] = {{0, 54, 2}, {7, 54, 2}, {9, 2228, 100}};
    if (header->headerFlags != 0 || header->tables[9].recordSize != 8) {
        broken("an update whose header no merge takes met the merge's needs");
    }
    for (const auto& range : ranges) {
        Failure failure;
        RecordBlock* block = readRecords(update, header, range[0], range[1], range[2], failure);
        if (block == nullptr ||
            !writeRecords(update, header, range[0], range[1], range[2], block, failure)) {
            broken("a range the merge's needs vouched for could not be read or written back");
        }
        releaseRecords(block);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t prologue = 16;
    if (size < prologue) {
        return 0;
    }
    std::int32_t table = takeInt32(data);
    std::int32_t first = takeInt32(data + 4);
    std::int32_t count = takeInt32(data + 8);
    std::size_t rest = size - prologue;
    std::size_t split = static_cast<std::uint32_t>(takeInt32(data + 12)) % (rest + 1);
    // fmemopen refuses a buffer of no bytes; an empty file is only a short header anyway.
    if (split == 0 || split == rest) {
        return 0;
    }
    std::vector<std::uint8_t> installedBytes(data + prologue, data + prologue + split);
    std::vector<std::uint8_t> updateBytes(data + prologue + split, data + size);
    const std::vector<std::uint8_t> shipped = updateBytes;

    std::FILE* installed = fmemopen(installedBytes.data(), installedBytes.size(), "rb");
    std::FILE* update = fmemopen(updateBytes.data(), updateBytes.size(), "r+b");
    if (installed == nullptr || update == nullptr) {
        broken("fmemopen failed");
    }
    // The check finds the size itself and hands the stream back at the start, for the reader.
    Failure failure;
    bool updateSound = checkRosterUpdate(update, failure);
    if (std::ftell(update) != 0) {
        broken("the update check left the stream away from the start");
    }
    RosterHeader* installedHeader = readRosterHeader(installed, failure);
    RosterHeader* updateHeader = readRosterHeader(update, failure);
    bool needsMet = false;
    if (updateSound) {
        soundUpdateHolds(update, updateHeader, updateBytes.size());
        needsMet = checkMergeNeeds(update, updateHeader, failure);
        if (std::ftell(update) != 0) {
            broken("the merge's needs left the stream away from the start");
        }
        if (needsMet) {
            mergeNeedsHold(update, updateHeader);
        }
        if (std::fflush(update) != 0 || updateBytes != shipped) {
            broken("judging the update changed it");
        }
    }
    if (installedHeader != nullptr && installedHeader->tableCount > rosterTableSlots) {
        broken("a header with more entries than the directory holds was accepted");
    }

    if (updateHeader != nullptr) {
        // A range that could be read lies inside the file, so writing it back succeeds and
        // leaves every byte as it was; only a range in the header is never written.
        RecordBlock* block = readRecords(update, updateHeader, table, first, count, failure);
        if (block != nullptr) {
            if (!writeRecords(update, updateHeader, table, first, count, block, failure) &&
                std::strstr(failure.text, "inside the 688-byte header") == nullptr) {
                broken("a range that was read could not be written back");
            }
            releaseRecords(block);
            if (std::fflush(update) != 0 || updateBytes != shipped) {
                broken("writing back the records just read changed the file");
            }
        }
    }

    if (installedHeader != nullptr && updateHeader != nullptr) {
        Failure merge;
        bool merged = carryOver(installed, installedHeader, update, updateHeader, nullptr, merge);
        std::fflush(update);
        // The update's side of tables 0, 7 and 9 was vouched for: a failure there names the
        // installed database, or a record size that differs between the two.
        if (!merged && needsMet && merge.kind == FailureKind::Other &&
            std::strstr(merge.text, "in the update") != nullptr &&
            std::strstr(merge.text, "record size differs") == nullptr &&
            (std::strncmp(merge.text, "table 0's", 9) == 0 ||
             std::strncmp(merge.text, "table 7's", 9) == 0 ||
             std::strncmp(merge.text, "table 9's", 9) == 0)) {
            broken("the merge failed in the update on a range the merge's needs vouched for");
        }
        std::vector<bool> allowed = mayChange(*installedHeader, *updateHeader, updateBytes.size());
        for (std::size_t at = 0; at < updateBytes.size(); ++at) {
            if (updateBytes[at] != shipped[at] && !allowed[at]) {
                broken("the merge changed a byte outside every carried range");
            }
        }
    }
    releaseRosterHeader(installedHeader);
    releaseRosterHeader(updateHeader);
    std::fclose(installed);
    std::fclose(update);
    return 0;
}
