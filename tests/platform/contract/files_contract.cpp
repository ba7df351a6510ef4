// The cases platform.h promises of every layer, written once and built into the test program
// of each (the Linux layer's files_test, the Windows layer's platform_win32_test), over that
// layer's fixture (layer.h). Each layer's own cases (host paths, faults only one system can
// make, sharing and handles) stay beside it.
//
// Every case runs in a scratch folder holding "db" (the game's database folder) and "work"
// (the working folder, where the update is).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/contract/layer.h"
#include "platform/platform.h"
#include "runlog/runlog.h"

std::string sampleBytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned state = seed;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

namespace {

using Names = std::vector<std::string>;

// Of an odd length and longer than a copy's one-megabyte buffer, so that its loop turns twice.
const std::string updateBytes = sampleBytes((std::size_t{1} << 20) + 4099, 1);
const std::string installedBytes = sampleBytes(4000, 2);

constexpr const char* updateName = "vntq7000.dbf";  // in the working folder
const std::string installed = "db\\vntq7000.dbf";

struct Contract : ::testing::Test {
    Failure failure;  // what the calls under test say when they fail

    void SetUp() override {
        std::string why;
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        ASSERT_TRUE(layerSetUp(info->name(), why)) << why;
        ASSERT_TRUE(layerMakeFolder("db"));
        ASSERT_TRUE(layerMakeFolder("work"));
        ASSERT_TRUE(layerEnter("work"));
    }

    void TearDown() override {
        layerTearDown();
    }
};

// Expects `text` to start with `start`, to hold every one of `parts`, and to end with the
// system's reason for `code`.
void expectCause(const std::string& text, const std::string& start, const Names& parts,
                 unsigned long code) {
    EXPECT_EQ(text.compare(0, start.size(), start), 0)
        << text << "\ndoes not start with: " << start;
    for (const std::string& part : parts) {
        EXPECT_NE(text.find(part), std::string::npos) << text << "\nlacks: " << part;
    }
    const std::string reason = ": " + layerReason(code);
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), reason.size())), reason) << text;
}

