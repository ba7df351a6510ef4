// The Wine registry parser over system.reg texts shaped like the ones Wine writes.
#include "wine_registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/wine_prefix.h"

namespace {

using Lines = std::vector<std::string>;

constexpr const char* key32 = "Software\\Zarquell\\Vintrel";
constexpr const char* key64 = "Software\\Wow6432Node\\Zarquell\\Vintrel";

const std::string header =
    "WINE REGISTRY Version 2\n"
    ";; All keys relative to \\\\Machine\n"
    "\n"
    "#arch=win32\n"
    "\n";

const std::string section32 =
    "[Software\\\\Zarquell\\\\Vintrel] 1766400000\n#time=1dc7300a1b2c3d4\n";

struct Parsed {
    bool found = false;
    std::unique_ptr<WineRegistryKey> key = std::make_unique<WineRegistryKey>();
};

Parsed parse(const std::string& file, const char* keyPath = key32) {
    Parsed parsed;
    parsed.found = readWineRegistryKey(file.data(), file.size(), keyPath, *parsed.key);
    return parsed;
}

// The value's bytes up to its NUL, or no value when the query fails. The buffer is filled
// with a marker beforehand, and the bytes past `size` must stay untouched.
std::optional<std::string> query(const WineRegistryKey& key, const char* name,
                                 std::size_t size = 256) {
    std::vector<char> buffer(size + 8, '#');
    if (!queryWineRegistryValue(key, name, buffer.data(), size)) {
        return std::nullopt;
    }
    for (std::size_t i = size; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], '#') << "written past the buffer's size";
    }
    return std::string(buffer.data());
}

// The file's key holding the value lines given, in a 32-bit file.
std::string fileWith(const std::string& valueLines) {
    return header + section32 + valueLines;
}

struct ValueCase {
    const char* what;
    std::string valueLines;  // lines of the game's key
    const char* name;        // queried
    std::size_t size;        // buffer size
    std::optional<std::string> expected;
};

