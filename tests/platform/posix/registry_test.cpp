// The Linux registry functions over a Wine prefix: where the file is found, which view is
// read, and when the key cannot be opened.
#include <errno.h>  // program_invocation_name
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "discovery.h"
#include "paths.h"
#include "platform/platform.h"
#include "runlog/runlog.h"
#include "support/access_list.h"
#include "support/console.h"
#include "support/program.h"
#include "support/wine_prefix.h"

#ifndef ROSTERUPDATE_DISCOVERY_STAND_IN
#error "ROSTERUPDATE_DISCOVERY_STAND_IN must name the stand-in for the program"
#endif

namespace {

using Lines = std::vector<std::string>;

// The "Language" value of the game's key, or no value when the key does not open ("closed")
// or the value cannot be read ("unreadable"); `cause` says why.
std::string readLanguage(Failure& cause) {
    PlatformKey* key = platformOpenGameKey(cause);
    if (key == nullptr) {
        return "closed";
    }
    char buffer[256];
    bool read = platformQueryValue(key, "Language", buffer, sizeof buffer, cause);
    platformCloseKey(key);
    return read ? std::string(buffer) : std::string("unreadable");
}

std::string readLanguage() {
    Failure cause;
    return readLanguage(cause);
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

// Runs `body` in a child process as the unprivileged user 65534 when this one is root (root
// reads every file), and gives its exit status; -1 when it could not be run.
template <typename Body>
int asUnprivilegedUser(Body body) {
    pid_t child = ::fork();
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(99);
        }
        ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

TEST_F(PlatformRegistry, CannotOpenTheKeyOfAnUnreadableFile) {
    ASSERT_TRUE(
        prefix.writeSystemReg(wineSystemReg(WineArch::Win64, Lines{"\"Language\"=\"Czech\""})));
    ASSERT_EQ(::chmod((prefix.path() + "/system.reg").c_str(), 0), 0);
    if (::geteuid() == 0) {
        // The prefix is the child's own; only its system.reg is out of reach.
        ASSERT_EQ(::chown(prefix.path().c_str(), 65534, 65534), 0);
    }
    std::string expected = "unable to read '" + prefix.path() + "/system.reg': Permission denied";
    int status = asUnprivilegedUser([&] {
        Failure cause;
        bool closed = readLanguage(cause) == "closed";
        return closed && expected == cause.text && cause.kind == FailureKind::AccessDenied ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "expected the key closed with the cause: " << expected;
}

// Right after the game's installer ran, the Wine server may hold the registry in memory only:
// while a real one runs for the prefix, a key (or a system.reg) not found says so and how to
// have the registry written out; once it has ended, nothing of it is said.
TEST_F(PlatformRegistry, SaysWhenAWineServerMayStillHoldTheRegistry) {
    if (std::system("command -v wineserver >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "wineserver is not installed";
    }
    const std::string systemReg = prefix.path() + "/system.reg";
    const std::string note = "; a Wine server runs for the prefix '" + prefix.path() + "'";
    const std::string wait = "WINEPREFIX='" + prefix.path() + "' wineserver -w";
    auto causeOf = [] {
        Failure cause;
        EXPECT_EQ(readLanguage(cause), "closed");
        EXPECT_EQ(cause.kind, FailureKind::NotFound);
        return std::string(cause.text);
    };
    auto waitUntil = [&](bool runs) {
        for (int i = 0; i < 200 && wineServerRuns(prefix.path().c_str()) != runs; ++i) {
            ::usleep(50000);
        }
        return wineServerRuns(prefix.path().c_str()) == runs;
    };
    ASSERT_TRUE(prefix.writeSystemReg(wineSystemReg(WineArch::Win64, std::nullopt)));
    EXPECT_EQ(causeOf().find(note), std::string::npos);

    environment.set("WINEDEBUG", "-all");
    // The server of this scratch prefix only, named whatever WINEPREFIX is set to below, and
    // ended however the test ends.
    const std::string forPrefix = "WINEPREFIX='" + prefix.path() + "' wineserver ";
    ASSERT_EQ(std::system((forPrefix + "-p30 >/dev/null 2>&1").c_str()), 0);
    struct Ender {
        std::string command;
        ~Ender() {
            // A server that has ended already makes this fail, which is fine.
            [[maybe_unused]] int ended = std::system(command.c_str());
        }
    } ender{forPrefix + "-k >/dev/null 2>&1"};
    ASSERT_TRUE(waitUntil(true));
    for (bool withFile : {true, false}) {
        SCOPED_TRACE(withFile ? "system.reg without the key" : "no system.reg yet");
        if (!withFile) {
            ASSERT_TRUE(std::filesystem::remove(systemReg));
        }
        std::string cause = causeOf();
        EXPECT_NE(cause.find(note), std::string::npos) << cause;
        EXPECT_NE(cause.find(wait), std::string::npos) << cause;
    }
    // A prefix found without WINEPREFIX is named as it was found.
    TemporaryFolder home("rosterupdate-home");
    ASSERT_EQ(::symlink(prefix.path().c_str(), (home.path() + "/.wine").c_str()), 0);
    environment.unset("WINEPREFIX");
    environment.set("HOME", home.path());
    std::string found = causeOf();
    EXPECT_NE(found.find("is in no Wine prefix"), std::string::npos) << found;
    EXPECT_NE(found.find("; a Wine server runs for the prefix '" + home.path() + "/.wine'"),
              std::string::npos)
        << found;
    environment.set("WINEPREFIX", prefix.path());

    // A key that is there opens as ever.
    ASSERT_TRUE(
        prefix.writeSystemReg(wineSystemReg(WineArch::Win64, Lines{"\"Language\"=\"Czech\""})));
    EXPECT_EQ(readLanguage(), "Czech");

    ASSERT_EQ(std::system(ender.command.c_str()), 0);
    ASSERT_TRUE(waitUntil(false));
    ASSERT_TRUE(prefix.writeSystemReg(wineSystemReg(WineArch::Win64, std::nullopt)));
    EXPECT_EQ(causeOf().find(note), std::string::npos);
}

// Where Wine keeps its server folder under $TMPDIR, named in <prefix>/wineserver, the socket
// there counts only while its server holds the lock beside it, as a killed server leaves both
// files behind.
TEST_F(PlatformRegistry, TellsARunningServerByItsSocketAndItsLock) {
    TemporaryFolder temporary("rosterupdate-tmp");
    ASSERT_FALSE(temporary.path().empty());
    environment.set("TMPDIR", temporary.path());
    struct stat status;
    ASSERT_EQ(::stat(prefix.path().c_str(), &status), 0);
    char server[64];
    std::snprintf(server, sizeof server, "/wine-test/server-%llx-%llx",
                  static_cast<unsigned long long>(status.st_dev),
                  static_cast<unsigned long long>(status.st_ino));
    const std::string folder = temporary.path() + server;
    const std::string socketPath = folder + "/socket";
    const char* const prefixPath = prefix.path().c_str();
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(writeTextFile(folder + "/socket", "not a socket"));
    ASSERT_TRUE(writeTextFile(prefix.path() + "/wineserver", "wine-test\n"));
    EXPECT_FALSE(wineServerRuns(prefixPath));

    ASSERT_TRUE(std::filesystem::remove(socketPath));
    int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(listening);
    EXPECT_TRUE(wineServerRuns(prefixPath));  // no lock to look at: the socket tells

    ASSERT_TRUE(writeTextFile(folder + "/lock", ""));
    EXPECT_FALSE(wineServerRuns(prefixPath));  // a lock no one holds: a killed server's files

    // The lock held by another process, as the server holds it.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int lock = ::open((folder + "/lock").c_str(), O_WRONLY);
        struct flock held = {};
        held.l_type = F_WRLCK;
        held.l_whence = SEEK_SET;
        held.l_len = 1;
        char done = lock >= 0 && ::fcntl(lock, F_SETLK, &held) == 0 ? 'y' : 'n';
        if (::write(ready[1], &done, 1) != 1) {
            ::_exit(1);
        }
        ::pause();
        ::_exit(0);
    }
    char done = 'n';
    EXPECT_EQ(::read(ready[0], &done, 1), 1);
    EXPECT_EQ(done, 'y');
    EXPECT_TRUE(wineServerRuns(prefixPath));
    // A name in <prefix>/wineserver that is not a plain folder name is not followed.
    ASSERT_TRUE(writeTextFile(
        prefix.path() + "/wineserver",
        "../" + std::string(std::filesystem::path(temporary.path()).filename()) + "/wine-test"));
    EXPECT_FALSE(wineServerRuns(prefixPath));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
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

TEST_F(PlatformRegistry, SaysWhyTheKeyOrAValueCannotBeRead) {
    const std::string systemReg = prefix.path() + "/system.reg";
    const std::string keyName = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Zarquell\\Vintrel";
    // The key cannot be opened: both are a missing key to the caller.
    Failure unread;
    EXPECT_EQ(readLanguage(unread), "closed");
    EXPECT_STREQ(unread.text,
                 ("unable to read '" + systemReg + "': No such file or directory").c_str());
    EXPECT_EQ(unread.kind, FailureKind::NotFound);
    ASSERT_TRUE(prefix.writeSystemReg(wineSystemReg(WineArch::Win64, std::nullopt)));
    Failure keyless;
    EXPECT_EQ(readLanguage(keyless), "closed");
    EXPECT_EQ(std::string(keyless.text), "the key " + keyName + " is not in '" + systemReg + "'");
    EXPECT_EQ(keyless.kind, FailureKind::NotFound);

    // The key opens, and says which prefix and file it was read from.
    ASSERT_TRUE(prefix.writeSystemReg(wineSystemReg(
        WineArch::Win64, Lines{"\"N\"=dword:1", stringValueLine("Long", std::string(300, 'l'))})));
    logRunStart("test", "1.5");
    Failure failure;
    PlatformKey* key = platformOpenGameKey(failure);
    ASSERT_NE(key, nullptr) << failure.text;
    EXPECT_NE(std::string(runLogText())
                  .find("The registry is read from '" + systemReg + "', in the Wine prefix '" +
                        prefix.path() + "' that WINEPREFIX names."),
              std::string::npos)
        << runLogText();
    struct Case {
        const char* name;
        std::string cause;
    } cases[] = {
        {"Language",
         "the value 'Language' is not in the key " + keyName + " of '" + systemReg + "'"},
        {"N", "the value 'N' of the key " + keyName + " in '" + systemReg + "' is not a string"},
        {"Long", "the value 'Long' of the key " + keyName + " in '" + systemReg +
                     "' is 300 bytes long, too long for a buffer of 256 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[256];
        EXPECT_FALSE(platformQueryValue(key, c.name, buffer, sizeof buffer, failure));
        EXPECT_EQ(std::string(failure.text), c.cause);
    }
    platformCloseKey(key);
}

TEST_F(PlatformRegistry, RefusesAPrefixOfAnotherUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a scratch prefix to another user";
    }
    ASSERT_TRUE(
        prefix.writeSystemReg(wineSystemReg(WineArch::Win64, Lines{"\"Language\"=\"Czech\""})));
    ASSERT_EQ(::chown(prefix.path().c_str(), 65534, 65534), 0);
    CapturedStderr captured;
    Failure refused;
    EXPECT_EQ(readLanguage(refused), "closed");
    std::string cause = "the Wine prefix '" + prefix.path() +
                        "' belongs to user 65534, not to this user (0), so it is not used";
    EXPECT_EQ(captured.take(), "rosterupdate: " + cause + "\n");
    EXPECT_EQ(std::string(refused.text), cause);
    // Found by discovery instead: the failure says why a prefix that holds the key is not used.
    TemporaryFolder home("rosterupdate-home");
    ASSERT_EQ(::symlink(prefix.path().c_str(), (home.path() + "/.wine").c_str()), 0);
    environment.unset("WINEPREFIX");
    environment.set("HOME", home.path());
    CapturedStderr discovered;
    Failure othersOnly;
    EXPECT_EQ(readLanguage(othersOnly), "closed");
    EXPECT_EQ(othersOnly.kind, FailureKind::AccessDenied);
    EXPECT_EQ(std::string(othersOnly.text),
              "the key HKEY_LOCAL_MACHINE\\SOFTWARE\\Zarquell\\Vintrel is only in Wine prefixes "
              "that are not used (1): the Wine prefix '" +
                  home.path() +
                  "/.wine' belongs to user 65534, not to this user (0), so it is not used");
    EXPECT_EQ(discovered.take(), "rosterupdate: the Wine prefix '" + home.path() +
                                     "/.wine' belongs to user 65534, not to this user (0), so it "
                                     "is not used\n");
    environment.set("WINEPREFIX", prefix.path());
    // Its own again: used.
    ASSERT_EQ(::chown(prefix.path().c_str(), 0, 0), 0);
    EXPECT_EQ(readLanguage(), "Czech");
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
    Failure failure;
    PlatformKey* key = platformOpenGameKey(failure);
    ASSERT_NE(key, nullptr);
    char buffer[32];
    std::string expected = "C:\\Games\\Vintrel";
    EXPECT_TRUE(platformQueryValue(key, "game directory", buffer, expected.size() + 1, failure));
    EXPECT_EQ(std::string(buffer), expected);
    EXPECT_FALSE(platformQueryValue(key, "Game Directory", buffer, expected.size(), failure));
    EXPECT_FALSE(platformQueryValue(key, "N", buffer, sizeof buffer, failure));
    EXPECT_FALSE(platformQueryValue(key, "Missing", buffer, sizeof buffer, failure));
    EXPECT_FALSE(platformQueryValue(nullptr, "Game Directory", buffer, sizeof buffer, failure));
    platformCloseKey(key);
    platformCloseKey(nullptr);
}

TEST(LibraryFolders, TakesOnlyThePathValues) {
    struct Case {
        const char* what;
        std::string file;
        std::vector<std::string> paths;
    } cases[] = {
        {"the file Steam writes",
         "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"/home/u/.local/share/Steam\"\n"
         "\t\t\"label\"\t\t\"\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"228980\"\t\t\"1\"\n\t\t}\n\t}\n"
         "\t\"1\"\n\t{\n\t\t\"path\"\t\t\"/mnt/games/SteamLibrary\"\n\t}\n}\n",
         {"/home/u/.local/share/Steam", "/mnt/games/SteamLibrary"}},
        {"escaped quote and backslash",
         "\"path\" \"/mnt/a \\\"b\\\" c\\\\d\"",
         {"/mnt/a \"b\" c\\d"}},
        {"any case of the key", "\"PATH\" \"/a\" \"Path\" \"/b\"", {"/a", "/b"}},
        {"a path key's block is not a path",
         "\"path\" { \"x\" \"/no\" } \"path\" \"/yes\"",
         {"/yes"}},
        {"a path value is no key", "\"path\" \"path\" \"/no\"", {"path"}},
        {"other keys' values", "\"label\" \"/no\" \"contentid\" \"path\"", {}},
        {"junk outside quotes", "junk path /x ;; \"path\" \"/yes\" junk", {"/yes"}},
        {"no closing quote ends the reading", "\"path\" \"/a\" \"path\" \"/b", {"/a"}},
        {"an empty path is left out", "\"path\" \"\" \"path\" \"/b\"", {"/b"}},
        {"a path too long is left out",
         "\"path\" \"/" + std::string(5000, 'x') + "\" \"path\" \"/b\"",
         {"/b"}},
        {"empty file", "", {}},
    };
    auto listed = std::make_unique<ListedPaths>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        readLibraryFolders(c.file.data(), c.file.size(), *listed);
        std::vector<std::string> paths(listed->paths, listed->paths + listed->count);
        EXPECT_EQ(paths, c.paths);
    }
    std::string many;
    for (std::size_t i = 0; i < maxListedPaths + 5; ++i) {
        many += "\"path\" \"/l" + std::to_string(i) + "\"\n";
    }
    readLibraryFolders(many.data(), many.size(), *listed);
    EXPECT_EQ(listed->count, maxListedPaths);
}

TEST(HeroicSettings, TakesOnlyTheWinePrefixValues) {
    struct Case {
        const char* what;
        std::string file;
        std::vector<std::string> paths;
    } cases[] = {
        {"the file Heroic writes",
         "{\n  \"vintrel\": {\n    \"autoInstallDxvk\": true,\n    \"winePrefix\": "
         "\"/home/u/Games/Heroic/Prefixes/default/Vintrel\",\n    \"wineVersion\": {\n      "
         "\"bin\": \"/usr/bin/wine\",\n      \"name\": \"Wine Default\"\n    }\n  },\n  "
         "\"version\": \"v0\",\n  \"explicit\": true\n}\n",
         {"/home/u/Games/Heroic/Prefixes/default/Vintrel"}},
        {"escapes undone",
         R"({"winePrefix": "\/mnt\/a \"b\" c\\d\t\u00e9\ud83c\udfae"})",
         {"/mnt/a \"b\" c\\d\t\xC3\xA9\xF0\x9F\x8E\xAE"}},
        {"blanks around the colon", "{\"winePrefix\" \n : \t \"/a\"}", {"/a"}},
        {"the name's case counts", R"({"wineprefix": "/no", "WinePrefix": "/no"})", {}},
        {"the name as a value is no member",
         R"({"name": "winePrefix", "x": "/no", "list": ["winePrefix", "/no"]})",
         {}},
        {"a member's value may be the name",
         R"({"winePrefix": "winePrefix", "a": "/no"})",
         {"winePrefix"}},
        {"values that are no string",
         R"({"winePrefix": null, "a": "/no", "winePrefix": ["/no"], "winePrefix": 5, "b": "/no",)"
         R"( "winePrefix": {"winePrefix": "/inner"}})",
         {"/inner"}},
        {"malformed escapes and U+0000 are left out",
         R"(["winePrefix": "/a\x", "winePrefix": "/a\u00zz", "winePrefix": "/a\ud800/b",)"
         R"( "winePrefix": "/a\udc00", "winePrefix": "/a\u0000", "winePrefix": "/ok"])",
         {"/ok"}},
        {"an empty path is left out", R"({"winePrefix": "", "winePrefix": "/b"})", {"/b"}},
        {"a path too long is left out",
         "{\"winePrefix\": \"/" + std::string(5000, 'x') + "\", \"winePrefix\": \"/b\"}",
         {"/b"}},
        {"no closing quote ends the reading", R"({"winePrefix": "/a", "winePrefix": "/b)", {"/a"}},
        {"a backslash last ends the reading", "{\"winePrefix\": \"/a\\", {}},
        {"empty file", "", {}},
    };
    auto listed = std::make_unique<ListedPaths>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        readHeroicPrefixes(c.file.data(), c.file.size(), *listed);
        std::vector<std::string> paths(listed->paths, listed->paths + listed->count);
        EXPECT_EQ(paths, c.paths);
    }
    std::string many = "{";
    for (std::size_t i = 0; i < maxListedPaths + 5; ++i) {
        many += "\"winePrefix\": \"/p" + std::to_string(i) + "\",";
    }
    readHeroicPrefixes(many.data(), many.size(), *listed);
    EXPECT_EQ(listed->count, maxListedPaths);
}

// A launcher's file that says where its prefixes are: `content` with each '@' read as the home
// folder.
struct LauncherFile {
    const char* path;
    const char* content;
};

// Prefix discovery in a scratch home folder: HOME points at it and WINEPREFIX is not set.
class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(home.path().empty());
        environment.unset("WINEPREFIX");
        environment.set("HOME", home.path());
    }

    // A prefix at `relative` under home, with the game's key naming `language`, or without the
    // key.
    void makePrefix(const std::string& relative, std::optional<std::string> language) {
        std::string folder = home.path() + "/" + relative;
        std::filesystem::create_directories(folder);
        ASSERT_TRUE(writeTextFile(
            folder + "/system.reg",
            language ? wineSystemReg(WineArch::Win64, Lines{stringValueLine("Language", *language)})
                     : wineSystemReg(WineArch::Win64, std::nullopt)));
    }

    // Writes a launcher's file under home, each '@' in it read as the home folder.
    void writeLauncherFile(const LauncherFile& file) {
        std::string content = file.content;
        for (std::size_t at = content.find('@'); at != std::string::npos;
             at = content.find('@', at + home.path().size())) {
            content.replace(at, 1, home.path());
        }
        std::string path = home.path() + "/" + file.path;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ASSERT_TRUE(writeTextFile(path, content));
    }

    // This test program as the lines to run the update again name it: its absolute path.
    static std::string thisProgram() {
        return std::filesystem::absolute(program_invocation_name).lexically_normal().string();
    }

    // The Language of the key found, "closed", or "unreadable"; and what reached stderr.
    std::pair<std::string, std::string> find(const char* version = "1.5") {
        logRunStart("test", version);
        CapturedStderr captured;
        cause = Failure{};
        std::string language = readLanguage(cause);
        return {language, captured.take()};
    }

    TemporaryFolder home{"rosterupdate-home"};
    ScopedEnvironment environment;
    Failure cause;  // why the last find() found no key
};

