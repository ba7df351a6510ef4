// What the run's names lead to, against the real Windows API (under Wine in the build): one name
// in several spellings, which Wine lists from a case-sensitive host folder, and links that Wine
// shows as plain files, which no rename or delete may touch.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "scratch.h"

namespace {

// Runs a host command line through the host's shell, as Wine runs a host executable, and waits
// until the folder lists `made`, in exactly that spelling: Wine hands the end back before the
// command has run, with no exit code to go by.
bool onHost(const std::string& command, const std::string& made) {
    runAndWait("Z:\\bin\\sh", "-c \"" + command + "\"");
    std::string folder = made.substr(0, made.find_last_of('\\'));
    for (int attempt = 0; attempt < 100; ++attempt) {
        WIN32_FIND_DATAA entry;
        HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &entry);
        bool found = false;
        if (search != INVALID_HANDLE_VALUE) {
            do {
                found = found || folder + "\\" + entry.cFileName == made;
            } while (FindNextFileA(search, &entry));
            FindClose(search);
        }
        if (found) {
            return true;
        }
        Sleep(50);
    }
    return false;
}

class NameScratch : public ScratchFolderTest {
protected:
    void SetUp() override {
        ScratchFolderTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(CreateDirectoryA(at("db").c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryA(at("synced").c_str(), nullptr));
    }

    // A file `name` in the folder `in` made by the host, in exactly that spelling: Windows would
    // open the one already there.
    bool hostFile(const std::string& in, const std::string& name, const std::string& bytes) const {
        return onHost("printf %s '" + bytes + "' > '" + hostPath(at(in)) + "/" + name + "'",
                      at(in + "\\" + name));
    }

    // A host symlink `name` in the folder `in` to `target`, as a player's link to a file in a
    // synced folder is under Wine.
    bool hostLink(const std::string& in, const std::string& name, const std::string& target) const {
        return onHost(
            "ln -s '" + hostPath(at(target)) + "' '" + hostPath(at(in)) + "/" + name + "'",
            at(in + "\\" + name));
    }
};

TEST_F(NameScratch, CountsEverySpellingOfANameTheFolderLists) {
    write("db\\vntq7000.dbf", "player");
    write("db\\vntq7000.dbf.bak", "x");
    write("db\\xvntq7000.dbf", "x");
    write("db\\_vntq7000.dbf", "x");
    ASSERT_TRUE(CreateDirectoryA(at("db\\LASTUPDATEQ7000.DBF").c_str(), nullptr));
    bool spellingsMade = underWine() && hostFile("db", "VNTQ7000.DBF", "stale") &&
                         hostFile("db", "Vntq7000.dbf", "stale");
    struct Case {
        std::string directory;
        const char* name;
        int count;
    } cases[] = {
        {at("db"), "vntq7000.dbf", spellingsMade ? 3 : 1},
        {at("DB") + "\\", "VNTQ7000.DBF", spellingsMade ? 3 : 1},
        {at("db"), "_VNTQ7000.dbf", 1},
        {at("db"), "lastupdateq7000.dbf", 1},  // a folder under the name counts too
        {at("db"), "vntq7000.db", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory + " " + c.name);
        HeldFolder held(c.directory);
        ASSERT_NE(held.folder, nullptr) << failureText(held.failure);
        Failure failure;
        int count = -1;
        EXPECT_TRUE(platformCountSpellings(held.folder, c.name, count, failure))
            << failureText(failure);
        EXPECT_EQ(count, c.count);
    }

    // "" is the working folder.
    char saved[MAX_PATH];
    ASSERT_NE(GetCurrentDirectoryA(MAX_PATH, saved), 0u);
    ASSERT_TRUE(SetCurrentDirectoryA(at("db").c_str()));
    Failure failure;
    int count = -1;
    {
        HeldFolder working("");
        EXPECT_TRUE(platformCountSpellings(working.folder, "VNTQ7000.dbf", count, failure));
    }
    EXPECT_TRUE(SetCurrentDirectoryA(saved));
    EXPECT_EQ(count, spellingsMade ? 3 : 1);
    if (!spellingsMade) {
        GTEST_SKIP() << "only a host folder under Wine holds one name in two spellings";
    }
}

// Under Wine a host symlink shows as a plain file, and a rename or delete of it acts on what it
// leads to: the link must be told from its name, and left alone.
TEST_F(NameScratch, AHostSymlinkIsALinkAndNoLeftoverIsDeletedThroughOne) {
    if (!underWine()) {
        GTEST_SKIP() << "host symlinks exist only under Wine";
    }
    write("synced\\vntq7000.dbf", "player");
    write("synced\\rup1a2b.tmp", "someone's");
    write("db\\roster.dbf", "player");
    write("db\\rup3c4d.tmp", "ours");
    ASSERT_TRUE(hostLink("db", "vntq7000.dbf", "synced\\vntq7000.dbf"));
    ASSERT_TRUE(hostLink("db", "lastupdateq7000.dbf", "db\\roster.dbf"));
    ASSERT_TRUE(hostLink("db", "rup1a2b.tmp", "synced\\rup1a2b.tmp"));
    struct Case {
        const char* name;
        bool link;
    } cases[] = {
        {"db\\vntq7000.dbf", true},         // a file in another folder
        {"db\\LASTUPDATEQ7000.DBF", true},  // another name in the same folder
        {"db\\roster.dbf", false},
        {"db\\_vntq7000.dbf", false},  // nothing there
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeldFolder held(folderPart(at(c.name)));
        Failure failure;
        PlatformEntry entry;
        EXPECT_TRUE(platformLookUp(held.folder, namePart(c.name).c_str(), entry, failure))
            << failureText(failure);
        EXPECT_EQ(entry.kind == PlatformEntryKind::Link, c.link);
    }

    {
        HeldFolder held(at("db"));
        platformRemoveLeftovers(held.folder);
    }
    EXPECT_EQ(read("db\\rup3c4d.tmp"), "<missing>") << "our own leftover goes";
    EXPECT_EQ(read("synced\\rup1a2b.tmp"), "someone's") << "what a link leads to stays";
    EXPECT_EQ(read("db\\rup1a2b.tmp"), "someone's") << "and so does the link";
}

}  // namespace
