#include "platform/platform.h"
// Placeholder until the file operations land.
std::FILE* platformOpenStream(const char*, const char*) {
    return nullptr;
}
bool platformSyncStream(std::FILE*) {
    return false;
}
bool platformCopyFile(const char*, const char*, bool) {
    return false;
}
bool platformRenameFile(const char*, const char*) {
    return false;
}
bool platformDeleteFile(const char*) {
    return false;
}
bool platformFileExists(const char*) {
    return false;
}
bool platformSyncDirectory(const char*) {
    return false;
}