TEST_F(Discovery, FindsTheOnePrefixOfEachSource) {
    const struct Source {
        const char* prefix;
        LauncherFile file;
    } sources[] = {
        {".wine", {}},
        {".local/share/Steam/steamapps/compatdata/2301/pfx", {}},
        {".steam/steam/steamapps/compatdata/2301/pfx", {}},
        {".var/app/com.valvesoftware.Steam/.local/share/Steam/steamapps/compatdata/2301/pfx", {}},
        {"snap/steam/common/.local/share/Steam/steamapps/compatdata/2301/pfx", {}},
        {"mnt/Snap Library/steamapps/compatdata/2301/pfx",
         {"snap/steam/common/.local/share/Steam/steamapps/libraryfolders.vdf",
          "\"libraryfolders\"\n{\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"@/mnt/Snap Library\"\n\t}\n}\n"}},
        {"Games/vintrel", {}},
        {".local/share/bottles/bottles/Vintrel", {}},
        {".var/app/com.usebottles.bottles/data/bottles/bottles/Vintrel", {}},
        {"Games/Heroic/Prefixes/default/Vintrel", {}},
        {"Games/Heroic/Prefixes/default/Vintrel/pfx", {}},
        {"Games/Heroic/Prefixes/Vintrel", {}},
        // Named by the game's settings as well as found among Heroic's prefixes: one prefix.
        {"Games/Heroic/Prefixes/default/Vintrel",
         {".config/heroic/GamesConfig/vintrel.json",
          R"({"vintrel": {"winePrefix": "~/Games/Heroic/Prefixes/default/Vintrel"}})"}},
        {"Heroic prefixes/Vintrel \"1\"",
         {".config/heroic/GamesConfig/vintrel.json",
          R"({"vintrel": {"winePrefix": "@/Heroic prefixes/Vintrel \"1\"", "version": "v0"}})"}},
        {"Heroic prefixes/Proton/pfx",
         {".var/app/com.heroicgameslauncher.hgl/config/heroic/GamesConfig/4711.json",
          R"({"4711": {"winePrefix": "~/Heroic prefixes/Proton"}})"}},
        {".PlayOnLinux/wineprefix/Vintrel", {}},
    };
    for (const Source& source : sources) {
        SCOPED_TRACE(source.prefix);
        std::filesystem::remove_all(home.path());
        std::filesystem::create_directories(home.path());
        // A prefix without the game beside it changes nothing.
        makePrefix("Games/other", std::nullopt);
        makePrefix(source.prefix, "Czech");
        if (source.file.path != nullptr) {
            writeLauncherFile(source.file);
        }
        auto [language, shown] = find();
        EXPECT_EQ(language, "Czech");
        EXPECT_EQ(shown, "");
        EXPECT_NE(std::string(runLogText())
                      .find("in the Wine prefix '" + home.path() + "/" + source.prefix +
                            "': WINEPREFIX is not set, and it is the only one"),
                  std::string::npos)
            << runLogText();
    }
}

