// The roster database file: a 688-byte header with a directory of up to 20 tables, each a
// contiguous run of fixed-size records somewhere in the file. The program never interprets a
// record; it validates a header, reads a range of a table's records, and writes one back,
// always through the directory of the file the stream refers to.
//
// Calling sequence: readRosterHeader on a freshly opened stream, then readRecords and
// writeRecords with that stream and that header, then releaseRecords for every block and
// releaseRosterHeader for the header. Streams are opened and closed by the caller. An update
// about to be installed goes through checkRosterUpdate first, and through checkMergeNeeds too
// before it is merged.
//
// Error contract: every failure is null or false and leaves nothing allocated; nothing is
// shown. Each fallible function takes a Failure& last and fills it in on failure: kind Other
// and code 0 for a refusal of ours (a damaged file), the kind and errno when a read, write or
// seek failed and set it; its text is a sentence fragment a player can read ("formatTag is 39,
// not 38"), and a failed read, write or seek ends with the C library's own text. A success
// leaves it as it was. A damaged directory never makes a range reach outside its table's
// records as the directory states them, outside the file, or outside any buffer.
#ifndef ROSTERUPDATE_ROSTERDB_ROSTERDB_H
#define ROSTERUPDATE_ROSTERDB_ROSTERDB_H

#include <cstdint>
#include <cstdio>

#include "failure/failure.h"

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
// The header is read by copying the file's bytes into the struct, so its integers come out
// right only on a little-endian host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the header is read as little-endian");

// count x recordSize bytes: count consecutive records exactly as stored.
using RecordBlock = std::uint8_t;

// Reads the header at the stream's position (the start of a fresh stream). Null when the file
// is shorter than a header, its formatTag is not 38, or its tableCount is above 20. The flags
// are not judged here. Release with releaseRosterHeader.
RosterHeader* readRosterHeader(std::FILE* stream, Failure& failure);
void releaseRosterHeader(RosterHeader* header);

// Judges an update before it may be installed: a file cut short by a broken download, or whose
// directory points a table into the header or past the end, must not replace the player's
// database. True when the file holds:
// - a whole 688-byte header (a shorter file is a cut-short download);
// - formatTag 38 (anything else is not a roster database of this format);
// - a tableCount from 0 to 20 (a negative count or one past the 20 entries is not a directory
//   the game wrote);
// - for every entry that tableCount covers and whose recordCount is above 0: a recordSize
//   above 0 (records of no size cannot hold anything), a dataOffset of 0 or more, and records
//   from dataOffset to dataOffset + recordCount x recordSize that start after the header (a
//   write there would overwrite the header) and end within the file (the download was cut
//   short inside that table).
// Entries past tableCount and entries without records are not judged, and neither is
// headerFlags. Offsets are computed in 64 bits. The file's size is found by seeking to its
// end; the stream is left at the start of the file whatever the result, ready for
// readRosterHeader. Nothing is allocated.
bool checkRosterUpdate(std::FILE* stream, Failure& failure);

// Why checkRosterUpdate refuses a file, for a caller that says what to do about it.
enum class UpdateFault {
    None,      // not refused, or refused because the file could not be read
    CutShort,  // shorter than it should be: to be downloaded again
    Damaged,   // any other refusal
};

// checkRosterUpdate, with the same result and reason, telling in `fault` why a file is refused.
// CutShort when the file is shorter than a header, or when everything the check judges passes
// but that tables' records end past the end of the file, none past the format's largest offset
// (2^31 - 1: no file of the format is longer): what a download that did not finish leaves.
// Damaged for every other refusal of the file's contents, a table that ends past the end among
// them when another entry is at fault as well. None on success and when the file could not be
// read.
bool judgeRosterUpdate(std::FILE* stream, UpdateFault& fault, Failure& failure);

