// findInstallation over system.reg files shaped like Wine's, in a temporary prefix named by
// WINEPREFIX, with the message box writing to stderr (no graphical session).
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "install/installation.h"
#include "messages/messages.h"
#include "runlog/runlog.h"
#include "support/console.h"
#include "support/wine_prefix.h"

namespace {

using Lines = std::vector<std::string>;

// The InstallPathNotFound box as the terminal shows it, in UTF-8, with the version "1.5".
const std::string englishPathBox =
    "Vintrel Roster Update 1.5\nError! Could not find Install Path.\nPlease reinstall Vintrel.\n\n";
const std::string swedishPathBox =
    "Vintrel spelaruppdatering 1.5\nFel!  Installationssökväg kunde inte hittas.\n"
    "Installera om Vintrel.\n\n";
const std::string czechPathBox =
    "Vintrel Aktualizace sestav 1.5\nChyba! Nenalezena cesta pro instalaci.\n"
    "Prosím reinstalujte Vintrel.\n\n";

// A directory value of `length` bytes, the last one a backslash when `trailing`.
std::string directoryOf(std::size_t length, bool trailing) {
    std::string directory = "C:\\" + std::string(length - 3 - (trailing ? 1 : 0), 'd');
    return trailing ? directory + "\\" : directory;
}

// The same in UTF-8, as the Linux layer gives it, made mostly of "č" (two bytes each): the
// limit counts bytes, the buffers' unit, not letters.
std::string czechDirectoryOf(std::size_t length, bool trailing) {
    std::string directory = "C:\\";
    std::size_t name = length - 3 - (trailing ? 1 : 0);
    for (std::size_t i = 0; i + 2 <= name; i += 2) {
        directory += "\xC4\x8D";
    }
    if (name % 2 != 0) {
        directory += 'd';
    }
    return trailing ? directory + "\\" : directory;
}

class FindInstallation : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(prefix.path().empty());
        environment.set("WINEPREFIX", prefix.path());
        environment.unset("DISPLAY");
        environment.unset("WAYLAND_DISPLAY");
        std::snprintf(VersionText, versionTextSize, "%s", "1.5");
    }

    void TearDown() override {
        VersionText[0] = '\0';
    }

    struct Outcome {
        bool found;
        Language language;
        std::string directory;  // as handed back when found
        std::string shown;      // the box that reached stderr
        std::string causes;     // the "rosterupdate: " lines that reached stderr
        std::string log;        // the run's report, which held nothing before
    };

    // findInstallation with `language` set to a marker beforehand, to see whether it was written.
    Outcome find() {
        Language language = Finnish;
        char directory[gameDirectorySize];
        std::memset(directory, 'x', sizeof directory);
        logRunStart("0.0.0", VersionText);
        CapturedStderr captured;
        bool found = findInstallation(language, directory);
        std::string err = captured.take();
        // The cause of a failure comes first, on a line of its own.
        std::string causes;
        while (err.rfind("rosterupdate: ", 0) == 0) {
            std::size_t end = err.find('\n');
            end = end == std::string::npos ? err.size() : end + 1;
            causes += err.substr(0, end);
            err.erase(0, end);
        }
        return {found, language, found ? std::string(directory) : std::string(),
                err,   causes,   runLogText()};
    }

    StdinFromDevNull input;
    TemporaryWinePrefix prefix;
    ScopedEnvironment environment;
};

struct Case {
    const char* what;
    WineArch arch;
    std::optional<Lines> values;  // the game key's lines; none: no game key in the file
    bool found;
    Language language;  // Finnish: left untouched
    std::string directory;
    std::string shown;
};

