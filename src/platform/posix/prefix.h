// Where the Wine prefix is: $WINEPREFIX, or ~/.wine as Wine itself defaults.
#ifndef ROSTERUPDATE_PLATFORM_POSIX_PREFIX_H
#define ROSTERUPDATE_PLATFORM_POSIX_PREFIX_H

#include <cstddef>

// Writes the prefix folder (without a trailing slash) into `out`. False when neither
// WINEPREFIX nor HOME is set, or the path does not fit.
bool winePrefixPath(char* out, std::size_t size);

#endif
