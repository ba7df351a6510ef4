// Windows-1252 and UTF-8 conversions, portable code run in both builds, each checked against
// the system's own conversion as an independent reference: glibc's iconv on Linux,
// MultiByteToWideChar and WideCharToMultiByte on Windows.
#include "codepage/codepage.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <iconv.h>
#endif

#include <cstdint>
#include <string>
#include <vector>

namespace {

#if defined(_WIN32)
// The system's own Windows-1252 to UTF-8 of one byte; empty when it has no character for it.
// Windows hands the five undefined bytes back as the C1 controls of the same number, so that
// they round-trip: a byte of the 0x80 row that comes back as itself stands for no character.
std::string systemUtf8(unsigned char byte) {
    char in[1] = {static_cast<char>(byte)};
    wchar_t wide[4];
    int units = MultiByteToWideChar(1252, MB_ERR_INVALID_CHARS, in, 1, wide, 4);
    EXPECT_EQ(units, 1) << "no character for byte " << static_cast<unsigned>(byte);
    if (units != 1 || (byte >= 0x80 && byte <= 0x9F && wide[0] == byte)) {
        return std::string();
    }
    char out[8];
    int length = WideCharToMultiByte(CP_UTF8, 0, wide, units, out, sizeof out, nullptr, nullptr);
    return std::string(out, length > 0 ? static_cast<std::size_t>(length) : 0);
}
#else
// glibc's own WINDOWS-1252 to UTF-8 of one byte; empty when it has no character for it.
std::string systemUtf8(unsigned char byte) {
    iconv_t converter = iconv_open("UTF-8", "WINDOWS-1252");
    EXPECT_NE(converter, reinterpret_cast<iconv_t>(-1));
    char in[1] = {static_cast<char>(byte)};
    char out[8];
    char* inAt = in;
    char* outAt = out;
    std::size_t inLeft = 1;
    std::size_t outLeft = sizeof out;
    std::size_t done = iconv(converter, &inAt, &inLeft, &outAt, &outLeft);
    iconv_close(converter);
    if (done == static_cast<std::size_t>(-1)) {
        return std::string();
    }
    return std::string(out, static_cast<std::size_t>(outAt - out));
}
#endif

std::string utf8(std::uint32_t codePoint) {
    char out[4];
    return std::string(out, encodeUtf8(codePoint, out));
}

TEST(Codepage, EveryWindows1252ByteBecomesTheCharacterTheSystemGives) {
    for (unsigned byte = 1; byte <= 0xFF; ++byte) {
        SCOPED_TRACE(byte);
        unsigned char b = static_cast<unsigned char>(byte);
        std::string expected = systemUtf8(b);
        if (expected.empty()) {
            // The five bytes Windows-1252 leaves undefined.
            EXPECT_TRUE(byte == 0x81 || byte == 0x8D || byte == 0x8F || byte == 0x90 ||
                        byte == 0x9D);
            expected = "\xEF\xBF\xBD";
        }
        char text[2] = {static_cast<char>(b), '\0'};
        char out[8];
        std::size_t length = windows1252ToUtf8(text, out, sizeof out);
        EXPECT_EQ(std::string(out, length), expected);
        EXPECT_EQ(utf8(windows1252ToUnicode(b)), expected);
    }
}

TEST(Codepage, MapsTheHighControlRowBothWays) {
    struct Case {
        unsigned char byte;
        std::uint32_t unit;
    } cases[] = {
        {0x80, 0x20AC}, {0x82, 0x201A}, {0x83, 0x0192}, {0x84, 0x201E}, {0x85, 0x2026},
        {0x86, 0x2020}, {0x87, 0x2021}, {0x88, 0x02C6}, {0x89, 0x2030}, {0x8A, 0x0160},
        {0x8B, 0x2039}, {0x8C, 0x0152}, {0x8E, 0x017D}, {0x91, 0x2018}, {0x92, 0x2019},
        {0x93, 0x201C}, {0x94, 0x201D}, {0x95, 0x2022}, {0x96, 0x2013}, {0x97, 0x2014},
        {0x98, 0x02DC}, {0x99, 0x2122}, {0x9A, 0x0161}, {0x9B, 0x203A}, {0x9C, 0x0153},
        {0x9E, 0x017E}, {0x9F, 0x0178},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.byte);
        EXPECT_EQ(windows1252ToUnicode(c.byte), c.unit);
        EXPECT_EQ(unicodeToWindows1252(c.unit), c.byte);
    }
}

TEST(Codepage, GivesAQuestionMarkForCharactersOutsideWindows1252) {
    struct Case {
        std::uint32_t unit;
        unsigned char byte;
    } cases[] = {
        {'A', 'A'},     {0x00, 0x00},   {0x7F, 0x7F},   {0xE9, 0xE9},   {0xA0, 0xA0},
        {0xFF, 0xFF},   {0x0080, '?'},  {0x0082, '?'},  {0x009F, '?'},  {0x0081, 0x81},
        {0x008D, 0x8D}, {0x008F, 0x8F}, {0x0090, 0x90}, {0x009D, 0x9D}, {0x0100, '?'},
        {0x0142, '?'},  {0x4E2D, '?'},  {0xD83D, '?'},  {0xDE00, '?'},  {0xFFFD, '?'},
        {0xFFFF, '?'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unit);
        EXPECT_EQ(unicodeToWindows1252(c.unit), c.byte);
    }
}

