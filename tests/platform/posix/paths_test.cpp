// Windows paths of the run mapped into a scratch Wine prefix, as Wine would map them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "held.h"
#include "paths.h"
#include "platform/platform.h"
#include "prefix.h"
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
//   drive_c/Games/Vintrel čeština/db/vntq7000.dbf
//   drive_c/Spiele Größe/db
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
        std::filesystem::create_directories(c +
                                            "/Games/Vintrel \xC4\x8D"
                                            "e\xC5\xA1tina/db");
        std::filesystem::create_directories(root + "/other");
        std::filesystem::create_directories(root + "/work/Sub");
        for (const char* name :
             {"/Games/Vintrel/db/vntq7000.dbf",
              "/Games/Vintrel \xC4\x8D"
              "e\xC5\xA1tina/db/vntq7000.dbf",
              "/Case/Both.dbf", "/Case/BOTH.DBF", "/Case/Dup.DBF", "/Case/DUP.dbf"}) {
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

    // The mapping, "@" standing for the prefix in the result; "<refused>" when refused, with
    // the cause in `failure` ("@" again for the prefix). A success leaves the failure alone.
    std::string map(const char* windowsPath) {
        char host[hostPathSize];
        failure = Failure{};
        setFailure(failure, FailureKind::InUse, 7, "earlier");
        if (!mapWindowsPath(windowsPath, prefix.c_str(), host, sizeof host, failure)) {
            EXPECT_STREQ(host, "") << windowsPath;
            return "<refused>";
        }
        EXPECT_EQ(failure.kind, FailureKind::InUse) << windowsPath;
        EXPECT_STREQ(failure.text, "earlier") << windowsPath;
        return withAt(host);
    }

    std::string withAt(std::string text) const {
        for (std::size_t at; (at = text.find(prefix)) != std::string::npos;) {
            text.replace(at, prefix.size(), "@");
        }
        return text;
    }

    Failure failure;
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

// As Windows does before it opens anything, so that a folder it accepts is the same one here.
TEST_F(PathsTest, NormalisesAsWindowsDoes) {
    const MappingCase cases[] = {
        // ".." taken lexically, and never above the drive's root.
        {"C:\\Games\\..\\Games\\Vintrel", "@/dosdevices/c:/Games/Vintrel"},
        {"C:/Games/./Vintrel//db/../db/vntq7000.dbf",
         "@/dosdevices/c:/Games/Vintrel/db/vntq7000.dbf"},
        {"C:\\Games\\Vintrel\\db\\..", "@/dosdevices/c:/Games/Vintrel"},
        {"C:\\..", "@/dosdevices/c:"},
        {"C:\\..\\..\\Games\\Vintrel", "@/dosdevices/c:/Games/Vintrel"},
        {"C:\\Games\\Vintrel\\db\\..\\..\\..\\..\\x", "@/dosdevices/c:/x"},
        {"D:\\..\\file.dbf", "@/dosdevices/d:/file.dbf"},
        // A missing folder taken away by ".." leaves the rest looked up again.
        {"C:\\games\\Missing\\..\\vintrel\\DB", "@/dosdevices/c:/Games/Vintrel/db"},
        {"C:\\games\\Missing\\Deeper\\..\\vintrel", "@/dosdevices/c:/Games/Missing/vintrel"},
        // The last name loses its trailing dots and blanks; one of nothing else goes.
        {"C:\\Games\\Vintrel.", "@/dosdevices/c:/Games/Vintrel"},
        {"C:\\games\\vintrel. . ", "@/dosdevices/c:/Games/Vintrel"},
        {"C:\\Games\\Vintrel\\ ", "@/dosdevices/c:/Games/Vintrel"},
        {"C:\\Games\\...", "@/dosdevices/c:/Games"},
        {"C:\\Games\\.. ", "@/dosdevices/c:/Games"},  // a name of dots and a blank, not ".."
        {"Vntq7000.Dbf. ", "VNTQ7000.DBF"},
        // An inner name loses one trailing dot and keeps its blanks; dots alone are a name.
        {"C:\\Games\\Vintrel.\\db\\vntq7000.dbf", "@/dosdevices/c:/Games/Vintrel/db/vntq7000.dbf"},
        {"C:\\Games\\Vintrel..\\db", "@/dosdevices/c:/Games/Vintrel./db"},
        {"C:\\Games\\Vintrel \\db", "@/dosdevices/c:/Games/Vintrel /db"},
        {"C:\\Games\\Vintrel .\\db", "@/dosdevices/c:/Games/Vintrel /db"},
        {"C:\\Games\\...\\db", "@/dosdevices/c:/Games/.../db"},
        {"C:\\Games\\.. \\db", "@/dosdevices/c:/Games/.. /db"},
        // Relative names, never above the working folder.
        {"sub\\..\\vntq7000.dbf", "VNTQ7000.DBF"},
        {"Sub\\.\\..", "."},
        // "\\?\" paths as they are: dots and blanks stay, only empty components go.
        {"\\\\?\\C:\\Games\\Vintrel", "@/dosdevices/c:/Games/Vintrel"},
        {"\\\\?\\c:\\games\\VINTREL\\db\\", "@/dosdevices/c:/Games/Vintrel/db"},
        {"\\\\?\\C:\\Games\\\\Vintrel", "@/dosdevices/c:/Games/Vintrel"},
        {"\\\\?\\C:\\Games\\Vintrel.", "@/dosdevices/c:/Games/Vintrel."},
        {"\\\\?\\C:\\Games\\Vintrel \\db.", "@/dosdevices/c:/Games/Vintrel /db."},
        {"\\\\?\\C:\\", "@/dosdevices/c:"},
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
        // Names are UTF-8, as the registry reader gives them and as they are on the host's
        // disk: their bytes go there as they are, whatever the script, and only ASCII letters
        // are folded on the way.
        {"C:\\Spiele Gr\xC3\xB6\xC3\x9F"
         "e\\Db",
         "@/dosdevices/c:/Spiele Gr\xC3\xB6\xC3\x9F"
         "e/db"},
        {"C:\\games\\VINTREL \xC4\x8D"
         "e\xC5\xA1tina\\DB\\vntq7000.dbf",
         "@/dosdevices/c:/Games/Vintrel \xC4\x8D"
         "e\xC5\xA1tina/db/vntq7000.dbf"},
        {"C:\\Games\\Vintrel \xC4\x8D"
         "e\xC5\xA1tina.\\db",
         "@/dosdevices/c:/Games/Vintrel \xC4\x8D"
         "e\xC5\xA1tina/db"},
        // Windows-1252 bytes are no host name of the folder any more: kept as given.
        {"C:\\Spiele Gr\xF6\xDF"
         "e",
         "@/dosdevices/c:/Spiele Gr\xF6\xDF"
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
    struct Case {
        const char* windowsPath;
        FailureKind kind;
        const char* cause;  // "@" for the prefix
    };
    const char* const noDrive = "a UNC or device path names no drive of the prefix";
    const char* const driveRelative =
        "a drive letter without a backslash after it is relative to that drive's current folder, "
        "which the prefix does not have";
    const char* const verbatimDots =
        "a \\\\?\\ path is taken as it is, and '.' and '..' in it are names no file can have";
    const char* const verbatimForms =
        "of the \\\\?\\ paths only those of a drive (\\\\?\\X:\\...) can be mapped";
    const char* const aboveWork = "a '..' in it leads above the working folder";
    const char* const colon = "a ':' may only follow the drive letter";
    const Case cases[] = {
        {"", FailureKind::Other, "the path is empty"},
        // Drives without a folder behind them.
        {"E:\\vntq7000.dbf", FailureKind::NotFound,
         "drive E: is not mapped in the Wine prefix '@' (no dosdevices/e:)"},
        {"e:\\..\\vntq7000.dbf", FailureKind::NotFound,
         "drive E: is not mapped in the Wine prefix '@' (no dosdevices/e:)"},
        {"\\\\?\\E:\\x", FailureKind::NotFound,
         "drive E: is not mapped in the Wine prefix '@' (no dosdevices/e:)"},
        {"F:\\vntq7000.dbf", FailureKind::NotFound,
         "drive F: of the Wine prefix '@' leads to no folder (dosdevices/f:): No such file or "
         "directory"},
        {"G:\\vntq7000.dbf", FailureKind::NotFound,
         "drive G: of the Wine prefix '@' leads to no folder (dosdevices/g:): Not a directory"},
        // Forms without a drive of the prefix.
        {"C:", FailureKind::Other, driveRelative},
        {"C:vntq7000.dbf", FailureKind::Other, driveRelative},
        {"\\\\server\\share\\x", FailureKind::Other, noDrive},
        {"\\\\.\\C:\\x", FailureKind::Other, noDrive},
        {"\\\\?\\UNC\\server\\share\\x", FailureKind::Other,
         "a UNC path names no drive of the prefix"},
        {"\\\\?\\Volume{0}\\x", FailureKind::Other, verbatimForms},
        {"\\\\?\\C:", FailureKind::Other, verbatimForms},
        {"\\\\?\\C:x", FailureKind::Other, verbatimForms},
        {"\\Games\\Vintrel", FailureKind::Other,
         "a path from the root of the current drive names no drive"},
        // "\\?\" paths are not normalised, so these would be names.
        {"\\\\?\\C:\\Games\\..\\Games\\Vintrel", FailureKind::Other, verbatimDots},
        {"\\\\?\\C:\\Games\\.\\Vintrel", FailureKind::Other, verbatimDots},
        {"\\\\?\\C:\\Games\\..", FailureKind::Other, verbatimDots},
        {"\\\\?\\C:\\Games/Vintrel", FailureKind::Other,
         "a \\\\?\\ path is taken as it is, and a '/' in it would be part of a name, which no "
         "host name can hold"},
        // Above the working folder, where no file of the run is.
        {"..\\vntq7000.dbf", FailureKind::Other, aboveWork},
        {"sub\\..\\..\\work\\vntq7000.dbf", FailureKind::Other, aboveWork},
        {"..", FailureKind::Other, aboveWork},
        {"1:\\x", FailureKind::Other, colon},
        {"C:\\Games\\a:b", FailureKind::Other, colon},
        {"stream:name", FailureKind::Other, colon},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.windowsPath);
        EXPECT_EQ(map(c.windowsPath), "<refused>");
        EXPECT_EQ(failure.kind, c.kind);
        EXPECT_EQ(withAt(failure.text), c.cause);
    }
}

TEST_F(PathsTest, RefusesResultsThatDoNotFit) {
    const char* windowsPath = "C:\\Games\\Vintrel\\db\\vntq7000.dbf";
    std::string expected = prefix + "/dosdevices/c:/Games/Vintrel/db/vntq7000.dbf";
    char host[hostPathSize];
    EXPECT_TRUE(mapWindowsPath(windowsPath, prefix.c_str(), host, expected.size() + 1, failure));
    EXPECT_EQ(host, expected);
    for (std::size_t size : {expected.size(), prefix.size() + 10, std::size_t{1}}) {
        failure = Failure{};
        EXPECT_FALSE(mapWindowsPath(windowsPath, prefix.c_str(), host, size, failure)) << size;
        EXPECT_STREQ(host, "");
        EXPECT_EQ(failure.text, "the host path does not fit in " + std::to_string(size) + " bytes");
        EXPECT_EQ(failure.kind, FailureKind::Other);
    }
    EXPECT_FALSE(mapWindowsPath(windowsPath, prefix.c_str(), host, 0, failure));
    EXPECT_FALSE(mapWindowsPath("vntq7000.dbf", prefix.c_str(), host, 12, failure));
    EXPECT_FALSE(mapWindowsPath("/dev/null", prefix.c_str(), host, 9, failure));

    // Far longer than any buffer, in each form of path.
    std::string deep;
    std::string back;
    for (int i = 0; i < 3000; ++i) {
        deep += "ab\\";
        back += "ab\\..\\";
    }
    for (const std::string& path : {"C:\\" + deep, deep, "/" + deep, "\\\\?\\C:\\" + deep}) {
        EXPECT_FALSE(mapWindowsPath(path.c_str(), prefix.c_str(), host, sizeof host, failure));
    }
    // What ".." takes away makes room again: only the result has to fit.
    EXPECT_TRUE(mapWindowsPath(("C:\\" + back + "Games").c_str(), prefix.c_str(), host, sizeof host,
                               failure));
    EXPECT_EQ(host, prefix + "/dosdevices/c:/Games");
    // One component longer than any file name: not looked up, kept as given.
    std::string longName = "C:\\" + std::string(300, 'N');
    EXPECT_TRUE(mapWindowsPath(longName.c_str(), prefix.c_str(), host, sizeof host, failure));
    EXPECT_EQ(host, prefix + "/dosdevices/c:/" + std::string(300, 'N'));
}

TEST_F(PathsTest, RefusesNullArguments) {
    char host[hostPathSize] = "unchanged";
    EXPECT_FALSE(mapWindowsPath(nullptr, prefix.c_str(), host, sizeof host, failure));
    EXPECT_STREQ(host, "");
    EXPECT_STREQ(failure.text, "the path is empty");
    for (const char* none : {static_cast<const char*>(nullptr), ""}) {
        EXPECT_FALSE(mapWindowsPath("c:\\x", none, host, sizeof host, failure));
        EXPECT_STREQ(failure.text, "there is no Wine prefix to find drive C: in");
    }
    EXPECT_FALSE(mapWindowsPath("C:\\x", prefix.c_str(), nullptr, 10, failure));
    // Without a prefix only drive paths are refused.
    EXPECT_TRUE(mapWindowsPath("vntq7000.dbf", nullptr, host, sizeof host, failure));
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
    PlatformKey* key = platformOpenGameKey(failure);
    ASSERT_NE(key, nullptr) << failure.text;
    platformCloseKey(key);

    // A WINEPREFIX set later changes nothing: the mapping keeps the prefix of the key. It goes
    // through the descriptor held on the prefix's dosdevices, and is shown by the prefix's path.
    environment.set("WINEPREFIX", home + "/elsewhere");
    char host[hostPathSize];
    ASSERT_TRUE(mapPlatformPath("C:\\games\\VINTREL\\db\\", host, sizeof host, failure));
    EXPECT_EQ(std::string(host).rfind("/proc/self/fd/", 0), 0u) << host;
    EXPECT_EQ(std::string(shownHostPath(host).text),
              home + "/Games/vintrel/dosdevices/c:/Games/Vintrel/db");
    struct stat mapped;
    struct stat db;
    ASSERT_EQ(::stat(host, &mapped), 0);
    ASSERT_EQ(::stat((prefix + "/drive_c/Games/Vintrel/db").c_str(), &db), 0);
    EXPECT_EQ(mapped.st_ino, db.st_ino);
    // Paths of no prefix are shown as they are.
    EXPECT_STREQ(shownHostPath("/proc/self/fd/999/c:/x").text, "/proc/self/fd/999/c:/x");
    EXPECT_STREQ(shownHostPath("Sub/File.txt").text, "Sub/File.txt");

    // A key that did not open leaves no prefix: drive paths fail, working-folder names map.
    Failure keyFailure;
    EXPECT_EQ(platformOpenGameKey(keyFailure), nullptr);
    EXPECT_FALSE(mapPlatformPath("C:\\games\\VINTREL\\db\\", host, sizeof host, failure));
    EXPECT_STREQ(failure.text, "there is no Wine prefix to find drive C: in");
    EXPECT_TRUE(mapPlatformPath("vntq7000.dbf", host, sizeof host, failure));
    EXPECT_STREQ(host, "VNTQ7000.DBF");
}

// Once the prefix was judged and held, its path may be made to name another folder (the real
// one renamed away, a link to another prefix in its place): every file operation of the update
// still happens in the folder that was judged, and the causes still name the prefix's path.
TEST_F(PathsTest, APrefixSwappedAfterItWasJudgedChangesNothing) {
    ScopedEnvironment environment;
    ASSERT_TRUE(writeTextFile(prefix + "/system.reg",
                              wineSystemReg(WineArch::Win64, std::vector<std::string>{})));
    environment.set("WINEPREFIX", prefix);
    PlatformKey* key = platformOpenGameKey(failure);
    ASSERT_NE(key, nullptr) << failure.text;
    platformCloseKey(key);

    const std::string judgedDb = root + "/judged/drive_c/Games/Vintrel/db";
    const std::string swapRoot = makeScratchFolder(root, "swap");
    ASSERT_TRUE(makePrefix(swapRoot));
    const std::string otherDb = swapRoot + "/prefix/drive_c/Games/Vintrel/db";
    std::filesystem::create_directories(otherDb);
    ASSERT_TRUE(writeTextFile(otherDb + "/vntq7000.dbf", "other"));
    ASSERT_TRUE(writeTextFile(otherDb + "/.vntq7000.dbf.abc123.tmp", "other's"));
    ASSERT_EQ(::rename(prefix.c_str(), (root + "/judged").c_str()), 0);
    ASSERT_EQ(::symlink((swapRoot + "/prefix").c_str(), prefix.c_str()), 0);
    ASSERT_TRUE(writeTextFile(judgedDb + "/.vntq7000.dbf.abc123.tmp", "leftover"));

    // The update's steps, through the layer.
    const char* db = "C:\\Games\\Vintrel\\db\\";
    removeLeftoversByPath(db);
    EXPECT_TRUE(
        copyByPath("VNTQ7000.DBF", "C:\\Games\\Vintrel\\db\\lastupdateq7000.dbf", true, failure))
        << failure.text;
    EXPECT_TRUE(renameByPath("C:\\Games\\Vintrel\\db\\vntq7000.dbf",
                             "C:\\Games\\Vintrel\\db\\_vntq7000.dbf", failure))
        << failure.text;
    EXPECT_TRUE(deleteByPath("C:\\Games\\Vintrel\\db\\_vntq7000.dbf", failure)) << failure.text;
    EXPECT_EQ(listFolder(judgedDb), std::vector<std::string>{"lastupdateq7000.dbf"});
    EXPECT_EQ(listFolder(otherDb),
              (std::vector<std::string>{".vntq7000.dbf.abc123.tmp", "vntq7000.dbf"}));
    EXPECT_EQ(readFile(otherDb + "/vntq7000.dbf"), "other");

    // A cause names the prefix by its path, not by the descriptor the kernel was given.
    EXPECT_FALSE(deleteByPath("C:\\Games\\Vintrel\\db\\missing.dbf", failure));
    EXPECT_EQ(std::string(failure.text),
              "unable to remove 'C:\\Games\\Vintrel\\db\\missing.dbf' (" + prefix +
                  "/dosdevices/c:/Games/Vintrel/db/missing.dbf): No such file or directory");

    // A prefix without dosdevices when it was judged has no drives, whatever comes later.
    const std::string bare = root + "/bare";
    std::filesystem::create_directories(bare);
    ASSERT_TRUE(writeTextFile(bare + "/system.reg",
                              wineSystemReg(WineArch::Win64, std::vector<std::string>{})));
    environment.set("WINEPREFIX", bare);
    key = platformOpenGameKey(failure);
    ASSERT_NE(key, nullptr) << failure.text;
    platformCloseKey(key);
    char host[hostPathSize];
    EXPECT_FALSE(mapPlatformPath("C:\\Games", host, sizeof host, failure));
    EXPECT_EQ(std::string(failure.text),
              "drive C: is not mapped in the Wine prefix '" + bare + "' (no dosdevices/c:)");
    setChosenPrefix(nullptr);
}

}  // namespace
