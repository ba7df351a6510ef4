#include <cstring>

#include "driver/driver.h"
#include "install/installation.h"
#include "runlog/runlog.h"

#ifndef ROSTERUPDATE_VERSION
#error "ROSTERUPDATE_VERSION must give the program's version"
#endif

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

int endRun(MessageId message, Language language, int status) {
    // The log names the outcome in English, whatever language the box is in.
    char text[messageBufferSize];
    char caption[messageBufferSize];
    if (formatMessage(message, English, text, caption)) {
        logLine("The run ends with the box \"%s\" (in %s) and exit status %d.", asUtf8(text).text,
                languageName(language), status);
    }
    // Written before the box: a player who closes the window on the box still has the log.
    writeRunLog();
    // A run waiting for the database folder must not wait for the player to close the box.
    releaseRunLock();
    showMessage(message, language);
    return status;
}

int rosterUpdateMain(const char* tail) {
    if (!takeVersionText(tail, VersionText)) {
        logRunStart(ROSTERUPDATE_VERSION, "");
        logLine("No version was given after the program's name.");
        return endRun(Usage, English, -1);
    }
    logRunStart(ROSTERUPDATE_VERSION, VersionText);
    Language language = English;
    char gameDirectory[gameDirectorySize];
    if (!findInstallation(language, gameDirectory)) {
        // English even when the key named another language: the game may not be there at all.
        return endRun(GameNotInstalled, English, -1);
    }
    return runUpdate(language, gameDirectory);
}
