// The Win32 layer against the real Windows API (under Wine in the build): the command-line
// tail, the registry's buffer rules and view, and the file operations' all-or-nothing
// behaviour.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "commandline.h"
#include "platform/platform.h"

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
    EXPECT_EQ(platformOpenGameKey(), nullptr) << "no key yet";

    // A key in the 64-bit view only is not the game's: its installer writes the 32-bit view.
    HKEY wrongView = createGameKey(KEY_WOW64_64KEY);
    ASSERT_NE(wrongView, nullptr);
    RegCloseKey(wrongView);
    PlatformKey* seen = platformOpenGameKey();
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
        const char* text;
    } cases[] = {
        {"a text with its NUL", REG_SZ, std::string("German", 7), 256, true, "German"},
        {"exactly fills the buffer with its NUL", REG_SZ, std::string("Czech", 6), 6, true,
         "Czech"},
        {"one byte too long for the buffer", REG_SZ, std::string("Swedish", 8), 7, false, ""},
        // Stored without a NUL. Wine hands a REG_SZ back with one added where it fits, and
        // refuses it as too long where it does not; Windows may hand the bytes back as stored,
        // which the layer then terminates or refuses.
        {"stored without a NUL, with room for one", REG_SZ, std::string("Czech", 5), 6, true,
         "Czech"},
        {"stored without a NUL, filling the buffer", REG_SZ, std::string("Czech", 5), 5, false, ""},
        // Only texts: the game's values are strings.
        {"a number", REG_DWORD, std::string("\x05\0\0\0", 4), 256, false, ""},
        {"bytes", REG_BINARY, std::string("German", 7), 256, false, ""},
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
        PlatformKey* game = platformOpenGameKey();
        ASSERT_NE(game, nullptr);
        std::vector<char> buffer(c.bufferSize + 1, '#');  // one guard byte past the end
        bool found = platformQueryValue(game, "Language", buffer.data(), c.bufferSize);
        platformCloseKey(game);
        EXPECT_EQ(found, c.found);
        if (c.found) {
            EXPECT_STREQ(buffer.data(), c.text);
        }
        EXPECT_EQ(buffer[c.bufferSize], '#') << "written past the buffer";
    }

    // Value names are found without regard to case; a missing value is not found.
    const char directory[] = "C:\\Games\\Vintrel";
    ASSERT_EQ(RegSetValueExA(key, "Game Directory", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(directory), sizeof directory),
              ERROR_SUCCESS);
    PlatformKey* game = platformOpenGameKey();
    ASSERT_NE(game, nullptr);
    char buffer[260];
    EXPECT_TRUE(platformQueryValue(game, "game directory", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, directory);
    EXPECT_FALSE(platformQueryValue(game, "Install Path", buffer, sizeof buffer));
    platformCloseKey(game);

    RegCloseKey(key);
    deleteGameKey(KEY_WOW64_32KEY);
}

// ---- Files ----------------------------------------------------------------------------------

// A scratch folder of its own per test (tests run in parallel), removed afterwards.
class Scratch : public ::testing::Test {
protected:
    void SetUp() override {
        char base[MAX_PATH];
        ASSERT_NE(GetTempPathA(sizeof base, base), 0u);
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder = std::string(base) + "rup_test_" + info->name() + "_" +
                 std::to_string(GetCurrentProcessId());
        ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    }
    void TearDown() override {
        for (const std::string& name : listFolder()) {
            std::string path = at(name);
            SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (!DeleteFileA(path.c_str())) {
                RemoveDirectoryA(path.c_str());
            }
        }
        RemoveDirectoryA(folder.c_str());
    }

    std::string at(const std::string& name) const {
        return folder + "\\" + name;
    }

    void write(const std::string& name, const std::string& bytes) const {
        std::FILE* file = std::fopen(at(name).c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        ASSERT_EQ(std::fclose(file), 0);
    }

    std::string read(const std::string& name) const {
        std::FILE* file = std::fopen(at(name).c_str(), "rb");
        if (file == nullptr) {
            return "<missing>";
        }
        std::string bytes;
        char chunk[4096];
        std::size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
            bytes.append(chunk, got);
        }
        std::fclose(file);
        return bytes;
    }

    // The folder's entries, sorted: shows leftovers such as temporary files.
    std::vector<std::string> listFolder() const {
        std::vector<std::string> names;
        WIN32_FIND_DATAA entry;
        HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &entry);
        if (search == INVALID_HANDLE_VALUE) {
            return names;
        }
        do {
            std::string name = entry.cFileName;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        } while (FindNextFileA(search, &entry));
        FindClose(search);
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string folder;
};

using Names = std::vector<std::string>;

