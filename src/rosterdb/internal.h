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

#endif
