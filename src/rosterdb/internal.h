// What rosterdb.cpp and carryover.cpp share beyond the public interface: the range transfers
// that name the file in their reasons.
#ifndef ROSTERUPDATE_ROSTERDB_INTERNAL_H
#define ROSTERUPDATE_ROSTERDB_INTERNAL_H

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "failure/failure.h"
#include "rosterdb/rosterdb.h"

// readRecords and writeRecords, with `file` ("the installed database") named in the reason of
// a refusal; null names none.
RecordBlock* readRange(std::FILE* stream, const RosterHeader* header, std::int32_t table,
                       std::int32_t first, std::int32_t count, const char* file, Failure& failure);
bool writeRange(std::FILE* stream, const RosterHeader* header, std::int32_t table,
                std::int32_t first, std::int32_t count, const RecordBlock* block, const char* file,
                Failure& failure);

// Every refusal writeRange makes before it writes, with the same reason: true when records
// first .. first+count-1 of `table` lie where a write through `header` may put them. Only the
// file's size is looked up (a seek to its end).
bool rangeWritable(std::FILE* stream, const RosterHeader* header, std::int32_t table,
                   std::int32_t first, std::int32_t count, const char* file, Failure& failure);

// Moves records first .. first+count-1 of `table` from `from` into the same records of `to`,
// each located through its own file's header, through one buffer of at most 1 MiB: one
// allocation, one seek in each file, and the range's bytes in order. Before anything is read,
// the range must lie wholly inside `from` (readRecords' refusals, with `fromFile` named) and
// where a write to `to` may put it (writeRecords' refusals, with `toFile`). The table's records
// must be the same size in both files: the caller judges that (carryOver refuses a pair that
// differs). A read or write that fails partway leaves the chunks before it written.
bool moveRange(std::FILE* from, const RosterHeader* fromHeader, const char* fromFile, std::FILE* to,
               const RosterHeader* toHeader, const char* toFile, std::int32_t table,
               std::int32_t first, std::int32_t count, Failure& failure);

#endif