TEST_F(Discovery, CountsAPrefixReachedByTwoNamesOnce) {
    // ~/.wine holds the key; each row reaches it again, by a link or by a launcher's file naming
    // it: one prefix, found first as ~/.wine.
    const struct Way {
        const char* link;
        LauncherFile file;
    } ways[] = {
        {"Games/vintrel", {}},
        {".local/share/Steam/steamapps/compatdata/2301/pfx", {}},
        {"snap/steam/common/.local/share/Steam/steamapps/compatdata/2301/pfx", {}},
        {".local/share/bottles/bottles/Vintrel", {}},
        {".var/app/com.usebottles.bottles/data/bottles/bottles/Vintrel", {}},
        {"Games/Heroic/Prefixes/default/Vintrel", {}},
        {".PlayOnLinux/wineprefix/Vintrel", {}},
        {nullptr,
         {".config/heroic/GamesConfig/vintrel.json", R"({"vintrel": {"winePrefix": "@/.wine"}})"}},
        // Three ways: a link among Heroic's prefixes, and the Flatpak's settings naming the link.
        {"Games/Heroic/Prefixes/default/Vintrel",
         {".var/app/com.heroicgameslauncher.hgl/config/heroic/GamesConfig/vintrel.json",
          R"({"vintrel": {"winePrefix": "~/Games/Heroic/Prefixes/default/Vintrel"}})"}},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.link != nullptr ? way.link : way.file.path);
        std::filesystem::remove_all(home.path());
        std::filesystem::create_directories(home.path());
        makePrefix(".wine", "Czech");
        if (way.link != nullptr) {
            std::string path = home.path() + "/" + way.link;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            ASSERT_EQ(::symlink((home.path() + "/.wine").c_str(), path.c_str()), 0);
        }
        if (way.file.path != nullptr) {
            writeLauncherFile(way.file);
        }
        auto [language, shown] = find();
        EXPECT_EQ(language, "Czech");
        EXPECT_EQ(shown, "");
        EXPECT_NE(std::string(runLogText())
                      .find("in the Wine prefix '" + home.path() +
                            "/.wine': WINEPREFIX is not set, and it is the only one"),
                  std::string::npos)
            << runLogText();
    }
}

