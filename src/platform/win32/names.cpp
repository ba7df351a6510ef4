// What a name of the run leads to on Windows: a link, or one of several spellings of one name.
//
// Windows keeps one spelling of a name per folder, but under Wine a folder is the host's, and a
// case-sensitive Linux folder may hold "vntq7000.dbf" beside "VNTQ7000.DBF": both are listed,
// and a name leads to the exact spelling first and to another once that is gone. The folder's
// listing counts them as the system compares names (ordinal, without case).
#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "folders.h"
#include "guards.h"
#include "platform/platform.h"
#include "win32util.h"

bool platformCountSpellings(PlatformFolder* folder, const char* name, int& count,
                            Failure& failure) {
    count = 0;
    FolderName named;
    if (!folderNameOf(folder, name, named, "look for", failure)) {
        return false;
    }
    const char* shown = folder->path[0] != '\0' ? folder->path : ".";
    wchar_t pattern[widePathSize];
    int written = std::swprintf(pattern, widePathSize, L"%ls*", folder->base);
    if (written < 0) {
        setSystemFailure(failure, ERROR_FILENAME_EXCED_RANGE, "unable to list the folder '%s'",
                         ansiAsUtf8(shown).text);
        return false;
    }
    // Every entry, not a pattern of the name: how a pattern matches case is the file system's.
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW(pattern, &entry);
    if (search == INVALID_HANDLE_VALUE) {
        setSystemFailure(failure, GetLastError(), "unable to list the folder '%s'",
                         ansiAsUtf8(shown).text);
        return false;
    }
    int found = 0;
    do {
        if (CompareStringOrdinal(entry.cFileName, -1, named.name, -1, TRUE) == CSTR_EQUAL) {
            ++found;
        }
    } while (FindNextFileW(search, &entry));
    DWORD error = GetLastError();
    FindClose(search);
    if (error != ERROR_NO_MORE_FILES) {
        setSystemFailure(failure, error, "unable to list the folder '%s'", ansiAsUtf8(shown).text);
        return false;
    }
    count = found;
    return true;
}
