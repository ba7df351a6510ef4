// The roster database file: a 688-byte header with a directory of up to 20 tables, each a
// contiguous run of fixed-size records somewhere in the file. The program never interprets a
// record; it validates a header, reads a range of a table's records, and writes one back,
// always through the directory of the file the stream refers to.
//
// Calling sequence: readRosterHeader on a freshly opened stream, then readRecords and
// writeRecords with that stream and that header, then releaseRecords for every block and
// releaseRosterHeader for the header. Streams are opened and closed by the caller.
//
// Error contract: every failure is null or false and leaves nothing allocated; nothing is
// shown. A damaged directory never makes a range reach outside its table's records as the
// directory states them, or outside any buffer.
#ifndef ROSTERUPDATE_ROSTERDB_ROSTERDB_H
#define ROSTERUPDATE_ROSTERDB_ROSTERDB_H

#include <cstdint>
#include <cstdio>

constexpr int rosterHeaderSize = 688;
constexpr int rosterTableSlots = 20;
constexpr std::uint16_t rosterFormatTag = 38;

// One directory entry, 32 bytes in the file. Integers are little-endian in the file and are
// held here as the host reads them; the program builds only for little-endian hosts.
struct TableEntry {
    std::uint8_t reserved0[4];
    std::int32_t tableId;
    std::int32_t recordCount;
    std::int32_t recordSize;
    std::int32_t dataOffset;
    std::uint8_t reserved1[12];
};

// The file's first 688 bytes, unchanged.
struct RosterHeader {
    std::uint8_t reserved0[4];
    std::uint16_t headerFlags;  // a file takes part in a merge only when this is 0
    std::uint16_t formatTag;    // always rosterFormatTag
    std::int32_t tableCount;    // directory entries in use, from the start of tables
    std::uint8_t reserved1[36];
    TableEntry tables[rosterTableSlots];
};

static_assert(sizeof(TableEntry) == 32, "a directory entry is 32 bytes in the file");
static_assert(sizeof(RosterHeader) == rosterHeaderSize, "the header is 688 bytes in the file");

// count x recordSize bytes: count consecutive records exactly as stored.
using RecordBlock = std::uint8_t;

// Reads the header at the stream's position (the start of a fresh stream). Null when the file
// is shorter than a header, its formatTag is not 38, or its tableCount is above 20. The flags
// are not judged here. Release with releaseRosterHeader.
RosterHeader* readRosterHeader(std::FILE* stream);
void releaseRosterHeader(RosterHeader* header);

// Reads records first .. first+count-1 of table `table`, with one allocation, one seek and one
// transfer. Null when the range does not lie in the table, the directory entry is unusable
// (index outside 0..19, negative first, a count below 1, recordSize of 0 or less, a start or
// end offset or a size beyond signed 32 bits), or the file is too short. An empty range is
// refused rather than returned as a block of no bytes. Nothing is read before the range has
// been judged. Release with releaseRecords.
RecordBlock* readRecords(std::FILE* stream, const RosterHeader* header, std::int32_t table,
                         std::int32_t first, std::int32_t count);
void releaseRecords(RecordBlock* block);

// Writes `block` over records first .. first+count-1 of table `table`, with one seek and one
// transfer; nothing else in the file changes. False under the same refusals as readRecords
// (then nothing is written), or when the write is short. The stream is not flushed: the
// caller syncs and closes it, and must check that. `block` stays the caller's.
bool writeRecords(std::FILE* stream, const RosterHeader* header, std::int32_t table,
                  std::int32_t first, std::int32_t count, const RecordBlock* block);

// Carries the player's records over from the installed database into the update, in place:
// records 54 and 55 of tables 0 and 7, tables 4 to 6 whole, records 2228 to 2327 of table 9
// (through remapLowCodes), walking the installed directory by position and locating each
// range through entry tableId of both headers. Tables 4 to 6 without records are skipped.
// True when every range was read and written whole. False at the first range that cannot be
// read or written, whose record size differs between the files, or, for table 9, is not 8;
// the ranges written before it stay written. Neither stream nor header is closed or released.
bool carryOver(std::FILE* installedStream, const RosterHeader* installedHeader,
               std::FILE* updateStream, const RosterHeader* updateHeader);

// In each of `count` 8-byte table-9 records (the block holds count x 8 bytes), a code below 54
// in the low 6 bits of the first little-endian word becomes 57; every other bit stays.
void remapLowCodes(RecordBlock* block, std::int32_t count);

#endif