TEST(WineRegistryParser, ReadsValuesAsWindows1252) {
    const ValueCase cases[] = {
        {"plain string", "\"Language\"=\"German\"\n", "Language", 256, "German"},
        {"value name in other case in the file", "\"LANGUAGE\"=\"German\"\n", "Language", 256,
         "German"},
        {"value name in other case in the query", "\"Language\"=\"German\"\n", "lAnGuAgE", 256,
         "German"},
        {"doubled backslashes", "\"Game Directory\"=\"C:\\\\Games\\\\Vintrel\"\n", "Game Directory",
         260, "C:\\Games\\Vintrel"},
        {"escaped quote", "\"Quote\"=\"say \\\"hi\\\"\"\n", "Quote", 256, "say \"hi\""},
        {"line feed, return, tab", "\"Text\"=\"a\\nb\\rc\\td\"\n", "Text", 256, "a\nb\rc\td"},
        {"other C escapes", "\"Text\"=\"\\a\\b\\e\\f\\v\"\n", "Text", 256, "\a\b\x1B\f\v"},
        {"octal escapes", "\"Text\"=\"\\101\\102C\\7\"\n", "Text", 256, "ABC\x07"},
        {"escaped character standing for itself", "\"Text\"=\"\\[x\\]\\q\"\n", "Text", 256, "[x]q"},
        {"\\x without a digit is x", "\"Text\"=\"\\xyz\"\n", "Text", 256, "xyz"},
        {"\\xe9 escape", "\"Text\"=\"caf\\xe9\"\n", "Text", 256, "caf\xE9"},
        {"UTF-8 e acute", "\"Text\"=\"caf\xC3\xA9\"\n", "Text", 256, "caf\xE9"},
        {"\\x with four digits before a hex letter", "\"Text\"=\"\\x00e9abc\"\n", "Text", 256,
         "\xE9"
         "abc"},
        {"\\x takes at most four digits", "\"Text\"=\"\\x004142\"\n", "Text", 256, "A42"},
        {"s caron, escape and UTF-8", "\"Text\"=\"\\x161 \xC5\xA1\"\n", "Text", 256, "\x9A \x9A"},
        {"euro sign, escape and UTF-8", "\"Text\"=\"\\x20ac \xE2\x82\xAC\"\n", "Text", 256,
         "\x80 \x80"},
        {"z caron and OE", "\"Text\"=\"\\x17e\\x152\"\n", "Text", 256, "\x9E\x8C"},
        {"outside Windows-1252: l stroke", "\"Text\"=\"\\x142 \xC5\x82\"\n", "Text", 256, "? ?"},
        {"outside Windows-1252: CJK", "\"Text\"=\"\xE4\xB8\xAD\"\n", "Text", 256, "?"},
        {"outside the BMP: one ? per UTF-16 unit", "\"Text\"=\"\\xd83d\\xde00 \xF0\x9F\x98\x80\"\n",
         "Text", 256, "?? ??"},
        {"malformed UTF-8 byte",
         "\"Text\"=\"a\xFF"
         "b\"\n",
         "Text", 256, "a?b"},
        {"undefined Windows-1252 byte round-trips", "\"Text\"=\"\\x81\"\n", "Text", 256, "\x81"},
        {"C1 control without a byte", "\"Text\"=\"\\x80\"\n", "Text", 256, "?"},
        {"inner NUL ends the text", "\"Text\"=\"a\\0b\"\n", "Text", 256, "a"},
        {"str(2)", "\"Path\"=str(2):\"%ProgramFiles%\\\\Vintrel\"\n", "Path", 256,
         "%ProgramFiles%\\Vintrel"},
        {"str:", "\"Path\"=str:\"x\"\n", "Path", 256, "x"},
        {"str(7) gives its first string", "\"List\"=str(7):\"one\\0two\\0\"\n", "List", 256, "one"},
        {"empty string", "\"Empty\"=\"\"\n", "Empty", 256, ""},
        {"default value", "@=\"default\"\n", "", 256, "default"},
        {"@ is not a value named @", "@=\"default\"\n", "@", 256, std::nullopt},
        {"a value named \"@\"", "\"@\"=\"at\"\n", "@", 256, "at"},
        {"escapes in a value name", "\"Say \\\"Dir\\\"\"=\"x\"\n", "Say \"Dir\"", 256, "x"},
        {"non-ASCII value name", "\"Spr\\xe5k\"=\"sv\"\n", "Spr\xE5k", 256, "sv"},
        {"blanks around =", "\"Language\" = \"German\"\n", "Language", 256, "German"},
        {"CRLF line ends", "\"Language\"=\"German\"\r\n\"Other\"=\"x\"\r\n", "Language", 256,
         "German"},
        {"leading blanks on a line", "   \"Language\"=\"German\"\n", "Language", 256, "German"},
        {"junk after the closing quote", "\"Language\"=\"German\" junk\n", "Language", 256,
         "German"},
        {"missing value", "\"Language\"=\"German\"\n", "Game Directory", 260, std::nullopt},
        {"dword is not a string", "\"Version\"=dword:00000001\n", "Version", 256, std::nullopt},
        {"hex is not a string", "\"Blob\"=hex:41,00\n", "Blob", 256, std::nullopt},
        {"hex(2) is not read", "\"Blob\"=hex(2):41,00,00,00\n", "Blob", 256, std::nullopt},
        {"no closing quote", "\"Language\"=\"German\n", "Language", 256, std::nullopt},
        {"backslash at the end of the line", "\"Language\"=\"German\\\n", "Language", 256,
         std::nullopt},
        {"no =", "\"Language\" \"German\"\n", "Language", 256, std::nullopt},
        {"unknown type tag", "\"Language\"=german\n", "Language", 256, std::nullopt},
        {"a later value of the same name wins",
         "\"Language\"=\"German\"\n\"language\"=\"French\"\n", "Language", 256, "French"},
        {"a later malformed value leaves the earlier one",
         "\"Language\"=\"German\"\n\"Language\"=\"French\n", "Language", 256, "German"},
        {"a later dword replaces a string", "\"Language\"=\"German\"\n\"Language\"=dword:1\n",
         "Language", 256, std::nullopt},
        {"hex continued on the next line",
         "\"Blob\"=hex:00,01,\\\n  02,03\n\"Language\"=\"German\"\n", "Language", 256, "German"},
        {"#class and #time lines", "#class=\"x\"\n#time=1d\n\"Language\"=\"German\"\n", "Language",
         256, "German"},
        {"comment line", ";\"Language\"=\"German\"\n", "Language", 256, std::nullopt},
        {"a value just fitting its buffer", "\"Text\"=\"12345\"\n", "Text", 6, "12345"},
        {"a value one byte too long for its buffer", "\"Text\"=\"123456\"\n", "Text", 6,
         std::nullopt},
        {"an empty value in a one-byte buffer", "\"Text\"=\"\"\n", "Text", 1, ""},
        {"a buffer of 0 bytes", "\"Text\"=\"\"\n", "Text", 0, std::nullopt},
        {"escapes count as the bytes they give", "\"Text\"=\"\\\\\\\\\\xe9\"\n", "Text", 4,
         "\\\\\xE9"},
        {"UTF-8 counts as the bytes it gives", "\"Text\"=\"\xC3\xA9\xC3\xA9\xC3\xA9\"\n", "Text", 4,
         "\xE9\xE9\xE9"},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.what);
        Parsed parsed = parse(fileWith(c.valueLines));
        ASSERT_TRUE(parsed.found);
        EXPECT_EQ(query(*parsed.key, c.name, c.size), c.expected);
    }
}

