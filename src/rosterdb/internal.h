// What rosterdb.cpp and carryover.cpp share beyond the public interface: the failure reason and
// the range transfers that name the file in it.
#ifndef ROSTERUPDATE_ROSTERDB_INTERNAL_H
#define ROSTERUPDATE_ROSTERDB_INTERNAL_H

#include <cstdint>
#include <cstdio>

#include "rosterdb/rosterdb.h"

#if defined(__MINGW32__)
#define ROSTERDB_PRINTF(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define ROSTERDB_PRINTF(f, a) __attribute__((format(printf, f, a)))
#endif

// Replaces the text rosterFailureReason returns.
void setRosterFailure(const char* format, ...) ROSTERDB_PRINTF(1, 2);

// readRecords and writeRecords, with `file` ("the installed database") named in the reason of
// a refusal; null names none.
RecordBlock* readRange(std::FILE* stream, const RosterHeader* header, std::int32_t table,
                       std::int32_t first, std::int32_t count, const char* file);
bool writeRange(std::FILE* stream, const RosterHeader* header, std::int32_t table,
                std::int32_t first, std::int32_t count, const RecordBlock* block, const char* file);

#endif