// Judges what every merge needs of the update, as far as the update alone can tell: the ranges
// whose place does not depend on the installed database must lie where carryOver can write
// them, so that a merge does not fail on them after it has begun writing. True when the update's
// headerFlags is 0 (a file takes part in a merge only then: "headerFlags is 1, not 0"), and it
// holds records 54 and 55 of tables 0 and 7, and records 2228 to 2327 of table 9 in records of
// 8 bytes, each range inside its table, after the header and within the file, located through
// entry 0, 7 or 9 as the merge locates it (whether or not tableCount covers that entry). The
// reasons are those the merge itself would give for the range, without naming the file
// ("table 9's records 2228 to 2327 lie past its 2000 records"). Tables 4 to 6 are carried as
// many records as the installed table holds, so only the merge can judge them. Only a merge needs
// any of this: a first install or an overwrite copies an update that fails here. `header` is the
// update's own, from readRosterHeader. The file's size is found by seeking to its end; the
// stream is left at the start of the file whatever the result. Nothing is read, written or
// allocated.
bool checkMergeNeeds(std::FILE* stream, const RosterHeader* header, Failure& failure);

// Reads records first .. first+count-1 of table `table`, with one allocation, one seek and one
// transfer. Null when the range does not lie in the table, the directory entry is unusable
// (index outside 0..19, negative first, a count below 1, recordSize of 0 or less, a start or
// end offset or a size beyond signed 32 bits), the range does not lie wholly inside the file,
// or the read is short. An empty range is refused rather than returned as a block of no bytes.
// The file's size is found (a seek to its end) before anything is allocated, so a damaged
// directory never makes a small file cost a large block. Release with releaseRecords.
RecordBlock* readRecords(std::FILE* stream, const RosterHeader* header, std::int32_t table,
                         std::int32_t first, std::int32_t count, Failure& failure);
void releaseRecords(RecordBlock* block);

// Writes `block` over records first .. first+count-1 of table `table`, with one seek and one
// transfer; nothing else in the file changes, and the file never grows: a range that does not
// lie wholly inside the file is refused. False under the same refusals as readRecords (then
// nothing is written), or when the write is short. The stream is not flushed: the caller
// syncs and closes it, and must check that. `block` stays the caller's.
bool writeRecords(std::FILE* stream, const RosterHeader* header, std::int32_t table,
                  std::int32_t first, std::int32_t count, const RecordBlock* block,
                  Failure& failure);

// One range carryOver wrote: records first .. first+count-1 of table `table`.
struct CarriedRange {
    std::int32_t table;
    std::int32_t first;
    std::int32_t count;
};

// The ranges carryOver wrote, in the order it wrote them. A merge writes at most one range per
// directory entry in use, so the entries never run out.
struct CarryOverReport {
    int count;
    CarriedRange ranges[rosterTableSlots];
};

// Carries the player's records over from the installed database into the update, in place:
// records 54 and 55 of tables 0 and 7, tables 4 to 6 whole, records 2228 to 2327 of table 9
// (through remapLowCodes), walking the installed directory by position and locating each
// range through entry tableId of both headers. Tables 4 to 6 without records are skipped.
// True when every range was read and written whole. False at the first range that cannot be
// read or written, whose record size differs between the files, or, for table 9, is not 8;
// the ranges written before it stay written. Every range is judged to lie inside both files
// before any of it is written; every range but table 9's (held whole to adjust it) goes across
// a bounded part at a time, since tables 4 to 6 are most of the file, so a read or write that
// fails partway through a range also leaves its parts before the failure written. Neither stream
// nor header is closed or released. `report`, when not null, is emptied first and then lists every
// range written, failure or not. The reasons name the file a range failed in ("... in the update").
bool carryOver(std::FILE* installedStream, const RosterHeader* installedHeader,
               std::FILE* updateStream, const RosterHeader* updateHeader, CarryOverReport* report,
               Failure& failure);

// In each of `count` 8-byte table-9 records (the block holds count x 8 bytes), a code below 54
// in the low 6 bits of the first little-endian word becomes 57; every other bit stays.
void remapLowCodes(RecordBlock* block, std::int32_t count);

#endif
