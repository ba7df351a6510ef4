#include "wine_registry.h"

#include <cstring>

#include "codepage/codepage.h"

namespace {

constexpr char fileSignature[] = "WINE REGISTRY Version 2";

// One line of the file, without its LF and a CR before it.
struct Line {
    const char* begin;
    const char* end;
};

// Cuts the next line off [*at, end). False at the end of the data.
bool nextLine(const char** at, const char* end, Line& line) {
    if (*at >= end) {
        return false;
    }
    const char* begin = *at;
    const void* found = std::memchr(begin, '\n', static_cast<std::size_t>(end - begin));
    const char* stop = found != nullptr ? static_cast<const char*>(found) : end;
    *at = found != nullptr ? stop + 1 : end;
    if (stop > begin && stop[-1] == '\r') {
        --stop;
    }
    line = {begin, stop};
    return true;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

const char* skipSpaces(const char* p, const char* end) {
    while (p < end && isSpace(*p)) {
        ++p;
    }
    return p;
}

bool startsWith(const char* p, const char* end, const char* prefix) {
    std::size_t length = std::strlen(prefix);
    return static_cast<std::size_t>(end - p) >= length && std::memcmp(p, prefix, length) == 0;
}

// The line, leading and trailing blanks left out, is exactly `text`.
bool lineIs(const Line& line, const char* text) {
    const char* p = skipSpaces(line.begin, line.end);
    const char* stop = line.end;
    while (stop > p && isSpace(stop[-1])) {
        --stop;
    }
    std::size_t length = std::strlen(text);
    return static_cast<std::size_t>(stop - p) == length && std::memcmp(p, text, length) == 0;
}

// The line, trailing blanks left out, ends in a backslash: Wine continues it on the next one.
bool continues(const Line& line) {
    const char* stop = line.end;
    while (stop > line.begin && isSpace(stop[-1])) {
        --stop;
    }
    return stop > line.begin && stop[-1] == '\\';
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::uint16_t foldCase(std::uint16_t unit) {
    return unit >= 'A' && unit <= 'Z' ? static_cast<std::uint16_t>(unit + ('a' - 'A')) : unit;
}

// Reads an escaped name or string, as Wine writes them, as UTF-16 units up to its closing
// delimiter.
struct UnitReader {
    const char* at;
    const char* end;
    std::uint16_t pendingLow;  // the second half of a surrogate pair still to hand out
};

enum class Read { Unit, End, Malformed };

// Hands out a code point as one unit, or as the first half of a surrogate pair.
std::uint16_t firstUnit(UnitReader& reader, std::uint32_t codePoint) {
    if (codePoint < 0x10000) {
        return static_cast<std::uint16_t>(codePoint);
    }
    codePoint -= 0x10000;
    reader.pendingLow = static_cast<std::uint16_t>(0xDC00 + (codePoint & 0x3FF));
    return static_cast<std::uint16_t>(0xD800 + (codePoint >> 10));
}

// The one-letter escapes of a string value and the characters they stand for.
constexpr char escapeLetters[] = "abefnrtv";
constexpr char escapedCharacters[] = "\a\b\x1B\f\n\r\t\v";

std::uint16_t readEscape(UnitReader& reader) {
    char c = *reader.at;
    if (c != '\0') {
        if (const char* letter = std::strchr(escapeLetters, c)) {
            ++reader.at;
            return static_cast<std::uint16_t>(escapedCharacters[letter - escapeLetters]);
        }
    }
    if (c == 'x') {
        ++reader.at;
        // Up to four hex digits of a UTF-16 unit; "\x" without one stands for 'x'.
        unsigned value = 0;
        int digits = 0;
        while (digits < 4 && reader.at < reader.end && hexDigit(*reader.at) >= 0) {
            value = value * 16 + static_cast<unsigned>(hexDigit(*reader.at));
            ++reader.at;
            ++digits;
        }
        return digits == 0 ? static_cast<std::uint16_t>('x') : static_cast<std::uint16_t>(value);
    }
    if (c >= '0' && c <= '7') {
        unsigned value = 0;
        for (int digits = 0;
             digits < 3 && reader.at < reader.end && *reader.at >= '0' && *reader.at <= '7';
             ++digits) {
            value = value * 8 + static_cast<unsigned>(*reader.at - '0');
            ++reader.at;
        }
        return static_cast<std::uint16_t>(value);
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
        return firstUnit(reader, decodeUtf8(&reader.at, reader.end));
    }
    // \\, \", \[, \] and any other escaped character stand for themselves.
    ++reader.at;
    return static_cast<std::uint16_t>(static_cast<unsigned char>(c));
}

Read nextUnit(UnitReader& reader, char delimiter, std::uint16_t& unit) {
    if (reader.pendingLow != 0) {
        unit = reader.pendingLow;
        reader.pendingLow = 0;
        return Read::Unit;
    }
    // A raw NUL ends the line for Wine (it reads lines as C strings): no delimiter found.
    if (reader.at >= reader.end || *reader.at == '\0') {
        return Read::Malformed;
    }
    char c = *reader.at;
    if (c == delimiter) {
        ++reader.at;
        return Read::End;
    }
    if (c == '\\') {
        ++reader.at;
        if (reader.at >= reader.end || *reader.at == '\0') {
            return Read::Malformed;
        }
        unit = readEscape(reader);
        return Read::Unit;
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
        unit = firstUnit(reader, decodeUtf8(&reader.at, reader.end));
        return Read::Unit;
    }
    ++reader.at;
    unit = static_cast<std::uint16_t>(static_cast<unsigned char>(c));
    return Read::Unit;
}

// A section line "[Key\\Path] 1700000000" names the key `keyPath` (Windows-1252, single
// backslashes), compared without regard to ASCII case. `p` is just past the '['.
bool sectionNames(const char* p, const char* end, const char* keyPath) {
    UnitReader reader = {p, end, 0};
    const char* wanted = keyPath;
    for (;;) {
        std::uint16_t unit = 0;
        Read read = nextUnit(reader, ']', unit);
        if (read == Read::Malformed) {
            return false;
        }
        if (read == Read::End) {
            return *wanted == '\0';
        }
        if (*wanted == '\0') {
            return false;
        }
        std::uint32_t expected = windows1252ToUnicode(static_cast<unsigned char>(*wanted++));
        if (foldCase(unit) != foldCase(static_cast<std::uint16_t>(expected))) {
            return false;
        }
    }
}

// What one value line ("Name"=... or @=...) holds, as far as a query needs it.
struct ValueLine {
    bool wellFormed;          // false: Wine passes the line over, the key stays as it was
    bool hex;                 // hex data, which Wine may continue on following lines
    bool nameMatches;         // the line's name is the one asked for
    bool isString;            // a string value; stringStart and length then describe it
    const char* stringStart;  // just past the opening quote of its data
    std::size_t length;       // the UTF-8 bytes its data gives
};

// Turns the UTF-16 units of a string into UTF-8, pairing surrogate halves again; a half
// without its partner stands for no character and is written as U+FFFD.
struct Utf8Writer {
    char* out;  // null: only count
    std::size_t length;
    std::uint16_t pendingHigh;
};

void writeCodePoint(Utf8Writer& writer, std::uint32_t codePoint) {
    char encoded[4];
    std::size_t encodedLength = encodeUtf8(codePoint, encoded);
    if (writer.out != nullptr) {
        std::memcpy(writer.out + writer.length, encoded, encodedLength);
    }
    writer.length += encodedLength;
}

void writeUnit(Utf8Writer& writer, std::uint16_t unit) {
    bool high = unit >= 0xD800 && unit <= 0xDBFF;
    bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (low && writer.pendingHigh != 0) {
        std::uint32_t codePoint =
            0x10000 + ((static_cast<std::uint32_t>(writer.pendingHigh) - 0xD800) << 10) +
            (unit - 0xDC00u);
        writer.pendingHigh = 0;
        writeCodePoint(writer, codePoint);
        return;
    }
    if (writer.pendingHigh != 0) {
        writer.pendingHigh = 0;
        writeCodePoint(writer, unicodeReplacement);
    }
    if (high) {
        writer.pendingHigh = unit;
        return;
    }
    writeCodePoint(writer, low ? unicodeReplacement : unit);
}

void finishUnits(Utf8Writer& writer) {
    if (writer.pendingHigh != 0) {
        writer.pendingHigh = 0;
        writeCodePoint(writer, unicodeReplacement);
    }
}

// Reads a string's data up to its closing quote; writes its UTF-8 bytes to `out` when not
// null. False when there is no closing quote.
bool readString(const char* p, const char* end, char* out, std::size_t& length) {
    UnitReader reader = {p, end, 0};
    Utf8Writer writer = {out, 0, 0};
    length = 0;
    for (;;) {
        std::uint16_t unit = 0;
        Read read = nextUnit(reader, '"', unit);
        if (read == Read::Malformed) {
            return false;
        }
        if (read == Read::End) {
            finishUnits(writer);
            length = writer.length;
            return true;
        }
        writeUnit(writer, unit);
    }
}

// Parses the value line starting at `p`. Its name is compared with `wanted` (Windows-1252,
// case-insensitive) when that is not null.
ValueLine parseValueLine(const char* p, const char* end, const char* wanted) {
    ValueLine line = {false, false, false, false, nullptr, 0};
    bool matches = wanted != nullptr;
    if (*p == '@') {
        matches = matches && *wanted == '\0';
        ++p;
    } else {
        UnitReader reader = {p + 1, end, 0};
        const char* w = wanted;
        for (;;) {
            std::uint16_t unit = 0;
            Read read = nextUnit(reader, '"', unit);
            if (read == Read::Malformed) {
                return line;
            }
            if (read == Read::End) {
                break;
            }
            if (matches) {
                std::uint32_t expected =
                    *w == '\0' ? 0 : windows1252ToUnicode(static_cast<unsigned char>(*w++));
                matches = expected != 0 &&
                          foldCase(unit) == foldCase(static_cast<std::uint16_t>(expected));
            }
        }
        matches = matches && *w == '\0';
        p = reader.at;
    }
    p = skipSpaces(p, end);
    if (p >= end || *p != '=') {
        return line;
    }
    p = skipSpaces(p + 1, end);
    line.nameMatches = matches;
    // The type tags Wine writes for strings; everything else is kept as "not a string".
    static const char* const stringTags[] = {"\"", "str:\"", "str(2):\"", "str(7):\""};
    for (const char* tag : stringTags) {
        if (startsWith(p, end, tag)) {
            line.isString = true;
            line.stringStart = p + std::strlen(tag);
            line.wellFormed = readString(line.stringStart, end, nullptr, line.length);
            return line;
        }
    }
    line.hex = startsWith(p, end, "hex:") || startsWith(p, end, "hex(");
    line.wellFormed = line.hex || startsWith(p, end, "dword:");
    return line;
}

// Goes through the file once, for the key `keyPath` and, when `name` is not null, the last
// well-formed definition of that value in it. False when the data is not a Wine registry file
// or holds no section of the key.
bool scanKey(const char* data, std::size_t size, const char* keyPath, const char* name,
             ValueLine& last, bool& defined) {
    defined = false;
    if (data == nullptr || keyPath == nullptr) {
        return false;
    }
    const char* at = data;
    const char* end = data + size;
    Line line;
    // Wine loads no file whose first line is not exactly its signature.
    constexpr std::size_t signatureLength = sizeof fileSignature - 1;
    if (!nextLine(&at, end, line) ||
        static_cast<std::size_t>(line.end - line.begin) != signatureLength ||
        std::memcmp(line.begin, fileSignature, signatureLength) != 0) {
        return false;
    }
    bool found = false;
    bool inKey = false;
    while (nextLine(&at, end, line)) {
        const char* p = skipSpaces(line.begin, line.end);
        if (p >= line.end) {
            continue;
        }
        if (*p == '[') {
            inKey = sectionNames(p + 1, line.end, keyPath);
            found = found || inKey;
            if (found && name == nullptr) {
                return true;
            }
            continue;
        }
        if (*p != '"' && *p != '@') {
            continue;  // options (#time=, #class=), comments, and anything not understood
        }
        ValueLine parsed = parseValueLine(p, line.end, inKey ? name : nullptr);
        if (parsed.wellFormed && parsed.nameMatches) {
            last = parsed;
            defined = true;
        }
        // Hex data continued with a trailing backslash: its further lines belong to it.
        if (parsed.wellFormed && parsed.hex) {
            while (continues(line) && nextLine(&at, end, line)) {
            }
        }
    }
    return found;
}

}  // namespace

WineRegistryArch wineRegistryArch(const char* data, std::size_t size) {
    WineRegistryArch arch = WineRegistryArch::Win32;
    if (data == nullptr) {
        return arch;
    }
    const char* at = data;
    const char* end = data + size;
    Line line;
    while (nextLine(&at, end, line)) {
        const char* p = skipSpaces(line.begin, line.end);
        if (p < line.end && *p == '[') {
            break;  // options after the first key belong to keys, not to the file
        }
        if (startsWith(p, line.end, "#arch=")) {
            arch = lineIs({p + 6, line.end}, "win64") ? WineRegistryArch::Win64
                                                      : WineRegistryArch::Win32;
        }
    }
    return arch;
}

bool wineRegistryHasKey(const char* data, std::size_t size, const char* keyPath) {
    ValueLine unused{};
    bool defined = false;
    return scanKey(data, size, keyPath, nullptr, unused, defined);
}

WineValueResult queryWineRegistryValue(const char* data, std::size_t size, const char* keyPath,
                                       const char* name, char* buffer, std::size_t bufferSize) {
    ValueLine last{};
    bool defined = false;
    if (!scanKey(data, size, keyPath, name, last, defined)) {
        return {WineValueStatus::NoKey, 0};
    }
    if (name == nullptr || !defined) {
        return {WineValueStatus::Missing, 0};
    }
    if (!last.isString) {
        return {WineValueStatus::NotString, 0};
    }
    if (buffer == nullptr || last.length >= bufferSize) {
        return {WineValueStatus::TooLong, last.length};
    }
    std::size_t length = 0;
    readString(last.stringStart, data + size, buffer, length);
    buffer[length] = '\0';
    return {WineValueStatus::Found, length};
}
