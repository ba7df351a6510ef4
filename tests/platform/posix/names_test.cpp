// What the run's names lead to on Linux, on real folders in a scratch Wine prefix: one name in
// several spellings in a case-sensitive folder, and the looks that must fail rather than answer
// "none" or "no link" when the system could not say.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "held.h"
#include "platform/platform.h"
#include "prefix.h"
#include "support/scratch_drive.h"

namespace {

struct NamesTest : ::testing::Test {
    std::string root;
    std::string game;  // host path of C:\Games\Vintrel
    std::string work;
    std::string savedFolder;

    void SetUp() override {
        root = makeScratchFolder(".", "names_test");
        ASSERT_FALSE(root.empty());
        ASSERT_TRUE(makePrefix(root));
        ASSERT_EQ(setenv("WINEPREFIX", (root + "/prefix").c_str(), 1), 0);
        setChosenPrefix((root + "/prefix").c_str());
        game = root + "/prefix/drive_c/Games/Vintrel";
        work = root + "/work";
        std::filesystem::create_directories(game + "/db");
        std::filesystem::create_directories(work);
        savedFolder = std::filesystem::current_path().string();
        ASSERT_EQ(chdir(work.c_str()), 0);
    }

    void TearDown() override {
        if (!savedFolder.empty()) {
            EXPECT_EQ(chdir(savedFolder.c_str()), 0);
        }
        removeScratch(root);
    }
};

TEST_F(NamesTest, CountsEverySpellingOfANameAndNoOtherName) {
    for (const char* name : {"vntq7000.dbf", "VNTQ7000.DBF", "vntq7000.dbf.bak", "xvntq7000.dbf",
                             "vntq7000.db", "_vntq7000.dbf"}) {
        ASSERT_TRUE(writeTextFile(game + "/db/" + name, "x"));
    }
    std::filesystem::create_directory(game + "/db/Vntq7000.Dbf");  // a folder is a spelling too
    ASSERT_EQ(symlink("nowhere", (game + "/db/vNTQ7000.dbf").c_str()), 0);  // and a link
    ASSERT_TRUE(writeTextFile(work + "/VNTQ7000.dbf", "x"));
    struct Case {
        const char* directory;
        const char* name;
        int count;
    };
    const Case cases[] = {
        {"C:\\Games\\Vintrel\\db\\", "vntq7000.dbf", 4},
        {"C:\\GAMES\\vintrel\\DB", "VNTQ7000.dbf", 4},  // the folder in another spelling
        {"C:\\Games\\Vintrel\\db\\", "_vntq7000.dbf", 1},
        {"C:\\Games\\Vintrel\\db\\", "lastupdateq7000.dbf", 0},
        {"", "vntq7000.dbf", 1},  // the working folder
        // No folder is no folder to hold, whatever stands in its way (-1: not found).
        {"C:\\Games\\Vintrel\\missing\\", "vntq7000.dbf", -1},
        {"C:\\Games\\Vintrel\\db\\_vntq7000.dbf\\", "vntq7000.dbf", -1},
        {"E:\\db\\", "vntq7000.dbf", -1},  // a drive the prefix does not have
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.directory) + " " + c.name);
        Failure failure;
        HeldFolder folder = holdFolder(c.directory, failure);
        if (c.count < 0) {
            EXPECT_FALSE(folder);
            EXPECT_EQ(failure.kind, FailureKind::NotFound) << failureText(failure);
            continue;
        }
        ASSERT_TRUE(folder) << failureText(failure);
        int count = -1;
        EXPECT_TRUE(platformCountSpellings(folder.get(), c.name, count, failure))
            << failureText(failure);
        EXPECT_EQ(count, c.count);
    }
}

// A look that could not be made is never an answer: no spelling counted, no entry taken for
// none. A folder that cannot be reached is not held, with the cause.
TEST_F(NamesTest, ALookThatCannotBeMadeFails) {
    ASSERT_EQ(symlink("loop", (game + "/loop").c_str()), 0);
    struct Case {
        const char* path;
        const char* cause;
    };
    const Case cases[] = {
        {"C:\\Games\\Vintrel\\loop\\", "Too many levels of symbolic links"},
        {"\\\\server\\share\\db\\", "unable to map '\\\\server\\share\\db\\' to a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Failure failure;
        int count = -1;
        EXPECT_FALSE(countByPath(c.path, "vntq7000.dbf", count, failure));
        EXPECT_EQ(count, 0);
        EXPECT_NE(std::string(failure.text).find(c.cause), std::string::npos) << failure.text;
        PlatformEntry entry;
        Failure lookUp;
        EXPECT_FALSE(lookUpByPath(std::string(c.path) + "vntq7000.dbf", entry, lookUp));
        EXPECT_EQ(entry.kind, PlatformEntryKind::None);
        EXPECT_NE(std::string(lookUp.text).find(c.cause), std::string::npos) << lookUp.text;
    }
    Failure failure;
    int count = 0;
    EXPECT_FALSE(platformCountSpellings(nullptr, "vntq7000.dbf", count, failure));
    EXPECT_EQ(failure.code, static_cast<unsigned long>(EINVAL));
    HeldFolder folder = holdFolder("C:\\Games\\Vintrel\\db", failure);
    ASSERT_TRUE(folder);
    EXPECT_FALSE(platformCountSpellings(folder.get(), nullptr, count, failure));
    EXPECT_EQ(failure.code, static_cast<unsigned long>(EINVAL));
}

}  // namespace
