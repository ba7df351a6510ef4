// Windows-1252 and Unicode, shared by both platform layers.
//
// The program's texts and registry values are Windows-1252 bytes, as on a Western-European
// Windows system; Linux and the run's log speak UTF-8. The Linux message box and the log
// convert one way (Windows-1252 to UTF-8), the Wine registry reader and the Linux command line
// the other (UTF-8 and \x escapes to the Windows-1252 bytes RegQueryValueExA would give). Pure
// functions, no state, no allocation; every input byte sequence is accepted.
#ifndef ROSTERUPDATE_CODEPAGE_CODEPAGE_H
#define ROSTERUPDATE_CODEPAGE_CODEPAGE_H

#include <cstddef>
#include <cstdint>

// The replacement character, for bytes and sequences that stand for no character.
constexpr std::uint32_t unicodeReplacement = 0xFFFD;

// The character a Windows-1252 byte stands for. The five bytes the code page leaves undefined
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) give U+FFFD.
std::uint32_t windows1252ToUnicode(unsigned char byte);

// The Windows-1252 byte of a UTF-16 unit, or '?' when the code page has none, as
// RegQueryValueExA gives on a Western-European system (no best-fit guesses; each half of a
// surrogate pair becomes its own '?'). U+0081, U+008D, U+008F, U+0090 and U+009D give back the
// byte of the same number, as Windows round-trips them.
unsigned char unicodeToWindows1252(std::uint32_t unit);

// Writes the UTF-8 form of `codePoint` (at most 4 bytes) to `out` and returns its length. A
// value above U+10FFFF or a lone surrogate is written as U+FFFD.
std::size_t encodeUtf8(std::uint32_t codePoint, char out[4]);

// Reads one UTF-8 character from [*at, end) and advances *at past it; *at must be before
// `end`. A byte that does not start a well-formed, shortest-form sequence of a scalar value
// yields U+FFFD and is passed over alone, so the bytes after it are read again.
std::uint32_t decodeUtf8(const char** at, const char* end);

// True for a character a terminal may take as a command rather than show: the C0 controls,
// DEL, and the C1 controls U+0080 to U+009F (which some terminals obey as ESC sequences).
bool isControlCharacter(std::uint32_t codePoint);

// Rewrites the NUL-terminated UTF-8 `text` in place so that it can go to a terminal or a log
// line as it stands: each control character (isControlCharacter), whatever its length, and
// each byte that is not part of a well-formed sequence becomes one '?'; every other character,
// U+FFFD written out included, stays as it is. Returns the new length, never more than the old.
std::size_t replaceControlsInUtf8(char* text);

// Converts the NUL-terminated Windows-1252 `text` to UTF-8 in `out` of `size` bytes, whole
// characters only, always NUL-terminated (when size > 0). Returns the length written; a text
// that does not fit is cut at a character boundary.
std::size_t windows1252ToUtf8(const char* text, char* out, std::size_t size);

// Converts the NUL-terminated UTF-8 `text` to Windows-1252 in `out` of `size` bytes, always
// NUL-terminated (when size > 0), as a Linux command line reaches the program's texts. A
// character Windows-1252 cannot hold, and a byte that is not well-formed UTF-8, becomes one
// '?'. Returns the length written; a text that does not fit is cut.
std::size_t utf8ToWindows1252(const char* text, char* out, std::size_t size);

#endif
