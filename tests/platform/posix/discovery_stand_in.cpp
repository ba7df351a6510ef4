// A stand-in for the program, for the line the layer tells a player to paste: it starts the
// run as the program does (its arguments, joined by blanks, are the version text), opens the
// game's key, and prints the key's "Language" (or "closed") and the version text it was given.
#include <cstdio>
#include <string>

#include "codepage/codepage.h"
#include "platform/platform.h"
#include "runlog/runlog.h"

int main(int argc, char** argv) {
    std::string version;
    for (int i = 1; i < argc; ++i) {
        version += (i > 1 ? " " : "") + std::string(argv[i]);
    }
    char converted[1024];
    utf8ToWindows1252(version.c_str(), converted, sizeof converted);
    logRunStart("stand-in", converted);
    Failure failure;
    PlatformKey* key = platformOpenGameKey(failure);
    char language[256] = "closed";
    if (key != nullptr &&
        !platformQueryValue(key, "Language", language, sizeof language, failure)) {
        std::snprintf(language, sizeof language, "unreadable");
    }
    platformCloseKey(key);
    std::printf("%s %s\n", language, version.c_str());
    return 0;
}