// The lines of the run's report about temporaries named like the copy's, without their indent.
Names leftoverLines() {
    Names found;
    std::istringstream report(runLogText());
    std::string line;
    while (std::getline(report, line)) {
        line.erase(0, line.find_first_not_of(' '));
        if (line.find("temporary file") != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

std::string removedLine(const std::string& name) {
    return "A temporary file left by an earlier run, '" + layerPath(name) + "', was removed.";
}

// ---- Copy -----------------------------------------------------------------------------------

TEST_F(Contract, CopyHonoursFailIfExistsAndLeavesNoTemporaryFile) {
    struct Case {
        bool targetExists;
        bool failIfExists;
        bool copied;
    };
    const Case cases[] = {
        {false, true, true},
        {false, false, true},
        {true, true, false},
        {true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "target exists " << c.targetExists << ", failIfExists " << c.failIfExists);
        ASSERT_TRUE(layerRemove(installed));
        ASSERT_TRUE(layerWrite("work\\vntq7000.dbf", updateBytes));
        if (c.targetExists) {
            ASSERT_TRUE(layerWrite(installed, installedBytes));
        }
        EXPECT_EQ(
            platformCopyFile(updateName, layerPath(installed).c_str(), c.failIfExists, failure),
            c.copied);
        EXPECT_TRUE(layerRead(installed) == (c.copied ? updateBytes : installedBytes));
        EXPECT_TRUE(layerRead("work\\vntq7000.dbf") == updateBytes);
        EXPECT_EQ(layerList("db"), Names{"vntq7000.dbf"});
        EXPECT_EQ(layerList("work"), Names{"vntq7000.dbf"});
    }
}

TEST_F(Contract, CopyThatFailsChangesNothing) {
    ASSERT_TRUE(layerWrite("work\\vntq7000.dbf", updateBytes));
    ASSERT_TRUE(layerWrite(installed, installedBytes));
    ASSERT_TRUE(layerMakeFolder("work\\folder"));
    ASSERT_TRUE(layerMakeFolder("db\\folder"));
    struct Case {
        const char* what;
        const char* source;  // relative to the working folder
        std::string target;
        bool failIfExists;
    };
    const Case cases[] = {
        {"missing source", "missing.dbf", installed, true},
        // The temporary made for the target goes again.
        {"missing source, replacing", "missing.dbf", installed, false},
        {"source is a folder", "folder", installed, false},
        // A folder that is not there is not made.
        {"missing target folder", updateName, "nodb\\vntq7000.dbf", true},
        // The temporary is written in full before the folder refuses to give up the name.
        {"target is a folder, replacing", updateName, "db\\folder", false},
    };
    const Names dbNames = layerList("db");
    const Names workNames = layerList("work");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(
            platformCopyFile(c.source, layerPath(c.target).c_str(), c.failIfExists, failure));
        EXPECT_TRUE(layerRead(installed) == installedBytes);
        EXPECT_EQ(layerList("db"), dbNames);
        EXPECT_EQ(layerList("db\\folder"), Names{});
        EXPECT_EQ(layerList("work"), workNames);
        EXPECT_EQ(layerList(""), (Names{"db", "work"}));
    }
}

// The snapshot is copied from the update while the update is open for reading and writing.
TEST_F(Contract, CopyReadsAFileThatIsOpenForWriting) {
    ASSERT_TRUE(layerWrite("work\\vntq7000.dbf", "shipped"));
    std::FILE* update = platformOpenStream(updateName, "r+b", failure);
    ASSERT_NE(update, nullptr) << failure.text;
    EXPECT_TRUE(
        platformCopyFile(updateName, layerPath("db\\lastupdateq7000.dbf").c_str(), false, failure))
        << failure.text;
    std::fclose(update);
    EXPECT_EQ(layerRead("db\\lastupdateq7000.dbf"), "shipped");
}

// ---- Rename and delete ----------------------------------------------------------------------

TEST_F(Contract, RenameMovesButNeverReplaces) {
    for (bool targetExists : {false, true}) {
        SCOPED_TRACE(targetExists ? "target exists" : "no target");
        ASSERT_TRUE(layerRemove(installed));
        ASSERT_TRUE(layerWrite("work\\vntq7000.dbf", updateBytes));
        if (targetExists) {
            ASSERT_TRUE(layerWrite(installed, installedBytes));
        }
        EXPECT_EQ(platformRenameFile(updateName, layerPath(installed).c_str(), failure),
                  !targetExists);
        EXPECT_TRUE(layerRead(installed) == (targetExists ? installedBytes : updateBytes));
        EXPECT_EQ(layerList("work"), targetExists ? Names{"vntq7000.dbf"} : Names{});
        if (targetExists) {
            EXPECT_TRUE(layerRead("work\\vntq7000.dbf") == updateBytes);
        }
        EXPECT_EQ(layerList("db"), Names{"vntq7000.dbf"});
    }
    EXPECT_FALSE(platformRenameFile("missing.dbf", layerPath("db\\other.dbf").c_str(), failure));
    EXPECT_EQ(layerList("db"), Names{"vntq7000.dbf"});
}

TEST_F(Contract, DeletesFilesOnly) {
    ASSERT_TRUE(layerWrite("db\\_vntq7000.dbf", "x"));
    EXPECT_TRUE(platformDeleteFile(layerPath("db\\_VNTQ7000.DBF").c_str(), failure));
    EXPECT_EQ(layerList("db"), Names{});
    EXPECT_FALSE(platformDeleteFile(layerPath("db\\_vntq7000.dbf").c_str(), failure));
    EXPECT_FALSE(platformDeleteFile(layerPath("db").c_str(), failure));
    EXPECT_EQ(layerList(""), (Names{"db", "work"}));
}

// ---- Streams, look-ups and folders -----------------------------------------------------------

TEST_F(Contract, OpenNeverCreatesAndOpensOnlyFiles) {
    // The driver takes a first install only for NotFound: a folder under the name holds no
    // database either.
    ASSERT_TRUE(layerMakeFolder(installed));
    const std::string paths[] = {
        "missing.dbf", layerPath("nodb\\vntq7000.dbf"),
        layerPath(installed),  // a folder
    };
    for (const char* mode : {"rb", "r+b"}) {
        for (const std::string& path : paths) {
            SCOPED_TRACE(std::string(mode) + " " + path);
            Failure cause;
            EXPECT_EQ(platformOpenStream(path.c_str(), mode, cause), nullptr);
            EXPECT_EQ(cause.kind, FailureKind::NotFound) << cause.text;
            EXPECT_NE(cause.text[0], '\0');
        }
    }
    EXPECT_EQ(layerList("work"), Names{});
    EXPECT_EQ(layerList("db"), Names{"vntq7000.dbf"});
    EXPECT_EQ(layerList(""), (Names{"db", "work"}));
}

TEST_F(Contract, SyncedBytesAreInTheFileBeforeItIsClosed) {
    ASSERT_TRUE(layerWrite("work\\vntq7000.dbf", "abcdef"));
    std::FILE* update = platformOpenStream("VNTQ7000.DBF", "r+b", failure);
    ASSERT_NE(update, nullptr) << failure.text;
    char first[4] = {};
    EXPECT_EQ(std::fread(first, 1, 3, update), 3u);
    EXPECT_STREQ(first, "abc");
    ASSERT_EQ(std::fseek(update, 2, SEEK_SET), 0);
    ASSERT_EQ(std::fwrite("XY", 1, 2, update), 2u);
    EXPECT_TRUE(platformSyncStream(update, failure)) << failure.text;
    EXPECT_EQ(layerRead("work\\vntq7000.dbf"), "abXYef");
    EXPECT_EQ(std::fclose(update), 0);
}

TEST_F(Contract, LooksUpFilesOnly) {
    ASSERT_TRUE(layerWrite(installed, "x"));
    ASSERT_TRUE(layerMakeFolder("db\\_vntq7000.dbf"));
    struct Case {
        std::string path;
        bool exists;
    };
    const Case cases[] = {
        {layerPath(installed), true},
        {layerPath("DB\\VNTQ7000.DBF"), true},
        {layerPath("db\\_vntq7000.dbf"), false},  // a folder
        {layerPath("db\\lastupdateq7000.dbf"), false},
        {layerPath("nodb\\vntq7000.dbf"), false},
        {updateName, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        bool exists = !c.exists;
        EXPECT_TRUE(platformLookUpFile(c.path.c_str(), exists, failure)) << failure.text;
        EXPECT_EQ(exists, c.exists);
    }
}

TEST_F(Contract, SyncsFoldersThatExist) {
    EXPECT_TRUE(platformSyncDirectory(layerPath("db").c_str(), failure)) << failure.text;
    EXPECT_TRUE(platformSyncDirectory(layerPath("db\\").c_str(), failure)) << failure.text;
    EXPECT_TRUE(platformSyncDirectory(layerPath("DB").c_str(), failure)) << failure.text;
    EXPECT_FALSE(platformSyncDirectory(layerPath("nodb\\").c_str(), failure));
    EXPECT_FALSE(platformSyncDirectory(layerPath("db\\missing").c_str(), failure));
}

// ---- Same file, links, leftovers ------------------------------------------------------------

TEST_F(Contract, SameFileByIdentityNotByName) {
    ASSERT_TRUE(layerWrite(installed, installedBytes));
    ASSERT_TRUE(layerWrite("db\\twin.dbf", installedBytes));  // same bytes, another file
    const bool hardLinks = layerMakeHardLink("work\\hardlink.dbf", installed);
    struct Case {
        std::string other;
        bool same;
    };
    std::vector<Case> cases = {
        {layerPath(installed), true},
        {layerPath("DB\\VNTQ7000.DBF"), true},
        {layerPath("db\\twin.dbf"), false},
    };
    if (hardLinks) {
        cases.push_back({"hardlink.dbf", true});
    }
    std::FILE* first = platformOpenStream(layerPath(installed).c_str(), "rb", failure);
    ASSERT_NE(first, nullptr) << failure.text;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.other);
        std::FILE* other = platformOpenStream(c.other.c_str(), "r+b", failure);
        ASSERT_NE(other, nullptr) << failure.text;
        bool same = !c.same;
        EXPECT_TRUE(platformSameFile(first, other, same, failure)) << failure.text;
        EXPECT_EQ(same, c.same);
        std::fclose(other);
    }
    std::fclose(first);
    if (!hardLinks) {
        GTEST_SKIP() << "no hard links here";
    }
}

// ---- Scratch files ----------------------------------------------------------------------------

// The whole contents of an open stream, read from its start.
std::string streamBytes(std::FILE* stream) {
    std::string bytes;
    if (std::fseek(stream, 0, SEEK_SET) != 0) {
        return "<unseekable>";
    }
    char chunk[65536];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, stream)) > 0) {
        bytes.append(chunk, got);
    }
    return bytes;
}