TEST_F(Scratch, CopyReplacesOrRefusesAndLeavesNoTemporaryFile) {
    write("update.dbf", std::string("new\0bytes", 9));
    write("installed.dbf", "old");

    EXPECT_FALSE(platformCopyFile(at("update.dbf").c_str(), at("installed.dbf").c_str(), true));
    EXPECT_EQ(read("installed.dbf"), "old");
    EXPECT_EQ(listFolder(), (Names{"installed.dbf", "update.dbf"}));

    EXPECT_TRUE(platformCopyFile(at("update.dbf").c_str(), at("installed.dbf").c_str(), false));
    EXPECT_EQ(read("installed.dbf"), std::string("new\0bytes", 9));

    EXPECT_TRUE(platformCopyFile(at("update.dbf").c_str(), at("first.dbf").c_str(), true));
    EXPECT_EQ(read("first.dbf"), std::string("new\0bytes", 9));
    EXPECT_EQ(listFolder(), (Names{"first.dbf", "installed.dbf", "update.dbf"}));
}

TEST_F(Scratch, CopyThatFailsChangesNothing) {
    write("installed.dbf", "old");
    // Missing source: the target stays, and the temporary file made for it is gone again.
    EXPECT_FALSE(platformCopyFile(at("missing.dbf").c_str(), at("installed.dbf").c_str(), false));
    EXPECT_EQ(read("installed.dbf"), "old");
    // A folder that is not there is not created.
    EXPECT_FALSE(
        platformCopyFile(at("installed.dbf").c_str(), at("db\\installed.dbf").c_str(), true));
    EXPECT_EQ(listFolder(), (Names{"installed.dbf"}));
}

TEST_F(Scratch, CopyOfAReadOnlySourceIsAWritableDatabase) {
    write("update.dbf", "shipped");
    ASSERT_TRUE(SetFileAttributesA(at("update.dbf").c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(platformCopyFile(at("update.dbf").c_str(), at("installed.dbf").c_str(), true));
    EXPECT_EQ(read("installed.dbf"), "shipped");
    EXPECT_EQ(GetFileAttributesA(at("installed.dbf").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_EQ(listFolder(), (Names{"installed.dbf", "update.dbf"}));
}

// The snapshot is copied from the update while the update is open for reading and writing.
TEST_F(Scratch, CopyReadsAFileThatIsOpenForWriting) {
    write("update.dbf", "shipped");
    std::FILE* update = platformOpenStream(at("update.dbf").c_str(), "r+b");
    ASSERT_NE(update, nullptr);
    EXPECT_TRUE(platformCopyFile(at("update.dbf").c_str(), at("snapshot.dbf").c_str(), false));
    std::fclose(update);
    EXPECT_EQ(read("snapshot.dbf"), "shipped");
}

TEST_F(Scratch, RenameNeverReplaces) {
    write("installed.dbf", "player");
    write("backup.dbf", "older");
    EXPECT_FALSE(platformRenameFile(at("installed.dbf").c_str(), at("backup.dbf").c_str()));
    EXPECT_EQ(read("installed.dbf"), "player");
    EXPECT_EQ(read("backup.dbf"), "older");

    ASSERT_TRUE(platformDeleteFile(at("backup.dbf").c_str()));
    EXPECT_FALSE(platformDeleteFile(at("backup.dbf").c_str()));
    EXPECT_TRUE(platformRenameFile(at("installed.dbf").c_str(), at("backup.dbf").c_str()));
    EXPECT_EQ(listFolder(), (Names{"backup.dbf"}));
    EXPECT_EQ(read("backup.dbf"), "player");
    EXPECT_FALSE(platformRenameFile(at("missing.dbf").c_str(), at("other.dbf").c_str()));
}

TEST_F(Scratch, ExistsOnlyForFiles) {
    write("installed.dbf", "x");
    ASSERT_TRUE(CreateDirectoryA(at("db").c_str(), nullptr));
    EXPECT_TRUE(platformFileExists(at("installed.dbf").c_str()));
    EXPECT_TRUE(platformFileExists(at("INSTALLED.DBF").c_str()));
    EXPECT_FALSE(platformFileExists(at("db").c_str()));
    EXPECT_FALSE(platformFileExists(at("missing.dbf").c_str()));
}

TEST_F(Scratch, StreamsNeitherCreateNorTruncate) {
    EXPECT_EQ(platformOpenStream(at("missing.dbf").c_str(), "rb"), nullptr);
    EXPECT_EQ(platformOpenStream(at("missing.dbf").c_str(), "r+b"), nullptr);
    EXPECT_EQ(listFolder(), Names{});

    write("update.dbf", "abcdef");
    std::FILE* update = platformOpenStream(at("update.dbf").c_str(), "r+b");
    ASSERT_NE(update, nullptr);
    ASSERT_EQ(std::fseek(update, 2, SEEK_SET), 0);
    ASSERT_EQ(std::fwrite("XY", 1, 2, update), 2u);
    // After the sync the bytes are in the file, seen through another handle, before the close.
    EXPECT_TRUE(platformSyncStream(update));
    EXPECT_EQ(read("update.dbf"), "abXYef");
    EXPECT_EQ(std::fclose(update), 0);
}

TEST_F(Scratch, SyncsAFolderThatExists) {
    EXPECT_TRUE(platformSyncDirectory(folder.c_str()));
    EXPECT_FALSE(platformSyncDirectory(at("missing").c_str()));
}

}  // namespace
