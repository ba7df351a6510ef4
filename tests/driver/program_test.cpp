// The built program, run as a user would start it: arguments after its name, a Wine prefix
// named by WINEPREFIX, no graphical session (so every box is written to stderr), standard input
// /dev/null, and an empty working folder.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/console.h"
#include "support/fake_dialog.h"
#include "support/program.h"
#include "support/roster_fixture.h"
#include "support/wine_prefix.h"

#ifndef ROSTERUPDATE_PROGRAM
#error "ROSTERUPDATE_PROGRAM must name the built program"
#endif

namespace {

using Lines = std::vector<std::string>;

const std::string usageBox =
    "Vintrel Roster Update \n"
    "You must run the Roster Updater with version information eg: rosterupdate 1.5\n\n";

std::string notInstalledBox(const std::string& version) {
    return "Vintrel Roster Update " + version +
           "\nVintrel must be installed before running the Roster Update.\n\n";
}

// The log's line for a box shown before the run's last one, and for the last one, whose run
// ends with exit status -1: the text in UTF-8 as shown, its line break written "\n".
std::string shownLine(const std::string& text, const std::string& language) {
    return "The box \"" + text + "\" (in " + language + ") is shown.";
}

std::string endLine(const std::string& text, const std::string& language) {
    return "The run ends with the box \"" + text + "\" (in " + language + ") and exit status -1.";
}

const std::string usageLine = endLine(
    "You must run the Roster Updater with version information eg: rosterupdate 1.5", "English");
const std::string notInstalledLine =
    endLine("Vintrel must be installed before running the Roster Update.", "English");

// The lines of a run's report that name a box, in order, without their indent.
std::vector<std::string> boxLinesOf(const std::string& log) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < log.size()) {
        std::size_t end = log.find('\n', at);
        end = end == std::string::npos ? log.size() : end;
        std::string line = log.substr(at, end - at);
        if (line.rfind("  The box \"", 0) == 0 ||
            line.rfind("  The run ends with the box", 0) == 0) {
            lines.push_back(line.substr(2));
        }
        at = end + 1;
    }
    return lines;
}

// The lines of standard error that are (or, with `causes` false, are not) the program's own
// "rosterupdate: " lines: its causes, or the boxes alone.
std::string linesOf(const std::string& err, bool causes) {
    std::string kept;
    std::size_t at = 0;
    while (at < err.size()) {
        std::size_t end = err.find('\n', at);
        end = end == std::string::npos ? err.size() : end + 1;
        if ((err.compare(at, 14, "rosterupdate: ") == 0) == causes) {
            kept += err.substr(at, end - at);
        }
        at = end;
    }
    return kept;
}

std::string withoutCauses(const std::string& err) {
    return linesOf(err, false);
}

std::string causesOf(const std::string& err) {
    return linesOf(err, true);
}

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(prefix.path().empty());
        ASSERT_FALSE(work.path().empty());
    }

    ProgramResult run(const std::vector<std::string>& arguments,
                      std::vector<std::pair<std::string, std::optional<std::string>>> extra = {}) {
        ProgramOptions options;
        options.arguments = arguments;
        options.environment = {unsetVariable("DISPLAY"),
                               unsetVariable("WAYLAND_DISPLAY"),
                               {"WINEPREFIX", prefix.path()}};
        options.environment.insert(options.environment.end(), extra.begin(), extra.end());
        options.workingDirectory = work.path();
        return runProgram(ROSTERUPDATE_PROGRAM, options);
    }

    TemporaryWinePrefix prefix;
    TemporaryFolder work{"rosterupdate-work"};
};

struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::optional<std::string> systemReg;  // none: no system.reg in the prefix
    std::string shown;
    std::vector<std::string> logged;  // the log's lines for the boxes, in order
};

