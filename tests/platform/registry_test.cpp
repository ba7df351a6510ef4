// The Linux registry functions over a Wine prefix: where the file is found, which view is
// read, and when the key cannot be opened.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/wine_prefix.h"

namespace {

using Lines = std::vector<std::string>;

// The "Language" value of the game's key, or no value when the key does not open ("closed")
// or the value cannot be read ("unreadable").
std::string readLanguage() {
    PlatformKey* key = platformOpenGameKey();
    if (key == nullptr) {
        return "closed";
    }
    char buffer[256];
    bool read = platformQueryValue(key, "Language", buffer, sizeof buffer);
    platformCloseKey(key);
    return read ? std::string(buffer) : std::string("unreadable");
}

class PlatformRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(prefix.path().empty());
        environment.set("WINEPREFIX", prefix.path());
    }

    TemporaryWinePrefix prefix;
    ScopedEnvironment environment;
};

TEST_F(PlatformRegistry, ReadsTheViewTheArchLineNames) {
    struct Case {
        const char* what;
        std::string file;
        std::string language;
    } cases[] = {
        {"64-bit prefix", wineSystemReg(WineArch::Win64, Lines{"\"Language\"=\"Czech\""}), "Czech"},
        {"32-bit prefix", wineSystemReg(WineArch::Win32, Lines{"\"Language\"=\"Czech\""}), "Czech"},
        {"no arch line", wineSystemReg(WineArch::None, Lines{"\"Language\"=\"Czech\""}), "Czech"},
        {"64-bit prefix with the key in the 64-bit view only",
         "WINE REGISTRY Version 2\n#arch=win64\n\n[Software\\\\Zarquell\\\\Vintrel] 1\n"
         "\"Language\"=\"Czech\"\n",
         "closed"},
        {"32-bit prefix with the key under Wow6432Node only",
         "WINE REGISTRY Version 2\n#arch=win32\n\n"
         "[Software\\\\Wow6432Node\\\\Zarquell\\\\Vintrel] 1\n\"Language\"=\"Czech\"\n",
         "closed"},
        {"both views in a 64-bit prefix",
         "WINE REGISTRY Version 2\n#arch=win64\n\n[Software\\\\Zarquell\\\\Vintrel] 1\n"
         "\"Language\"=\"French\"\n[Software\\\\Wow6432Node\\\\Zarquell\\\\Vintrel] 1\n"
         "\"Language\"=\"Czech\"\n",
         "Czech"},
        {"key without the value", wineSystemReg(WineArch::Win64, Lines{}), "unreadable"},
        {"no game key", wineSystemReg(WineArch::Win64, std::nullopt), "closed"},
        {"not a registry file", "hello\n", "closed"},
        {"empty file", "", "closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(prefix.writeSystemReg(c.file));
        EXPECT_EQ(readLanguage(), c.language);
    }
}

TEST_F(PlatformRegistry, CannotOpenTheKeyWithoutAFile) {
    // No system.reg in the prefix.
    EXPECT_EQ(readLanguage(), "closed");
    // A prefix that does not exist.
    environment.set("WINEPREFIX", prefix.path() + "/missing");
    EXPECT_EQ(readLanguage(), "closed");
    // system.reg is a folder.
    ASSERT_EQ(::mkdir((prefix.path() + "/folder").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((prefix.path() + "/folder/system.reg").c_str(), 0700), 0);
    environment.set("WINEPREFIX", prefix.path() + "/folder");
    EXPECT_EQ(readLanguage(), "closed");
    // system.reg is a dangling symbolic link.
    ASSERT_EQ(::mkdir((prefix.path() + "/dangling").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("nowhere.reg", (prefix.path() + "/dangling/system.reg").c_str()), 0);
    environment.set("WINEPREFIX", prefix.path() + "/dangling");
    EXPECT_EQ(readLanguage(), "closed");
    // system.reg is a FIFO: refused without waiting for a writer.
    ASSERT_EQ(::mkdir((prefix.path() + "/fifo").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo((prefix.path() + "/fifo/system.reg").c_str(), 0600), 0);
    environment.set("WINEPREFIX", prefix.path() + "/fifo");
    EXPECT_EQ(readLanguage(), "closed");
}

TEST_F(PlatformRegistry, CannotOpenTheKeyOfAnUnreadableFile) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads every file";
    }
    ASSERT_TRUE(
        prefix.writeSystemReg(wineSystemReg(WineArch::Win64, Lines{"\"Language\"=\"Czech\""})));
    ASSERT_EQ(::chmod((prefix.path() + "/system.reg").c_str(), 0), 0);
    EXPECT_EQ(readLanguage(), "closed");
}

TEST_F(PlatformRegistry, RefusesAFileLargerThan64MiB) {
    std::string file = wineSystemReg(WineArch::Win64, Lines{"\"Language\"=\"Czech\""});
    ASSERT_TRUE(prefix.writeSystemReg(file));
    std::string path = prefix.path() + "/system.reg";
    // Sparse: the size counts, not the bytes on disk.
    ASSERT_EQ(::truncate(path.c_str(), 64 * 1024 * 1024), 0);
    EXPECT_EQ(readLanguage(), "Czech");
    ASSERT_EQ(::truncate(path.c_str(), 64 * 1024 * 1024 + 1), 0);
    EXPECT_EQ(readLanguage(), "closed");
}

TEST_F(PlatformRegistry, FindsThePrefixInHomeWithoutWineprefix) {
    ASSERT_EQ(::mkdir((prefix.path() + "/.wine").c_str(), 0700), 0);
    ASSERT_TRUE(writeTextFile(prefix.path() + "/.wine/system.reg",
                              wineSystemReg(WineArch::Win64, Lines{"\"Language\"=\"Finnish\""})));
    environment.unset("WINEPREFIX");
    environment.set("HOME", prefix.path());
    EXPECT_EQ(readLanguage(), "Finnish");
    environment.set("WINEPREFIX", "");
    EXPECT_EQ(readLanguage(), "Finnish");
    environment.unset("HOME");
    environment.unset("WINEPREFIX");
    EXPECT_EQ(readLanguage(), "closed");
}

TEST_F(PlatformRegistry, QueriesHonourTheBufferSize) {
    ASSERT_TRUE(prefix.writeSystemReg(wineSystemReg(
        WineArch::Win64, Lines{"\"Game Directory\"=\"C:\\\\Games\\\\Vintrel\"", "\"N\"=dword:1"})));
    PlatformKey* key = platformOpenGameKey();
    ASSERT_NE(key, nullptr);
    char buffer[32];
    std::string expected = "C:\\Games\\Vintrel";
    EXPECT_TRUE(platformQueryValue(key, "game directory", buffer, expected.size() + 1));
    EXPECT_EQ(std::string(buffer), expected);
    EXPECT_FALSE(platformQueryValue(key, "Game Directory", buffer, expected.size()));
    EXPECT_FALSE(platformQueryValue(key, "N", buffer, sizeof buffer));
    EXPECT_FALSE(platformQueryValue(key, "Missing", buffer, sizeof buffer));
    EXPECT_FALSE(platformQueryValue(nullptr, "Game Directory", buffer, sizeof buffer));
    platformCloseKey(key);
    platformCloseKey(nullptr);
}

}  // namespace
