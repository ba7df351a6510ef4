// Windows paths of the run mapped into a scratch Wine prefix, as Wine would map them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "paths.h"
#include "platform/platform.h"
#include "runlog/runlog.h"
#include "support/scratch_drive.h"
#include "support/wine_prefix.h"

namespace {

// The prefix:                        The working folder (current directory):
//   dosdevices/c: -> ../drive_c        VNTQ7000.DBF
//   dosdevices/d: -> <root>/other      Sub/File.txt
//   dosdevices/f: -> <root>/nowhere
//   dosdevices/g: -> <root>/plain      (a file, not a folder)
//   drive_c/Games/Vintrel/db/vntq7000.dbf
//   drive_c/Case/{Both.dbf, BOTH.DBF, Dup.DBF, DUP.dbf}
struct PathsTest : ::testing::Test {
    std::string root;
    std::string prefix;
    std::string savedFolder;

    void SetUp() override {
        root = makeScratchFolder(".", "paths_test");
        ASSERT_FALSE(root.empty());
        prefix = root + "/prefix";
        ASSERT_TRUE(makePrefix(root));
        std::string c = prefix + "/drive_c";
        std::filesystem::create_directories(c + "/Games/Vintrel/db");
        std::filesystem::create_directories(c + "/Case");
        std::filesystem::create_directories(c +
                                            "/Spiele Gr\xC3\xB6\xC3\x9F"
                                            "e/db");
        std::filesystem::create_directories(root + "/other");
        std::filesystem::create_directories(root + "/work/Sub");
        for (const char* name : {"/Games/Vintrel/db/vntq7000.dbf", "/Case/Both.dbf",
                                 "/Case/BOTH.DBF", "/Case/Dup.DBF", "/Case/DUP.dbf"}) {
            ASSERT_TRUE(writeTextFile(c + name, "x"));
        }
        ASSERT_TRUE(writeTextFile(root + "/work/VNTQ7000.DBF", "x"));
        ASSERT_TRUE(writeTextFile(root + "/work/Sub/File.txt", "x"));
        ASSERT_TRUE(writeTextFile(root + "/plain", "x"));
        std::string devices = prefix + "/dosdevices/";
        ASSERT_EQ(symlink((root + "/other").c_str(), (devices + "d:").c_str()), 0);
        ASSERT_EQ(symlink((root + "/nowhere").c_str(), (devices + "f:").c_str()), 0);
        ASSERT_EQ(symlink((root + "/plain").c_str(), (devices + "g:").c_str()), 0);

        savedFolder = std::filesystem::current_path().string();
        ASSERT_EQ(chdir((root + "/work").c_str()), 0);
    }

    void TearDown() override {
        if (!savedFolder.empty()) {
            EXPECT_EQ(chdir(savedFolder.c_str()), 0);
        }
        removeScratch(root);
    }

