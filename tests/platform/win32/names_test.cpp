// What the run's names lead to, against the real Windows API (under Wine in the build): one name
// in several spellings, which Wine lists from a case-sensitive host folder, and links that Wine
// shows as plain files, which no rename or delete may touch.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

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

// A name that is a link is never followed by an operation on it: an open or a copy refuses it,
// a rename or a delete leaves it and what it leads to alone (under Wine the system would move or
// remove the target), and a replace takes the place of the link itself. Under Wine a host file
// symlink shows as a name that opens another name, a host folder symlink as a reparse point.
TEST_F(NameScratch, NoOperationFollowsALinkAtTheName) {
    write("synced\\vntq7000.dbf", "player");
    ASSERT_TRUE(CreateDirectoryA(at("synced\\saves").c_str(), nullptr));
    write("synced\\saves\\slot1.sav", "save");
    bool linksMade = makeLink(at("db\\vntq7000.dbf"), at("synced\\vntq7000.dbf"), false) &&
                     makeLink(at("db\\saves"), at("synced\\saves"), true);
    if (!linksMade) {
        GTEST_SKIP() << "this system makes no symbolic links here";
    }
    write("db\\update.dbf", "shipped");
    HeldFolder db(at("db"));
    ASSERT_NE(db.folder, nullptr) << failureText(db.failure);
    struct Case {
        const char* what;
        bool (*call)(PlatformFolder* folder, const char* name, Failure& failure);
    } cases[] = {
        {"open",
         [](PlatformFolder* held, const char* name, Failure& failure) {
             std::FILE* stream = platformOpenStream(held, name, "r+b", failure);
             if (stream != nullptr) {
                 std::fclose(stream);
             }
             return stream != nullptr;
         }},
        {"copy",
         [](PlatformFolder* held, const char* name, Failure& failure) {
             return platformCopyFile(held, name, held, "copied.dbf", true, failure);
         }},
        {"rename",
         [](PlatformFolder* held, const char* name, Failure& failure) {
             return platformRenameFile(held, name, held, "renamed.dbf", failure);
         }},
        {"delete",
         [](PlatformFolder* held, const char* name, Failure& failure) {
             return platformDeleteFile(held, name, failure);
         }},
    };
    for (const char* name : {"vntq7000.dbf", "VNTQ7000.DBF", "saves"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " of " + name);
            Failure failure;
            EXPECT_FALSE(c.call(db.folder, name, failure));
            EXPECT_NE(failure.kind, FailureKind::None);
            PlatformEntry entry;
            EXPECT_TRUE(platformLookUp(db.folder, name, entry, failure)) << failureText(failure);
            EXPECT_EQ(entry.kind, PlatformEntryKind::Link) << "the link stays";
            EXPECT_EQ(read("synced\\vntq7000.dbf"), "player") << "what it leads to stays";
            EXPECT_EQ(read("synced\\saves\\slot1.sav"), "save");
            EXPECT_EQ(folderEntries(at("db")),
                      (std::vector<std::string>{"saves", "update.dbf", "vntq7000.dbf"}));
        }
    }
    // A file opened refuses with the kind a database that is not there has.
    Failure refused;
    EXPECT_EQ(platformOpenStream(db.folder, "vntq7000.dbf", "rb", refused), nullptr);
    EXPECT_EQ(refused.kind, FailureKind::NotFound);

    Failure failure;
    EXPECT_TRUE(platformReplaceFile(db.folder, "update.dbf", "vntq7000.dbf", failure))
        << failureText(failure);
    EXPECT_EQ(read("db\\vntq7000.dbf"), "shipped");
    EXPECT_EQ(read("synced\\vntq7000.dbf"), "player") << "the link was replaced, not its target";
    PlatformEntry entry;
    EXPECT_TRUE(platformLookUp(db.folder, "vntq7000.dbf", entry, failure));
    EXPECT_EQ(entry.kind, PlatformEntryKind::File);
}

