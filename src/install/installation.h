// Where the game is installed and which language its player chose, from the game's registry
// key: the program's only configuration.
#ifndef ROSTERUPDATE_INSTALL_INSTALLATION_H
#define ROSTERUPDATE_INSTALL_INSTALLATION_H

#include <cstddef>

#include "messages/messages.h"

// Size of the game directory buffer, NUL included.
constexpr std::size_t gameDirectorySize = 260;

// Longest game directory, trailing backslash included, whose database paths still fit their
// 260-byte buffers: the longest file name added to it is "db\lastupdateq7000.dbf".
constexpr std::size_t gameDirectoryMaxLength = 237;

// The language a registry "Language" text names: an exact, case-sensitive match of one of
// "English", "French", "German", "Swedish", "Finnish", "Czech"; English for anything else.
Language languageFromName(const char* name);

// The registry's name of `language` ("English" ... "Czech"); "English" for an index out of range.
const char* languageName(Language language);

// Reads the game's key. True when the game directory has been read; it then ends in a
// backslash and is at most gameDirectoryMaxLength characters. `language` is written whenever
// the key opens and left as it was when it does not. When the key opens but the directory
// cannot be used, InstallPathNotFound is shown in that language before false is returned.
// What the registry gave (the directory as it holds it), or why it gave nothing, goes to the
// run's log, and so does the box.
bool findInstallation(Language& language, char gameDirectory[gameDirectorySize]);

#endif
