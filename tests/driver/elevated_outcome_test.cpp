// What the player is told after an elevated run, by the program built with a stand-in for the
// platform's elevation (elevation_stand_in.cpp): the elevated run's own box and status when it
// finished, one box of this run's own when it crashed, was killed or was declined, and in every
// case a database folder this run never touched and one log line that says what happened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/program.h"
#include "support/roster_fixture.h"
#include "support/scratch_drive.h"
#include "support/wine_prefix.h"

#ifndef ROSTERUPDATE_STAND_IN_PROGRAM
#error "ROSTERUPDATE_STAND_IN_PROGRAM must name the program built with the stand-in"
#endif
#ifndef ROSTERUPDATE_SCRATCH
#error "ROSTERUPDATE_SCRATCH must name a folder for scratch installations"
#endif

namespace {

FixtureLayout layout(std::uint32_t seed) {
    return {{{0, 60, 16}, {1, 3, 8}, {4, 5, 12}, {5, 3, 20}, {7, 60, 4}, {9, 2400, 8}}, seed};
}

// How many lines of `text` hold `part`.
int linesHolding(const std::string& text, const std::string& part) {
    int count = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end;
        if (text.substr(at, end - at).find(part) != std::string::npos) {
            ++count;
        }
        at = end + 1;
    }
    return count;
}

TEST(ElevatedOutcome, TheElevatedRunsBoxAndStatusOrOneOfThisRunsOwn) {
    const std::string boxText = "Vintrel Roster Update 1.5\nError! Unable to copy new files.\n\n";
    struct Case {
        const char* what;
        const char* played;  // ROSTERUPDATE_STAND_IN_ELEVATION
        int exitStatus;      // as the shell sees it
        bool box;            // this run shows CopyFailed
        const char* logged;  // the one line that tells it
    };
    const Case cases[] = {
        {"finished", "ran:0", 0, false, "The elevated run ended with exit status 0."},
        {"failed and said so", "ran:-1", 255, false, "The elevated run ended with exit status -1."},
        {"crashed", "ran:0xC0000005", 255, true, "exit status 0xC0000005"},
        {"killed", "ran:1", 255, true, "exit status 0x00000001"},
        {"declined", "declined", 255, true,
         "needs administrator rights, which this run did not get"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string root = makeScratchFolder(ROSTERUPDATE_SCRATCH, "elevated");
        ASSERT_FALSE(root.empty());
        const std::string db = root + "/prefix/drive_c/Games/Vintrel/db";
        const std::string work = root + "/work";
        std::filesystem::create_directories(db);
        std::filesystem::create_directories(work);
        std::filesystem::create_directories(root + "/tmp");
        ASSERT_TRUE(makePrefix(root));
        ASSERT_TRUE(writeTextFile(
            root + "/prefix/system.reg",
            wineSystemReg(WineArch::Win64,
                          std::vector<std::string>{
                              stringValueLine("Language", "English"),
                              stringValueLine("Game Directory", "C:\\Games\\Vintrel")})));
        const FixtureImage installed = buildRosterImage(layout(1));
        const FixtureImage update = buildRosterImage(layout(2));
        ASSERT_TRUE(writeFixtureFile(db + "/vntq7000.dbf", installed));
        ASSERT_TRUE(writeFixtureFile(work + "/vntq7000.dbf", update));

        ProgramOptions options;
        options.arguments = {"1.5"};
        options.environment = {unsetVariable("DISPLAY"),
                               unsetVariable("WAYLAND_DISPLAY"),
                               {"WINEPREFIX", root + "/prefix"},
                               {"TMPDIR", root + "/tmp"},
                               {"ROSTERUPDATE_STAND_IN_ELEVATION", c.played}};
        options.workingDirectory = work;
        options.timeoutSeconds = 30;
        ProgramResult result = runProgram(ROSTERUPDATE_STAND_IN_PROGRAM, options);
        ASSERT_TRUE(result.exited) << describe(result) << result.failure;
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        // The box goes to standard error without a graphical session.
        EXPECT_EQ(linesHolding(result.err, "Error! Unable to copy new files."), c.box ? 1 : 0)
            << result.err;
        if (c.box) {
            EXPECT_NE(result.err.find(boxText), std::string::npos) << result.err;
        }
        EXPECT_EQ(linesHolding(result.err, "Vintrel Roster Update Successful!"), 0);
        // Nothing of the update is done here: the elevated run does it, or nobody.
        EXPECT_EQ(listFolder(db), std::vector<std::string>{"vntq7000.dbf"});
        EXPECT_TRUE(readFixtureFile(db + "/vntq7000.dbf") == installed);
        EXPECT_EQ(listFolder(work), (std::vector<std::string>{"rosterupdate.log", "vntq7000.dbf"}));
        EXPECT_TRUE(readFixtureFile(work + "/vntq7000.dbf") == update);
        const std::string log = readFile(work + "/rosterupdate.log");
        EXPECT_EQ(linesHolding(log, c.logged), 1) << log;
        EXPECT_EQ(linesHolding(log, "elevated run") + linesHolding(log, "administrator rights"), 1)
            << log;
        removeScratch(root);
    }
}

}  // namespace
