#include "platform/platform.h"
// Placeholder until the Wine registry reader lands.
PlatformKey* platformOpenGameKey() {
    return nullptr;
}
bool platformQueryValue(PlatformKey*, const char*, char*, std::size_t) {
    return false;
}
void platformCloseKey(PlatformKey*) {}
