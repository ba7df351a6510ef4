#include "rosterdb/rosterdb.h"
// Placeholder until the merge lands.
bool carryOver(std::FILE*, const RosterHeader*, std::FILE*, const RosterHeader*) {
    return false;
}
void remapLowCodes(RecordBlock*, std::int32_t) {}