TEST_F(Discovery, RefusesSeveralPrefixesAndNamesEach) {
    makePrefix(".wine", "Czech");
    makePrefix("Games/it's vintrel", "German");
    auto [language, shown] = find("1.5 b\xEAta");
    EXPECT_EQ(language, "closed");
    // Each line runs the same update again, in one of the prefixes, with this program as it was
    // started (the stand-in's test runs such lines).
    EXPECT_EQ(shown,
              "rosterupdate: the game's key is in 2 Wine prefixes, so none is used; run "
              "the update with WINEPREFIX naming the one to update:\n"
              "rosterupdate: WINEPREFIX='" +
                  home.path() + "/.wine' " + thisProgram() +
                  " '1.5 b\xC3\xAAta'\n"
                  "rosterupdate: WINEPREFIX='" +
                  home.path() + "/Games/it'\\''s vintrel' " + thisProgram() +
                  " '1.5 b\xC3\xAAta'\n");
    EXPECT_NE(std::string(runLogText()).find("WINEPREFIX='" + home.path() + "/.wine'"),
              std::string::npos);
    // WINEPREFIX picks one of them, or another prefix altogether.
    environment.set("WINEPREFIX", home.path() + "/Games/it's vintrel");
    EXPECT_EQ(find().first, "German");
    makePrefix("elsewhere", "Finnish");
    environment.set("WINEPREFIX", home.path() + "/elsewhere");
    EXPECT_EQ(find(), (std::pair<std::string, std::string>{"Finnish", ""}));
}

