#include "install/installation.h"

#include <cstring>

#include "platform/platform.h"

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

bool findInstallation(Language& language, char gameDirectory[gameDirectorySize]) {
    if (gameDirectory == nullptr) {
        return false;
    }
    PlatformKey* key = platformOpenGameKey();
    if (key == nullptr) {
        return false;
    }

    char languageName[languageBufferSize];
    std::memset(languageName, 0, sizeof languageName);
    if (platformQueryValue(key, "Language", languageName, sizeof languageName)) {
        language = languageFromName(languageName);
    } else {
        language = English;
    }

    // A directory that leaves no room for the database names is refused like an unreadable
    // one: every path built from it would be cut.
    bool found = platformQueryValue(key, "Game Directory", gameDirectory, gameDirectorySize);
    if (found) {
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
    }
    if (!found) {
        gameDirectory[0] = '\0';
        showMessage(InstallPathNotFound, language);
        platformCloseKey(key);
        return false;
    }
    platformCloseKey(key);
    return true;
}
