// The Win32 layer against the real Windows API (under Wine in the build): the command-line
// tail, the registry's buffer rules and view, what only this layer's file operations do
// (attributes, sharing, handles, volumes), failure causes, the run log and the elevated run.
// The cases every layer passes alike are in ../contract, built into this program too.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "commandline.h"
#include "elevation.h"
#include "platform/platform.h"
#include "runlog/runlog.h"
#include "scratch.h"
#include "win32util.h"

namespace {

// ---- Command line ---------------------------------------------------------------------------

bool noLeadBytes(unsigned char) {
    return false;
}

bool leadByte81(unsigned char byte) {
    return byte == 0x81;
}

TEST(CommandLineTail, SkipsTheProgramNameByTheWindowsRule) {
    struct Case {
        const char* line;
        bool (*isLeadByte)(unsigned char);
        const char* tail;
    } cases[] = {
        {"rosterupdate.exe 1.5", noLeadBytes, "1.5"},
        {"\"C:\\Program Files\\Vintrel Update\\rosterupdate.exe\" 1.5", noLeadBytes, "1.5"},
        // Blanks and control bytes after the name go; trailing blanks and quotes stay.
        {"rosterupdate.exe \t\x01  1.5 \"beta\"  ", noLeadBytes, "1.5 \"beta\"  "},
        // A quoted name ends at its closing quote, even with more letters right after it.
        {"\"C:\\a b\\rosterupdate.exe\"x 1.5", noLeadBytes, "x 1.5"},
        // An unquoted name ends at the first blank, quotes inside it or not.
        {"roster\"up date.exe\" 1.5", noLeadBytes, "date.exe\" 1.5"},
        {"\"rosterupdate.exe 1.5", noLeadBytes, ""},
        {"rosterupdate.exe", noLeadBytes, ""},
        {"rosterupdate.exe   ", noLeadBytes, ""},
        {"", noLeadBytes, ""},
        // The trail byte of a double-byte character is no closing quote.
        {"\"\x81\"x\" 1.5", leadByte81, "1.5"},
        {"\"\x81\"x\" 1.5", noLeadBytes, "x\" 1.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_STREQ(commandLineTail(c.line, c.isLeadByte), c.tail);
    }
    EXPECT_STREQ(commandLineTail(nullptr, noLeadBytes), "");
}

// ---- Causes ---------------------------------------------------------------------------------

// What the calls under test fill in when they fail; each test starts it afresh where it reads it.
Failure failure;

// The cause is `what` followed by the system's text, which has no line break or final period;
// with `whole`, it is exactly `what` (our own reason).
void expectCause(const std::string& what, bool whole = false) {
    std::string text = failure.text;
    if (whole) {
        EXPECT_EQ(text, what);
        return;
    }
    ASSERT_EQ(text.compare(0, what.size(), what), 0) << text;
    std::string reason = text.substr(what.size());
    EXPECT_FALSE(reason.empty()) << text;
    EXPECT_EQ(reason.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(reason.back(), '.') << text;
}

// A path's bytes are the system's ANSI code page, not Windows-1252: on a Czech Windows (1250)
// the byte E8 is "č", where 1252 has "è". The test is also run with LC_ALL=cs_CZ.UTF-8, which
// gives Wine's process that code page.
TEST(PlatformPathText, ReadsThePathInTheSystemsCodePage) {
    const char* const path = "C:\\Games\\Vintrel \xE8\x9Atina";
    const UINT codePage = GetACP();
    SCOPED_TRACE(codePage);
    const char* locale = std::getenv("LC_ALL");
    if (locale != nullptr && std::strncmp(locale, "cs_CZ", 5) == 0) {
        EXPECT_EQ(codePage, 1250u);
    }
    if (codePage == 1250) {
        EXPECT_STREQ(platformPathText(path).text, "C:\\Games\\Vintrel \xC4\x8D\xC5\xA1tina");
    } else if (codePage == 1252) {
        EXPECT_STREQ(platformPathText(path).text, "C:\\Games\\Vintrel \xC3\xA8\xC5\xA1tina");
    } else {
        GTEST_SKIP() << "no expected text for code page " << codePage;
    }
    EXPECT_STREQ(platformPathText(nullptr).text, "");
}

TEST(SystemErrorText, IsTheSystemsSentenceWithoutItsEnd) {
    char text[512];
    systemErrorText(ERROR_ACCESS_DENIED, text, sizeof text);
    std::string access = text;
    EXPECT_FALSE(access.empty());
    EXPECT_EQ(access.find_first_of("\r\n"), std::string::npos) << access;
    EXPECT_NE(access.back(), '.') << access;
    systemErrorText(ERROR_FILE_NOT_FOUND, text, sizeof text);
    EXPECT_NE(access, text) << "two errors, one text";
    // A code the system has no text for.
    systemErrorText(0x2FFFFF00, text, sizeof text);
    EXPECT_STREQ(text, "error 805306112");
    // Cut to the buffer, never past it.
    char small[6];
    std::memset(small, '#', sizeof small);
    systemErrorText(ERROR_ACCESS_DENIED, small, 5);
    EXPECT_EQ(std::strlen(small), 4u);
    EXPECT_EQ(small[5], '#');
}

// ---- Registry -------------------------------------------------------------------------------

constexpr const char* gameKeyPath = "SOFTWARE\\Zarquell\\Vintrel";

void deleteGameKey(REGSAM view) {
    RegDeleteKeyExA(HKEY_LOCAL_MACHINE, gameKeyPath, view, 0);
}

HKEY createGameKey(REGSAM view) {
    HKEY key = nullptr;
    LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, gameKeyPath, 0, nullptr, 0,
                                  KEY_ALL_ACCESS | view, nullptr, &key, nullptr);
    return status == ERROR_SUCCESS ? key : nullptr;
}

// All registry cases share the one key, so they run in one test, one after the other.
TEST(Registry, ReadsTextsThatFitWithTheirNulFromTheThirtyTwoBitView) {
    deleteGameKey(KEY_WOW64_32KEY);
    deleteGameKey(KEY_WOW64_64KEY);
    failure = Failure{};
    EXPECT_EQ(platformOpenGameKey(failure), nullptr) << "no key yet";
    EXPECT_EQ(failure.code, static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(failure.kind, FailureKind::NotFound);
    expectCause(
        "unable to open the registry key 'HKEY_LOCAL_MACHINE\\SOFTWARE\\Zarquell\\Vintrel': ");

    // A key in the 64-bit view only is not the game's: its installer writes the 32-bit view.
    HKEY wrongView = createGameKey(KEY_WOW64_64KEY);
    ASSERT_NE(wrongView, nullptr);
    RegCloseKey(wrongView);
    PlatformKey* seen = platformOpenGameKey(failure);
#ifdef _WIN64
    EXPECT_EQ(seen, nullptr);
#endif
    platformCloseKey(seen);
    deleteGameKey(KEY_WOW64_64KEY);

    HKEY key = createGameKey(KEY_WOW64_32KEY);
    ASSERT_NE(key, nullptr);
    struct Case {
        const char* what;
        DWORD type;
        std::string bytes;  // stored exactly, NUL only where written
        std::size_t bufferSize;
        bool found;
        const char* text;  // when found; otherwise the end of the cause
    } cases[] = {
        {"a text with its NUL", REG_SZ, std::string("German", 7), 256, true, "German"},
        {"exactly fills the buffer with its NUL", REG_SZ, std::string("Czech", 6), 6, true,
         "Czech"},
        {"one byte too long for the buffer", REG_SZ, std::string("Swedish", 8), 7, false,
         ": longer than 6 bytes"},
        // Stored without a NUL. Wine hands a REG_SZ back with one added where it fits, and
        // refuses it as too long where it does not; Windows may hand the bytes back as stored,
        // which the layer then terminates or refuses.
        {"stored without a NUL, with room for one", REG_SZ, std::string("Czech", 5), 6, true,
         "Czech"},
        {"stored without a NUL, filling the buffer", REG_SZ, std::string("Czech", 5), 5, false,
         ": longer than 4 bytes"},
        // Only texts: the game's values are strings.
        {"a number", REG_DWORD, std::string("\x05\0\0\0", 4), 256, false, ": not a text (type 4)"},
        {"bytes", REG_BINARY, std::string("German", 7), 256, false, ": not a text (type 3)"},
        {"an expandable text, not expanded", REG_EXPAND_SZ,
         std::string("%ProgramFiles%\\Vintrel", 23), 260, true, "%ProgramFiles%\\Vintrel"},
        {"an empty text", REG_SZ, std::string("", 1), 260, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(RegSetValueExA(key, "Language", 0, c.type,
                                 reinterpret_cast<const BYTE*>(c.bytes.data()),
                                 static_cast<DWORD>(c.bytes.size())),
                  ERROR_SUCCESS);
        PlatformKey* game = platformOpenGameKey(failure);
        ASSERT_NE(game, nullptr);
        std::vector<char> buffer(c.bufferSize + 1, '#');  // one guard byte past the end
        bool found = platformQueryValue(game, "Language", buffer.data(), c.bufferSize, failure);
        platformCloseKey(game);
        EXPECT_EQ(found, c.found);
        if (c.found) {
            EXPECT_STREQ(buffer.data(), c.text);
        } else {
            expectCause(std::string("unable to read the registry value 'Language' of "
                                    "'HKEY_LOCAL_MACHINE\\SOFTWARE\\Zarquell\\Vintrel'") +
                            c.text,
                        true);
        }
        EXPECT_EQ(buffer[c.bufferSize], '#') << "written past the buffer";
    }

    // Value names are found without regard to case; a missing value is not found.
    const char directory[] = "C:\\Games\\Vintrel";
    ASSERT_EQ(RegSetValueExA(key, "Game Directory", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(directory), sizeof directory),
              ERROR_SUCCESS);
    PlatformKey* game = platformOpenGameKey(failure);
    ASSERT_NE(game, nullptr);
    char buffer[260];
    EXPECT_TRUE(platformQueryValue(game, "game directory", buffer, sizeof buffer, failure));
    EXPECT_STREQ(buffer, directory);
    EXPECT_FALSE(platformQueryValue(game, "Install Path", buffer, sizeof buffer, failure));
    EXPECT_EQ(failure.code, static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
    expectCause(
        "unable to read the registry value 'Install Path' of "
        "'HKEY_LOCAL_MACHINE\\SOFTWARE\\Zarquell\\Vintrel': ");
    platformCloseKey(game);

    RegCloseKey(key);
    deleteGameKey(KEY_WOW64_32KEY);
}

// No key, no name or no buffer is refused as the system refuses an invalid argument, in the
// Linux layer's words, and nothing is written to the buffer.
TEST(Registry, RefusesAMissingKeyNameOrBuffer) {
    // A key that is open for good, and has no such value: the game's key is the other test's.
    PlatformKey* game = reinterpret_cast<PlatformKey*>(HKEY_LOCAL_MACHINE);
    char buffer[16] = "untouched";
    struct Case {
        const char* what;
        PlatformKey* key;
        const char* name;
        char* buffer;
        std::size_t size;
    } cases[] = {
        {"no key", nullptr, "Language", buffer, sizeof buffer},
        {"no name", game, nullptr, buffer, sizeof buffer},
        {"no buffer", game, "Language", nullptr, sizeof buffer},
        {"an empty buffer", game, "Language", buffer, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        failure = Failure{};
        EXPECT_FALSE(platformQueryValue(c.key, c.name, c.buffer, c.size, failure));
        EXPECT_EQ(failure.kind, FailureKind::Other);
        EXPECT_EQ(failure.code, static_cast<unsigned long>(ERROR_INVALID_PARAMETER));
        expectCause("no registry key to read the value from", true);
        EXPECT_STREQ(buffer, "untouched");
    }
}

// ---- Files ----------------------------------------------------------------------------------

// A scratch folder of its own per test (tests run in parallel), under a name no other run has
// used, removed with all the test made in it, whether the test passed or not.

class Scratch : public ScratchFolderTest {
protected:
    // Through the API even under Wine (these tests make no host links), and seen to be gone.
    void TearDown() override {
        if (!folder.empty()) {
            removeTree(folder);
            EXPECT_EQ(GetFileAttributesA(folder.c_str()), INVALID_FILE_ATTRIBUTES)
                << folder << " is left behind";
        }
    }

    // The folder's entries, sorted: shows leftovers such as temporary files.
    std::vector<std::string> listFolder() const {
        return folderEntries(folder);
    }
};

using Names = std::vector<std::string>;

TEST_F(Scratch, CopyOfAReadOnlySourceIsAWritableDatabase) {
    write("update.dbf", "shipped");
    ASSERT_TRUE(SetFileAttributesA(at("update.dbf").c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(copyByPath(at("update.dbf"), at("installed.dbf"), true, failure));
    EXPECT_EQ(read("installed.dbf"), "shipped");
    EXPECT_EQ(GetFileAttributesA(at("installed.dbf").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_EQ(listFolder(), (Names{"installed.dbf", "update.dbf"}));
}

TEST_F(Scratch, ReplaceTakesTheNameOfAnExistingFile) {
    write("snapshot.new", "shipped");
    write("snapshot.dbf", "earlier");
    EXPECT_TRUE(replaceByPath(at("snapshot.new"), at("snapshot.dbf"), failure));
    EXPECT_EQ(read("snapshot.dbf"), "shipped");
    EXPECT_EQ(listFolder(), Names{"snapshot.dbf"});
    // Nothing to take the name: both as they were.
    EXPECT_FALSE(replaceByPath(at("snapshot.new"), at("snapshot.dbf"), failure));
    EXPECT_EQ(failure.kind, FailureKind::NotFound);
    EXPECT_EQ(read("snapshot.dbf"), "shipped");
    EXPECT_EQ(listFolder(), Names{"snapshot.dbf"});
}

// What every layer's causes say is in the shared table; this layer also says which side of a
// copy it could not open.
TEST_F(Scratch, ACopyNamesTheSourceItCouldNotRead) {
    failure = Failure{};
    EXPECT_FALSE(copyByPath(at("missing.dbf"), at("x.dbf"), false, failure));
    EXPECT_EQ(failure.code, static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(failure.kind, FailureKind::NotFound);
    expectCause("unable to open '" + at("missing.dbf") + "' for reading: ");
    EXPECT_EQ(listFolder(), Names{});
}

// The flush to disk of a stream whose handle may not write fails in the system: its cause reads
// as the Linux layer's does.
TEST_F(Scratch, ASyncThatCannotReachTheDiskSaysSo) {
    write("update.dbf", "shipped");
    std::FILE* stream = openByPath(at("update.dbf"), "rb", failure);
    ASSERT_NE(stream, nullptr);
    failure = Failure{};
    EXPECT_FALSE(platformSyncStream(stream, failure));
    EXPECT_EQ(failure.code, static_cast<unsigned long>(ERROR_ACCESS_DENIED));
    expectCause("unable to sync an open file: ");
    std::fclose(stream);
    EXPECT_EQ(read("update.dbf"), "shipped");
}

// A file of `size` bytes that differ from one position to the next, so a copy cut short or
// shifted shows.
std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
    }
    return bytes;
}

// Watches `path` while `operation` runs on another thread: the name must never hold anything
// but the whole file.
void expectOnlyWholeFileUnderName(const std::string& path, std::size_t wholeSize,
                                  const std::function<bool()>& operation) {
    std::atomic<bool> done{false};
    std::atomic<long> partialSightings{0};
    std::atomic<long> looks{0};
    std::thread watcher([&] {
        while (!done.load()) {
            WIN32_FILE_ATTRIBUTE_DATA data;
            if (GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
                unsigned long long size =
                    (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
                if (size != wholeSize) {
                    ++partialSightings;
                }
            }
            ++looks;
        }
    });
    bool ok = operation();
    done = true;
    watcher.join();
    EXPECT_TRUE(ok);
    EXPECT_GT(looks.load(), 1) << "the watcher never looked during the operation";
    EXPECT_EQ(partialSightings.load(), 0) << "a partial file was seen under the target's name";
}

TEST_F(Scratch, CopyNeverShowsAPartialFileUnderTheTargetsName) {
    const std::size_t size = 48u << 20;  // many reads and writes: the copy takes a while
    write("update.dbf", patterned(size));
    expectOnlyWholeFileUnderName(at("installed.dbf"), size, [this] {
        return copyByPath(at("update.dbf"), at("installed.dbf"), true, failure);
    });
    write("other.dbf", patterned(size / 2));
    // Replacing: the name holds the old whole file, then the new whole file.
    std::string old = read("installed.dbf");
    ASSERT_TRUE(copyByPath(at("other.dbf"), at("installed.dbf"), false, failure));
    EXPECT_TRUE(read("installed.dbf") == patterned(size / 2));
    ASSERT_TRUE(copyByPath(at("update.dbf"), at("installed.dbf"), false, failure));
    EXPECT_TRUE(read("installed.dbf") == old);
    EXPECT_EQ(listFolder(), (Names{"installed.dbf", "other.dbf", "update.dbf"}));
}

// The copy's temporary is shared with no one while it is written: a clean-up of leftovers
// running at that moment cannot take it, and no one can rename it away.
TEST_F(Scratch, ATemporaryInUseCannotBeRemovedOrRenamed) {
    wchar_t folderWide[widePathSize];
    ASSERT_TRUE(ansiToWide((folder + "\\").c_str(), folderWide, widePathSize));
    wchar_t name[widePathSize];
    DWORD error = ERROR_SUCCESS;
    HANDLE temp = createTemporary(folderWide, 0, name, error);
    ASSERT_NE(temp, INVALID_HANDLE_VALUE) << error;
    Names entries = listFolder();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(isTemporaryName(entries[0].c_str())) << entries[0];
    EXPECT_FALSE(DeleteFileW(name));
    EXPECT_FALSE(MoveFileW(name, (std::wstring(folderWide) + L"moved.dbf").c_str()));
    {
        HeldFolder held(folder);
        platformRemoveLeftovers(held.folder);
    }
    EXPECT_EQ(listFolder(), entries);
    discardByHandle(temp, nullptr);  // the handle alone removes it
    EXPECT_EQ(listFolder(), Names{});
}

// ---- Across volumes -------------------------------------------------------------------------

// A second scratch folder on another volume: under Wine, drive Z: is the host's root and
// /dev/shm is a file system of its own.
class TwoVolumes : public Scratch {
protected:
    void SetUp() override {
        Scratch::SetUp();
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string why;
        other = makeScratchFolder(info->name(), "Z:\\dev\\shm", why);
        if (other.empty()) {
            GTEST_SKIP() << "no folder on another volume: " << why;
        }
        std::string probe = at("probe");
        write("probe", "x");
        bool moved = MoveFileExA(probe.c_str(), (other + "\\probe").c_str(), 0) != 0;
        DWORD error = GetLastError();
        if (moved) {
            DeleteFileA((other + "\\probe").c_str());
            GTEST_SKIP() << other << " is on the same volume as " << folder;
        }
        DeleteFileA(probe.c_str());
        ASSERT_EQ(error, static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
    }
    void TearDown() override {
        if (!other.empty()) {
            removeTree(other);
            EXPECT_EQ(GetFileAttributesA(other.c_str()), INVALID_FILE_ATTRIBUTES)
                << other << " is left behind";
        }
        Scratch::TearDown();
    }
    Names otherFolder() const {
        return folderEntries(other);
    }
    std::string other;
};

TEST_F(TwoVolumes, RenameMovesTheWholeFileAndNeverAPartialOne) {
    const std::size_t size = 48u << 20;
    std::string bytes = patterned(size);
    write("update.dbf", bytes);
    std::string target = other + "\\installed.dbf";
    expectOnlyWholeFileUnderName(target, size,
                                 [&] { return renameByPath(at("update.dbf"), target, failure); });
    EXPECT_EQ(listFolder(), Names{});
    EXPECT_EQ(otherFolder(), Names{"installed.dbf"});
    std::FILE* moved = std::fopen(target.c_str(), "rb");
    ASSERT_NE(moved, nullptr);
    std::string got(size + 1, '\0');
    EXPECT_EQ(std::fread(&got[0], 1, got.size(), moved), size);
    std::fclose(moved);
    got.resize(size);
    EXPECT_TRUE(got == bytes) << "the moved file differs";
}

TEST_F(TwoVolumes, RenameThatFailsLeavesBothSidesAsTheyWere) {
    write("update.dbf", "shipped");
    std::string taken = other + "\\taken.dbf";
    std::FILE* file = std::fopen(taken.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs("player", file);
    std::fclose(file);

    // An existing target is never replaced.
    EXPECT_FALSE(renameByPath(at("update.dbf"), taken, failure));
    EXPECT_EQ(read("update.dbf"), "shipped");
    EXPECT_EQ(otherFolder(), Names{"taken.dbf"});
}

TEST_F(TwoVolumes, MoveWhoseSourceCannotGoSucceedsAndSaysSo) {
    // A source that cannot be removed once copied (read-only): the copy under the target's name
    // is whole, so the move has happened; the source stays, and the log says so.
    write("update.dbf", "shipped");
    ASSERT_TRUE(SetFileAttributesA(at("update.dbf").c_str(), FILE_ATTRIBUTE_READONLY));
    std::string target = other + "\\installed.dbf";
    logRunStart("test", "");
    EXPECT_TRUE(renameByPath(at("update.dbf"), target, failure));
    ASSERT_TRUE(SetFileAttributesA(at("update.dbf").c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(read("update.dbf"), "shipped");
    EXPECT_EQ(otherFolder(), Names{"installed.dbf"});
    std::FILE* moved = std::fopen(target.c_str(), "rb");
    ASSERT_NE(moved, nullptr);
    char got[16] = "";
    EXPECT_EQ(std::fread(got, 1, sizeof got, moved), 7u);
    std::fclose(moved);
    EXPECT_EQ(std::string(got, 7), "shipped");
    std::string log = runLogText();
    for (const std::string& said : {std::string("stays under its old name as well"), target,
                                    "unable to remove '" + at("update.dbf") + "'"}) {
        EXPECT_NE(log.find(said), std::string::npos) << "'" << said << "' not in: " << log;
    }
}

// ---- Run log --------------------------------------------------------------------------------

// Runs with the scratch folder as the working folder and TMP pointing at its "temp" folder.
class LogFolder : public Scratch {
protected:
    void SetUp() override {
        Scratch::SetUp();
        ASSERT_NE(GetCurrentDirectoryA(sizeof savedDirectory, savedDirectory), 0u);
        ASSERT_TRUE(SetCurrentDirectoryA(folder.c_str()));
        DWORD length = GetEnvironmentVariableA("TMP", savedTmp, sizeof savedTmp);
        hadTmp = length > 0 && length < sizeof savedTmp;
        ASSERT_TRUE(CreateDirectoryA(at("temp").c_str(), nullptr));
        ASSERT_TRUE(SetEnvironmentVariableA("TMP", (at("temp") + "\\").c_str()));
    }
    void TearDown() override {
        SetCurrentDirectoryA(savedDirectory);
        SetEnvironmentVariableA("TMP", hadTmp ? savedTmp : nullptr);
        Scratch::TearDown();
    }
    static bool writeLog(const std::string& report) {
        return platformWriteLog(report.data(), report.size(), failure);
    }
    char savedDirectory[MAX_PATH];
    char savedTmp[MAX_PATH];
    bool hadTmp = false;
};

// Appending whole runs is a case every layer passes (the shared table); this layer also mends a
// log cut off mid-line, and refuses an empty report.
TEST_F(LogFolder, StartsEachRunOnALineOfItsOwn) {
    // A log cut off mid-line: the next run still starts on a line of its own.
    write("rosterupdate.log", "cut off");
    ASSERT_TRUE(writeLog("third run\n"));
    EXPECT_EQ(read("rosterupdate.log"), "cut off\nthird run\n");
    EXPECT_EQ(listFolder(), (Names{"rosterupdate.log", "temp"}));
    EXPECT_FALSE(platformWriteLog("", 0, failure));
}

TEST_F(LogFolder, DropsTheOldestWholeRunsPastTheLimit) {
    // Runs of 1000 bytes each, numbered, to fill the log up to just under the limit.
    std::string log;
    int runs = 0;
    while (log.size() + 1000 <= logMaxSize) {
        char head[32];
        std::snprintf(head, sizeof head, "run %06d", runs++);
        std::string run = head;
        run += "\n  " + std::string(1000 - run.size() - 4, 'x') + "\n";
        log += run;
    }
    write("rosterupdate.log", log);
    std::string report = "newest run\n  " + std::string(2500, 'y') + "\n";
    ASSERT_TRUE(writeLog(report));
    std::string after = read("rosterupdate.log");
    std::size_t keepFrom = logKeepFrom(log.data(), log.size(), report.size(), logMaxSize);
    ASSERT_GT(keepFrom, 0u);
    EXPECT_LE(after.size(), logMaxSize);
    EXPECT_EQ(after.compare(0, 4, "run "), 0) << "starts at a run";
    EXPECT_TRUE(after == log.substr(keepFrom) + report);
    std::size_t tooMany = log.size() + report.size() - logMaxSize;
    EXPECT_EQ(keepFrom, (tooMany + 999) / 1000 * 1000) << "only the runs that had to go";
    EXPECT_EQ(listFolder(), (Names{"rosterupdate.log", "temp"}));
}

TEST_F(LogFolder, GoesToTheTemporaryFolderWhenTheWorkingFolderCannotTakeIt) {
    // A folder of the log's name: nothing can be written under that name.
    ASSERT_TRUE(CreateDirectoryA(at("rosterupdate.log").c_str(), nullptr));
    ASSERT_TRUE(writeLog("a run\n"));
    EXPECT_EQ(read("temp\\rosterupdate.log"), "a run\n");

    ASSERT_TRUE(SetEnvironmentVariableA("TMP", (at("missing") + "\\").c_str()));
    failure = Failure{};
    EXPECT_FALSE(writeLog("lost run\n"));
    expectCause("unable to write the log '" + at("missing") + "\\rosterupdate.log': ");
    EXPECT_EQ(read("temp\\rosterupdate.log"), "a run\n");
}

// ---- Elevation ------------------------------------------------------------------------------

TEST(Elevation, DecidesFromTheWriteCheckTheProcessAndThePrompt) {
    struct Case {
        DWORD writeCheck;
        bool elevated;
        DWORD shellExecute;
        PlatformElevation outcome;
    } cases[] = {
        {ERROR_SUCCESS, false, ERROR_SUCCESS, PlatformElevation::NotNeeded},
        {ERROR_ACCESS_DENIED, false, ERROR_SUCCESS, PlatformElevation::Ran},
        {ERROR_ACCESS_DENIED, false, ERROR_CANCELLED, PlatformElevation::Declined},
        // Could not start it at all: this run goes on and meets the refusal itself.
        {ERROR_ACCESS_DENIED, false, ERROR_FILE_NOT_FOUND, PlatformElevation::NotNeeded},
        {ERROR_ACCESS_DENIED, false, ERROR_ACCESS_DENIED, PlatformElevation::NotNeeded},
        // An elevated process never starts another.
        {ERROR_ACCESS_DENIED, true, ERROR_SUCCESS, PlatformElevation::NotNeeded},
        {ERROR_ACCESS_DENIED, true, ERROR_CANCELLED, PlatformElevation::NotNeeded},
        // Rights would not help: a missing folder or disk, a name in use.
        {ERROR_PATH_NOT_FOUND, false, ERROR_SUCCESS, PlatformElevation::NotNeeded},
        {ERROR_FILE_NOT_FOUND, false, ERROR_SUCCESS, PlatformElevation::NotNeeded},
        {ERROR_NOT_READY, false, ERROR_SUCCESS, PlatformElevation::NotNeeded},
        {ERROR_WRITE_PROTECT, false, ERROR_SUCCESS, PlatformElevation::NotNeeded},
        {ERROR_SHARING_VIOLATION, false, ERROR_SUCCESS, PlatformElevation::NotNeeded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "write check " << c.writeCheck << ", elevated "
                                          << c.elevated << ", start " << c.shellExecute);
        EXPECT_EQ(elevationDecision(c.writeCheck, c.elevated, c.shellExecute), c.outcome);
        EXPECT_EQ(elevatedRunCalledFor(c.writeCheck, c.elevated),
                  c.writeCheck == ERROR_ACCESS_DENIED && !c.elevated);
    }
}

TEST_F(Scratch, WriteCheckLeavesNothingAndTellsAMissingFolder) {
    EXPECT_EQ(folderWriteCheck(folder.c_str()), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(folderWriteCheck((folder + "\\").c_str()), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(listFolder(), Names{});
    EXPECT_EQ(folderWriteCheck(at("missing").c_str()), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // A writable folder needs no elevated run, elevated or not. (What an elevated run makes of
    // a missing one is in elevation_test.cpp.)
    int status = 12345;
    EXPECT_EQ(platformElevateIfNeeded(folder.c_str(), status, failure),
              PlatformElevation::NotNeeded);
    releaseDatabaseFolders();
    EXPECT_EQ(status, 12345);
    EXPECT_EQ(listFolder(), Names{});
}

// The elevated run itself, with a helper in the program's place that records what it got.
// (Under Wine every process is elevated already, so the layer never gets here by itself.)
TEST_F(Scratch, ElevatedRunGetsTheSameTailAndFolderAndItsStatusComesBack) {
    wchar_t helper[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, helper, MAX_PATH);
    ASSERT_GT(length, 0u);
    std::wstring path(helper, length);
    path = path.substr(0, path.find_last_of(L'\\') + 1) + L"recordrun.exe";
    ASSERT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
    char savedDirectory[MAX_PATH];
    ASSERT_NE(GetCurrentDirectoryA(sizeof savedDirectory, savedDirectory), 0u);
    ASSERT_TRUE(SetCurrentDirectoryA(folder.c_str()));

    std::vector<std::string> tails = {"0", "-1", "7 \"two words\"  trailing  ", "42\t1.5"};
    if (GetACP() == 1252) {
        tails.push_back("3 Mise \xE0 jour");  // a letter of the system's code page
    }
    int statuses[] = {0, -1, 7, 42, 3};
    for (std::size_t i = 0; i < tails.size(); ++i) {
        SCOPED_TRACE(tails[i]);
        DeleteFileA(at("record.txt").c_str());
        int status = 12345;
        EXPECT_EQ(runElevated(path.c_str(), tails[i].c_str(), status, failure),
                  PlatformElevation::Ran);
        EXPECT_EQ(status, statuses[i]);
        EXPECT_EQ(read("record.txt"), tails[i] + "\n" + folder + "\n");
    }
    SetCurrentDirectoryA(savedDirectory);

    // A program that is not there is not started; the run goes on.
    int status = 12345;
    EXPECT_EQ(runElevated(L"C:\\no such folder\\rosterupdate.exe", "1.5", status, failure),
              PlatformElevation::NotNeeded);
    EXPECT_EQ(status, 12345);
}

}  // namespace