TEST_F(Discovery, FindsNoneWhenNoPrefixHoldsTheKey) {
    makePrefix(".wine", std::nullopt);
    makePrefix(".local/share/bottles/bottles/Office", std::nullopt);
    ASSERT_EQ(::mkdir((home.path() + "/Games").c_str(), 0700), 0);
    auto [language, shown] = find();
    EXPECT_EQ(language, "closed");
    // Where the program looked, and the line to run with the game's prefix put in.
    EXPECT_EQ(shown, "rosterupdate: no Wine prefix holds the game's key: the program looked in " +
                         std::string(prefixPlaces) + ", where ~ is '" + home.path() +
                         "', and found 2 prefixes; run the update with WINEPREFIX naming the "
                         "game's prefix in place of '/path/to/the/prefix':\n"
                         "rosterupdate: WINEPREFIX='/path/to/the/prefix' " +
                         thisProgram() + " '1.5'\n");
    EXPECT_EQ(cause.kind, FailureKind::NotFound);
    EXPECT_EQ(std::string(cause.text),
              "the key HKEY_LOCAL_MACHINE\\SOFTWARE\\Zarquell\\Vintrel is in no Wine prefix: "
              "WINEPREFIX is not set, and none of the 2 found under '" +
                  home.path() + "' holds it");
    // An empty home, and no HOME at all.
    std::filesystem::remove_all(home.path() + "/.wine");
    std::filesystem::remove_all(home.path() + "/.local");
    EXPECT_EQ(find().first, "closed");
    environment.unset("HOME");
    std::tie(language, shown) = find();
    EXPECT_EQ(language, "closed");
    EXPECT_EQ(shown,
              "rosterupdate: neither WINEPREFIX nor HOME is set, so no Wine prefix was looked "
              "for; run the update with WINEPREFIX naming the game's prefix in place of "
              "'/path/to/the/prefix':\n"
              "rosterupdate: WINEPREFIX='/path/to/the/prefix' " +
                  thisProgram() + " '1.5'\n");
}