    // The mapping, "@" standing for the prefix in the result; null when refused.
    std::string map(const char* windowsPath) {
        char host[hostPathSize];
        if (!mapWindowsPath(windowsPath, prefix.c_str(), host, sizeof host)) {
            EXPECT_STREQ(host, "") << windowsPath;
            return "<refused>";
        }
        std::string result = host;
        if (result.compare(0, prefix.size(), prefix) == 0) {
            result.replace(0, prefix.size(), "@");
        }
        return result;
    }
};

struct MappingCase {
    const char* windowsPath;
    const char* expected;
};

TEST_F(PathsTest, MapsDrivesThroughThePrefixLinks) {
    const MappingCase cases[] = {
        {"C:\\Games\\Vintrel\\db\\vntq7000.dbf", "@/dosdevices/c:/Games/Vintrel/db/vntq7000.dbf"},
        {"c:\\Games\\Vintrel\\db\\vntq7000.dbf", "@/dosdevices/c:/Games/Vintrel/db/vntq7000.dbf"},
        {"C:/Games/Vintrel/db/", "@/dosdevices/c:/Games/Vintrel/db"},
        {"C:\\\\Games\\\\Vintrel\\/db\\\\", "@/dosdevices/c:/Games/Vintrel/db"},
        {"C:\\.\\Games\\Vintrel\\.", "@/dosdevices/c:/Games/Vintrel"},
        {"C:\\", "@/dosdevices/c:"},
        {"D:\\file.dbf", "@/dosdevices/d:/file.dbf"},
    };
    for (const MappingCase& c : cases) {
        EXPECT_EQ(map(c.windowsPath), c.expected) << c.windowsPath;
    }
}

TEST_F(PathsTest, FindsComponentsWithoutRegardToCase) {
    const MappingCase cases[] = {
        // Folders and file in other cases than on disk.
        {"C:\\GAMES\\vintrel\\Db\\VNTQ7000.DBF", "@/dosdevices/c:/Games/Vintrel/db/vntq7000.dbf"},
        // Missing names are kept as given: a new file is created under the name asked for, and
        // nothing below a missing folder is looked up.
        {"C:\\games\\vintrel\\db\\New.DBF", "@/dosdevices/c:/Games/Vintrel/db/New.DBF"},
        {"C:\\games\\Missing\\GAMES\\x", "@/dosdevices/c:/Games/Missing/GAMES/x"},
        // Several spellings on disk: the exact one first, else the byte-wise smallest.
        {"C:\\Case\\Both.dbf", "@/dosdevices/c:/Case/Both.dbf"},
        {"C:\\Case\\BOTH.DBF", "@/dosdevices/c:/Case/BOTH.DBF"},
        {"C:\\case\\both.dbf", "@/dosdevices/c:/Case/BOTH.DBF"},
        {"C:\\CASE\\dup.dbf", "@/dosdevices/c:/Case/DUP.dbf"},
        // Relative names, found in the working folder.
        {"vntq7000.dbf", "VNTQ7000.DBF"},
        {".\\Vntq7000.Dbf", "VNTQ7000.DBF"},
        {"sub\\FILE.TXT", "Sub/File.txt"},
        {"new.dbf", "new.dbf"},
        {".\\", "."},
        // Windows-1252 names, as the registry gives them, are UTF-8 on the host's disk.
        {"C:\\Spiele Gr\xF6\xDF"
         "e\\Db",
         "@/dosdevices/c:/Spiele Gr\xC3\xB6\xC3\x9F"
         "e/db"},
        {"C:\\Spiele Gr\xD6\xDF"
         "e",
         "@/dosdevices/c:/Spiele Gr\xC3\x96\xC3\x9F"
         "e"},
    };
    for (const MappingCase& c : cases) {
        EXPECT_EQ(map(c.windowsPath), c.expected) << c.windowsPath;
    }
}

TEST_F(PathsTest, KeepsHostPathsWithHostSeparators) {
    const MappingCase cases[] = {
        {"/dev/null", "/dev/null"},
        {"/tmp\\NoSuch\\..\\x", "/tmp/NoSuch/../x"},  // the host resolves its own paths
        {"/", "/"},
    };
    for (const MappingCase& c : cases) {
        EXPECT_EQ(map(c.windowsPath), c.expected) << c.windowsPath;
    }
}

TEST_F(PathsTest, RefusesWhatHasNoPlaceInThePrefix) {
    const char* refused[] = {
        "",
        "C:",                    // the current folder of drive C:, which we do not have
        "C:vntq7000.dbf",        // relative to it
        "E:\\vntq7000.dbf",      // no drive link
        "F:\\vntq7000.dbf",      // a link to nothing
        "G:\\vntq7000.dbf",      // a link to a file
        "\\\\server\\share\\x",  // UNC
        "\\Games\\Vintrel",      // the root of the current drive
        "C:\\Games\\..\\Games\\db",
        "..\\vntq7000.dbf",
        "C:\\..",
        "1:\\x",
        "C:\\Games\\a:b",
        "stream:name",
    };
    for (const char* windowsPath : refused) {
        EXPECT_EQ(map(windowsPath), "<refused>") << windowsPath;
    }
}

TEST_F(PathsTest, RefusesResultsThatDoNotFit) {
    const char* windowsPath = "C:\\Games\\Vintrel\\db\\vntq7000.dbf";
    std::string expected = prefix + "/dosdevices/c:/Games/Vintrel/db/vntq7000.dbf";
    char host[hostPathSize];
    EXPECT_TRUE(mapWindowsPath(windowsPath, prefix.c_str(), host, expected.size() + 1));
    EXPECT_EQ(host, expected);
    for (std::size_t size : {expected.size(), prefix.size() + 10, std::size_t{1}}) {
        EXPECT_FALSE(mapWindowsPath(windowsPath, prefix.c_str(), host, size)) << size;
        EXPECT_STREQ(host, "");
    }
    EXPECT_FALSE(mapWindowsPath(windowsPath, prefix.c_str(), host, 0));
    EXPECT_FALSE(mapWindowsPath("vntq7000.dbf", prefix.c_str(), host, 12));
    EXPECT_FALSE(mapWindowsPath("/dev/null", prefix.c_str(), host, 9));

    // Far longer than any buffer, in each form of path.
    std::string deep;
    for (int i = 0; i < 3000; ++i) {
        deep += "ab\\";
    }
    for (const std::string& path : {"C:\\" + deep, deep, "/" + deep}) {
        EXPECT_FALSE(mapWindowsPath(path.c_str(), prefix.c_str(), host, sizeof host));
    }
    // One component longer than any file name: not looked up, kept as given.
    std::string longName = "C:\\" + std::string(300, 'N');
    EXPECT_TRUE(mapWindowsPath(longName.c_str(), prefix.c_str(), host, sizeof host));
    EXPECT_EQ(host, prefix + "/dosdevices/c:/" + std::string(300, 'N'));
}

TEST_F(PathsTest, RefusesNullArguments) {
    char host[hostPathSize] = "unchanged";
    EXPECT_FALSE(mapWindowsPath(nullptr, prefix.c_str(), host, sizeof host));
    EXPECT_STREQ(host, "");
    EXPECT_FALSE(mapWindowsPath("C:\\x", nullptr, host, sizeof host));
    EXPECT_FALSE(mapWindowsPath("C:\\x", prefix.c_str(), nullptr, 10));
    // Without a prefix only drive paths are refused.
    EXPECT_TRUE(mapWindowsPath("vntq7000.dbf", nullptr, host, sizeof host));
    EXPECT_STREQ(host, "VNTQ7000.DBF");
}

TEST_F(PathsTest, PlatformMappingUsesThePrefixTheKeyWasOpenedIn) {
    ScopedEnvironment environment;
    const std::string home = std::filesystem::absolute(root).string();
    // A Lutris prefix found by discovery, through a link to the scratch prefix.
    ASSERT_TRUE(writeTextFile(prefix + "/system.reg",
                              wineSystemReg(WineArch::Win64, std::vector<std::string>{})));
    ASSERT_EQ(::mkdir((home + "/Games").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((home + "/prefix").c_str(), (home + "/Games/vintrel").c_str()), 0);
    environment.unset("WINEPREFIX");
    environment.set("HOME", home);
    Failure failure;
    PlatformKey* key = platformOpenGameKey(failure);
    ASSERT_NE(key, nullptr) << failure.text;
    platformCloseKey(key);

    // A WINEPREFIX set later changes nothing: the mapping keeps the prefix of the key.
    environment.set("WINEPREFIX", home + "/elsewhere");
    char host[hostPathSize];
    ASSERT_TRUE(mapPlatformPath("C:\\games\\VINTREL\\db\\", host, sizeof host));
    EXPECT_EQ(std::string(host), home + "/Games/vintrel/dosdevices/c:/Games/Vintrel/db");

    // A key that did not open leaves no prefix: drive paths fail, working-folder names map.
    EXPECT_EQ(platformOpenGameKey(failure), nullptr);
    EXPECT_FALSE(mapPlatformPath("C:\\games\\VINTREL\\db\\", host, sizeof host));
    EXPECT_TRUE(mapPlatformPath("vntq7000.dbf", host, sizeof host));
    EXPECT_STREQ(host, "VNTQ7000.DBF");
}

}  // namespace