TEST_F(Program, ShowsTheEarlyFailuresAndExits255) {
    const std::string swedishKey =
        wineSystemReg(WineArch::Win64, Lines{"\"Language\"=\"Swedish\""});
    const std::string longest(63, '9');
    const Lines notInstalled = {notInstalledLine};
    const Case cases[] = {
        {"no argument: usage under a caption ending in a blank",
         {},
         std::nullopt,
         usageBox,
         {usageLine}},
        {"an empty argument alone: usage", {""}, std::nullopt, usageBox, {usageLine}},
        {"no registry in the prefix: not installed, in English",
         {"1.5"},
         std::nullopt,
         notInstalledBox("1.5"),
         notInstalled},
        {"no game key: not installed",
         {"1.5"},
         wineSystemReg(WineArch::Win64, std::nullopt),
         notInstalledBox("1.5"),
         notInstalled},
        {"a key in the 64-bit view of a 64-bit prefix: not installed",
         {"1.5"},
         "WINE REGISTRY Version 2\n#arch=win64\n\n[Software\\\\Zarquell\\\\Vintrel] 1\n"
         "\"Game Directory\"=\"C:\\\\Games\"\n",
         notInstalledBox("1.5"),
         notInstalled},
        {"Swedish without Game Directory: the Swedish box, then the English one",
         {"1.5"},
         swedishKey,
         "Vintrel spelaruppdatering 1.5\nFel!  Installationssökväg kunde inte hittas.\n"
         "Installera om Vintrel.\n\n" +
             notInstalledBox("1.5"),
         {shownLine("Fel!  Installationssökväg kunde inte hittas.\\nInstallera om Vintrel.",
                    "Swedish"),
          notInstalledLine}},
        {"French without Game Directory: the French box, then the English one",
         {"1.5"},
         wineSystemReg(WineArch::Win64, Lines{"\"Language\"=\"French\""}),
         "Mise à jour des effectifs de Vintrel 1.5\n"
         "Erreur : chemin d'installation introuvable.\nVeuillez réinstaller Vintrel.\n\n" +
             notInstalledBox("1.5"),
         {shownLine("Erreur : chemin d'installation introuvable.\\nVeuillez réinstaller Vintrel.",
                    "French"),
          notInstalledLine}},
        {"Czech with a directory too long for the database paths",
         {"1.5"},
         wineSystemReg(WineArch::Win64,
                       Lines{"\"Language\"=\"Czech\"",
                             stringValueLine("Game Directory", "C:\\" + std::string(240, 'd'))}),
         "Vintrel Aktualizace sestav 1.5\nChyba! Nenalezena cesta pro instalaci.\n"
         "Prosím reinstalujte Vintrel.\n\n" +
             notInstalledBox("1.5"),
         {shownLine("Chyba! Nenalezena cesta pro instalaci.\\nProsím reinstalujte Vintrel.",
                    "Czech"),
          notInstalledLine}},
        {"arguments joined with single blanks",
         {"1.5", "beta"},
         std::nullopt,
         notInstalledBox("1.5 beta"),
         notInstalled},
        {"an empty first argument gives a leading blank, which is skipped",
         {"", "1.5"},
         std::nullopt,
         notInstalledBox("1.5"),
         notInstalled},
        {"blanks inside an argument stay",
         {"1.5  rc"},
         std::nullopt,
         notInstalledBox("1.5  rc"),
         notInstalled},
        {"a version of 63 characters",
         {longest},
         std::nullopt,
         notInstalledBox(longest),
         notInstalled},
        {"a longer version is cut to 63",
         {longest + "0123"},
         std::nullopt,
         notInstalledBox(longest),
         notInstalled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.systemReg) {
            ASSERT_TRUE(prefix.writeSystemReg(*c.systemReg));
        } else {
            std::remove((prefix.path() + "/system.reg").c_str());
        }
        std::remove((work.path() + "/rosterupdate.log").c_str());
        ProgramResult result = run(c.arguments);
        ASSERT_TRUE(result.started) << result.failure;
        EXPECT_TRUE(result.exited) << describe(result);
        EXPECT_EQ(result.exitStatus, 255);
        EXPECT_EQ(withoutCauses(result.err), c.shown);
        // The usage box says everything; every other failure also says why, on one line.
        if (c.shown == usageBox) {
            EXPECT_EQ(causesOf(result.err), "");
        } else {
            EXPECT_NE(causesOf(result.err), "");
        }
        EXPECT_EQ(result.out, "");
        // Every box shown, in its order, with its text as shown.
        std::string log = readTextFile(work.path() + "/rosterupdate.log");
        EXPECT_EQ(boxLinesOf(log), c.logged) << log;
    }
}

