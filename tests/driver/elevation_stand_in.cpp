// Test stand-in for the platform's elevation, linked into a copy of the program in place of the
// Linux layer's (which never elevates): it plays what an elevated run could end with, as
// ROSTERUPDATE_STAND_IN_ELEVATION says, so that the driver's handling of each outcome runs in a
// real program. "ran:STATUS" (decimal or 0x hexadecimal), "declined", or unset: not needed.
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

PlatformElevation platformElevateIfNeeded(const char*, int& status, Failure& failure) {
    const char* played = std::getenv("ROSTERUPDATE_STAND_IN_ELEVATION");
    if (played == nullptr) {
        return PlatformElevation::NotNeeded;
    }
    if (std::strncmp(played, "ran:", 4) == 0) {
        // Through unsigned, as a process's exit code comes back: 0xC0000005 is a crash.
        status = static_cast<int>(static_cast<unsigned int>(std::strtoul(played + 4, nullptr, 0)));
        return PlatformElevation::Ran;
    }
    setFailure(failure, FailureKind::Other, 1223,
               "unable to start the program with administrator rights: the operation was "
               "canceled by the user");
    return PlatformElevation::Declined;
}
