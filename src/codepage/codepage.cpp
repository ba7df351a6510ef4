#include "codepage/codepage.h"

#include <cstring>

namespace {

// Windows-1252 0x80 to 0x9F; zero marks the five undefined bytes. Every other byte stands for
// the character of the same number (ASCII, and Latin-1 from 0xA0 on).
constexpr std::uint16_t highControls[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,       // 0x88
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,  // 0x98
};

bool isUndefinedByte(std::uint32_t unit) {
    return unit == 0x81 || unit == 0x8D || unit == 0x8F || unit == 0x90 || unit == 0x9D;
}

// The byte at *at as an unsigned value.
unsigned byteAt(const char* at) {
    return static_cast<unsigned char>(*at);
}

}  // namespace

std::uint32_t windows1252ToUnicode(unsigned char byte) {
    if (byte < 0x80 || byte >= 0xA0) {
        return byte;
    }
    std::uint16_t unit = highControls[byte - 0x80];
    return unit == 0 ? unicodeReplacement : unit;
}

unsigned char unicodeToWindows1252(std::uint32_t unit) {
    if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF) || isUndefinedByte(unit)) {
        return static_cast<unsigned char>(unit);
    }
    for (unsigned i = 0; i < 32; ++i) {
        if (highControls[i] != 0 && highControls[i] == unit) {
            return static_cast<unsigned char>(0x80 + i);
        }
    }
    return '?';
}

std::size_t encodeUtf8(std::uint32_t codePoint, char out[4]) {
    if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        codePoint = unicodeReplacement;
    }
    auto put = [&](std::size_t index, std::uint32_t bits) {
        out[index] = static_cast<char>(static_cast<unsigned char>(bits));
    };
    if (codePoint < 0x80) {
        put(0, codePoint);
        return 1;
    }
    if (codePoint < 0x800) {
        put(0, 0xC0 | (codePoint >> 6));
        put(1, 0x80 | (codePoint & 0x3F));
        return 2;
    }
    if (codePoint < 0x10000) {
        put(0, 0xE0 | (codePoint >> 12));
        put(1, 0x80 | ((codePoint >> 6) & 0x3F));
        put(2, 0x80 | (codePoint & 0x3F));
        return 3;
    }
    put(0, 0xF0 | (codePoint >> 18));
    put(1, 0x80 | ((codePoint >> 12) & 0x3F));
    put(2, 0x80 | ((codePoint >> 6) & 0x3F));
    put(3, 0x80 | (codePoint & 0x3F));
    return 4;
}

std::uint32_t decodeUtf8(const char** at, const char* end) {
    const char* p = *at;
    unsigned lead = byteAt(p);
    ++*at;  // On any malformed sequence only the lead byte is consumed.
    std::size_t extra;
    std::uint32_t codePoint;
    std::uint32_t minimum;
    if (lead < 0x80) {
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
        codePoint = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        codePoint = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        codePoint = lead & 0x07;
        minimum = 0x10000;
    } else {
        return unicodeReplacement;
    }
    if (static_cast<std::size_t>(end - p) <= extra) {
        return unicodeReplacement;
    }
    for (std::size_t i = 1; i <= extra; ++i) {
        unsigned next = byteAt(p + i);
        if ((next & 0xC0) != 0x80) {
            return unicodeReplacement;
        }
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    if (codePoint < minimum || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return unicodeReplacement;
    }
    *at = p + 1 + extra;
    return codePoint;
}

bool isControlCharacter(std::uint32_t codePoint) {
    return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F);
}

std::size_t replaceControlsInUtf8(char* text) {
    if (text == nullptr) {
        return 0;
    }
    const char* end = text + std::strlen(text);
    const char* at = text;
    char* out = text;  // never ahead of `at`: a character is replaced by at most its own length
    while (at < end) {
        const char* start = at;
        std::uint32_t codePoint = decodeUtf8(&at, end);
        // A malformed byte is read alone as U+FFFD; a well-formed U+FFFD takes three bytes.
        bool malformed = codePoint == unicodeReplacement && at - start == 1;
        if (malformed || isControlCharacter(codePoint)) {
            *out++ = '?';
        } else {
            std::memmove(out, start, static_cast<std::size_t>(at - start));
            out += at - start;
        }
    }
    *out = '\0';
    return static_cast<std::size_t>(out - text);
}

std::size_t windows1252ToUtf8(const char* text, char* out, std::size_t size) {
    if (out == nullptr || size == 0) {
        return 0;
    }
    std::size_t used = 0;
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
        char encoded[4];
        std::size_t length =
            encodeUtf8(windows1252ToUnicode(static_cast<unsigned char>(*p)), encoded);
        if (length > size - 1 - used) {
            break;
        }
        for (std::size_t i = 0; i < length; ++i) {
            out[used++] = encoded[i];
        }
    }
    out[used] = '\0';
    return used;
}

std::size_t utf8ToWindows1252(const char* text, char* out, std::size_t size) {
    if (out == nullptr || size == 0) {
        return 0;
    }
    std::size_t used = 0;
    if (text != nullptr) {
        const char* at = text;
        const char* end = text + std::strlen(text);
        while (at < end && used + 1 < size) {
            std::uint32_t codePoint = decodeUtf8(&at, end);
            // One '?' for the whole character, even one outside the BMP.
            out[used++] = static_cast<char>(codePoint > 0xFFFF || codePoint == unicodeReplacement
                                                ? '?'
                                                : unicodeToWindows1252(codePoint));
        }
    }
    out[used] = '\0';
    return used;
}
