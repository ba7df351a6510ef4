#include <cstring>

#include "driver/driver.h"
#include "install/installation.h"

bool takeVersionText(const char* tail, char* versionText) {
    // Emptiness is judged before blanks are skipped: a tail of blanks alone is taken, and
    // gives an empty version.
    if (tail == nullptr || tail[0] == '\0' || versionText == nullptr) {
        return false;
    }
    while (*tail == ' ') {
        ++tail;
    }
    std::size_t length = std::strlen(tail);
    if (length > versionTextSize - 1) {
        length = versionTextSize - 1;
    }
    std::memcpy(versionText, tail, length);
    versionText[length] = '\0';
    return true;
}

int rosterUpdateMain(const char* tail) {
    if (!takeVersionText(tail, VersionText)) {
        showMessage(Usage, English);
        return -1;
    }
    Language language = English;
    char gameDirectory[gameDirectorySize];
    if (!findInstallation(language, gameDirectory)) {
        // English even when the key named another language: the game may not be there at all.
        showMessage(GameNotInstalled, English);
        return -1;
    }
    return runUpdate(language, gameDirectory);
}
