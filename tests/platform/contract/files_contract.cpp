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
#include <memory>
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

// The seam by path, for cases about what a call does rather than how its folder is reached:
// the folder of the path is held for the one call. A path with no backslash is a name in the
// working folder. A folder that cannot be opened fails the call with that cause.
struct FolderCloser {
    void operator()(PlatformFolder* folder) const {
        platformCloseFolder(folder);
    }
};
using HeldFolder = std::unique_ptr<PlatformFolder, FolderCloser>;

HeldFolder holdFolder(const std::string& directory, Failure& cause) {
    return HeldFolder(platformOpenFolder(directory.c_str(), cause));
}

std::string folderOf(const std::string& path) {
    const std::size_t at = path.find_last_of('\\');
    return at == std::string::npos ? std::string() : path.substr(0, at + 1);
}

std::string nameOf(const std::string& path) {
    const std::size_t at = path.find_last_of('\\');
    return at == std::string::npos ? path : path.substr(at + 1);
}

std::FILE* openAt(const std::string& path, const char* mode, Failure& cause) {
    HeldFolder folder = holdFolder(folderOf(path), cause);
    return folder ? platformOpenStream(folder.get(), nameOf(path).c_str(), mode, cause) : nullptr;
}

bool copyAt(const std::string& source, const std::string& target, bool failIfExists,
            Failure& cause) {
    HeldFolder from = holdFolder(folderOf(source), cause);
    HeldFolder to = from ? holdFolder(folderOf(target), cause) : nullptr;
    return to && platformCopyFile(from.get(), nameOf(source).c_str(), to.get(),
                                  nameOf(target).c_str(), failIfExists, cause);
}

bool renameAt(const std::string& source, const std::string& target, Failure& cause) {
    HeldFolder from = holdFolder(folderOf(source), cause);
    HeldFolder to = from ? holdFolder(folderOf(target), cause) : nullptr;
    return to && platformRenameFile(from.get(), nameOf(source).c_str(), to.get(),
                                    nameOf(target).c_str(), cause);
}

bool deleteAt(const std::string& path, Failure& cause) {
    HeldFolder folder = holdFolder(folderOf(path), cause);
    return folder && platformDeleteFile(folder.get(), nameOf(path).c_str(), cause);
}

bool lookUpAt(const std::string& path, PlatformEntry& entry, Failure& cause) {
    entry = PlatformEntry{PlatformEntryKind::Other, 0, 0, 0, 0, 0};
    HeldFolder folder = holdFolder(folderOf(path), cause);
    return folder && platformLookUp(folder.get(), nameOf(path).c_str(), entry, cause);
}

// What the name of `path` holds; Other when that could not be told.
PlatformEntryKind kindAt(const std::string& path) {
    Failure cause;
    PlatformEntry entry;
    return lookUpAt(path, entry, cause) ? entry.kind : PlatformEntryKind::Other;
}

bool syncAt(const std::string& directory, Failure& cause) {
    HeldFolder folder = holdFolder(directory, cause);
    return folder && platformSyncFolder(folder.get(), cause);
}

void removeLeftoversAt(const std::string& directory) {
    Failure ignored;
    HeldFolder folder = holdFolder(directory, ignored);
    platformRemoveLeftovers(folder.get());
}