TEST_F(Contract, AScratchStreamIsAFileOfItsOwnGoneWhenClosed) {
    ASSERT_TRUE(layerMakeFolder("temp"));
    ASSERT_TRUE(layerUseAsTemporaryFolder("temp"));
    std::FILE* first = platformOpenScratchStream(failure);
    ASSERT_NE(first, nullptr) << failure.text;
    std::FILE* second = platformOpenScratchStream(failure);
    ASSERT_NE(second, nullptr) << failure.text;
    EXPECT_EQ(streamBytes(first), "");
    bool same = true;
    EXPECT_TRUE(platformSameFile(first, second, same, failure)) << failure.text;
    EXPECT_FALSE(same);

    // Written, read back and written over in place, binary bytes as they are.
    ASSERT_EQ(std::fwrite(updateBytes.data(), 1, updateBytes.size(), first), updateBytes.size());
    ASSERT_EQ(std::fwrite(installedBytes.data(), 1, installedBytes.size(), second),
              installedBytes.size());
    EXPECT_EQ(streamBytes(first), updateBytes);
    ASSERT_EQ(std::fseek(first, 10, SEEK_SET), 0);
    ASSERT_EQ(std::fwrite("\r\n\0", 1, 3, first), 3u);
    std::string changed = updateBytes;
    changed.replace(10, 3, std::string("\r\n\0", 3));
    EXPECT_EQ(streamBytes(first), changed);
    EXPECT_EQ(streamBytes(second), installedBytes);

    EXPECT_EQ(std::fclose(first), 0);
    EXPECT_EQ(std::fclose(second), 0);
    EXPECT_EQ(layerList("temp"), Names{});
    EXPECT_EQ(layerList("work"), Names{});
    EXPECT_EQ(layerList("db"), Names{});

    // No temporary folder: nothing to open, and the cause says where it looked.
    ASSERT_TRUE(layerUseAsTemporaryFolder("missing"));
    Failure cause;
    EXPECT_EQ(platformOpenScratchStream(cause), nullptr);
    EXPECT_EQ(cause.kind, FailureKind::NotFound) << cause.text;
    expectCause(cause.text, "unable to make a scratch file in '", {"missing"},
                layerCodes().pathNotFound);
}

