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
// standing for itself) and read as UTF-8 otherwise (a byte that is not well-formed UTF-8 gives
// '?'), then converted to the Windows-1252 bytes RegQueryValueExA gives on a Western-European
// system; a character outside Windows-1252 becomes '?', one for each UTF-16 unit. Every other
// value type (dword:, hex:, hex(N):...) is kept only as "not a string": a query for it fails,
// since the game's values are strings and raw bytes would not be text.
//
// Pure functions over a byte range: no global state, no allocation, no I/O, no abort, and
// every byte sequence is accepted: what is not understood is passed over, as Wine does (a
// malformed value line, say one without its closing quote or with an unknown type tag, leaves
// the key as it was). Lines end in LF or CRLF; a line continued with a trailing backslash
// (Wine's long hex values) is passed over with the value it belongs to.
#ifndef ROSTERUPDATE_PLATFORM_POSIX_WINE_REGISTRY_H
#define ROSTERUPDATE_PLATFORM_POSIX_WINE_REGISTRY_H

#include <cstddef>
#include <cstdint>

// The largest system.reg read; a larger file is refused (the key cannot be opened).
constexpr std::size_t wineRegistryMaxFileSize = 64u * 1024u * 1024u;

// How many values of a key are kept, how long a value name may be (UTF-16 units), and how many
// Windows-1252 bytes of a string value are kept, NUL included. A value with a longer name is
// passed over; a longer string value is kept as "too long", so every query for it fails, as it
// would with any buffer of up to wineRegistryValueSize bytes. Values past the first
// wineRegistryMaxValues distinct names are passed over.
constexpr std::size_t wineRegistryMaxValues = 64;
constexpr std::size_t wineRegistryNameLength = 256;
constexpr std::size_t wineRegistryValueSize = 2048;

enum class WineRegistryArch {
    Win32,  // "#arch=win32", or no arch line (older prefixes)
    Win64,  // "#arch=win64"
};

enum class WineValueKind : unsigned char {
    String,   // data holds the Windows-1252 text
    TooLong,  // a string of more than wineRegistryValueSize bytes, NUL included
    Other,    // not a string: dword:, hex:, hex(N):
};

struct WineRegistryValue {
    std::uint16_t name[wineRegistryNameLength];  // UTF-16 units, as Wine keeps them; no NUL
    std::size_t nameLength;
    WineValueKind kind;
    std::size_t dataLength;            // bytes in data before its terminating NUL
    char data[wineRegistryValueSize];  // Windows-1252, NUL-terminated; may hold inner NULs
};

// The values of one key, as read from the file.
struct WineRegistryKey {
    std::size_t valueCount;
    WineRegistryValue values[wineRegistryMaxValues];
};

// The prefix's architecture, from an "#arch=" line before the first key: Win64 for
// "#arch=win64", Win32 otherwise.
WineRegistryArch wineRegistryArch(const char* data, std::size_t size);

// Finds the key `keyPath` (Windows-1252, single backslashes, relative to the file's root, e.g.
// "Software\\Zarquell\\Vintrel") and reads its values into `key`. False (and `key` empty) when
// the data is not a Wine registry file (first line "WINE REGISTRY Version 2") or holds no
// section of that key. A key written in several sections gets the values of all of them; a
// value given twice keeps the later one, as Wine loads it.
bool readWineRegistryKey(const char* data, std::size_t size, const char* keyPath,
                         WineRegistryKey& key);

// Copies the string value `name` (Windows-1252, case-insensitive; "" is the key's default
// value, written "@") into `buffer` of `size` bytes, NUL-terminated. False when the value is
// missing, is not a string, or does not fit with its NUL; `buffer` is then left untouched.
bool queryWineRegistryValue(const WineRegistryKey& key, const char* name, char* buffer,
                            std::size_t size);

#endif