// The lines a player is told to paste, run as printed: by /bin/sh in the download folder, with
// a PATH that holds the program only when it was found through PATH. Each reaches the program
// (a stand-in that prints the language of the key it found, and the version text it was given).
TEST_F(Discovery, TheLinesToRunAgainRunAsPrinted) {
    const std::string download = home.path() + "/Downloads/roster 1.5";
    const std::string bin = home.path() + "/it's bin";
    std::filesystem::create_directories(download);
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(ROSTERUPDATE_DISCOVERY_STAND_IN, bin + "/rosterupdate");
    const std::string systemPath = "/usr/bin:/bin";
    auto run = [&](const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& path) {
        ProgramOptions options;
        options.arguments = arguments;
        options.environment = {unsetVariable("WINEPREFIX"), {"HOME", home.path()}, {"PATH", path}};
        options.workingDirectory = download;
        return runProgram(program, options);
    };
    // The lines that run the update again, without the "rosterupdate: " they are shown after.
    auto linesToPaste = [](const std::string& err) {
        std::vector<std::string> lines;
        const std::string start = "rosterupdate: WINEPREFIX=";
        for (std::size_t at = err.find(start); at != std::string::npos;
             at = err.find(start, at + 1)) {
            std::size_t end = err.find('\n', at);
            lines.push_back(err.substr(at + 14, end - at - 14));
        }
        return lines;
    };
    makePrefix(".wine", "Czech");
    makePrefix("Games/it's vintrel", "German");
    const struct Start {
        const char* what;
        std::string program;
        std::string path;
    } starts[] = {
        {"by a path from the download folder", "../../it's bin/rosterupdate", systemPath},
        {"through PATH", "rosterupdate", bin + ":" + systemPath},
    };
    for (const Start& start : starts) {
        SCOPED_TRACE(start.what);
        ProgramResult first = run(start.program, {"1.5", "b\xC3\xAAta"}, start.path);
        ASSERT_EQ(describe(first), "exit 0") << first.err;
        EXPECT_EQ(first.out, "closed 1.5 b\xC3\xAAta\n");
        std::vector<std::string> reached;
        for (const std::string& line : linesToPaste(first.err)) {
            ProgramResult pasted = run("/bin/sh", {"-c", line}, start.path);
            EXPECT_EQ(describe(pasted), "exit 0") << line << "\n" << pasted.err;
            reached.push_back(pasted.out);
        }
        EXPECT_EQ(reached,
                  (std::vector<std::string>{"Czech 1.5 b\xC3\xAAta\n", "German 1.5 b\xC3\xAAta\n"}))
            << first.err;
    }

    // A prefix whose name holds a control character: its line shows the byte and says that it
    // cannot be pasted; the other line still runs.
    const std::string startedBy = "'" + download + "/../../it'\\''s bin/rosterupdate'";
    std::filesystem::remove_all(home.path() + "/Games");
    makePrefix("Games/new\nline", "German");
    std::vector<std::string> lines =
        linesToPaste(run("../../it's bin/rosterupdate", {"1.5"}, systemPath).err);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "WINEPREFIX='" + home.path() + "/Games/new\\x0Aline' " + startedBy +
                            " '1.5'  # cannot be pasted as it stands: each \\xHH stands for a "
                            "byte that a terminal does not show");
    EXPECT_EQ(run("/bin/sh", {"-c", lines[0]}, systemPath).out, "Czech 1.5\n");

    // No prefix holds the key: the line runs once the game's prefix is put in for the stand-in.
    std::filesystem::remove_all(home.path() + "/Games");
    std::filesystem::remove_all(home.path() + "/.wine");
    lines = linesToPaste(run("../../it's bin/rosterupdate", {"1.5"}, systemPath).err);
    ASSERT_EQ(lines,
              std::vector<std::string>{"WINEPREFIX='/path/to/the/prefix' " + startedBy + " '1.5'"});
    makePrefix("elsewhere/it's mine", "Finnish");
    std::string line = lines[0];
    line.replace(line.find("'/path/to/the/prefix'"), 21,
                 "'" + home.path() + "/elsewhere/it'\\''s mine'");
    EXPECT_EQ(run("/bin/sh", {"-c", line}, systemPath).out, "Finnish 1.5\n");
}

TEST_F(Discovery, ReadsTheSteamLibrariesOfLibraryfoldersVdf) {
    const std::string steam = home.path() + "/.local/share/Steam";
    std::filesystem::create_directories(steam + "/steamapps");
    makePrefix("mnt/Steam \"Library\"/steamapps/compatdata/2301/pfx", "Swedish");
    ASSERT_TRUE(writeTextFile(steam + "/steamapps/libraryfolders.vdf",
                              "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam +
                                  "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + home.path() +
                                  "/mnt/Steam \\\"Library\\\"\"\n\t}\n}\n"));
    EXPECT_EQ(find().first, "Swedish");
    // ~/.steam/steam is a link to the same Steam folder: one library, one prefix, not two.
    std::filesystem::create_directories(home.path() + "/.steam");
    ASSERT_EQ(::symlink(steam.c_str(), (home.path() + "/.steam/steam").c_str()), 0);
    EXPECT_EQ(find().first, "Swedish");
}

TEST_F(Discovery, PassesOverADanglingOrDamagedVdf) {
    const std::string vdf = home.path() + "/.local/share/Steam/steamapps/libraryfolders.vdf";
    makePrefix(".local/share/Steam/steamapps/compatdata/2301/pfx", "Czech");
    const std::string damaged[] = {
        std::string("\"path\" \"/nowhere\" \"path\" \"\xFF\xFE\0junk", 30),
        "{{{{ }}}} \"path\"",
        "\"path\" \"" + std::string(10000, '/') + "\"",
    };
    for (const std::string& file : damaged) {
        ASSERT_TRUE(writeTextFile(vdf, file));
        EXPECT_EQ(find().first, "Czech");
    }
    std::filesystem::remove(vdf);
    ASSERT_EQ(::symlink("nowhere.vdf", vdf.c_str()), 0);
    EXPECT_EQ(find().first, "Czech");
    std::filesystem::remove(vdf);
    ASSERT_EQ(::mkfifo(vdf.c_str(), 0600), 0);  // read without waiting for a writer
    EXPECT_EQ(find().first, "Czech");
}

