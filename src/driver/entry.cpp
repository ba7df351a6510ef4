#include <cstring>

#include "driver/internal.h"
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

namespace {

// The lock first: it is taken on the database folder.
void letGo(PlatformFolderLock* lock, const RunFolders& folders) {
    platformUnlockFolder(lock);
    platformCloseFolder(folders.database);
    platformCloseFolder(folders.working);
}

}  // namespace

int endRun(const RunEnd& end, Language language, PlatformFolderLock* lock,
           const RunFolders& folders) {
    if (end.boxShownElsewhere) {
        writeRunLog();
        letGo(lock, folders);
        return end.status;
    }
    // The box's text as the player reads it, so that a log sent in matches what was seen.
    char text[messageBufferSize];
    char caption[messageBufferSize];
    if (formatMessage(end.message, language, text, caption)) {
        logLine("The run ends with the box \"%s\" (in %s) and exit status %d.",
                boxTextAsUtf8(text).text, languageName(language), end.status);
    }
    // Written before the box: a player who closes the window on the box still has the log.
    writeRunLog();
    // A run waiting for the database folder must not wait for the player to close the box.
    letGo(lock, folders);
    showMessage(end.message, language);
    return end.status;
}

namespace {

// The run's start: the version from the command line, the game from the registry. True when the
// update goes on; otherwise `end` is how the run ends.
bool startRun(const char* tail, Language& language, char* gameDirectory, RunEnd& end) {
    if (!takeVersionText(tail, VersionText)) {
        logRunStart(ROSTERUPDATE_VERSION, "");
        logLine("No version was given after the program's name.");
        end = RunEnd{Usage, -1, false};
        return false;
    }
    logRunStart(ROSTERUPDATE_VERSION, VersionText);
    if (!findInstallation(language, gameDirectory)) {
        end = RunEnd{GameNotInstalled, -1, false};
        return false;
    }
    return true;
}

}  // namespace

int rosterUpdateMain(const char* tail) {
    Language language = English;
    char gameDirectory[gameDirectorySize];
    RunEnd end = runFailed;
    if (startRun(tail, language, gameDirectory, end)) {
        return runUpdate(language, gameDirectory);
    }
    // In English even when the key named another language: the game may not be there at all.
    return endRun(end, English, nullptr, RunFolders{});
}