bool checkHeldAt(const std::string& path, bool& held, Failure& cause) {
    HeldFolder folder = holdFolder(folderOf(path), cause);
    return folder && platformCheckHeld(folder.get(), nameOf(path).c_str(), held, cause);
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
        EXPECT_EQ(copyAt(updateName, layerPath(installed), c.failIfExists, failure), c.copied);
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
        EXPECT_FALSE(copyAt(c.source, layerPath(c.target), c.failIfExists, failure));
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
    std::FILE* update = openAt(updateName, "r+b", failure);
    ASSERT_NE(update, nullptr) << failure.text;
    EXPECT_TRUE(copyAt(updateName, layerPath("db\\lastupdateq7000.dbf"), false, failure))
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
        EXPECT_EQ(renameAt(updateName, layerPath(installed), failure), !targetExists);
        EXPECT_TRUE(layerRead(installed) == (targetExists ? installedBytes : updateBytes));
        EXPECT_EQ(layerList("work"), targetExists ? Names{"vntq7000.dbf"} : Names{});
        if (targetExists) {
            EXPECT_TRUE(layerRead("work\\vntq7000.dbf") == updateBytes);
        }
        EXPECT_EQ(layerList("db"), Names{"vntq7000.dbf"});
    }
    EXPECT_FALSE(renameAt("missing.dbf", layerPath("db\\other.dbf"), failure));
    EXPECT_EQ(layerList("db"), Names{"vntq7000.dbf"});
}

