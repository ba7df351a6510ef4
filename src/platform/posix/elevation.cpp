#include "platform/platform.h"

// A Linux user with too few rights runs the program again with sudo; nothing here can ask.
PlatformElevation platformElevateIfNeeded(const char*, int&, Failure&) {
    return PlatformElevation::NotNeeded;
}