// A player at a terminal presses Enter for each box, asked in the box's own language: the
// lookup's in the installed one, "must be installed" in English.
TEST_F(Program, OnATerminalEachBoxAsksForEnterInItsLanguage) {
    PseudoTerminal terminal;
    if (!terminal.ready()) {
        GTEST_SKIP() << "no pseudo-terminal here";
    }
    struct TerminalCase {
        const char* language;
        std::string firstBox;  // the lookup's box, as the terminal shows it
        std::string prompt;
    } cases[] = {
        {"French",
         "Mise à jour des effectifs de Vintrel 1.5\n"
         "Erreur : chemin d'installation introuvable.\nVeuillez réinstaller Vintrel.\n\n",
         "Appuyez sur Entrée pour continuer.\n"},
        {"German",
         "Mannschafts-Update für Vintrel 1.5\nFehler! Installationspfad konnte nicht gefunden "
         "werden.\nBitte Vintrel neu installieren.\n\n",
         "Weiter mit der Eingabetaste.\n"},
        {"English",
         "Vintrel Roster Update 1.5\nError! Could not find Install Path.\n"
         "Please reinstall Vintrel.\n\n",
         "Press Enter to continue.\n"},
    };
    for (const TerminalCase& c : cases) {
        SCOPED_TRACE(c.language);
        ASSERT_TRUE(prefix.writeSystemReg(
            wineSystemReg(WineArch::Win64, Lines{stringValueLine("Language", c.language)})));
        ASSERT_TRUE(terminal.type("\n\n"));
        ProgramOptions options;
        options.arguments = {"1.5"};
        options.environment = {unsetVariable("DISPLAY"),
                               unsetVariable("WAYLAND_DISPLAY"),
                               {"WINEPREFIX", prefix.path()}};
        options.workingDirectory = work.path();
        options.standardInput = terminal.terminalPath();
        ProgramResult result = runProgram(ROSTERUPDATE_PROGRAM, options);
        EXPECT_EQ(describe(result), "exit 255");
        EXPECT_EQ(withoutCauses(result.err),
                  c.firstBox + c.prompt + notInstalledBox("1.5") + "Press Enter to continue.\n");
    }
}

TEST_F(Program, ExactUsageWithoutArguments) {
    ProgramResult result = run({});
    ASSERT_TRUE(result.started) << result.failure;
    EXPECT_EQ(describe(result), "exit 255");
    EXPECT_EQ(withoutCauses(result.err),
              "Vintrel Roster Update \nYou must run the Roster Updater with version information "
              "eg: rosterupdate 1.5\n\n");
    EXPECT_EQ(result.out, "");
}

TEST_F(Program, WithoutAPrefixFindsNoGame) {
    // Neither WINEPREFIX nor a ~/.wine: the game is not installed.
    ProgramResult result = run({"1.5"}, {unsetVariable("WINEPREFIX"), {"HOME", work.path()}});
    EXPECT_EQ(describe(result), "exit 255");
    EXPECT_EQ(withoutCauses(result.err), notInstalledBox("1.5"));
    // ~/.wine is the prefix when WINEPREFIX is not set.
    ASSERT_TRUE(
        prefix.writeSystemReg(wineSystemReg(WineArch::Win64, Lines{"\"Language\"=\"Swedish\""})));
    result = run({"1.5"}, {unsetVariable("WINEPREFIX"), {"HOME", work.path()}});
    EXPECT_EQ(withoutCauses(result.err), notInstalledBox("1.5"));
    TemporaryFolder home("rosterupdate-home");
    std::string dotWine = home.path() + "/.wine";
    ASSERT_EQ(::mkdir(dotWine.c_str(), 0700), 0);
    ASSERT_TRUE(writeTextFile(dotWine + "/system.reg",
                              wineSystemReg(WineArch::Win64, Lines{"\"Language\"=\"Swedish\""})));
    result = run({"1.5"}, {unsetVariable("WINEPREFIX"), {"HOME", home.path()}});
    EXPECT_EQ(describe(result), "exit 255");
    EXPECT_EQ(withoutCauses(result.err).substr(0, 30), "Vintrel spelaruppdatering 1.5\n");
}

