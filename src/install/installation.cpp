#include "install/installation.h"

#include <cstring>

#include "platform/platform.h"
#include "runlog/runlog.h"

namespace {

// Size of the buffer the "Language" value is read into.
constexpr std::size_t languageBufferSize = 256;

// In catalogue order: the index of a name is its Language.
const char* const languageNames[languageCount] = {
    "English", "French", "German", "Swedish", "Finnish", "Czech",
};

}  // namespace

Language languageFromName(const char* name) {
    if (name == nullptr) {
        return English;
    }
    for (int i = 0; i < languageCount; ++i) {
        if (std::strcmp(name, languageNames[i]) == 0) {
            return static_cast<Language>(i);
        }
    }
    return English;
}

const char* languageName(Language language) {
    return language >= 0 && language < languageCount ? languageNames[language] : languageNames[0];
}

bool findInstallation(Language& language, char gameDirectory[gameDirectorySize]) {
    if (gameDirectory == nullptr) {
        return false;
    }
    Failure unopened;
    PlatformKey* key = platformOpenGameKey(unopened);
    if (key == nullptr) {
        logFailure("The game's registry key could not be opened: %s.", failureText(unopened));
        return false;
    }

    char name[languageBufferSize];
    std::memset(name, 0, sizeof name);
    Failure noLanguage;
    if (platformQueryValue(key, "Language", name, sizeof name, noLanguage)) {
        language = languageFromName(name);
        logLine("The registry gives the language \"%s\", so the boxes are in %s.",
                platformPathText(name).text, languageName(language));
    } else {
        language = English;
        logLine("The registry gives no usable language (%s): the boxes are in English.",
                failureText(noLanguage));
    }

    // A directory that leaves no room for the database names is refused like an unreadable
    // one: every path built from it would be cut.
    Failure noDirectory;
    bool found =
        platformQueryValue(key, "Game Directory", gameDirectory, gameDirectorySize, noDirectory);
    if (!found) {
        logFailure("The registry's \"Game Directory\" could not be read: %s.",
                   failureText(noDirectory));
    } else {
        // Logged as the registry holds it, before a backslash is added.
        LogText given = platformPathText(gameDirectory);
        std::size_t length = std::strlen(gameDirectory);
        if (length == 0 || gameDirectory[length - 1] != '\\') {
            if (length + 1 > gameDirectoryMaxLength) {
                found = false;
            } else {
                gameDirectory[length] = '\\';
                gameDirectory[length + 1] = '\0';
            }
        } else if (length > gameDirectoryMaxLength) {
            found = false;
        }
        if (!found) {
            std::size_t needed = length + (length > 0 && gameDirectory[length - 1] == '\\' ? 0 : 1);
            logFailure(
                "The registry's \"Game Directory\" \"%s\" is %lu bytes long with "
                "its trailing backslash; the database's paths leave room for at most %lu.",
                given.text, static_cast<unsigned long>(needed),
                static_cast<unsigned long>(gameDirectoryMaxLength));
        } else {
            logLine("The registry gives the game directory \"%s\".", given.text);
        }
    }
    if (!found) {
        gameDirectory[0] = '\0';
        // The log names every box the player sees, in the order they are shown.
        char text[messageBufferSize];
        char caption[messageBufferSize];
        if (formatMessage(InstallPathNotFound, language, text, caption)) {
            logLine("The box \"%s\" (in %s) is shown.", boxTextAsUtf8(text).text,
                    languageName(language));
        }
        showMessage(InstallPathNotFound, language);
        platformCloseKey(key);
        return false;
    }
    platformCloseKey(key);
    return true;
}