TEST_F(Contract, DeletesFilesOnly) {
    ASSERT_TRUE(layerWrite("db\\_vntq7000.dbf", "x"));
    EXPECT_TRUE(deleteAt(layerPath("db\\_VNTQ7000.DBF"), failure));
    EXPECT_EQ(layerList("db"), Names{});
    EXPECT_FALSE(deleteAt(layerPath("db\\_vntq7000.dbf"), failure));
    EXPECT_FALSE(deleteAt(layerPath("db"), failure));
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
            EXPECT_EQ(openAt(path, mode, cause), nullptr);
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
    std::FILE* update = openAt("VNTQ7000.DBF", "r+b", failure);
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

// One look at a name answers what it holds, and for a file who it is: a second name of the
// file (a hard link) is the same file, another file with the same bytes is not.
TEST_F(Contract, LookUpTellsWhatANameHoldsAndWhichFileItIs) {
    ASSERT_TRUE(layerWrite(installed, installedBytes));
    ASSERT_TRUE(layerWrite("db\\twin.dbf", installedBytes));
    ASSERT_TRUE(layerMakeFolder("db\\_vntq7000.dbf"));
    const bool hardLinks = layerMakeHardLink("db\\hard.dbf", installed);
    struct Case {
        std::string path;
        PlatformEntryKind kind;
    };
    const Case cases[] = {
        {layerPath(installed), PlatformEntryKind::File},
        {layerPath("DB\\VNTQ7000.DBF"), PlatformEntryKind::File},
        {layerPath("db\\_vntq7000.dbf"), PlatformEntryKind::Folder},
        {layerPath("db\\lastupdateq7000.dbf"), PlatformEntryKind::None},
        {updateName, PlatformEntryKind::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        PlatformEntry entry;
        EXPECT_TRUE(lookUpAt(c.path, entry, failure)) << failure.text;
        EXPECT_EQ(entry.kind, c.kind);
        if (c.kind == PlatformEntryKind::File) {
            EXPECT_EQ(entry.size, installedBytes.size());
            EXPECT_EQ(entry.links, hardLinks ? 2u : 1u);
        }
        if (c.kind == PlatformEntryKind::None) {
            EXPECT_EQ(entry.volume + entry.file + entry.size + entry.links, 0u);
            EXPECT_EQ(entry.lastWrite, 0);
        }
    }
    PlatformEntry file;
    PlatformEntry twin;
    ASSERT_TRUE(lookUpAt(layerPath(installed), file, failure)) << failure.text;
    ASSERT_TRUE(lookUpAt(layerPath("db\\twin.dbf"), twin, failure)) << failure.text;
    EXPECT_EQ(file.volume, twin.volume);
    EXPECT_NE(file.file, twin.file);
    // A folder that is not there holds no name to look at.
    PlatformEntry entry;
    Failure cause;
    EXPECT_FALSE(lookUpAt(layerPath("nodb\\vntq7000.dbf"), entry, cause));
    EXPECT_EQ(cause.kind, FailureKind::NotFound) << cause.text;
    if (!hardLinks) {
        GTEST_SKIP() << "no hard links here";
    }
    PlatformEntry second;
    ASSERT_TRUE(lookUpAt(layerPath("db\\hard.dbf"), second, failure)) << failure.text;
    EXPECT_EQ(second.volume, file.volume);
    EXPECT_EQ(second.file, file.file);
    EXPECT_EQ(second.lastWrite, file.lastWrite);
}

// A write in place changes what a look-up gives, though the file stays the same one.
TEST_F(Contract, LookUpSeesAWriteInPlace) {
    ASSERT_TRUE(layerWrite(installed, installedBytes));
    PlatformEntry before;
    ASSERT_TRUE(lookUpAt(layerPath(installed), before, failure)) << failure.text;
    std::FILE* stream = openAt(layerPath(installed), "r+b", failure);
    ASSERT_NE(stream, nullptr) << failure.text;
    ASSERT_EQ(std::fseek(stream, 0, SEEK_END), 0);
    ASSERT_EQ(std::fwrite("more", 1, 4, stream), 4u);
    ASSERT_EQ(std::fclose(stream), 0);
    PlatformEntry after;
    ASSERT_TRUE(lookUpAt(layerPath(installed), after, failure)) << failure.text;
    EXPECT_EQ(after.file, before.file);
    EXPECT_EQ(after.size, before.size + 4);
}

// Opening a folder: one that is there, in any case and with or without its backslash, or the
// working folder; not a file, nor one that is not there.
TEST_F(Contract, OpensFoldersOnly) {
    ASSERT_TRUE(layerWrite(installed, installedBytes));
    struct Case {
        std::string directory;
        bool opens;
    };
    const Case cases[] = {
        {layerPath("db"), true},        {layerPath("db") + "\\", true},
        {layerPath("DB"), true},        {"", true},
        {layerPath(installed), false},  {layerPath("nodb"), false},
        {layerPath("nodb\\db"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory);
        Failure cause;
        PlatformFolder* folder = platformOpenFolder(c.directory.c_str(), cause);
        EXPECT_EQ(folder != nullptr, c.opens) << cause.text;
        if (folder != nullptr) {
            EXPECT_EQ(std::string(platformFolderPath(folder)), c.directory);
        } else {
            EXPECT_EQ(cause.kind, FailureKind::NotFound) << cause.text;
        }
        platformCloseFolder(folder);
    }
}

// A name is one component of a held folder: anything else is refused by every operation, as an
// invalid argument, and nothing changes.
TEST_F(Contract, NamesThatAreNoSingleComponentAreRefused) {
    ASSERT_TRUE(layerWrite(installed, installedBytes));
    ASSERT_TRUE(layerMakeFolder("db\\sub"));
    ASSERT_TRUE(layerWrite("db\\sub\\vntq7000.dbf", "below"));
    HeldFolder held = holdFolder(layerPath("db"), failure);
    ASSERT_TRUE(held) << failure.text;
    PlatformFolder* folder = held.get();
    for (const char* name : {"", ".", "..", "sub/vntq7000.dbf", "sub\\vntq7000.dbf",
                             "..\\db\\vntq7000.dbf", "/etc/passwd", "vntq7000.dbf\\"}) {
        SCOPED_TRACE(std::string("'") + name + "'");
        auto refused = [&](bool done, const Failure& cause) {
            EXPECT_FALSE(done);
            EXPECT_EQ(cause.kind, FailureKind::Other) << cause.text;
            EXPECT_EQ(cause.code, layerCodes().invalidParameter) << cause.text;
        };
        Failure cause;
        PlatformEntry entry;
        refused(platformLookUp(folder, name, entry, cause), cause);
        refused(platformOpenStream(folder, name, "rb", cause) != nullptr, cause);
        refused(platformCopyFile(folder, name, folder, "copy.dbf", true, cause), cause);
        refused(platformCopyFile(folder, "vntq7000.dbf", folder, name, false, cause), cause);
        refused(platformRenameFile(folder, name, folder, "renamed.dbf", cause), cause);
        refused(platformRenameFile(folder, "vntq7000.dbf", folder, name, cause), cause);
        refused(platformReplaceFile(folder, "vntq7000.dbf", name, cause), cause);
        refused(platformDeleteFile(folder, name, cause), cause);
        int count = 0;
        refused(platformCountSpellings(folder, name, count, cause), cause);
        bool yes = false;
        refused(platformCheckHeld(folder, name, yes, cause), cause);
        PlatformProcess writer;
        refused(platformFindWriter(folder, name, yes, writer, cause), cause);
    }
    EXPECT_EQ(layerList("db"), (Names{"sub", "vntq7000.dbf"}));
    EXPECT_EQ(layerRead("db\\sub\\vntq7000.dbf"), "below");
    EXPECT_TRUE(layerRead(installed) == installedBytes);
}

TEST_F(Contract, SyncsFoldersThatExist) {
    EXPECT_TRUE(syncAt(layerPath("db"), failure)) << failure.text;
    EXPECT_TRUE(syncAt(layerPath("db\\"), failure)) << failure.text;
    EXPECT_TRUE(syncAt(layerPath("DB"), failure)) << failure.text;
    EXPECT_TRUE(syncAt("", failure)) << failure.text;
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
    std::FILE* first = openAt(layerPath(installed), "rb", failure);
    ASSERT_NE(first, nullptr) << failure.text;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.other);
        std::FILE* other = openAt(c.other, "r+b", failure);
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
    EXPECT_EQ(kindAt(layerPath(installed)), PlatformEntryKind::File);
    EXPECT_EQ(kindAt(layerPath("db\\hard.dbf")),
              hardLinks ? PlatformEntryKind::File : PlatformEntryKind::None)
        << "a hard link is a file";
    if (!layerMakeSymbolicLink("db\\linked.dbf", "vntq7000.dbf", false) ||
        !layerMakeSymbolicLink("db\\dangling.dbf", "nowhere.dbf", false) ||
        !layerMakeSymbolicLink("dblink", "db", true)) {
        GTEST_SKIP() << "this system makes no symbolic links here";
    }
    struct Case {
        const char* name;
        PlatformEntryKind kind;
    };
    const Case cases[] = {
        {"db\\linked.dbf", PlatformEntryKind::Link},
        {"db\\dangling.dbf", PlatformEntryKind::Link},
        {"dblink", PlatformEntryKind::Link},
        // A file reached through a linked folder is not a link itself: the folder is followed
        // once, when it is opened.
        {"dblink\\vntq7000.dbf", PlatformEntryKind::File},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kindAt(layerPath(c.name)), c.kind);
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
        removeLeftoversAt(layerPath(spelling));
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
    removeLeftoversAt(layerPath("db"));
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
    removeLeftoversAt(layerPath("db"));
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

// Whether a new file can be made in a held folder, by the probe's own temporary, which never
// stays.
TEST_F(Contract, ProbeTellsWhetherAFolderTakesNewFiles) {
    ASSERT_TRUE(layerMakeFolder("ro"));
    ASSERT_TRUE(layerWrite("ro\\vntq7000.dbf", installedBytes));
    const bool readOnly = layerMakeFolderReadOnly("ro");
    struct Case {
        const char* what;
        std::string directory;
        bool takes;
        FailureKind kind;
    };
    std::vector<Case> cases = {
        {"a folder that takes files", layerPath("db"), true, FailureKind::None},
        {"the working folder", "", true, FailureKind::None},
    };
    if (readOnly) {
        cases.push_back({"a read-only folder", layerPath("ro"), false, FailureKind::AccessDenied});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeldFolder folder = holdFolder(c.directory, failure);
        ASSERT_TRUE(folder) << failure.text;
        Failure cause;
        EXPECT_EQ(platformProbeFolder(folder.get(), cause), c.takes) << cause.text;
        EXPECT_EQ(cause.kind, c.kind) << cause.text;
        if (!c.takes) {
            const std::string start = "unable to create a file in the folder '" + c.directory;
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
    enum class Open { Not, WithoutHolding, Held, WrittenSharingDeletion, HeldForAMoment };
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
        // On Windows it does not stop a rename, and writes on into whatever the file became.
        {"written by a program that shares deletion", installed, Open::WrittenSharingDeletion,
         true},
        {"held for a moment", installed, Open::HeldForAMoment, false},
        {"a missing file", "db\\missing.dbf", Open::Not, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.open == Open::WithoutHolding) {
            ASSERT_TRUE(layerOpenWithoutHolding(c.name));
        } else if (c.open == Open::WrittenSharingDeletion) {
            ASSERT_TRUE(layerHoldSharingDeletion(c.name));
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
        EXPECT_TRUE(checkHeldAt(layerPath(c.name), held, cause)) << cause.text;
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

// ---- The lock ---------------------------------------------------------------------------------

// The lock is one file in the folder, made by the first lock and kept for good, empty: every run
// locks the same file, whichever build it is. Two locks in one process keep each other out as
// two runs do. The lock file is what a failed lock may leave, nothing else.
TEST_F(Contract, LockIsTheFirstByteOfOneFileThatStays) {
    ASSERT_TRUE(layerWrite(installed, installedBytes));
    HeldFolder db = holdFolder(layerPath("db"), failure);
    ASSERT_TRUE(db) << failure.text;
    PlatformFolderLock* lock = platformLockFolder(db.get(), 0, failure);
    ASSERT_NE(lock, nullptr) << failure.text;
    EXPECT_EQ(layerList("db"), (Names{platformLockFileName, "vntq7000.dbf"}));

    HeldFolder again = holdFolder(layerPath("db"), failure);
    ASSERT_TRUE(again) << failure.text;
    Failure held;
    PlatformFolderLock* second = platformLockFolder(again.get(), 100, held);
    EXPECT_EQ(second, nullptr);
    platformUnlockFolder(second);
    EXPECT_EQ(held.kind, FailureKind::InUse) << held.text;

    platformUnlockFolder(lock);
    EXPECT_EQ(layerList("db"), (Names{platformLockFileName, "vntq7000.dbf"}));
    PlatformFolderLock* retaken = platformLockFolder(again.get(), 0, failure);
    EXPECT_NE(retaken, nullptr) << failure.text;
    platformUnlockFolder(retaken);
    EXPECT_EQ(layerRead(std::string("db\\") + platformLockFileName), "");
    EXPECT_EQ(layerRead(installed), installedBytes);
    EXPECT_EQ(layerList("work"), Names{});
}

// A folder under the lock file's name is no lock file: not taken, and no other run's lock
// either, since no run can lock by it.
TEST_F(Contract, LockFileNameThatHoldsAFolderIsNoLock) {
    ASSERT_TRUE(layerMakeFolder(std::string("db\\") + platformLockFileName));
    HeldFolder db = holdFolder(layerPath("db"), failure);
    ASSERT_TRUE(db) << failure.text;
    PlatformFolderLock* lock = platformLockFolder(db.get(), 2000, failure);
    EXPECT_EQ(lock, nullptr);
    platformUnlockFolder(lock);
    EXPECT_NE(failure.kind, FailureKind::InUse) << failure.text;
    EXPECT_NE(std::string(failure.text).find(platformLockFileName), std::string::npos)
        << failure.text;
    EXPECT_EQ(layerList("db"), Names{platformLockFileName});
    EXPECT_EQ(layerList(std::string("db\\") + platformLockFileName), Names{});
}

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
         [&](Failure& f) { return copyAt(missing, target, true, f); },
         codes.fileNotFound,
         FailureKind::NotFound,
         "unable to open " + layerShown(missing),
         {}},
        {"copy onto an existing target",
         [&](Failure& f) { return copyAt(update, target, true, f); },
         codes.alreadyExists,
         FailureKind::AlreadyExists,
         "unable to rename " + layerShownTemporary(installed),
         {" to " + layerShown(target) + ": "}},
        {"rename onto an existing name",
         [&](Failure& f) { return renameAt(update, target, f); },
         codes.alreadyExists,
         FailureKind::AlreadyExists,
         "unable to rename " + layerShown(update) + " to " + layerShown(target) + ": ",
         {}},
        {"rename of a missing file",
         [&](Failure& f) { return renameAt(missing, other, f); },
         codes.fileNotFound,
         FailureKind::NotFound,
         "unable to rename " + layerShown(missing) + " to " + layerShown(other) + ": ",
         {}},
        {"removal of a missing file",
         [&](Failure& f) { return deleteAt(missing, f); },
         codes.fileNotFound,
         FailureKind::NotFound,
         "unable to remove " + layerShown(missing) + ": ",
         {}},
        {"stream on a missing file",
         [&](Failure& f) { return openAt(missing, "rb", f) != nullptr; },
         codes.fileNotFound,
         FailureKind::NotFound,
         "unable to open " + layerShown(missing) + ": ",
         {}},
        {"opening a missing folder",
         [&](Failure& f) { return holdFolder(layerPath("db\\missing"), f) != nullptr; },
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
    std::FILE* stream = openAt(updateName, "r+b", failure);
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

// A null folder, name, stream, mode or report is refused with a cause of its own, as the system
// refuses an invalid argument, and nothing is made.
TEST_F(Contract, NullArgumentsAreRefusedWithACause) {
    ASSERT_TRUE(layerWrite("work\\vntq7000.dbf", "shipped"));
    HeldFolder work = holdFolder("", failure);
    ASSERT_TRUE(work) << failure.text;
    HeldFolder db = holdFolder(layerPath("db"), failure);
    ASSERT_TRUE(db) << failure.text;
    PlatformFolder* w = work.get();
    PlatformFolder* d = db.get();
    std::FILE* stream = platformOpenStream(w, updateName, "rb", failure);
    ASSERT_NE(stream, nullptr) << failure.text;
    bool flag = true;
    int count = 0;
    PlatformEntry entry;
    PlatformProcess writer;
    struct Case {
        const char* what;
        std::function<bool(Failure&)> step;
    };
    const Case cases[] = {
        {"folder of no path",
         [&](Failure& f) { return platformOpenFolder(nullptr, f) != nullptr; }},
        {"open in no folder",
         [&](Failure& f) { return platformOpenStream(nullptr, updateName, "rb", f) != nullptr; }},
        {"open of no name",
         [&](Failure& f) { return platformOpenStream(w, nullptr, "rb", f) != nullptr; }},
        {"open with no mode",
         [&](Failure& f) { return platformOpenStream(w, updateName, nullptr, f) != nullptr; }},
        {"sync of no stream", [&](Failure& f) { return platformSyncStream(nullptr, f); }},
        {"copy from no folder",
         [&](Failure& f) { return platformCopyFile(nullptr, updateName, d, "x.dbf", true, f); }},
        {"copy of no source",
         [&](Failure& f) { return platformCopyFile(w, nullptr, d, "x.dbf", true, f); }},
        {"copy into no folder",
         [&](Failure& f) { return platformCopyFile(w, updateName, nullptr, "x.dbf", true, f); }},
        {"copy to no target",
         [&](Failure& f) { return platformCopyFile(w, updateName, d, nullptr, false, f); }},
        {"rename from no folder",
         [&](Failure& f) { return platformRenameFile(nullptr, updateName, d, "x.dbf", f); }},
        {"rename of no source",
         [&](Failure& f) { return platformRenameFile(w, nullptr, d, "x.dbf", f); }},
        {"rename into no folder",
         [&](Failure& f) { return platformRenameFile(w, updateName, nullptr, "x.dbf", f); }},
        {"rename to no target",
         [&](Failure& f) { return platformRenameFile(w, updateName, d, nullptr, f); }},
        {"replacement in no folder",
         [&](Failure& f) { return platformReplaceFile(nullptr, updateName, "x.dbf", f); }},
        {"replacement of no source",
         [&](Failure& f) { return platformReplaceFile(w, nullptr, "x.dbf", f); }},
        {"replacement of no target",
         [&](Failure& f) { return platformReplaceFile(w, updateName, nullptr, f); }},
        {"removal in no folder",
         [&](Failure& f) { return platformDeleteFile(nullptr, updateName, f); }},
        {"removal of no name", [&](Failure& f) { return platformDeleteFile(w, nullptr, f); }},
        {"look-up in no folder",
         [&](Failure& f) { return platformLookUp(nullptr, updateName, entry, f); }},
        {"look-up of no name", [&](Failure& f) { return platformLookUp(w, nullptr, entry, f); }},
        {"sync of no folder", [&](Failure& f) { return platformSyncFolder(nullptr, f); }},
        {"comparison with no first stream",
         [&](Failure& f) { return platformSameFile(nullptr, stream, flag, f); }},
        {"comparison with no second stream",
         [&](Failure& f) { return platformSameFile(stream, nullptr, flag, f); }},
        {"log of no report", [&](Failure& f) { return platformWriteLog(nullptr, 5, f); }},
        {"spellings in no folder",
         [&](Failure& f) { return platformCountSpellings(nullptr, updateName, count, f); }},
        {"spellings of no name",
         [&](Failure& f) { return platformCountSpellings(w, nullptr, count, f); }},
        {"probe of no folder", [&](Failure& f) { return platformProbeFolder(nullptr, f); }},
        {"held check in no folder",
         [&](Failure& f) { return platformCheckHeld(nullptr, updateName, flag, f); }},
        {"held check of no name",
         [&](Failure& f) { return platformCheckHeld(w, nullptr, flag, f); }},
        {"writer search in no folder",
         [&](Failure& f) { return platformFindWriter(nullptr, updateName, flag, writer, f); }},
        {"writer search of no name",
         [&](Failure& f) { return platformFindWriter(w, nullptr, flag, writer, f); }},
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
    // Those that let go or clean up ignore a null.
    platformRemoveLeftovers(nullptr);
    platformUnlockFolder(nullptr);
    platformCloseFolder(nullptr);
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
    ASSERT_TRUE(copyAt(updateName, target, true, earlier));
    ASSERT_TRUE(copyAt(updateName, target, false, earlier));
    PlatformEntry entry;
    ASSERT_TRUE(lookUpAt(target, entry, earlier));
    ASSERT_TRUE(lookUpAt(layerPath("db\\missing.dbf"), entry, earlier));
    std::FILE* first = openAt(target, "r+b", earlier);
    std::FILE* second = openAt(updateName, "rb", earlier);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    bool same = true;
    ASSERT_TRUE(platformSameFile(first, second, same, earlier));
    ASSERT_TRUE(platformSyncStream(first, earlier));
    std::fclose(first);
    std::fclose(second);
    ASSERT_TRUE(syncAt(layerPath("db"), earlier));
    ASSERT_TRUE(renameAt(target, layerPath("db\\moved.dbf"), earlier));
    ASSERT_TRUE(deleteAt(layerPath("db\\moved.dbf"), earlier));
    ASSERT_TRUE(platformWriteLog("a run\n", 6, earlier));
    std::FILE* scratch = platformOpenScratchStream(earlier);
    ASSERT_NE(scratch, nullptr);
    std::fclose(scratch);
    EXPECT_EQ(earlier.kind, FailureKind::InUse);
    EXPECT_EQ(earlier.code, 7u);
    EXPECT_STREQ(earlier.text, "an earlier cause");
}

}  // namespace