TEST(WineRegistryParser, BuffersOfTheLookupHoldTheirLongestValues) {
    struct Case {
        std::size_t length;
        std::size_t size;
        bool fits;
    } cases[] = {
        {255, 256, true}, {256, 256, false}, {259, 260, true}, {260, 260, false}, {0, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " in " + std::to_string(c.size));
        std::string value(c.length, 'd');
        Parsed parsed = parse(fileWith(stringValueLine("Game Directory", value) + "\n"));
        ASSERT_TRUE(parsed.found);
        EXPECT_EQ(query(*parsed.key, "Game Directory", c.size),
                  c.fits ? std::optional<std::string>(value) : std::nullopt);
    }
}

TEST(WineRegistryParser, FindsTheKeyItWasAskedFor) {
    struct Case {
        const char* what;
        std::string file;
        const char* keyPath;
        bool found;
        std::optional<std::string> language;
    } cases[] = {
        {"the fixture's 64-bit view",
         wineSystemReg(WineArch::Win64, Lines{"\"Language\"=\"Czech\""}), key64, true, "Czech"},
        {"the fixture's 32-bit view",
         wineSystemReg(WineArch::Win32, Lines{"\"Language\"=\"Czech\""}), key32, true, "Czech"},
        {"64-bit fixture, 32-bit path: not there",
         wineSystemReg(WineArch::Win64, Lines{"\"Language\"=\"Czech\""}), key32, false,
         std::nullopt},
        {"no game key, only VintrelTools and Vintrel\\Patches",
         wineSystemReg(WineArch::Win32, std::nullopt), key32, false, std::nullopt},
        {"key path in other case",
         header + "[software\\\\ZARQUELL\\\\vintrel] 1\n\"Language\"=\"Czech\"\n", key32, true,
         "Czech"},
        {"key name only beginning like the path",
         header + "[Software\\\\Zarquell\\\\VintrelTools] 1\n\"Language\"=\"Czech\"\n", key32,
         false, std::nullopt},
        {"path only beginning like the key name",
         header + "[Software\\\\Zarquell\\\\Vin] 1\n\"Language\"=\"Czech\"\n", key32, false,
         std::nullopt},
        {"a subkey",
         header + "[Software\\\\Zarquell\\\\Vintrel\\\\Sub] 1\n\"Language\"=\"Czech\"\n", key32,
         false, std::nullopt},
        {"values of the next key are not the key's",
         header + section32 + "\"Game Directory\"=\"C:\\\\x\"\n[Other] 1\n\"Language\"=\"Czech\"\n",
         key32, true, std::nullopt},
        {"no timestamp after the bracket",
         header + "[Software\\\\Zarquell\\\\Vintrel]\n\"Language\"=\"Czech\"\n", key32, true,
         "Czech"},
        {"no closing bracket: not a key",
         header + "[Software\\\\Zarquell\\\\Vintrel\n\"Language\"=\"Czech\"\n", key32, false,
         std::nullopt},
        {"single backslashes are escapes, not separators",
         header + "[Software\\Zarquell\\Vintrel] 1\n\"Language\"=\"Czech\"\n", key32, false,
         std::nullopt},
        {"a key in two sections gets the values of both",
         header + section32 + "\"Game Directory\"=\"C:\\\\x\"\n[Other] 1\n" + section32 +
             "\"Language\"=\"Czech\"\n",
         key32, true, "Czech"},
        {"empty key section", header + section32, key32, true, std::nullopt},
        {"CRLF everywhere",
         "WINE REGISTRY Version 2\r\n;; All keys relative to \\\\Machine\r\n\r\n"
         "[Software\\\\Zarquell\\\\Vintrel] 1\r\n\"Language\"=\"Czech\"\r\n",
         key32, true, "Czech"},
        {"no newline at the end", header + section32 + "\"Language\"=\"Czech\"", key32, true,
         "Czech"},
        {"not a Wine registry file: REGEDIT4",
         "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Zarquell\\Vintrel]\n\"Language\"=\"Czech\"\n",
         key32, false, std::nullopt},
        {"not a Wine registry file: other version",
         "WINE REGISTRY Version 1\n[Software\\\\Zarquell\\\\Vintrel] 1\n\"Language\"=\"Czech\"\n",
         key32, false, std::nullopt},
        {"signature with trailing blank",
         "WINE REGISTRY Version 2 \n[Software\\\\Zarquell\\\\Vintrel] 1\n\"Language\"=\"Czech\"\n",
         key32, false, std::nullopt},
        {"empty file", "", key32, false, std::nullopt},
        {"signature only", "WINE REGISTRY Version 2", key32, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Parsed parsed = parse(c.file, c.keyPath);
        EXPECT_EQ(parsed.found, c.found);
        EXPECT_EQ(query(*parsed.key, "Language"), c.language);
    }
}

TEST(WineRegistryParser, KeepsTheViewsApart) {
    std::string file =
        header + "[Software\\\\Zarquell\\\\Vintrel] 1\n\"Language\"=\"French\"\n" +
        "[Software\\\\Wow6432Node\\\\Zarquell\\\\Vintrel] 1\n\"Language\"=\"Czech\"\n";
    EXPECT_EQ(query(*parse(file, key32).key, "Language"), "French");
    EXPECT_EQ(query(*parse(file, key64).key, "Language"), "Czech");
}

TEST(WineRegistryParser, ReadsTheArchLine) {
    struct Case {
        const char* what;
        std::string file;
        WineRegistryArch arch;
    } cases[] = {
        {"win64", wineSystemReg(WineArch::Win64, Lines{}), WineRegistryArch::Win64},
        {"win32", wineSystemReg(WineArch::Win32, Lines{}), WineRegistryArch::Win32},
        {"no arch line", wineSystemReg(WineArch::None, Lines{}), WineRegistryArch::Win32},
        {"CRLF", "WINE REGISTRY Version 2\r\n#arch=win64\r\n", WineRegistryArch::Win64},
        {"unknown arch", "WINE REGISTRY Version 2\n#arch=arm64\n", WineRegistryArch::Win32},
        {"arch line inside a key is a key option",
         "WINE REGISTRY Version 2\n[Software] 1\n#arch=win64\n", WineRegistryArch::Win32},
        {"the last arch line before the keys",
         "WINE REGISTRY Version 2\n#arch=win32\n#arch=win64\n[Software] 1\n",
         WineRegistryArch::Win64},
        {"empty data", "", WineRegistryArch::Win32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(wineRegistryArch(c.file.data(), c.file.size()), c.arch);
    }
    EXPECT_EQ(wineRegistryArch(nullptr, 10), WineRegistryArch::Win32);
}

TEST(WineRegistryParser, ReadsHexEscapesWithAndWithoutLeadingZeros) {
    // Each character of Windows-1252's upper half as Wine writes it: \xe9, or \x00e9 when a hex
    // digit follows.
    for (unsigned byte = 0xA0; byte <= 0xFF; ++byte) {
        char escape[16];
        std::snprintf(escape, sizeof escape, "\\x%x\\x%04x", byte, byte);
        Parsed parsed = parse(fileWith(std::string("\"Text\"=\"") + escape + "\"\n"));
        std::string expected(2, static_cast<char>(byte));
        EXPECT_EQ(query(*parsed.key, "Text"), expected) << escape;
    }
}

TEST(WineRegistryParser, KeepsTheFirstValuesOfAHugeKey) {
    std::string lines;
    for (std::size_t i = 0; i < wineRegistryMaxValues + 10; ++i) {
        lines += "\"Value" + std::to_string(i) + "\"=\"" + std::to_string(i) + "\"\n";
    }
    Parsed parsed = parse(fileWith(lines));
    ASSERT_TRUE(parsed.found);
    EXPECT_EQ(parsed.key->valueCount, wineRegistryMaxValues);
    EXPECT_EQ(query(*parsed.key, "Value0"), "0");
    std::string last = "Value" + std::to_string(wineRegistryMaxValues - 1);
    EXPECT_EQ(query(*parsed.key, last.c_str()), std::to_string(wineRegistryMaxValues - 1));
    std::string dropped = "Value" + std::to_string(wineRegistryMaxValues);
    EXPECT_EQ(query(*parsed.key, dropped.c_str()), std::nullopt);
}

TEST(WineRegistryParser, RefusesNamesAndValuesLongerThanItKeeps) {
    std::string longestName(wineRegistryNameLength, 'n');
    std::string tooLongName(wineRegistryNameLength + 1, 'n');
    std::string longestValue(wineRegistryValueSize - 1, 'v');
    std::string tooLongValue(wineRegistryValueSize, 'v');
    Parsed parsed = parse(fileWith(stringValueLine(longestName, "a") + "\n" +
                                   stringValueLine(tooLongName, "b") + "\n" +
                                   stringValueLine("Longest", longestValue) + "\n" +
                                   stringValueLine("TooLong", tooLongValue) + "\n"));
    ASSERT_TRUE(parsed.found);
    EXPECT_EQ(query(*parsed.key, longestName.c_str()), "a");
    EXPECT_EQ(query(*parsed.key, tooLongName.c_str()), std::nullopt);
    EXPECT_EQ(query(*parsed.key, "Longest", wineRegistryValueSize), longestValue);
    EXPECT_EQ(query(*parsed.key, "Longest", wineRegistryValueSize - 1), std::nullopt);
    EXPECT_EQ(query(*parsed.key, "TooLong", wineRegistryValueSize + 100), std::nullopt);
}

TEST(WineRegistryParser, RefusesNullArguments) {
    std::string file = fileWith("\"Language\"=\"German\"\n");
    auto key = std::make_unique<WineRegistryKey>();
    EXPECT_FALSE(readWineRegistryKey(nullptr, 10, key32, *key));
    EXPECT_FALSE(readWineRegistryKey(file.data(), file.size(), nullptr, *key));
    ASSERT_TRUE(readWineRegistryKey(file.data(), file.size(), key32, *key));
    char buffer[8];
    EXPECT_FALSE(queryWineRegistryValue(*key, nullptr, buffer, sizeof buffer));
    EXPECT_FALSE(queryWineRegistryValue(*key, "Language", nullptr, sizeof buffer));
}

// Every prefix of a realistic file, and many files with bytes changed at random: the parser
// must neither crash nor read outside the data (the sanitizer preset checks the latter).
TEST(WineRegistryParser, SurvivesDamagedFiles) {
    std::string base =
        wineSystemReg(WineArch::Win32, Lines{"\"Game Directory\"=\"C:\\\\Games\\\\Vintrel\"",
                                             "\"Language\"=\"Sv\\x00e9nska \xC3\xA9\\\"\"",
                                             "\"Blob\"=hex:00,\\", "  01", "@=str(2):\"x\\x\""});
    auto key = std::make_unique<WineRegistryKey>();
    char buffer[300];
    for (std::size_t length = 0; length <= base.size(); ++length) {
        // A copy of exactly `length` bytes, so reading past it is caught.
        std::vector<char> cut(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(length));
        readWineRegistryKey(cut.data(), cut.size(), key32, *key);
        queryWineRegistryValue(*key, "Language", buffer, sizeof buffer);
        wineRegistryArch(cut.data(), cut.size());
    }
    std::uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    const char interesting[] = {'\\', '"', '[',    ']',    '\n',   '\r', '\0', 'x',
                                '@',  '=', '\xC3', '\xF0', '\xFF', '0',  '7'};
    for (int round = 0; round < 3000; ++round) {
        std::vector<char> damaged(base.begin(), base.end());
        int changes = 1 + static_cast<int>(next() % 8);
        for (int i = 0; i < changes; ++i) {
            std::size_t at = next() % damaged.size();
            damaged[at] = next() % 2 == 0 ? interesting[next() % sizeof interesting]
                                          : static_cast<char>(next() & 0xFF);
        }
        if (readWineRegistryKey(damaged.data(), damaged.size(), key32, *key)) {
            EXPECT_LE(key->valueCount, wineRegistryMaxValues);
            for (const char* name : {"Language", "Game Directory", "", "Blob"}) {
                if (queryWineRegistryValue(*key, name, buffer, sizeof buffer)) {
                    EXPECT_LT(std::char_traits<char>::length(buffer), sizeof buffer);
                }
            }
        }
        wineRegistryArch(damaged.data(), damaged.size());
    }
}

}  // namespace
