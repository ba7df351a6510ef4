// Which Wine prefix the run uses. platformOpenGameKey chooses it ($WINEPREFIX, or the one
// prefix found by discovery.h that holds the game's key) and the path mapping of every later
// file operation goes through the same prefix, so the registry and the files never disagree.
#ifndef ROSTERUPDATE_PLATFORM_POSIX_PREFIX_H
#define ROSTERUPDATE_PLATFORM_POSIX_PREFIX_H

#include <cstddef>

// Writes $WINEPREFIX (without trailing slashes) into `out`. False when it is not set, is
// empty, or does not fit.
bool environmentPrefix(char* out, std::size_t size);

// Copies `prefix` (no trailing slash) as the run's prefix; null or one that does not fit
// forgets the choice.
void setChosenPrefix(const char* prefix);

// The run's prefix; null until platformOpenGameKey has opened the key.
const char* chosenPrefix();

#endif
