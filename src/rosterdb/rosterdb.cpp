#include "rosterdb/rosterdb.h"
// Placeholder until the database reader lands.
RosterHeader* readRosterHeader(std::FILE*) {
    return nullptr;
}
void releaseRosterHeader(RosterHeader*) {}
RecordBlock* readRecords(std::FILE*, const RosterHeader*, std::int32_t, std::int32_t,
                         std::int32_t) {
    return nullptr;
}
void releaseRecords(RecordBlock*) {}
bool writeRecords(std::FILE*, const RosterHeader*, std::int32_t, std::int32_t, std::int32_t,
                  const RecordBlock*) {
    return false;
}
