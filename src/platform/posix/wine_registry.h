// A reader for the text registry files of a Wine prefix (system.reg, user.reg), for the Linux
// layer only: platformOpenGameKey reads system.reg with it.
//
// The file as Wine writes it:
//
//     WINE REGISTRY Version 2
//     ;; All keys relative to \\Machine
//
//     #arch=win64
//
//     [Software\\Wow6432Node\\Zarquell\\Vintrel] 1700000000
//     #time=1d9e5c0a1b2c3d4
//     "Game Directory"="C:\\Games\\Vintrel"
//     "Language"="English"
//     @="default value"
//     "Path"=str(2):"%ProgramFiles%\\Vintrel"
//     "Flags"=dword:00000001
//
// Key names (in brackets, one section per key, up to the next section line) and value names
// are written with the escapes of string values; a key's path has each backslash doubled.
// Names compare without regard to ASCII case, as on Windows. String values ("...",
// str:"...", str(2):"..." and str(7):"...") are unescaped (\\ \" \n \r \t \a \b \e \f \v,
// octal \0 to \377, \x with 1 to 4 hex digits of a UTF-16 unit, any other escaped character
// standing for itself) and read as UTF-8 otherwise, and come out as UTF-8: the Linux layer's
// paths are host names, which Wine writes in UTF-8, so a game folder named in any script is
// found ("\x010d" is "č", the bytes C4 8D). A byte that is not well-formed UTF-8 and a surrogate
// half without its partner give U+FFFD. Names (of keys and values) are the program's own
// Windows-1252 texts, compared character by character with the file's. Every other
// value type (dword:, hex:, hex(N):...) is kept only as "not a string": a query for it fails,
// since the game's values are strings and raw bytes would not be text.
//
// Pure functions over a byte range: no global state, no allocation, no I/O, no abort, and
// every byte sequence is accepted: what is not understood is passed over, as Wine does (a
// malformed value line, say one without its closing quote or with an unknown type tag, leaves
// the key as it was). Lines end in LF or CRLF; a line continued with a trailing backslash
// (Wine's long hex values) is passed over with the value it belongs to.
//
// Nothing is kept between calls: every query reads the key's sections afresh, so a key may
// hold any number of values of any length, and the one asked for is found wherever it stands.
#ifndef ROSTERUPDATE_PLATFORM_POSIX_WINE_REGISTRY_H
#define ROSTERUPDATE_PLATFORM_POSIX_WINE_REGISTRY_H

#include <cstddef>

// The largest system.reg read; a larger file is refused (the key cannot be opened).
constexpr std::size_t wineRegistryMaxFileSize = 64u * 1024u * 1024u;

enum class WineRegistryArch {
    Win32,  // "#arch=win32", or no arch line (older prefixes)
    Win64,  // "#arch=win64"
};

// The prefix's architecture, from an "#arch=" line before the first key: Win64 for
// "#arch=win64", Win32 otherwise.
WineRegistryArch wineRegistryArch(const char* data, std::size_t size);

// True when the data is a Wine registry file (first line "WINE REGISTRY Version 2") holding
// a section of the key `keyPath` (Windows-1252, single backslashes, relative to the file's
// root, e.g. "Software\\Zarquell\\Vintrel").
bool wineRegistryHasKey(const char* data, std::size_t size, const char* keyPath);

enum class WineValueStatus {
    Found,      // the string is in the buffer
    NoKey,      // not a Wine registry file, or no section of the key
    Missing,    // the key has no value of that name
    NotString,  // the value is dword:, hex: or hex(N):
    TooLong,    // the string and its NUL do not fit the buffer
};

struct WineValueResult {
    WineValueStatus status;
    std::size_t length;  // Found and TooLong: the string's UTF-8 bytes, NUL not counted
};

// Reads the string value `name` (Windows-1252, case-insensitive; "" is the key's default
// value, written "@") of the key `keyPath` into `buffer` of `size` bytes as UTF-8,
// NUL-terminated. A key
// written in several sections has the values of all of them; a value given twice is the later
// one, as Wine loads it. On any status but Found the buffer is left untouched.
WineValueResult queryWineRegistryValue(const char* data, std::size_t size, const char* keyPath,
                                       const char* name, char* buffer, std::size_t bufferSize);

#endif
