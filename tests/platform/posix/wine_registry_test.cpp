// The Wine registry parser over system.reg texts shaped like the ones Wine writes.
#include "wine_registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codepage/codepage.h"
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

// The value's bytes up to its NUL, or no value when the query fails. The buffer is filled
// with a marker beforehand: the bytes past `size` must stay untouched, and all of them when
// the query fails.
std::optional<std::string> query(const std::string& file, const char* name, std::size_t size = 256,
                                 const char* keyPath = key32) {
    std::vector<char> buffer(size + 8, '#');
    WineValueResult result =
        queryWineRegistryValue(file.data(), file.size(), keyPath, name, buffer.data(), size);
    for (std::size_t i = result.status == WineValueStatus::Found ? size : 0; i < buffer.size();
         ++i) {
        EXPECT_EQ(buffer[i], '#') << "written past the buffer's size or by a failed query";
    }
    if (result.status != WineValueStatus::Found) {
        return std::nullopt;
    }
    EXPECT_EQ(buffer[result.length], '\0');
    return std::string(buffer.data());
}

bool hasKey(const std::string& file, const char* keyPath = key32) {
    return wineRegistryHasKey(file.data(), file.size(), keyPath);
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

TEST(WineRegistryParser, ReadsValuesAsUtf8) {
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
        {"\\xe9 escape", "\"Text\"=\"caf\\xe9\"\n", "Text", 256, "caf\xC3\xA9"},
        {"UTF-8 e acute", "\"Text\"=\"caf\xC3\xA9\"\n", "Text", 256, "caf\xC3\xA9"},
        {"\\x with four digits before a hex letter", "\"Text\"=\"\\x00e9abc\"\n", "Text", 256,
         "\xC3\xA9"
         "abc"},
        {"\\x takes at most four digits", "\"Text\"=\"\\x004142\"\n", "Text", 256, "A42"},
        {"s caron, escape and UTF-8", "\"Text\"=\"\\x161 \xC5\xA1\"\n", "Text", 256,
         "\xC5\xA1 \xC5\xA1"},
        {"a Czech folder as Wine writes it",
         "\"Game Directory\"=\"C:\\\\Games\\\\Vintrel \\x010de\\x161tina\"\n", "Game Directory",
         260,
         "C:\\Games\\Vintrel \xC4\x8D"
         "e\xC5\xA1tina"},
        {"euro sign, escape and UTF-8", "\"Text\"=\"\\x20ac \xE2\x82\xAC\"\n", "Text", 256,
         "\xE2\x82\xAC \xE2\x82\xAC"},
        {"z caron and OE", "\"Text\"=\"\\x17e\\x152\"\n", "Text", 256, "\xC5\xBE\xC5\x92"},
        {"outside Windows-1252: l stroke", "\"Text\"=\"\\x142 \xC5\x82\"\n", "Text", 256,
         "\xC5\x82 \xC5\x82"},
        {"outside Windows-1252: CJK", "\"Text\"=\"\xE4\xB8\xAD\"\n", "Text", 256, "\xE4\xB8\xAD"},
        {"outside the BMP: a surrogate pair is one character",
         "\"Text\"=\"\\xd83d\\xde00 \xF0\x9F\x98\x80\"\n", "Text", 256,
         "\xF0\x9F\x98\x80 \xF0\x9F\x98\x80"},
        {"a surrogate half without its partner",
         "\"Text\"=\"\\xd83dx\\xde00 \\xd83d\\xd83d\\xde00\\xd83d\"\n", "Text", 256,
         "\xEF\xBF\xBDx\xEF\xBF\xBD \xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD"},
        {"malformed UTF-8 byte",
         "\"Text\"=\"a\xFF"
         "b\"\n",
         "Text", 256,
         "a\xEF\xBF\xBD"
         "b"},
        {"C1 controls stay characters", "\"Text\"=\"\\x81\\x80\"\n", "Text", 256,
         "\xC2\x81\xC2\x80"},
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
        {"escapes count as the UTF-8 bytes they give", "\"Text\"=\"\\\\\\\\\\xe9\"\n", "Text", 5,
         "\\\\\xC3\xA9"},
        {"an escape one byte too long for its buffer", "\"Text\"=\"\\\\\\\\\\xe9\"\n", "Text", 4,
         std::nullopt},
        {"UTF-8 counts as the bytes it gives", "\"Text\"=\"\xC3\xA9\xC3\xA9\xC3\xA9\"\n", "Text", 7,
         "\xC3\xA9\xC3\xA9\xC3\xA9"},
        {"a pair is four bytes", "\"Text\"=\"\\xd83d\\xde00\"\n", "Text", 4, std::nullopt},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = fileWith(c.valueLines);
        ASSERT_TRUE(hasKey(file));
        EXPECT_EQ(query(file, c.name, c.size), c.expected);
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
        EXPECT_EQ(query(fileWith(stringValueLine("Game Directory", value) + "\n"), "Game Directory",
                        c.size),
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
        EXPECT_EQ(hasKey(c.file, c.keyPath), c.found);
        EXPECT_EQ(query(c.file, "Language", 256, c.keyPath), c.language);
    }
}

TEST(WineRegistryParser, KeepsTheViewsApart) {
    std::string file =
        header + "[Software\\\\Zarquell\\\\Vintrel] 1\n\"Language\"=\"French\"\n" +
        "[Software\\\\Wow6432Node\\\\Zarquell\\\\Vintrel] 1\n\"Language\"=\"Czech\"\n";
    EXPECT_EQ(query(file, "Language", 256, key32), "French");
    EXPECT_EQ(query(file, "Language", 256, key64), "Czech");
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
    // Each character of Latin-1's upper half, and the letters of the program's languages beyond
    // it, as Wine writes them: \xe9, or \x00e9 when a hex digit follows.
    std::vector<std::uint32_t> units;
    for (std::uint32_t unit = 0xA0; unit <= 0xFF; ++unit) {
        units.push_back(unit);
    }
    for (std::uint32_t unit :
         {0x010Cu, 0x010Du, 0x011Bu, 0x0148u, 0x0159u, 0x0161u, 0x016Fu, 0x017Eu}) {
        units.push_back(unit);
    }
    for (std::uint32_t unit : units) {
        char escape[16];
        std::snprintf(escape, sizeof escape, "\\x%x\\x%04x", static_cast<unsigned>(unit),
                      static_cast<unsigned>(unit));
        char utf8[4];
        std::string letter(utf8, encodeUtf8(unit, utf8));
        EXPECT_EQ(query(fileWith(std::string("\"Text\"=\"") + escape + "\"\n"), "Text"),
                  letter + letter)
            << escape;
    }
}

// The line Wine 8.0 wrote for `wine reg add ... /d "C:\Games\Vintrel čeština é"`: UTF-16
// units as \x escapes, four digits where a hex letter follows. The tests' own writer gives
// the same bytes, and the reader gives the folder's UTF-8 name back.
TEST(WineRegistryParser, ReadsTheCzechFolderAsWineWritesIt) {
    const std::string wineLine =
        "\"Game Directory\"=\"C:\\\\Games\\\\Vintrel \\x010de\\x161tina \\xe9\"";
    const std::string folder =
        "C:\\Games\\Vintrel \xC4\x8D"
        "e\xC5\xA1tina \xC3\xA9";
    EXPECT_EQ(wineStringValueLine("Game Directory", folder), wineLine);
    EXPECT_EQ(query(fileWith(wineLine + "\n"), "Game Directory", 260), folder);
}

TEST(WineRegistryParser, FindsAValueWhereverItStandsInItsKey) {
    std::string many;
    for (int i = 0; i < 200; ++i) {
        many += "\"Value" + std::to_string(i) + "\"=\"" + std::to_string(i) + "\"\n";
    }
    const std::string directory = stringValueLine("Game Directory", "C:\\Games\\Vintrel") + "\n";
    const std::string other = "[Other] 1\n\"Game Directory\"=\"C:\\\\Wrong\"\n";
    struct Case {
        const char* what;
        std::string file;
        const char* name;
        std::optional<std::string> expected;
    } cases[] = {
        {"after 200 other values", fileWith(many + directory), "Game Directory",
         "C:\\Games\\Vintrel"},
        {"the last of 200", fileWith(many), "Value199", "199"},
        {"the first of 200", fileWith(many), "value0", "0"},
        {"given again after 200 others: the later one", fileWith("\"Value0\"=\"early\"\n" + many),
         "Value0", "0"},
        {"in a second section of the key, after another key",
         fileWith(many) + other + section32 + directory, "Game Directory", "C:\\Games\\Vintrel"},
        {"a later section's definition wins over the first's",
         fileWith(directory) + other + section32 + "\"Game Directory\"=\"D:\\\\New\"\n",
         "Game Directory", "D:\\New"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(query(c.file, c.name, 260), c.expected);
    }
}

TEST(WineRegistryParser, SaysWhyAQueryFails) {
    const std::string longName(300, 'n');
    const std::string longValue(5000, 'v');
    const std::string file = fileWith(
        "\"Language\"=\"German\"\n\"N\"=dword:00000001\n"
        "\"Blob\"=hex:00,01\n" +
        stringValueLine(longName, "named") + "\n" + stringValueLine("Long", longValue) + "\n");
    struct Case {
        const char* what;
        std::string file;
        const char* name;
        std::size_t size;
        WineValueStatus status;
        std::size_t length;
    } cases[] = {
        {"found", file, "Language", 7, WineValueStatus::Found, 6},
        {"one byte short of its NUL", file, "Language", 6, WineValueStatus::TooLong, 6},
        {"no room at all", file, "Language", 0, WineValueStatus::TooLong, 6},
        {"missing", file, "Game Directory", 260, WineValueStatus::Missing, 0},
        {"a dword", file, "N", 260, WineValueStatus::NotString, 0},
        {"hex bytes", file, "Blob", 260, WineValueStatus::NotString, 0},
        {"a name of 300 characters", file, longName.c_str(), 260, WineValueStatus::Found, 5},
        {"a value of 5000 bytes in 5001", file, "Long", 5001, WineValueStatus::Found, 5000},
        {"a value of 5000 bytes in 260", file, "Long", 260, WineValueStatus::TooLong, 5000},
        {"no game key", header + "[Other] 1\n\"Language\"=\"German\"\n", "Language", 260,
         WineValueStatus::NoKey, 0},
        {"not a registry file", "REGEDIT4\n", "Language", 260, WineValueStatus::NoKey, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> buffer(c.size + 1, '#');
        WineValueResult result = queryWineRegistryValue(c.file.data(), c.file.size(), key32, c.name,
                                                        buffer.data(), c.size);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.length, c.length);
    }
    EXPECT_EQ(query(file, "Long", 5001), longValue);
}

TEST(WineRegistryParser, RefusesNullArguments) {
    std::string file = fileWith("\"Language\"=\"German\"\n");
    char buffer[8] = "#";
    EXPECT_FALSE(wineRegistryHasKey(nullptr, 10, key32));
    EXPECT_FALSE(wineRegistryHasKey(file.data(), file.size(), nullptr));
    EXPECT_EQ(queryWineRegistryValue(nullptr, 10, key32, "Language", buffer, sizeof buffer).status,
              WineValueStatus::NoKey);
    EXPECT_EQ(
        queryWineRegistryValue(file.data(), file.size(), key32, nullptr, buffer, sizeof buffer)
            .status,
        WineValueStatus::Missing);
    EXPECT_EQ(
        queryWineRegistryValue(file.data(), file.size(), key32, "Language", nullptr, sizeof buffer)
            .status,
        WineValueStatus::TooLong);
    EXPECT_STREQ(buffer, "#");
}

// Every prefix of a realistic file reads exactly the values whose lines it holds whole, and
// files with bytes changed at random keep the query's promises: a failed query touches no
// byte of the buffer, a value found fits with its NUL at the length given and comes out the
// same in a buffer of exactly that size, and one byte less makes it too long. The sanitizer
// preset also checks that nothing is read outside the data.
TEST(WineRegistryParser, DamagedFilesKeepTheQueryPromises) {
    const std::string languageLine = "\"Language\"=\"Sv\\x00e9nska \xC3\xA9\\\"\"";
    const std::string directoryLine = "\"Game Directory\"=\"C:\\\\Games\\\\Vintrel\"";
    const std::string base = wineSystemReg(
        WineArch::Win32,
        Lines{directoryLine, languageLine, "\"Blob\"=hex:00,\\", "  01", "@=str(2):\"x\\x\""});
    const std::size_t section = base.find(gameKeySection(WineArch::Win32));
    ASSERT_NE(section, std::string::npos);
    const std::size_t sectionEnd = base.find('\n', section);
    const std::size_t directoryEnd = base.find(directoryLine) + directoryLine.size();
    const std::size_t languageEnd = base.find(languageLine) + languageLine.size();
    for (std::size_t length = 0; length <= base.size(); ++length) {
        SCOPED_TRACE(length);
        // A copy of exactly `length` bytes, so reading past it is caught.
        std::string cut = base.substr(0, length);
        // The section line counts once its closing bracket is in.
        bool keyThere = length >= sectionEnd - std::strlen(" 1766400000");
        EXPECT_EQ(hasKey(cut), keyThere);
        EXPECT_EQ(query(cut, "Language"),
                  length >= languageEnd ? std::optional<std::string>("Sv\xC3\xA9nska \xC3\xA9\"")
                                        : std::nullopt);
        EXPECT_EQ(query(cut, "Game Directory", 260),
                  length >= directoryEnd ? std::optional<std::string>("C:\\Games\\Vintrel")
                                         : std::nullopt);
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
        std::string damaged = base;
        int changes = 1 + static_cast<int>(next() % 8);
        for (int i = 0; i < changes; ++i) {
            std::size_t at = next() % damaged.size();
            damaged[at] = next() % 2 == 0 ? interesting[next() % sizeof interesting]
                                          : static_cast<char>(next() & 0xFF);
        }
        SCOPED_TRACE(round);
        bool keyThere = hasKey(damaged);
        for (const char* name : {"Language", "Game Directory", "", "Blob"}) {
            std::optional<std::string> value = query(damaged, name, 300);
            std::vector<char> exact(300, '#');
            WineValueResult result = queryWineRegistryValue(damaged.data(), damaged.size(), key32,
                                                            name, exact.data(), exact.size());
            EXPECT_EQ(result.status == WineValueStatus::NoKey, !keyThere);
            if (result.status != WineValueStatus::Found) {
                EXPECT_EQ(value, std::nullopt);
                continue;
            }
            ASSERT_TRUE(value.has_value());
            EXPECT_LE(value->size(), result.length);
            EXPECT_EQ(query(damaged, name, result.length + 1), value);
            EXPECT_EQ(queryWineRegistryValue(damaged.data(), damaged.size(), key32, name,
                                             exact.data(), result.length)
                          .status,
                      WineValueStatus::TooLong);
        }
        wineRegistryArch(damaged.data(), damaged.size());
    }
}

}  // namespace