TEST_F(Contract, TellsLinksByTheNameItself) {
    ASSERT_TRUE(layerWrite(installed, "player"));
    const bool hardLinks = layerMakeHardLink("db\\hard.dbf", installed);
    auto isLink = [](const std::string& name) {
        Failure cause;
        bool link = false;
        EXPECT_TRUE(platformLookUpLink(layerPath(name).c_str(), link, cause)) << cause.text;
        return link;
    };
    EXPECT_FALSE(isLink(installed));
    EXPECT_FALSE(isLink("db\\hard.dbf")) << "a hard link is a file";
    EXPECT_FALSE(isLink("db"));
    EXPECT_FALSE(isLink("db\\missing.dbf"));
    bool link = true;
    Failure refused;
    EXPECT_FALSE(platformLookUpLink(nullptr, link, refused));
    EXPECT_NE(refused.text[0], '\0');
    if (!layerMakeSymbolicLink("db\\linked.dbf", "vntq7000.dbf", false) ||
        !layerMakeSymbolicLink("db\\dangling.dbf", "nowhere.dbf", false) ||
        !layerMakeSymbolicLink("dblink", "db", true)) {
        GTEST_SKIP() << "this system makes no symbolic links here";
    }
    struct Case {
        const char* name;
        bool link;
    };
    const Case cases[] = {
        {"db\\linked.dbf", true},
        {"db\\dangling.dbf", true},
        {"dblink", true},
        // A file reached through a linked folder is not a link itself.
        {"dblink\\vntq7000.dbf", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isLink(c.name), c.link);
    }
    if (!hardLinks) {
        GTEST_SKIP() << "no hard links here";
    }
}

