// What a name of the run leads to on Windows: a link, or one of several spellings of one name.
//
// Windows keeps one spelling of a name per folder, but under Wine a folder is the host's, and a
// case-sensitive Linux folder may hold "vntq7000.dbf" beside "VNTQ7000.DBF": both are listed,
// and a name leads to the exact spelling first and to another once that is gone. The folder's
// listing counts them as the system compares names (ordinal, without case). A link is judged by
// judgeLink (guards.h): by its reparse tag where there is one, and by where the name leads.
#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "guards.h"
#include "platform/platform.h"
#include "win32util.h"

bool platformLookUpLink(const char* path, bool& isLink, Failure& failure) {
    isLink = false;
    return judgeLink(path, isLink, failure);
}

bool platformCountSpellings(const char* directory, const char* name, int& count, Failure& failure) {
    count = 0;
    wchar_t wideDirectory[widePathSize];
    wchar_t wideName[widePathSize];
    if (directory == nullptr || name == nullptr ||
        !ansiToWide(directory, wideDirectory, widePathSize) ||
        !ansiToWide(name, wideName, widePathSize)) {
        setSystemFailure(failure, ERROR_INVALID_PARAMETER, "unable to look for '%s' in '%s'",
                         name != nullptr ? ansiAsUtf8(name).text : "",
                         directory != nullptr ? ansiAsUtf8(directory).text : "");
        return false;
    }
    // "" is the working folder: the pattern alone is relative to it.
    std::size_t length = std::wcslen(wideDirectory);
    const wchar_t* separator =
        length == 0 || wideDirectory[length - 1] == L'\\' || wideDirectory[length - 1] == L'/'
            ? L""
            : L"\\";
    wchar_t pattern[widePathSize];
    int written = std::swprintf(pattern, widePathSize, L"%ls%ls*", wideDirectory, separator);
    if (written < 0 || static_cast<std::size_t>(written) >= widePathSize) {
        setSystemFailure(failure, ERROR_FILENAME_EXCED_RANGE, "unable to list the folder '%s'",
                         ansiAsUtf8(directory).text);
        return false;
    }
    const char* shown = directory[0] != '\0' ? directory : ".";
    // Every entry, not a pattern of the name: how a pattern matches case is the file system's.
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW(pattern, &entry);
    if (search == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return true;
        }
        setSystemFailure(failure, error, "unable to list the folder '%s'", ansiAsUtf8(shown).text);
        return false;
    }
    int found = 0;
    do {
        if (CompareStringOrdinal(entry.cFileName, -1, wideName, -1, TRUE) == CSTR_EQUAL) {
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