// The prefix, its system.reg and its dosdevices each judged by what was opened. A run as root
// uses only what is root's and writable by no one else, its access list included; a player's
// run asks only that they be the player's, as Wine does, and notes in the log who else may
// write. `P` in a cause or note stands for the prefix's path.
TEST_F(PlatformRegistry, JudgesThePrefixByWhoMayChangeIt) {
    const bool root = ::geteuid() == 0;
    const group* shared = ::getgrgid(65534);
    const std::string sharedGroup =
        shared != nullptr ? "'" + std::string(shared->gr_name) + "'" : std::string("65534");
    const group* rootGroup = ::getgrgid(0);
    const std::string rootsGroup =
        rootGroup != nullptr ? "'" + std::string(rootGroup->gr_name) + "'" : std::string("0");
    TemporaryFolder scratch("rosterupdate-judged");
    ASSERT_FALSE(scratch.path().empty());
    // Root's own sticky, world-writable folder, as /tmp is.
    const std::string open = scratch.path() + "/open";
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open.c_str(), 01777), 0);

    enum Needs { Anyone, Root };
    struct Case {
        const char* what;
        Needs needs;
        std::function<bool(const std::string& prefix)> change;  // false: could not be made
        std::string cause;  // a run as root: empty when the prefix is used
        std::string note;   // a player's run, which uses the prefix: the log's note, if any
    };
    auto mode = [](const std::string& path, mode_t bits) {
        return ::chmod(path.c_str(), bits) == 0;
    };
    auto owner = [](const std::string& path, uid_t uid, gid_t gid) {
        return ::lchown(path.c_str(), uid, gid) == 0;
    };
    const std::string notUsed = ", so the Wine prefix 'P' is not used";
    const std::string used =
        "; it is used all the same, as Wine uses a prefix that is the user's own.";
    const std::string usedPart =
        "; the Wine prefix 'P' is used all the same, as Wine uses a prefix that is the user's own.";
    const Case cases[] = {
        {"this user's, writable by the user alone", Anyone, [](const std::string&) { return true; },
         "", ""},
        {"another user's", Root, [&](const std::string& p) { return owner(p, 65534, 65534); },
         "the Wine prefix 'P' belongs to user 65534, not to this user (0), so it is not used", ""},
        {"world-writable", Anyone, [&](const std::string& p) { return mode(p, 0777); },
         "the Wine prefix 'P' may be written by every user (mode 0777), so it is not used",
         "The Wine prefix 'P' may be written by every user (mode 0777)" + used},
        {"world-writable and sticky", Anyone, [&](const std::string& p) { return mode(p, 01777); },
         "the Wine prefix 'P' may be written by every user (mode 1777), so it is not used",
         "The Wine prefix 'P' may be written by every user (mode 1777)" + used},
        {"group-writable, root's own group", Root,
         [&](const std::string& p) { return owner(p, 0, 0) && mode(p, 0775); },
         "the Wine prefix 'P' may be written by the group " + rootsGroup +
             " (mode 0775), so it is not used",
         ""},
        {"group-writable, a shared group", Root,
         [&](const std::string& p) { return owner(p, 0, 65534) && mode(p, 0775); },
         "the Wine prefix 'P' may be written by the group " + sharedGroup +
             " (mode 0775), so it is not used",
         ""},
        {"another user may write it through its access list", Anyone,
         [&](const std::string& p) { return setAccessList(p, accessListGranting(0x02, 12345)); },
         "the Wine prefix 'P' may be written by user 12345 through its access list, so it is not "
         "used",
         "The Wine prefix 'P' may be written by user 12345 through its access list" + used},
        {"system.reg of another user", Root,
         [&](const std::string& p) { return owner(p + "/system.reg", 65534, 65534); },
         "'P/system.reg' belongs to user 65534, not to this user (0)" + notUsed, ""},
        {"system.reg world-writable", Anyone,
         [&](const std::string& p) { return mode(p + "/system.reg", 0666); },
         "'P/system.reg' may be written by every user (mode 0666)" + notUsed,
         "'P/system.reg' may be written by every user (mode 0666)" + usedPart},
        {"system.reg a link to a world-writable file", Anyone,
         [&](const std::string& p) {
             return ::rename((p + "/system.reg").c_str(), (open + "/system.reg").c_str()) == 0 &&
                    mode(open + "/system.reg", 0666) &&
                    ::symlink((open + "/system.reg").c_str(), (p + "/system.reg").c_str()) == 0;
         },
         "'P/system.reg' may be written by every user (mode 0666)" + notUsed,
         "'P/system.reg' may be written by every user (mode 0666)" + usedPart},
        {"system.reg group-writable, a shared group", Root,
         [&](const std::string& p) {
             return owner(p + "/system.reg", 0, 65534) && mode(p + "/system.reg", 0664);
         },
         "'P/system.reg' may be written by the group " + sharedGroup + " (mode 0664)" + notUsed,
         ""},
        {"another group may write system.reg through its access list", Anyone,
         [&](const std::string& p) {
             return setAccessList(p + "/system.reg", accessListGranting(0x08, 65534, 6));
         },
         "'P/system.reg' may be written by the group " + sharedGroup + " through its access list" +
             notUsed,
         "'P/system.reg' may be written by the group " + sharedGroup + " through its access list" +
             usedPart},
        {"dosdevices of another user", Root,
         [&](const std::string& p) { return owner(p + "/dosdevices", 65534, 65534); },
         "'P/dosdevices' belongs to user 65534, not to this user (0)" + notUsed, ""},
        {"dosdevices a link to a world-writable folder", Anyone,
         [&](const std::string& p) {
             return std::filesystem::remove_all(p + "/dosdevices") > 0 &&
                    ::symlink(open.c_str(), (p + "/dosdevices").c_str()) == 0;
         },
         "'P/dosdevices' may be written by every user (mode 1777)" + notUsed,
         "'P/dosdevices' may be written by every user (mode 1777)" + usedPart},
        {"dosdevices group-writable, root's own group", Root,
         [&](const std::string& p) {
             return owner(p + "/dosdevices", 0, 0) && mode(p + "/dosdevices", 0775);
         },
         "'P/dosdevices' may be written by the group " + rootsGroup + " (mode 0775)" + notUsed, ""},
    };
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs == Root && !root) {
            std::cout << "skipped: " << c.what
                      << ": only root can give a scratch prefix to another user or group\n";
            continue;
        }
        const std::string path = scratch.path() + "/prefix" + std::to_string(made++);
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);  // whatever the umask
        ASSERT_EQ(::mkdir((path + "/dosdevices").c_str(), 0755), 0);
        ASSERT_EQ(::chmod((path + "/dosdevices").c_str(), 0755), 0);
        ASSERT_TRUE(writeTextFile(path + "/system.reg",
                                  wineSystemReg(WineArch::Win64, Lines{"\"Language\"=\"Czech\""})));
        ASSERT_EQ(::chmod((path + "/system.reg").c_str(), 0644), 0);
        if (!c.change(path)) {
            // Only an access list may be refused, by a file system without them.
            ASSERT_EQ(errno, ENOTSUP) << std::strerror(errno);
            std::cout << "skipped: " << c.what << ": no access lists here\n";
            continue;
        }
        // Both runs' expectations, as this one is: a refusal for root, a note for a player.
        const std::string expectedCause = root ? c.cause : "";
        const std::string expectedNote = root ? "" : c.note;
        std::string cause = expectedCause;
        for (std::size_t at; (at = cause.find("'P")) != std::string::npos;) {
            cause.replace(at + 1, 1, path);
        }
        // Named by WINEPREFIX, and found by discovery through a link, the common Lutris case:
        // judged by what the name leads to.
        TemporaryFolder home("rosterupdate-home");
        ASSERT_EQ(::mkdir((home.path() + "/Games").c_str(), 0700), 0);
        ASSERT_EQ(::symlink(path.c_str(), (home.path() + "/Games/vintrel").c_str()), 0);
        const std::string found = home.path() + "/Games/vintrel";
        std::string foundCause = expectedCause;
        for (std::size_t at; (at = foundCause.find("'P")) != std::string::npos;) {
            foundCause.replace(at + 1, 1, found);
        }
        for (bool named : {true, false}) {
            SCOPED_TRACE(named ? "named by WINEPREFIX" : "found in ~/Games");
            if (named) {
                environment.set("WINEPREFIX", path);
            } else {
                environment.unset("WINEPREFIX");
                environment.set("HOME", home.path());
            }
            CapturedStderr captured;
            Failure refused;
            logRunStart("test", "1.5");
            std::string language = readLanguage(refused);
            std::string shown = captured.take();
            if (expectedCause.empty()) {
                EXPECT_EQ(language, "Czech") << refused.text;
                EXPECT_EQ(shown, "");
                std::string note = expectedNote;
                for (std::size_t at; (at = note.find("'P")) != std::string::npos;) {
                    note.replace(at + 1, 1, named ? path : found);
                }
                const std::string report = runLogText();
                EXPECT_EQ(report.find("may be written") != std::string::npos, !note.empty())
                    << report;
                if (!note.empty()) {
                    EXPECT_NE(report.find("\n  " + note + "\n"), std::string::npos) << report;
                }
                continue;
            }
            const std::string expected = named ? cause : foundCause;
            EXPECT_EQ(language, "closed");
            EXPECT_EQ(refused.kind, FailureKind::AccessDenied);
            EXPECT_EQ(shown, "rosterupdate: " + expected + "\n");
            if (named) {
                EXPECT_EQ(std::string(refused.text), expected);
            } else {
                EXPECT_NE(std::string(refused.text)
                              .find("only in Wine prefixes that are not used "
                                    "(1): " +
                                    expected),
                          std::string::npos)
                    << refused.text;
            }
            // Nothing of a refused prefix is held: its drives are not reached.
            char host[hostPathSize];
            Failure unmapped;
            EXPECT_FALSE(mapPlatformPath("C:\\x", host, sizeof host, unmapped));
        }
    }
}