const Case cases[] = {
    {"'german' in lower case gives English", WineArch::Win64,
     Lines{"\"Language\"=\"german\"", "\"Game Directory\"=\"C:\\\\Games\\\\Vintrel\""}, true,
     English, "C:\\Games\\Vintrel\\", ""},
    {"Czech gives 5", WineArch::Win64,
     Lines{"\"Language\"=\"Czech\"", "\"Game Directory\"=\"C:\\\\Games\\\\Vintrel\""}, true, Czech,
     "C:\\Games\\Vintrel\\", ""},
    {"every language name", WineArch::Win64,
     Lines{"\"Language\"=\"Swedish\"", "\"Game Directory\"=\"C:\\\\G\""}, true, Swedish, "C:\\G\\",
     ""},
    {"a trailing backslash is kept", WineArch::Win64,
     Lines{"\"Language\"=\"French\"", "\"Game Directory\"=\"C:\\\\Games\\\\Vintrel\\\\\""}, true,
     French, "C:\\Games\\Vintrel\\", ""},
    {"an empty directory becomes a backslash", WineArch::Win64,
     Lines{"\"Language\"=\"German\"", "\"Game Directory\"=\"\""}, true, German, "\\", ""},
    {"value names in other case", WineArch::Win64,
     Lines{"\"LANGUAGE\"=\"Finnish\"", "\"game directory\"=\"D:\\\\Vintrel\""}, true, Finnish,
     "D:\\Vintrel\\", ""},
    {"str(2) directory", WineArch::Win64,
     Lines{"\"Language\"=\"German\"", "\"Game Directory\"=str(2):\"C:\\\\Games\""}, true, German,
     "C:\\Games\\", ""},
    // The Linux layer's paths are UTF-8, the host's names, whatever the letters.
    {"UTF-8 and \\x escapes give UTF-8", WineArch::Win64,
     Lines{"\"Language\"=\"German\"",
           "\"Game Directory\"=\"C:\\\\Spi\xC3\xA9le\\\\J\\xe9u \\x010de\\x161tina\""},
     true, German,
     "C:\\Spi\xC3\xA9le\\J\xC3\xA9u \xC4\x8D"
     "e\xC5\xA1tina\\",
     ""},
    {"no Language value gives English", WineArch::Win64,
     Lines{"\"Game Directory\"=\"C:\\\\Games\""}, true, English, "C:\\Games\\", ""},
    {"a Language that is not a string gives English", WineArch::Win64,
     Lines{"\"Language\"=dword:00000005", "\"Game Directory\"=\"C:\\\\Games\""}, true, English,
     "C:\\Games\\", ""},
    {"a Language too long for its 256 bytes gives English", WineArch::Win64,
     Lines{stringValueLine("Language", std::string(256, 'C')),
           "\"Game Directory\"=\"C:\\\\Games\""},
     true, English, "C:\\Games\\", ""},
    {"32-bit prefix", WineArch::Win32,
     Lines{"\"Language\"=\"Czech\"", "\"Game Directory\"=\"C:\\\\Games\""}, true, Czech,
     "C:\\Games\\", ""},
    {"prefix without an arch line", WineArch::None,
     Lines{"\"Language\"=\"Czech\"", "\"Game Directory\"=\"C:\\\\Games\""}, true, Czech,
     "C:\\Games\\", ""},
    {"no game key: false, language untouched, nothing shown", WineArch::Win64, std::nullopt, false,
     Finnish, "", ""},
    {"no Game Directory and Swedish", WineArch::Win64, Lines{"\"Language\"=\"Swedish\""}, false,
     Swedish, "", swedishPathBox},
    {"a Game Directory that is not a string, in Czech", WineArch::Win64,
     Lines{"\"Language\"=\"Czech\"", "\"Game Directory\"=hex:43,00,3a,00"}, false, Czech, "",
     czechPathBox},
    {"an empty key", WineArch::Win64, Lines{}, false, English, "", englishPathBox},
    // The longest directory whose database paths fit is 237 bytes with its backslash.
    {"236 characters and the appended backslash", WineArch::Win64,
     Lines{stringValueLine("Game Directory", directoryOf(236, false))}, true, English,
     directoryOf(236, false) + "\\", ""},
    {"237 characters and the appended backslash", WineArch::Win64,
     Lines{stringValueLine("Game Directory", directoryOf(237, false))}, false, English, "",
     englishPathBox},
    {"237 characters ending in a backslash", WineArch::Win64,
     Lines{stringValueLine("Game Directory", directoryOf(237, true))}, true, English,
     directoryOf(237, true), ""},
    {"238 characters ending in a backslash", WineArch::Win64,
     Lines{stringValueLine("Game Directory", directoryOf(238, true))}, false, English, "",
     englishPathBox},
    {"237 bytes of Czech letters ending in a backslash", WineArch::Win64,
     Lines{stringValueLine("Game Directory", czechDirectoryOf(237, true))}, true, English,
     czechDirectoryOf(237, true), ""},
    {"238 bytes of Czech letters ending in a backslash", WineArch::Win64,
     Lines{stringValueLine("Game Directory", czechDirectoryOf(238, true))}, false, English, "",
     englishPathBox},
    {"259 characters: fits the query, not the paths", WineArch::Win64,
     Lines{stringValueLine("Game Directory", directoryOf(259, false))}, false, English, "",
     englishPathBox},
    {"260 characters: does not fit the query's 260 bytes", WineArch::Win64,
     Lines{stringValueLine("Game Directory", directoryOf(260, true))}, false, English, "",
     englishPathBox},
};

TEST_F(FindInstallation, ReadsTheGamesKey) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(prefix.writeSystemReg(wineSystemReg(c.arch, c.values)));
        Outcome outcome = find();
        EXPECT_EQ(outcome.found, c.found);
        EXPECT_EQ(outcome.language, c.language);
        EXPECT_EQ(outcome.directory, c.directory);
        EXPECT_EQ(outcome.shown, c.shown);
        // Every failure says why; a success says nothing on stderr.
        if (c.found) {
            EXPECT_EQ(outcome.causes, "");
        } else if (c.values) {
            EXPECT_NE(outcome.causes.find("The registry's \"Game Directory\""), std::string::npos)
                << outcome.causes;
        } else {
            EXPECT_NE(outcome.causes.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\Zarquell\\Vintrel is not "
                                          "in"),
                      std::string::npos)
                << outcome.causes;
        }
    }
}