// The held folder's handle does not share deletion: the folder cannot be renamed or removed
// while it is held, and the operations on it still reach it after an attempt.
TEST_F(NameScratch, AHeldFolderStaysWhereItWasAfterAnAttemptToMoveIt) {
    write("db\\vntq7000.dbf", "player");
    HeldFolder db(at("db"));
    ASSERT_NE(db.folder, nullptr) << failureText(db.failure);
    EXPECT_FALSE(MoveFileA(at("db").c_str(), at("moved").c_str()));
    EXPECT_FALSE(RemoveDirectoryA(at("db").c_str()));
    EXPECT_EQ(folderEntries(folder), (std::vector<std::string>{"db", "synced"}));

    Failure failure;
    PlatformEntry entry;
    EXPECT_TRUE(platformLookUp(db.folder, "vntq7000.dbf", entry, failure)) << failureText(failure);
    EXPECT_EQ(entry.kind, PlatformEntryKind::File);
    EXPECT_EQ(entry.size, 6u);
    EXPECT_EQ(entry.links, 1u);
    EXPECT_TRUE(platformCopyFile(db.folder, "vntq7000.dbf", db.folder, "copy.dbf", true, failure))
        << failureText(failure);
    EXPECT_TRUE(platformRenameFile(db.folder, "copy.dbf", db.folder, "backup.dbf", failure))
        << failureText(failure);
    EXPECT_TRUE(platformDeleteFile(db.folder, "backup.dbf", failure)) << failureText(failure);
    EXPECT_TRUE(platformSyncFolder(db.folder, failure)) << failureText(failure);
    EXPECT_EQ(folderEntries(at("db")), std::vector<std::string>{"vntq7000.dbf"});
}

// A look-up tells the same file unchanged from the same name holding another file, or the file
// written since: identity, size and last write.
TEST_F(NameScratch, ALookUpTellsTheFileAndWhetherItChanged) {
    write("db\\vntq7000.dbf", "player");
    ASSERT_TRUE(CreateHardLinkA(at("db\\hard.dbf").c_str(), at("db\\vntq7000.dbf").c_str(),
                                nullptr));
    HeldFolder db(at("db"));
    ASSERT_NE(db.folder, nullptr) << failureText(db.failure);
    Failure failure;
    PlatformEntry first;
    PlatformEntry hard;
    ASSERT_TRUE(platformLookUp(db.folder, "vntq7000.dbf", first, failure));
    ASSERT_TRUE(platformLookUp(db.folder, "hard.dbf", hard, failure));
    EXPECT_EQ(first.kind, PlatformEntryKind::File);
    EXPECT_EQ(first.links, 2u);
    EXPECT_EQ(hard.volume, first.volume);
    EXPECT_EQ(hard.file, first.file) << "a hard link is the same file";
    EXPECT_EQ(first.size, 6u);

    write("db\\other.dbf", "player");
    ASSERT_TRUE(platformReplaceFile(db.folder, "other.dbf", "vntq7000.dbf", failure));
    PlatformEntry replaced;
    ASSERT_TRUE(platformLookUp(db.folder, "vntq7000.dbf", replaced, failure));
    EXPECT_NE(replaced.file, first.file) << "another file under the name";

    Sleep(20);
    write("db\\hard.dbf", "player, changed");
    PlatformEntry written;
    ASSERT_TRUE(platformLookUp(db.folder, "hard.dbf", written, failure));
    EXPECT_EQ(written.size, 15u);
    EXPECT_NE(written.lastWrite, hard.lastWrite);

    PlatformEntry none;
    ASSERT_TRUE(platformLookUp(db.folder, "missing.dbf", none, failure));
    EXPECT_EQ(none.kind, PlatformEntryKind::None);
    EXPECT_EQ(none.file, 0u);
    EXPECT_EQ(none.size, 0u);
    EXPECT_EQ(failure.kind, FailureKind::None);
}

}  // namespace