// Root run with a player's HOME (sudo -E): the player's ~/.wine is a link to a folder of root's
// that everyone may write in, as /tmp, where the player put a system.reg and drive links of
// their own. Root must not take it for its prefix and work wherever the player's C: leads.
TEST_F(Discovery, RootIsNotLedByAPlayersPrefixIntoRootsFolders) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can be led astray this way";
    }
    TemporaryFolder scratch("rosterupdate-attack");
    const std::string shared = scratch.path() + "/shared";  // root's, sticky, world-writable
    const std::string target = scratch.path() + "/target";  // root's alone
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(home.path().c_str(), 65534, 65534), 0);
    const std::string registry = wineSystemReg(
        WineArch::Win64, Lines{"\"Language\"=\"Czech\"", "\"Game Directory\"=\"C:\\\\\""});
    // The player's part, as the player: user 65534 with no groups.
    pid_t child = ::fork();
    if (child == 0) {
        bool played = ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
                      ::setresuid(65534, 65534, 65534) == 0;
        bool made = played && writeTextFile(shared + "/system.reg", registry) &&
                    ::mkdir((shared + "/dosdevices").c_str(), 0755) == 0 &&
                    ::symlink(target.c_str(), (shared + "/dosdevices/c:").c_str()) == 0 &&
                    ::symlink(shared.c_str(), (home.path() + "/.wine").c_str()) == 0;
        ::_exit(!played ? 2 : made ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
        GTEST_SKIP() << "cannot play user 65534 here";
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the player's part failed";

    // The system.reg the player left, or one of root's that everyone may write.
    for (bool rootsFile : {false, true}) {
        SCOPED_TRACE(rootsFile ? "root's system.reg, world-writable" : "the player's system.reg");
        if (rootsFile) {
            ASSERT_EQ(::chown((shared + "/system.reg").c_str(), 0, 0), 0);
            ASSERT_EQ(::chmod((shared + "/system.reg").c_str(), 0666), 0);
        }
        auto [language, shown] = find();
        EXPECT_EQ(language, "closed");
        EXPECT_EQ(cause.kind, FailureKind::AccessDenied);
        const std::string refusal = "the Wine prefix '" + home.path() +
                                    "/.wine' may be written by every user (mode 1777), so it is "
                                    "not used";
        EXPECT_EQ(shown, "rosterupdate: " + refusal + "\n");
        EXPECT_NE(std::string(cause.text).find(refusal), std::string::npos) << cause.text;
        char host[hostPathSize];
        Failure unmapped;
        EXPECT_FALSE(
            mapPlatformPath("C:\\Games\\Vintrel\\db\\vntq7000.dbf", host, sizeof host, unmapped));
        EXPECT_STREQ(unmapped.text, "there is no Wine prefix to find drive C: in");
    }
}

}  // namespace