TEST_F(FindInstallation, SaysWhyADirectoryIsRefused) {
    struct Refusal {
        const char* what;
        std::string value;  // the Game Directory line
        const char* cause;
    };
    const Refusal refusals[] = {
        {"missing", "\"Language\"=\"Swedish\"", "'Game Directory' is not in the key"},
        {"not a string", "\"Game Directory\"=hex:43,00,3a,00", "is not a string"},
        {"too long for the paths", stringValueLine("Game Directory", directoryOf(237, false)),
         "is 238 bytes long with its trailing backslash; the database's paths leave room "
         "for at most 237"},
        {"too long in Czech letters",
         stringValueLine("Game Directory", czechDirectoryOf(238, true)),
         "is 238 bytes long with its trailing backslash"},
        {"too long for the query", stringValueLine("Game Directory", directoryOf(260, true)),
         "too long"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(prefix.writeSystemReg(wineSystemReg(WineArch::Win64, Lines{r.value})));
        Outcome outcome = find();
        EXPECT_FALSE(outcome.found);
        EXPECT_NE(outcome.causes.find(r.cause), std::string::npos) << outcome.causes;
    }
}

// The log names the directory as the registry holds it: the backslash the lookup adds is the
// program's, and a player comparing the log with the registry should find the same text.
TEST_F(FindInstallation, LogsTheDirectoryAsTheRegistryHoldsIt) {
    struct Logged {
        const char* what;
        std::string value;  // the Game Directory line
        std::string logged;
    };
    const Logged rows[] = {
        {"without a trailing backslash", "\"Game Directory\"=\"C:\\\\Games\\\\Vintrel\"",
         "C:\\Games\\Vintrel"},
        {"with one", "\"Game Directory\"=\"C:\\\\Games\\\\Vintrel\\\\\"", "C:\\Games\\Vintrel\\"},
        {"empty", "\"Game Directory\"=\"\"", ""},
        {"the longest that fits, without its backslash",
         stringValueLine("Game Directory", directoryOf(236, false)), directoryOf(236, false)},
        {"in Czech letters", stringValueLine("Game Directory", "C:\\Hry\\\xC4\x8D"),
         "C:\\Hry\\\xC4\x8D"},
    };
    for (const Logged& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(prefix.writeSystemReg(wineSystemReg(WineArch::Win64, Lines{r.value})));
        Outcome outcome = find();
        EXPECT_TRUE(outcome.found);
        EXPECT_NE(
            outcome.log.find("\n  The registry gives the game directory \"" + r.logged + "\".\n"),
            std::string::npos)
            << outcome.log;
    }
}

TEST_F(FindInstallation, ReportsNothingWhenThereIsNoRegistry) {
    // A prefix folder without system.reg.
    Outcome outcome = find();
    EXPECT_FALSE(outcome.found);
    EXPECT_EQ(outcome.language, Finnish);
    EXPECT_EQ(outcome.shown, "");
    EXPECT_NE(outcome.causes.find("system.reg"), std::string::npos) << outcome.causes;
    // No prefix folder at all.
    environment.set("WINEPREFIX", prefix.path() + "/missing");
    outcome = find();
    EXPECT_FALSE(outcome.found);
    EXPECT_EQ(outcome.language, Finnish);
    EXPECT_EQ(outcome.shown, "");
    EXPECT_NE(outcome.causes.find(prefix.path() + "/missing"), std::string::npos) << outcome.causes;
}

TEST_F(FindInstallation, ReadsTheKeyInTheViewOfThePrefix) {
    // A 64-bit prefix whose key is only in the 64-bit view: the game is not installed for a
    // 32-bit reader.
    ASSERT_TRUE(prefix.writeSystemReg(
        "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win64\n\n"
        "[Software\\\\Zarquell\\\\Vintrel] 1766400000\n"
        "\"Game Directory\"=\"C:\\\\Games\"\n\"Language\"=\"Czech\"\n"));
    Outcome outcome = find();
    EXPECT_FALSE(outcome.found);
    EXPECT_EQ(outcome.language, Finnish);
    EXPECT_EQ(outcome.shown, "");
    EXPECT_NE(outcome.causes.find("is not in"), std::string::npos) << outcome.causes;
}

TEST_F(FindInstallation, RefusesANullDirectory) {
    ASSERT_TRUE(
        prefix.writeSystemReg(wineSystemReg(WineArch::Win64, Lines{"\"Language\"=\"Czech\""})));
    Language language = Finnish;
    CapturedStderr captured;
    EXPECT_FALSE(findInstallation(language, nullptr));
    EXPECT_EQ(captured.take(), "");
    EXPECT_EQ(language, Finnish);
}

}  // namespace