#if defined(_WIN32)
// Every UTF-16 unit as the system's ANSI conversion gives it without best-fit guesses, which is
// what RegQueryValueExA hands a Western-European program.
TEST(Codepage, EveryUtf16UnitBecomesTheByteTheSystemGives) {
    for (std::uint32_t unit = 1; unit <= 0xFFFF; ++unit) {
        wchar_t in[1] = {static_cast<wchar_t>(unit)};
        char out[4];
        int length =
            WideCharToMultiByte(1252, WC_NO_BEST_FIT_CHARS, in, 1, out, sizeof out, "?", nullptr);
        ASSERT_EQ(length, 1) << "unit " << unit;
        EXPECT_EQ(unicodeToWindows1252(unit), static_cast<unsigned char>(out[0]))
            << "unit " << unit;
    }
}
#endif

TEST(Codepage, DecodesWellFormedUtf8AndReplacesEveryBadByte) {
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::uint32_t> codePoints;
    } cases[] = {
        {"ASCII", "Ab", {'A', 'b'}},
        {"two bytes", "\xC3\xA9", {0xE9}},
        {"three bytes", "\xE2\x82\xAC", {0x20AC}},
        {"four bytes", "\xF0\x9F\x98\x80", {0x1F600}},
        {"lone continuation byte",
         "\x80"
         "a",
         {0xFFFD, 'a'}},
        {"overlong two bytes", "\xC0\xAF", {0xFFFD, 0xFFFD}},
        {"overlong three bytes", "\xE0\x80\xAF", {0xFFFD, 0xFFFD, 0xFFFD}},
        {"surrogate", "\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
        {"cut short at the end", "\xE2\x82", {0xFFFD, 0xFFFD}},
        {"cut short before ASCII",
         "\xE2\x82"
         "a",
         {0xFFFD, 0xFFFD, 'a'}},
        {"0xFF", "\xFF", {0xFFFD}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint32_t> got;
        const char* at = c.bytes.data();
        const char* end = at + c.bytes.size();
        while (at < end) {
            got.push_back(decodeUtf8(&at, end));
        }
        EXPECT_EQ(got, c.codePoints);
        EXPECT_EQ(at, end);
    }
}

TEST(Codepage, EncodesInvalidCodePointsAsTheReplacementCharacter) {
    EXPECT_EQ(utf8(0x110000), "\xEF\xBF\xBD");
    EXPECT_EQ(utf8(0xD800), "\xEF\xBF\xBD");
    EXPECT_EQ(utf8(0x10FFFF), "\xF4\x8F\xBF\xBF");
    EXPECT_EQ(utf8(0x7FF), "\xDF\xBF");
    EXPECT_EQ(utf8(0x800), "\xE0\xA0\x80");
}

TEST(Codepage, CutsAConvertedTextAtACharacter) {
    // "\xE9" takes two bytes of UTF-8: with room for 3 bytes and the NUL, one fits whole.
    char out[5];
    EXPECT_EQ(windows1252ToUtf8("a\xE9\xE9", out, sizeof out), 3u);
    EXPECT_STREQ(out, "a\xC3\xA9");
    EXPECT_EQ(windows1252ToUtf8("abc", out, 1), 0u);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(windows1252ToUtf8(nullptr, out, sizeof out), 0u);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(windows1252ToUtf8("abc", nullptr, 0), 0u);
}

}  // namespace

namespace {

TEST(Codepage, ConvertsACommandLineToWindows1252) {
    struct Case {
        const char* what;
        const char* utf8;
        std::size_t size;
        std::string expected;
    } cases[] = {
        {"ASCII", "1.5 beta", 64, "1.5 beta"},
        {"e circumflex", "1.5-b\xC3\xAAta", 64, "1.5-b\xEAta"},
        {"euro sign and s caron", "\xE2\x82\xAC \xC5\xA1", 64, "\x80 \x9A"},
        {"outside Windows-1252: one ? per character", "\xE4\xB8\xAD \xF0\x9F\x98\x80", 64, "? ?"},
        {"a byte that is not UTF-8",
         "a\xFF"
         "b\xC3",
         64, "a?b?"},
        {"cut to the buffer", "b\xC3\xAAta", 3, "b\xEA"},
        {"an empty buffer holds the NUL alone", "abc", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char out[64];
        std::size_t length = utf8ToWindows1252(c.utf8, out, c.size);
        EXPECT_EQ(std::string(out), c.expected);
        EXPECT_EQ(length, c.expected.size());
    }
}

}  // namespace