TEST_F(Program, InAGraphicalSessionShowsDialogsAndWritesNothing) {
    FakeDialogTools tools(0, std::nullopt);
    ASSERT_TRUE(
        prefix.writeSystemReg(wineSystemReg(WineArch::Win64, Lines{"\"Language\"=\"Swedish\""})));
    // The display's key is this user's: a run as root shows no box on another user's display.
    ASSERT_TRUE(writeTextFile(tools.bin() + "/Xauthority", "key"));
    ProgramResult result = run(
        {"1.5"},
        {{"DISPLAY", ":99"}, {"XAUTHORITY", tools.bin() + "/Xauthority"}, {"PATH", tools.bin()}});
    EXPECT_EQ(describe(result), "exit 255");
    // Only the cause, on standard error as a command says it: the boxes went to the dialogs.
    EXPECT_EQ(withoutCauses(result.err), "");
    EXPECT_NE(causesOf(result.err).find("\"Game Directory\""), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    std::vector<std::vector<std::string>> expected = {
        {"--warning", "--no-markup", "--title=Vintrel spelaruppdatering 1.5",
         "--text=Fel!  Installationssökväg kunde inte hittas.\nInstallera om Vintrel."},
        {"--warning", "--no-markup", "--title=Vintrel Roster Update 1.5",
         "--text=Vintrel must be installed before running the Roster Update."},
    };
    EXPECT_EQ(tools.calls("zenity"), expected);
}

TEST_F(Program, HelpPrintsTheUsageAndTouchesNothing) {
    // What the program does and how it is run, from the folder the release unpacks to; not the
    // usage box's text, which reads as a mistake the player made.
    ProgramResult version = run({"--version"});
    ASSERT_EQ(version.out.rfind("rosterupdate ", 0), 0u) << version.out;
    const std::string unpacked =
        "~/rosterupdate-" + version.out.substr(13, version.out.size() - 14) + "/bin/rosterupdate";
    const std::string help =
        "rosterupdate installs a Vintrel roster update into the game.\n"
        "Usage: rosterupdate VERSION\n"
        "Run it from the folder that holds the update, with the update's version, for example:\n"
        "    cd ~/Downloads/roster-1.5 && " +
        unpacked +
        " 1.5\n"
        "It finds the game's Wine prefix in ~/.wine and among those of Steam, Lutris, Bottles,\n"
        "Heroic and PlayOnLinux. When the game is in another prefix, or in several, name the\n"
        "one to update with WINEPREFIX:\n"
        "    cd ~/Downloads/roster-1.5 && WINEPREFIX=~/.wine " +
        unpacked +
        " 1.5\n"
        "rosterupdate --version prints the program's version.\n";
    // A prefix whose system.reg cannot be opened: any attempt to read it would show.
    ASSERT_EQ(::mkdir((prefix.path() + "/system.reg").c_str(), 0700), 0);
    FakeDialogTools tools(0, 0);
    for (const char* option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        ProgramResult result = run({option}, {{"DISPLAY", ":99"}, {"PATH", tools.bin()}});
        EXPECT_EQ(describe(result), "exit 0");
        EXPECT_EQ(result.out, help);
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(std::filesystem::is_empty(work.path()));
        EXPECT_EQ(tools.calls("zenity").size(), 0u);
    }
    // Anything beside it is a version text, as before.
    ProgramResult result = run({"--help", "1.5"});
    EXPECT_EQ(withoutCauses(result.err), notInstalledBox("--help 1.5"));
}

TEST_F(Program, ShowsTheVersionAsTypedAndNoControlCharacterRaw) {
    struct VersionCase {
        const char* what;
        std::string argument;
        std::string caption;  // as the terminal box shows it
    } cases[] = {
        {"e circumflex", "1.5-b\xC3\xAAta", "1.5-b\xC3\xAAta"},
        {"a character outside Windows-1252", "1.5 \xE4\xB8\xAD", "1.5 ?"},
        {"an escape sequence", "1.5\x1B]0;owned\x07", "1.5\\x1b]0;owned\\x07"},
        {"a line feed and a return", "1.5\nfake\r", "1.5\\x0afake\\x0d"},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramResult result = run({c.argument});
        EXPECT_EQ(describe(result), "exit 255");
        EXPECT_EQ(withoutCauses(result.err), notInstalledBox(c.caption));
    }
}

TEST_F(Program, AClosedOutputDoesNotChangeTheExitStatus) {
    struct ClosedCase {
        const char* what;
        std::vector<std::string> arguments;
        bool closedOutput;
        std::string status;
    } cases[] = {
        {"a box on a closed stderr", {"1.5"}, false, "exit 255"},
        {"the usage on a closed stderr", {}, false, "exit 255"},
        {"help on a closed stdout", {"--help"}, true, "exit 0"},
    };
    for (const ClosedCase& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramOptions options;
        options.arguments = c.arguments;
        options.environment = {unsetVariable("DISPLAY"),
                               unsetVariable("WAYLAND_DISPLAY"),
                               {"WINEPREFIX", prefix.path()}};
        options.workingDirectory = work.path();
        options.closedStandardError = !c.closedOutput;
        options.closedStandardOutput = c.closedOutput;
        ProgramResult result = runProgram(ROSTERUPDATE_PROGRAM, options);
        EXPECT_EQ(describe(result), c.status);
    }
}

// A setuid or setgid install would run with rights its caller lacks, in folders the caller's
// environment names: the program refuses before anything, even --version. Played with
// setpriv, which starts it with another effective user or group than the real one.
TEST_F(Program, RefusesToRunWithAnotherEffectiveUserOrGroup) {
    if (::geteuid() != 0 || std::system("command -v setpriv >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "only root with setpriv can start a process with another effective user";
    }
#if defined(__SANITIZE_ADDRESS__)
    // The kernel makes a process whose users differ undumpable: its sanitizer runtime can then
    // neither read its options from /proc/self nor stop its threads for the leak check at exit,
    // and fails the run. The other builds run the case.
    GTEST_SKIP() << "LeakSanitizer cannot run in a process whose users differ";
#endif
    ASSERT_TRUE(
        prefix.writeSystemReg(wineSystemReg(WineArch::Win64, Lines{"\"Language\"=\"Swedish\""})));
    const std::vector<std::string> asWhom[] = {{"--euid=65534"}, {"--egid=65534", "--keep-groups"}};
    for (const std::vector<std::string>& options : asWhom) {
        for (const char* argument : {"1.5", "--version"}) {
            SCOPED_TRACE(options[0] + " " + argument);
            ProgramOptions run;
            run.arguments = options;
            run.arguments.insert(run.arguments.end(), {"--", ROSTERUPDATE_PROGRAM, argument});
            run.environment = {unsetVariable("DISPLAY"),
                               unsetVariable("WAYLAND_DISPLAY"),
                               {"WINEPREFIX", prefix.path()}};
            run.workingDirectory = work.path();
            ProgramResult result = runProgram("setpriv", run);
            ASSERT_TRUE(result.started) << result.failure;
            EXPECT_EQ(describe(result), "exit 255");
            EXPECT_EQ(result.err,
                      "rosterupdate: the program runs with another effective user or group than "
                      "the real one (setuid or setgid), which it refuses: install it without the "
                      "setuid and setgid bits\n");
            EXPECT_EQ(result.out, "");
            EXPECT_TRUE(std::filesystem::is_empty(work.path()));  // not even a log
        }
    }
}

// Root run with a player's HOME (sudo -E): the player's ~/.wine is a link to a folder of
// root's that everyone may write in, as /tmp, holding the player's system.reg and a drive C:
// that leads into a folder of root's alone. The prefix is refused, and nothing in that folder
// changes: no database named, moved or removed, no leftover-looking file taken away.
TEST_F(Program, AsRootLeavesAFolderAPlayersPrefixLeadsToAlone) {
    if (::geteuid() != 0 || std::system("command -v setpriv >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "only root with setpriv can play a player misleading root";
    }
    TemporaryFolder scratch("rosterupdate-attack");
    ASSERT_FALSE(scratch.path().empty());
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    const std::string shared = scratch.path() + "/shared";  // root's, sticky, world-writable
    const std::string target = scratch.path() + "/target";  // root's alone
    const std::string home = scratch.path() + "/home";      // the player's
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((target + "/db").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(writeTextFile(target + "/db/vntq7000.dbf", "root's own file"));
    ASSERT_TRUE(writeTextFile(target + "/db/.vntq7000.dbf.AbC123.tmp", "root's too"));
    // A whole update, which would be installed over root's file were the prefix taken.
    const FixtureImage update = buildRosterImage(shippedLayout());
    ASSERT_TRUE(writeFixtureFile(work.path() + "/vntq7000.dbf", update));

    // The player's part, as the player: user 65534 without groups.
    ProgramOptions player;
    player.arguments = {"--reuid=65534",
                        "--regid=65534",
                        "--clear-groups",
                        "--",
                        "sh",
                        "-c",
                        "printf %s \"$1\" >\"$2/system.reg\" && mkdir \"$2/dosdevices\" && "
                        "ln -s \"$3\" \"$2/dosdevices/c:\" && ln -s \"$2\" \"$4/.wine\"",
                        "sh",
                        wineSystemReg(WineArch::Win64, Lines{"\"Language\"=\"Czech\"",
                                                             "\"Game Directory\"=\"C:\\\\\""}),
                        shared,
                        target,
                        home};
    ProgramResult played = runProgram("setpriv", player);
    ASSERT_EQ(describe(played), "exit 0") << played.err;

    const std::vector<std::string> before = {".vntq7000.dbf.AbC123.tmp", "vntq7000.dbf"};
    for (bool rootsFile : {false, true}) {
        SCOPED_TRACE(rootsFile ? "root's system.reg, world-writable" : "the player's system.reg");
        if (rootsFile) {
            ASSERT_EQ(::chown((shared + "/system.reg").c_str(), 0, 0), 0);
            ASSERT_EQ(::chmod((shared + "/system.reg").c_str(), 0666), 0);
        }
        ProgramResult result = run({"1.5"}, {unsetVariable("WINEPREFIX"), {"HOME", home}});
        EXPECT_EQ(describe(result), "exit 255");
        EXPECT_EQ(withoutCauses(result.err), notInstalledBox("1.5"));
        EXPECT_NE(causesOf(result.err)
                      .find("rosterupdate: the Wine prefix '" + home +
                            "/.wine' may be written by every user (mode 1777), so it is not "
                            "used\n"),
                  std::string::npos)
            << result.err;
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(target + "/db")) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, before);
        EXPECT_EQ(readTextFile(target + "/db/vntq7000.dbf"), "root's own file");
        EXPECT_EQ(readTextFile(target + "/db/.vntq7000.dbf.AbC123.tmp"), "root's too");
        EXPECT_EQ(readFixtureFile(work.path() + "/vntq7000.dbf"), update);
    }
}

}  // namespace