TEST_F(Contract, RemovesOnlyTheCopysOwnLeftovers) {
    ASSERT_TRUE(layerWrite(installed, installedBytes));
    Names ours = layerTemporaryNames();
    ASSERT_GE(ours.size(), 2u);
    // Named like ours, but a folder with a file in it: it stays.
    const std::string folder = ours.back();
    ours.pop_back();
    ASSERT_TRUE(layerMakeFolder("db\\" + folder));
    ASSERT_TRUE(layerWrite("db\\" + folder + "\\" + ours.front(), "kept"));
    Names kept = layerLookalikeNames();
    for (const std::string& name : kept) {
        ASSERT_TRUE(layerWrite("db\\" + name, "kept"));
    }
    kept.push_back(folder);
    kept.push_back("vntq7000.dbf");
    std::sort(kept.begin(), kept.end());
    // The folder as the database folder is spelled (with its backslash) and without. Each file
    // removed is named in the log by its Windows path; what stays is not named.
    for (const char* spelling : {"db\\", "db"}) {
        SCOPED_TRACE(spelling);
        for (const std::string& name : ours) {
            ASSERT_TRUE(layerWrite("db\\" + name, updateBytes));
        }
        logRunStart("test", "");
        platformRemoveLeftovers(layerPath(spelling).c_str());
        EXPECT_EQ(layerList("db"), kept);
        Names lines = leftoverLines();
        Names expected;
        for (const std::string& name : ours) {
            expected.push_back(removedLine("db\\" + name));
        }
        std::sort(lines.begin(), lines.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(lines, expected);
    }
    EXPECT_TRUE(layerRead(installed) == installedBytes);
    EXPECT_EQ(layerRead("db\\" + folder + "\\" + ours.front()), "kept");
    // Nothing to do, and a folder that is not there, change nothing and log nothing.
    logRunStart("test", "");
    platformRemoveLeftovers(layerPath("db").c_str());
    platformRemoveLeftovers(layerPath("nodb").c_str());
    platformRemoveLeftovers(nullptr);
    EXPECT_EQ(layerList("db"), kept);
    EXPECT_EQ(leftoverLines(), Names{});
}

// A leftover that stays gets a line of the same words on every layer, naming it by its Windows
// path: a link named like ours (Wine would remove what it leads to), and a file the system
// refuses to remove, with the cause.
TEST_F(Contract, LeftoversLeftAloneAreLoggedAlike) {
    ASSERT_TRUE(layerWrite(installed, installedBytes));
    const Names ours = layerTemporaryNames();
    const std::string linked = "db\\" + ours[0];
    const std::string unremovable = "db\\" + ours[1];
    const std::string removable = "db\\" + ours[2];
    ASSERT_TRUE(layerWrite(unremovable, "leftover"));
    ASSERT_TRUE(layerWrite(removable, "leftover"));
    const bool links = layerMakeAnyLink(linked, installed);
    const bool refused = layerMakeUnremovable(unremovable);
    logRunStart("test", "");
    platformRemoveLeftovers(layerPath("db").c_str());
    const Names lines = leftoverLines();
    auto holds = [&](const std::string& start, const std::string& part) {
        for (const std::string& line : lines) {
            if (line.compare(0, start.size(), start) == 0 && line.find(part) != std::string::npos &&
                line.back() == '.') {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(holds(removedLine(removable), "")) << ::testing::PrintToString(lines);
    EXPECT_EQ(layerRead(removable), "<missing>");
    if (links) {
        EXPECT_TRUE(holds("'" + layerPath(linked) +
                              "' has the name of a temporary file of ours but is a link; it was "
                              "left alone.",
                          ""))
            << ::testing::PrintToString(lines);
    }
    if (refused) {
        const std::string path = layerPath(unremovable);
        EXPECT_TRUE(holds("A temporary file left by an earlier run, '" + path +
                              "', could not be removed: unable to remove " + layerShown(path) +
                              ": ",
                          ""))
            << ::testing::PrintToString(lines);
    }
    EXPECT_EQ(lines.size(), 1u + links + refused) << ::testing::PrintToString(lines);
    layerLetGo();
    EXPECT_EQ(layerRead(installed), installedBytes) << "what a link leads to stays";
    if (refused) {
        EXPECT_EQ(layerRead(unremovable), "leftover");
    }
    if (!links || !refused) {
        GTEST_SKIP() << "no link, or no file the system refuses to remove, here";
    }
}

// ---- Checks before a write ------------------------------------------------------------------

// Whether a new file can be made beside a path, by the probe's own temporary, which never stays.
TEST_F(Contract, ProbeTellsWhetherAFolderTakesNewFiles) {
    ASSERT_TRUE(layerMakeFolder("ro"));
    ASSERT_TRUE(layerWrite("ro\\vntq7000.dbf", installedBytes));
    const bool readOnly = layerMakeFolderReadOnly("ro");
    struct Case {
        const char* what;
        std::string path;
        bool takes;
        FailureKind kind;
        std::string folder;  // that the cause names
    };
    std::vector<Case> cases = {
        {"a folder that takes files", layerPath(installed), true, FailureKind::None, ""},
        {"a bare name: the working folder", updateName, true, FailureKind::None, ""},
        {"a folder that is not there", layerPath("nodb\\vntq7000.dbf"), false,
         FailureKind::NotFound, "nodb"},
    };
    if (readOnly) {
        cases.push_back({"a read-only folder", layerPath("ro\\vntq7000.dbf"), false,
                         FailureKind::AccessDenied, "ro"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Failure cause;
        EXPECT_EQ(platformProbeFolderOf(c.path.c_str(), cause), c.takes) << cause.text;
        EXPECT_EQ(cause.kind, c.kind) << cause.text;
        if (!c.takes) {
            const std::string start =
                "unable to create a file in the folder '" + layerPath(c.folder) + "\\'";
            const std::string text = cause.text;
            EXPECT_EQ(text.compare(0, start.size(), start), 0) << text;
            EXPECT_NE(cause.code, 0u) << text;
        }
        EXPECT_EQ(layerList("db"), Names{});
        EXPECT_EQ(layerList("work"), Names{});
        EXPECT_EQ(layerList("ro"), Names{"vntq7000.dbf"});
        EXPECT_EQ(layerList(""), (Names{"db", "ro", "work"}));
    }
    if (!readOnly) {
        GTEST_SKIP() << "no folder that takes no new file here";
    }
}

// Held means still held after several looks: a program that has the file open for a moment
// only (let go between the first look and the second) is not holding it; one that keeps it
// open is. Each layer holds the file its own way (layer.h).
TEST_F(Contract, HeldMeansHeldThroughSeveralLooks) {
    ASSERT_TRUE(layerWrite(installed, installedBytes));
    enum class Open { Not, WithoutHolding, Held, HeldForAMoment };
    struct Case {
        const char* what;
        std::string name;
        Open open;
        bool held;
    };
    const Case cases[] = {
        {"open nowhere", installed, Open::Not, false},
        {"open in a way that does not hold it", installed, Open::WithoutHolding, false},
        {"held throughout", installed, Open::Held, true},
        {"held for a moment", installed, Open::HeldForAMoment, false},
        {"a missing file", "db\\missing.dbf", Open::Not, false},
        {"a file in a folder that is not there", "nodb\\vntq7000.dbf", Open::Not, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.open == Open::WithoutHolding) {
            ASSERT_TRUE(layerOpenWithoutHolding(c.name));
        } else if (c.open != Open::Not) {
            ASSERT_TRUE(layerHold(c.name));
        }
        // The looks are about 100 ms apart: let go after the first, well before the last.
        std::thread letGo;
        if (c.open == Open::HeldForAMoment) {
            letGo = std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
                layerLetGo();
            });
        }
        bool held = !c.held;
        Failure cause;
        EXPECT_TRUE(platformCheckHeld(layerPath(c.name).c_str(), held, cause)) << cause.text;
        if (letGo.joinable()) {
            letGo.join();
        }
        layerLetGo();
        EXPECT_EQ(held, c.held);
    }
    EXPECT_TRUE(layerRead(installed) == installedBytes);
    EXPECT_EQ(layerList("db"), Names{"vntq7000.dbf"});
}

// ---- The log --------------------------------------------------------------------------------

TEST_F(Contract, LogAppendsWholeRunsInTheWorkingFolder) {
    ASSERT_TRUE(layerMakeFolder("temp"));
    ASSERT_TRUE(layerUseAsTemporaryFolder("temp"));
    const std::string first = "first run\n  step\n";
    const std::string second = "second run\n";
    ASSERT_TRUE(platformWriteLog(first.data(), first.size(), failure)) << failure.text;
    ASSERT_TRUE(platformWriteLog(second.data(), second.size(), failure)) << failure.text;
    EXPECT_EQ(layerRead("work\\rosterupdate.log"), first + second);
    EXPECT_EQ(layerList("work"), Names{"rosterupdate.log"});
    EXPECT_EQ(layerList("temp"), Names{});
}

TEST_F(Contract, LogThatCannotBeWrittenLeavesNothingBehind) {
    ASSERT_TRUE(layerMakeFolder("temp"));
    ASSERT_TRUE(layerUseAsTemporaryFolder("temp"));
    // A report the system cannot read from fails the write itself, in both folders.
    const std::size_t length = 100;
    const char* unreadable = layerUnreadable(length);
    ASSERT_NE(unreadable, nullptr);
    Failure cause;
    EXPECT_FALSE(platformWriteLog(unreadable, length, cause));
    EXPECT_NE(cause.kind, FailureKind::None);
    EXPECT_NE(cause.text[0], '\0');
    EXPECT_EQ(layerList("work"), Names{}) << "a log made by the failed run was left";
    EXPECT_EQ(layerList("temp"), Names{}) << "a log made by the failed run was left";

    // A log that is there stays as it was.
    ASSERT_TRUE(layerWrite("work\\rosterupdate.log", "earlier run\n"));
    EXPECT_FALSE(platformWriteLog(unreadable, length, cause));
    EXPECT_EQ(layerRead("work\\rosterupdate.log"), "earlier run\n");
    EXPECT_EQ(layerList("work"), Names{"rosterupdate.log"});
    EXPECT_EQ(layerList("temp"), Names{});
}

// ---- Causes ---------------------------------------------------------------------------------

TEST(FailureKinds, EachSystemErrorIsMappedOnce) {
    for (const LayerKind& c : layerKindTable()) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(layerKindOf(c.code), c.kind);
        Failure cause;
        layerSetSystemFailure(cause, c.code);
        EXPECT_EQ(cause.kind, c.kind);
        EXPECT_EQ(cause.code, c.code);
        EXPECT_EQ(std::string(cause.text), "unable to open 'x': " + layerReason(c.code));
    }
}

TEST_F(Contract, FailuresNameTheStepThePathsAndTheSystemsReason) {
    ASSERT_TRUE(layerWrite("work\\vntq7000.dbf", updateBytes));
    ASSERT_TRUE(layerWrite(installed, installedBytes));
    const LayerCodes& codes = layerCodes();
    const std::string update = layerPath("work\\vntq7000.dbf");
    const std::string target = layerPath(installed);
    const std::string missing = layerPath("work\\missing.dbf");
    const std::string nodb = layerPath("nodb\\vntq7000.dbf");
    const std::string other = layerPath("db\\other.dbf");
    struct Case {
        const char* what;
        std::function<bool(Failure&)> step;
        unsigned long code;
        FailureKind kind;
        std::string start;
        Names parts;
    };
    const Case cases[] = {
        {"copy of a missing source",
         [&](Failure& f) { return platformCopyFile(missing.c_str(), target.c_str(), true, f); },
         codes.fileNotFound,
         FailureKind::NotFound,
         "unable to open " + layerShown(missing),
         {}},
        {"copy onto an existing target",
         [&](Failure& f) { return platformCopyFile(update.c_str(), target.c_str(), true, f); },
         codes.alreadyExists,
         FailureKind::AlreadyExists,
         "unable to rename " + layerShownTemporary(installed),
         {" to " + layerShown(target) + ": "}},
        {"copy into a missing folder",
         [&](Failure& f) { return platformCopyFile(update.c_str(), nodb.c_str(), true, f); },
         codes.pathNotFound,
         FailureKind::NotFound,
         "unable to create a temporary file in " + layerShownFolder("nodb"),
         {}},
        {"rename onto an existing name",
         [&](Failure& f) { return platformRenameFile(update.c_str(), target.c_str(), f); },
         codes.alreadyExists,
         FailureKind::AlreadyExists,
         "unable to rename " + layerShown(update) + " to " + layerShown(target) + ": ",
         {}},
        {"rename of a missing file",
         [&](Failure& f) { return platformRenameFile(missing.c_str(), other.c_str(), f); },
         codes.fileNotFound,
         FailureKind::NotFound,
         "unable to rename " + layerShown(missing) + " to " + layerShown(other) + ": ",
         {}},
        {"removal of a missing file",
         [&](Failure& f) { return platformDeleteFile(missing.c_str(), f); },
         codes.fileNotFound,
         FailureKind::NotFound,
         "unable to remove " + layerShown(missing) + ": ",
         {}},
        {"stream on a missing file",
         [&](Failure& f) { return platformOpenStream(missing.c_str(), "rb", f) != nullptr; },
         codes.fileNotFound,
         FailureKind::NotFound,
         "unable to open " + layerShown(missing) + ": ",
         {}},
        {"sync of a missing folder",
         [&](Failure& f) { return platformSyncDirectory(layerPath("db\\missing").c_str(), f); },
         codes.folderNotFound,
         FailureKind::NotFound,
         "unable to open the folder " + layerShown(layerPath("db\\missing")) + ": ",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Failure cause;
        EXPECT_FALSE(c.step(cause));
        EXPECT_EQ(cause.code, c.code) << cause.text;
        EXPECT_EQ(cause.kind, c.kind) << cause.text;
        expectCause(cause.text, c.start, c.parts, c.code);
        EXPECT_EQ(layerList("db"), Names{"vntq7000.dbf"});
        EXPECT_EQ(layerList("work"), Names{"vntq7000.dbf"});
        EXPECT_EQ(layerList(""), (Names{"db", "work"}));
    }
}

// A flush that cannot write the stream's buffer out reads alike on every layer: the stream
// knows no name, the caller's log line says which file it is.
TEST_F(Contract, ASyncThatCannotWriteOutTheBufferSaysSo) {
    ASSERT_TRUE(layerWrite("work\\vntq7000.dbf", "shipped"));
    std::FILE* stream = platformOpenStream(updateName, "r+b", failure);
    ASSERT_NE(stream, nullptr) << failure.text;
    ASSERT_EQ(std::fseek(stream, 0, SEEK_END), 0);
    ASSERT_EQ(std::fwrite("more", 1, 4, stream), 4u);  // buffered: the error comes at the flush
    ASSERT_TRUE(layerMakeStreamReadOnly(stream));
    Failure cause;
    EXPECT_FALSE(platformSyncStream(stream, cause));
    EXPECT_NE(cause.code, 0u);
    EXPECT_EQ(std::string(cause.text),
              "unable to write out an open file: " + layerReason(cause.code));
    std::fclose(stream);
    EXPECT_EQ(layerRead("work\\vntq7000.dbf"), "shipped");
}

// A null path, stream, mode or report is refused with a cause of its own, as the system refuses
// an invalid argument, and nothing is made.
TEST_F(Contract, NullArgumentsAreRefusedWithACause) {
    ASSERT_TRUE(layerWrite("work\\vntq7000.dbf", "shipped"));
    const std::string update = layerPath("work\\vntq7000.dbf");
    const std::string target = layerPath(installed);
    std::FILE* stream = platformOpenStream(update.c_str(), "rb", failure);
    ASSERT_NE(stream, nullptr) << failure.text;
    bool flag = true;
    int count = 0;
    PlatformProcess writer;
    struct Case {
        const char* what;
        std::function<bool(Failure&)> step;
    };
    const Case cases[] = {
        {"open with no path",
         [&](Failure& f) { return platformOpenStream(nullptr, "rb", f) != nullptr; }},
        {"open with no mode",
         [&](Failure& f) { return platformOpenStream(update.c_str(), nullptr, f) != nullptr; }},
        {"sync of no stream", [&](Failure& f) { return platformSyncStream(nullptr, f); }},
        {"copy of no source",
         [&](Failure& f) { return platformCopyFile(nullptr, target.c_str(), true, f); }},
        {"copy to no target",
         [&](Failure& f) { return platformCopyFile(update.c_str(), nullptr, false, f); }},
        {"rename of no source",
         [&](Failure& f) { return platformRenameFile(nullptr, target.c_str(), f); }},
        {"rename to no target",
         [&](Failure& f) { return platformRenameFile(update.c_str(), nullptr, f); }},
        {"removal of no path", [&](Failure& f) { return platformDeleteFile(nullptr, f); }},
        {"look-up of no path", [&](Failure& f) { return platformLookUpFile(nullptr, flag, f); }},
        {"sync of no folder", [&](Failure& f) { return platformSyncDirectory(nullptr, f); }},
        {"comparison with no first stream",
         [&](Failure& f) { return platformSameFile(nullptr, stream, flag, f); }},
        {"comparison with no second stream",
         [&](Failure& f) { return platformSameFile(stream, nullptr, flag, f); }},
        {"log of no report", [&](Failure& f) { return platformWriteLog(nullptr, 5, f); }},
        {"replacement of no source",
         [&](Failure& f) { return platformReplaceFile(nullptr, target.c_str(), f); }},
        {"replacement of no target",
         [&](Failure& f) { return platformReplaceFile(update.c_str(), nullptr, f); }},
        {"link look-up of no path",
         [&](Failure& f) { return platformLookUpLink(nullptr, flag, f); }},
        {"spellings in no folder",
         [&](Failure& f) { return platformCountSpellings(nullptr, updateName, count, f); }},
        {"spellings of no name",
         [&](Failure& f) {
             return platformCountSpellings(layerPath("work").c_str(), nullptr, count, f);
         }},
        {"probe beside no path", [&](Failure& f) { return platformProbeFolderOf(nullptr, f); }},
        {"held check of no path", [&](Failure& f) { return platformCheckHeld(nullptr, flag, f); }},
        {"writer search of no path",
         [&](Failure& f) { return platformFindWriter(nullptr, flag, writer, f); }},
        {"lock of no folder",
         [&](Failure& f) { return platformLockFolder(nullptr, 0, f) != nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Failure cause;
        flag = true;
        EXPECT_FALSE(c.step(cause));
        EXPECT_EQ(cause.kind, FailureKind::Other) << cause.text;
        EXPECT_EQ(cause.code, layerCodes().invalidParameter) << cause.text;
        const std::string text = cause.text;
        EXPECT_EQ(text.compare(0, 10, "unable to "), 0) << text;
        const std::string reason = ": " + layerReason(cause.code);
        EXPECT_EQ(text.substr(text.size() - std::min(text.size(), reason.size())), reason) << text;
    }
    bool exists = true;
    EXPECT_FALSE(platformLookUpFile(nullptr, exists, failure));
    EXPECT_FALSE(exists) << "a look-up that fails says nothing is there";
    // Those that let go or clean up ignore a null.
    platformRemoveLeftovers(nullptr);
    platformUnlockFolder(nullptr);
    platformCloseKey(nullptr);
    std::fclose(stream);
    EXPECT_EQ(layerList("db"), Names{});
    EXPECT_EQ(layerList("work"), Names{"vntq7000.dbf"});
}

TEST_F(Contract, ASuccessLeavesTheFailureAlone) {
    ASSERT_TRUE(layerWrite("work\\vntq7000.dbf", updateBytes));
    ASSERT_TRUE(layerMakeFolder("temp"));
    ASSERT_TRUE(layerUseAsTemporaryFolder("temp"));
    Failure earlier;
    setFailure(earlier, FailureKind::InUse, 7, "an earlier cause");
    const std::string target = layerPath(installed);
    ASSERT_TRUE(platformCopyFile(updateName, target.c_str(), true, earlier));
    ASSERT_TRUE(platformCopyFile(updateName, target.c_str(), false, earlier));
    bool exists = false;
    ASSERT_TRUE(platformLookUpFile(target.c_str(), exists, earlier));
    ASSERT_TRUE(platformLookUpFile(layerPath("db\\missing.dbf").c_str(), exists, earlier));
    std::FILE* first = platformOpenStream(target.c_str(), "r+b", earlier);
    std::FILE* second = platformOpenStream(updateName, "rb", earlier);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    bool same = true;
    ASSERT_TRUE(platformSameFile(first, second, same, earlier));
    ASSERT_TRUE(platformSyncStream(first, earlier));
    std::fclose(first);
    std::fclose(second);
    ASSERT_TRUE(platformSyncDirectory(layerPath("db").c_str(), earlier));
    ASSERT_TRUE(platformRenameFile(target.c_str(), layerPath("db\\moved.dbf").c_str(), earlier));
    ASSERT_TRUE(platformDeleteFile(layerPath("db\\moved.dbf").c_str(), earlier));
    ASSERT_TRUE(platformWriteLog("a run\n", 6, earlier));
    std::FILE* scratch = platformOpenScratchStream(earlier);
    ASSERT_NE(scratch, nullptr);
    std::fclose(scratch);
    EXPECT_EQ(earlier.kind, FailureKind::InUse);
    EXPECT_EQ(earlier.code, 7u);
    EXPECT_STREQ(earlier.text, "an earlier cause");
}

}  // namespace
