// The run log on Linux: appended in the working folder, moved to $TMPDIR when that folder
// cannot take it (never through a name planted there), cut back by whole runs, and failures
// echoed on standard error.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "owners.h"
#include "platform/platform.h"
#include "runlog/runlog.h"
#include "support/access_list.h"
#include "support/console.h"
#include "support/program.h"
#include "support/scratch_drive.h"

namespace {

// One run's report of exactly `size` bytes, shaped as the report is: a first line in the first
// column, the rest indented.
std::string runText(int number, std::size_t size) {
    std::string run = "2026-01-01T00:00:00Z rosterupdate 1.0 run " + std::to_string(number) + "\n";
    while (run.size() + 200 <= size) {
        run += "  " + std::string(97, static_cast<char>('a' + number % 26)) + "\n";
    }
    EXPECT_GE(size, run.size() + 3) << "a run too short to shape";
    run += "  " + std::string(size - run.size() - 3, 'z') + "\n";
    return run;
}

mode_t modeOf(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

struct LogTest : ::testing::Test {
    std::string root;
    std::string work;  // the working folder
    std::string tmp;   // $TMPDIR
    std::string savedFolder;
    std::vector<std::string> immutable;
    ScopedEnvironment environment;

    void SetUp() override {
        root = makeScratchFolder(".", "log_test");
        ASSERT_FALSE(root.empty());
        work = root + "/work";
        tmp = root + "/tmp";
        std::filesystem::create_directories(work);
        std::filesystem::create_directories(tmp);
        environment.unset("SUDO_USER");
        setFallback(tmp);
        savedFolder = std::filesystem::current_path().string();
        ASSERT_EQ(chdir(work.c_str()), 0);
    }

    void TearDown() override {
        setAccountFiles(nullptr, nullptr);
        for (const std::string& path : immutable) {
            setImmutable(path, false);
        }
        if (!savedFolder.empty()) {
            EXPECT_EQ(chdir(savedFolder.c_str()), 0);
        }
        removeScratch(root);
    }

    // The working folder stops taking new files, root included: it is removed while it is
    // still the working folder, or made immutable (which skips where the filesystem cannot).
    void makeWorkingFolderUnwritable(bool removed) {
        if (removed) {
            ASSERT_EQ(rmdir(work.c_str()), 0);
            return;
        }
        if (!setImmutable(work, true)) {
            GTEST_SKIP() << "no immutable attribute on " << work;
        }
        immutable.push_back(work);
    }

    // Where the log goes when the working folder does not take it: $TMPDIR for a player, and
    // for root its home, which an account list written here gives as `folder`.
    void setFallback(const std::string& folder) {
        environment.set("TMPDIR", folder);
        if (geteuid() == 0) {
            ASSERT_TRUE(
                writeTextFile(root + "/passwd", "root:x:0:0:root:" + folder + ":/bin/sh\n"));
            ASSERT_TRUE(writeTextFile(root + "/group", "root:x:0:\n"));
            setAccountFiles((root + "/passwd").c_str(), (root + "/group").c_str());
        }
    }

    bool writeLog(const std::string& report) {
        return platformWriteLog(report.data(), report.size(), failure);
    }

    Failure failure;  // why the last writeLog failed
};

TEST_F(LogTest, AppendsRunsInTheWorkingFolder) {
    const std::string first = runText(1, 300);
    const std::string second = runText(2, 500);
    CapturedStderr stderrText;
    EXPECT_TRUE(writeLog(first));
    EXPECT_TRUE(writeLog(second));
    EXPECT_EQ(stderrText.take(), "");
    EXPECT_EQ(readFile(work + "/rosterupdate.log"), first + second);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(modeOf(work + "/rosterupdate.log"), 0644 & ~mask);
    EXPECT_EQ(listFolder(tmp), std::vector<std::string>{});
}

TEST_F(LogTest, GoesToTheTemporaryFolderWhenTheWorkingFolderCannotTakeIt) {
    const std::string first = runText(1, 300);
    const std::string second = runText(2, 400);
    const std::string note = "rosterupdate: the log is in " + tmp + "/rosterupdate.log\n";
    struct Case {
        const char* what;
        bool removed;
    };
    // Immutable first: a removed folder cannot be locked.
    const Case cases[] = {{"working folder immutable", false}, {"working folder removed", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        makeWorkingFolderUnwritable(c.removed);
        if (IsSkipped()) {
            return;
        }
        std::filesystem::remove(tmp + "/rosterupdate.log");
        CapturedStderr stderrText;
        EXPECT_TRUE(writeLog(first));
        EXPECT_TRUE(writeLog(second));
        EXPECT_EQ(stderrText.take(), note + note);
        EXPECT_EQ(readFile(tmp + "/rosterupdate.log"), first + second);
        EXPECT_EQ(modeOf(tmp + "/rosterupdate.log"), 0600u);
        EXPECT_FALSE(exists(work + "/rosterupdate.log"));
        EXPECT_EQ(listFolder(tmp), std::vector<std::string>{"rosterupdate.log"});
        if (!c.removed) {
            ASSERT_TRUE(setImmutable(work, false));
            immutable.clear();
        }
    }
}

TEST_F(LogTest, NeverWritesThroughALinkPlantedInTheWorkingFolder) {
    ASSERT_TRUE(writeTextFile(work + "/victim", "victim"));
    ASSERT_EQ(symlink("victim", (work + "/rosterupdate.log").c_str()), 0);
    const std::string report = runText(1, 300);
    CapturedStderr stderrText;
    EXPECT_TRUE(writeLog(report));
    stderrText.take();
    EXPECT_EQ(readFile(work + "/victim"), "victim");
    EXPECT_EQ(readFile(tmp + "/rosterupdate.log"), report);
}

TEST_F(LogTest, RefusesALogInTheTemporaryFolderThatIsNotAFileOfOurs) {
    makeWorkingFolderUnwritable(true);
    const std::string victim = root + "/victim";
    const std::string log = tmp + "/rosterupdate.log";
    ASSERT_TRUE(writeTextFile(victim, "victim"));
    struct Case {
        const char* what;
        std::string link;  // planted at the log's name; empty for none
        bool folder;       // a folder planted at the log's name
        bool fifo;         // a FIFO planted at the log's name
        std::string temporaryFolder;
        std::string reason;  // why the temporary folder's log was refused
    };
    const std::string notOurs = "not a regular file of this user";
    const Case cases[] = {
        {"link to a file", victim, false, false, tmp, std::strerror(ELOOP)},
        {"link to nothing yet", root + "/made", false, false, tmp, std::strerror(ELOOP)},
        {"folder", "", true, false, tmp, std::strerror(EISDIR)},
        {"FIFO", "", false, true, tmp, notOurs},
        {"no temporary folder", "", false, false, root + "/missing", std::strerror(ENOENT)},
    };
    // The working folder is gone, so it has no path to show.
    const std::string hereLine =
        "rosterupdate: unable to write the log 'rosterupdate.log' in the working folder: " +
        std::string(std::strerror(ENOENT)) + "\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(log);
        if (!c.link.empty()) {
            ASSERT_EQ(symlink(c.link.c_str(), log.c_str()), 0);
        }
        if (c.folder) {
            std::filesystem::create_directories(log);
        }
        if (c.fifo) {
            ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
        }
        setFallback(c.temporaryFolder);
        const std::vector<std::string> before = listFolder(tmp);
        const std::vector<std::string> rootBefore = listFolder(root);
        CapturedStderr stderrText;
        EXPECT_FALSE(writeLog(runText(1, 300)));
        EXPECT_EQ(stderrText.take(), hereLine + "rosterupdate: unable to write the log '" +
                                         c.temporaryFolder + "/rosterupdate.log': " + c.reason +
                                         "\n");
        EXPECT_EQ(listFolder(tmp), before);
        EXPECT_EQ(listFolder(root), rootBefore);
        EXPECT_EQ(readFile(victim), "victim");
        EXPECT_EQ(std::filesystem::is_symlink(log), !c.link.empty());
    }
}

TEST_F(LogTest, RefusesALogInTheTemporaryFolderThatIsAHardLink) {
    // Another user's second name for a file of ours: appending would write into that file.
    makeWorkingFolderUnwritable(true);
    const std::string victim = root + "/victim";
    const std::string log = tmp + "/rosterupdate.log";
    ASSERT_TRUE(writeTextFile(victim, "victim"));
    ASSERT_EQ(link(victim.c_str(), log.c_str()), 0);
    CapturedStderr stderrText;
    EXPECT_FALSE(writeLog(runText(1, 300)));
    EXPECT_NE(stderrText.take().find("unable to write the log '" + log +
                                     "': not a regular file of this user\n"),
              std::string::npos);
    EXPECT_EQ(readFile(victim), "victim");
}

TEST_F(LogTest, RefusesALogInTheTemporaryFolderOfAnotherUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can give a file to another user";
    }
    makeWorkingFolderUnwritable(true);
    const std::string log = tmp + "/rosterupdate.log";
    ASSERT_TRUE(writeTextFile(log, "planted\n"));
    ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0);
    CapturedStderr stderrText;
    EXPECT_FALSE(writeLog(runText(1, 300)));
    EXPECT_NE(stderrText.take().find("unable to write the log '" + log +
                                     "': not a regular file of this user\n"),
              std::string::npos);
    EXPECT_EQ(readFile(log), "planted\n");
    EXPECT_EQ(listFolder(tmp), std::vector<std::string>{"rosterupdate.log"});
}

// Whether the user's primary group is a private one: named as the user, no other member.
bool primaryGroupIsPrivate() {
    const passwd* account = getpwuid(geteuid());
    const group* primary = account != nullptr ? getgrgid(account->pw_gid) : nullptr;
    if (primary == nullptr || std::strcmp(primary->gr_name, account->pw_name) != 0) {
        return false;
    }
    for (char** member = primary->gr_mem; *member != nullptr; ++member) {
        if (std::strcmp(*member, account->pw_name) != 0) {
            return false;
        }
    }
    return true;
}

TEST_F(LogTest, AWorkingFolderOthersCanWriteGetsAPrivateLog) {
    // A folder whose log another user could have planted, or could read: the log is made 0600
    // there. The user's own folder, or one only the user's private group may write, is theirs.
    mode_t mask = umask(0);
    umask(mask);
    const passwd* account = getpwuid(geteuid());
    ASSERT_NE(account, nullptr);
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;  // static_cast<uid_t>(-1): the user
        gid_t group;  // static_cast<gid_t>(-1): the user's primary group
        bool shared;
    };
    const uid_t same = static_cast<uid_t>(-1);
    const gid_t primary = static_cast<gid_t>(-1);
    const Case cases[] = {
        {"the user's own", 0755, same, primary, false},
        {"writable by the user's private group", 0775, same, primary, false},
        {"writable by another group", 0775, same, 65534, true},
        {"writable by anyone", 0777, same, primary, true},
        {"writable by anyone, sticky (as /tmp)", 01777, same, primary, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.group == primary && (c.mode & S_IWGRP) != 0 && !primaryGroupIsPrivate()) {
            std::cout << "skipped \"" << c.what << "\": this user's group is not a private one\n";
            continue;
        }
        if ((c.owner != same || c.group != primary) && geteuid() != 0) {
            std::cout << "skipped \"" << c.what << "\": only root can give a folder away\n";
            continue;
        }
        std::filesystem::remove(work + "/rosterupdate.log");
        ASSERT_EQ(chown(work.c_str(), c.owner == same ? geteuid() : c.owner,
                        c.group == primary ? account->pw_gid : c.group),
                  0);
        ASSERT_EQ(chmod(work.c_str(), c.mode), 0);
        const std::string report = runText(1, 300);
        CapturedStderr stderrText;
        EXPECT_TRUE(writeLog(report));
        EXPECT_EQ(stderrText.take(), "");
        EXPECT_EQ(readFile(work + "/rosterupdate.log"), report);
        EXPECT_EQ(modeOf(work + "/rosterupdate.log"), c.shared ? 0600u : (0644 & ~mask));
        // A log of the user's own from an earlier run is appended to, shared folder or not.
        EXPECT_TRUE(writeLog(report));
        EXPECT_EQ(readFile(work + "/rosterupdate.log"), report + report);
        EXPECT_EQ(listFolder(tmp), std::vector<std::string>{});
    }
}

TEST_F(LogTest, AGroupWritableWorkingFolderIsTheUsersOnlyWithTheirPrivateGroup) {
    // The working folder is this user's, writable by their primary group, and the account list
    // (written here) decides whether that group is theirs alone.
    mode_t mask = umask(0);
    umask(mask);
    const std::string me = std::to_string(geteuid());
    const std::string group = std::to_string(getegid());
    const std::string other = std::to_string(geteuid() == 4242 ? 4243 : 4242);
    const std::string account = "player:x:" + me + ":" + group + "::" + root + ":/bin/sh\n";
    struct Case {
        const char* what;
        std::string passwd;
        std::string groups;
        std::string list;  // the folder's access list; empty for none
        bool shared;
    };
    const Case cases[] = {
        {"named like the user, no one else's", account, "player:x:" + group + ":\n", "", false},
        {"another account's primary group",
         account + "eve:x:" + other + ":" + group + "::/:/bin/sh\n", "player:x:" + group + ":\n",
         "", true},
        {"another member listed", account, "player:x:" + group + ":player,eve\n", "", true},
        {"named otherwise", account, "games:x:" + group + ":\n", "", true},
        {"the private group, and another user in the access list", account,
         "player:x:" + group + ":\n", accessListGranting(0x02, 4244), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(writeTextFile(root + "/passwd", c.passwd));
        ASSERT_TRUE(writeTextFile(root + "/group", c.groups));
        setAccountFiles((root + "/passwd").c_str(), (root + "/group").c_str());
        std::filesystem::remove(work + "/rosterupdate.log");
        ASSERT_EQ(chown(work.c_str(), geteuid(), getegid()), 0);
        ASSERT_EQ(chmod(work.c_str(), 0775), 0);
        if (!c.list.empty() && !setAccessList(work, c.list)) {
            std::cout << "skipped \"" << c.what << "\": " << std::strerror(errno) << "\n";
            continue;
        }
        CapturedStderr stderrText;
        EXPECT_TRUE(writeLog(runText(1, 300)));
        EXPECT_EQ(stderrText.take(), "");
        EXPECT_EQ(modeOf(work + "/rosterupdate.log"), c.shared ? 0600u : (0644 & ~mask));
        setAccountFiles(nullptr, nullptr);
        ASSERT_EQ(removexattr(work.c_str(), "system.posix_acl_access") == 0 || errno == ENODATA,
                  true);
    }
}

TEST_F(LogTest, AnotherUsersWorkingFolderGetsAPrivateLogOrNoneFromRoot) {
    // A player's folder: their own run makes a private log there; root (sudo -E in the
    // player's download folder) leaves no file there, and writes into its own home, as the
    // account list gives it, not the player's $HOME or $TMPDIR.
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can give a folder away";
    }
    const std::string rootHome = root + "/root-home";
    std::filesystem::create_directories(rootHome);
    setFallback(rootHome);
    environment.set("TMPDIR", tmp);
    environment.set("HOME", tmp);
    ASSERT_EQ(chown(work.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(work.c_str(), 0777), 0);  // the folder would take root's file
    const std::string report = runText(1, 300);
    struct Case {
        const char* what;
        const char* sudoUser;  // null: not set
        std::string said;
    };
    const std::string where = "rosterupdate: the log is in " + rootHome + "/rosterupdate.log\n";
    const Case cases[] = {
        {"root", nullptr, where},
        {"root through sudo", "player",
         "rosterupdate: this run was started as root through sudo: run it as player, without "
         "sudo, so that the game's files stay player's\n" +
             where},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(rootHome + "/rosterupdate.log");
        if (c.sudoUser != nullptr) {
            environment.set("SUDO_USER", c.sudoUser);
        } else {
            environment.unset("SUDO_USER");
        }
        CapturedStderr stderrText;
        EXPECT_TRUE(writeLog(report));
        EXPECT_EQ(stderrText.take(), c.said);
        EXPECT_EQ(readFile(rootHome + "/rosterupdate.log"), report);
        EXPECT_EQ(modeOf(rootHome + "/rosterupdate.log"), 0600u);
        EXPECT_EQ(listFolder(work), std::vector<std::string>{});
        EXPECT_EQ(listFolder(tmp), std::vector<std::string>{});
    }
    // The same folder with the player's own run: the log is made there, readable by them alone.
    int failed = failedChecksInChild([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            return 100;
        }
        int failedChecks = writeLog(report) ? 0 : 1;
        struct stat status;
        failedChecks += stat("rosterupdate.log", &status) == 0 && status.st_uid == 65534 &&
                                (status.st_mode & 0777) == 0600
                            ? 0
                            : 1;
        return failedChecks;
    });
    EXPECT_EQ(failed, 0) << "failed checks in the player's run";
    // With no home in the account list, root's log is written nowhere, and both places say why.
    ASSERT_TRUE(writeTextFile(root + "/passwd", "player:x:65534:65534::/:/bin/sh\n"));
    environment.unset("SUDO_USER");
    std::filesystem::remove(work + "/rosterupdate.log");
    CapturedStderr stderrText;
    EXPECT_FALSE(writeLog(report));
    EXPECT_EQ(stderrText.take(),
              "rosterupdate: unable to write the log '" + work +
                  "/rosterupdate.log': a run as root writes no file into a folder that is not "
                  "root's\nrosterupdate: unable to write the log '~root/rosterupdate.log': "
                  "unable to place the log: the account list gives root no home\n");
    EXPECT_EQ(listFolder(work), std::vector<std::string>{});
}

TEST_F(LogTest, ALogPlantedInASharedWorkingFolderIsNeverWrittenThrough) {
    // A download folder everyone shares, as /tmp: a hard link to a file of ours there is not
    // written into; the report goes to $TMPDIR under that folder's rules.
    ASSERT_EQ(chmod(work.c_str(), 01777), 0);
    const std::string victim = root + "/victim";
    ASSERT_TRUE(writeTextFile(victim, "victim"));
    ASSERT_EQ(link(victim.c_str(), (work + "/rosterupdate.log").c_str()), 0);
    const std::string report = runText(1, 300);
    CapturedStderr stderrText;
    EXPECT_TRUE(writeLog(report));
    EXPECT_EQ(stderrText.take(), "rosterupdate: the log is in " + tmp + "/rosterupdate.log\n");
    EXPECT_EQ(readFile(victim), "victim");
    EXPECT_EQ(readFile(tmp + "/rosterupdate.log"), report);
    EXPECT_EQ(modeOf(tmp + "/rosterupdate.log"), 0600u);
}

TEST_F(LogTest, AnotherUsersLogInASharedWorkingFolderIsLeftAlone) {
    // Another user makes a log anyone may write in a folder everyone shares, to read the
    // player's paths and put lines into the player's report.
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can act as another user here (setpriv --reuid 65534)";
    }
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);  // the other user must reach the folder
    ASSERT_EQ(chmod(work.c_str(), 01777), 0);
    const std::string planted = work + "/rosterupdate.log";
    ProgramOptions options;
    options.arguments = {
        "--reuid",        "65534", "--regid", "65534",
        "--clear-groups", "sh",    "-c",      "umask 0 && printf 'planted\\n' > \"$0\"",
        planted};
    ProgramResult made = runProgram("setpriv", options);
    if (!made.exited || made.exitStatus != 0) {
        GTEST_SKIP() << "setpriv could not act as user 65534: " << describe(made) << " "
                     << made.err;
    }
    struct stat status;
    ASSERT_EQ(stat(planted.c_str(), &status), 0);
    ASSERT_EQ(status.st_uid, 65534u);
    ASSERT_EQ(status.st_mode & 0777, 0666u);

    const std::string report = runText(1, 300);
    CapturedStderr stderrText;
    EXPECT_TRUE(writeLog(report));
    EXPECT_EQ(stderrText.take(), "rosterupdate: the log is in " + tmp + "/rosterupdate.log\n");
    EXPECT_EQ(readFile(planted), "planted\n");
    EXPECT_EQ(readFile(tmp + "/rosterupdate.log"), report);
    EXPECT_EQ(listFolder(work), std::vector<std::string>{"rosterupdate.log"});

    // Refused in $TMPDIR as well: the report is written nowhere, and both places say why.
    ASSERT_EQ(std::filesystem::remove(tmp + "/rosterupdate.log"), true);
    ASSERT_EQ(link(planted.c_str(), (tmp + "/rosterupdate.log").c_str()), 0);
    CapturedStderr bothRefused;
    EXPECT_FALSE(writeLog(report));
    EXPECT_EQ(bothRefused.take(), "rosterupdate: unable to write the log '" + work +
                                      "/rosterupdate.log': not a regular file of this user\n"
                                      "rosterupdate: unable to write the log '" +
                                      tmp +
                                      "/rosterupdate.log': not a regular file of this user\n");
    EXPECT_EQ(readFile(planted), "planted\n");
}

TEST_F(LogTest, ALogRefusedInBothFoldersNamesTheWorkingFolderByItsPath) {
    // The working folder still exists but takes no new file: its full path is shown.
    makeWorkingFolderUnwritable(false);
    if (IsSkipped()) {
        return;
    }
    ASSERT_TRUE(writeTextFile(root + "/victim", "victim"));
    ASSERT_EQ(symlink("../victim", (tmp + "/rosterupdate.log").c_str()), 0);
    CapturedStderr stderrText;
    EXPECT_FALSE(writeLog(runText(1, 300)));
    EXPECT_EQ(stderrText.take(), "rosterupdate: unable to write the log '" + work +
                                     "/rosterupdate.log': " + std::strerror(EPERM) +
                                     "\nrosterupdate: unable to write the log '" + tmp +
                                     "/rosterupdate.log': " + std::strerror(ELOOP) + "\n");
    EXPECT_EQ(readFile(root + "/victim"), "victim");
}

TEST_F(LogTest, APathFromTheEnvironmentReachesStandardErrorWithoutItsControls) {
    // $TMPDIR is the user's to set, and a folder's name holds any byte but '/' and NUL: an ESC,
    // a C1 control raw or as UTF-8 becomes '?', a letter such as "č" (C4 8D) stays.
    const std::string odd = root + "/t\x1b[2J\x9b\xc2\x9b\xc4\x8d";
    const std::string shown = root + "/t?[2J??\xc4\x8d";
    std::filesystem::create_directories(odd);
    setFallback(odd);
    makeWorkingFolderUnwritable(true);
    {
        CapturedStderr stderrText;
        EXPECT_TRUE(writeLog(runText(1, 300)));
        EXPECT_EQ(stderrText.take(),
                  "rosterupdate: the log is in " + shown + "/rosterupdate.log\n");
    }
    ASSERT_EQ(std::filesystem::remove(odd + "/rosterupdate.log"), true);
    ASSERT_EQ(mkfifo((odd + "/rosterupdate.log").c_str(), 0600), 0);
    CapturedStderr stderrText;
    EXPECT_FALSE(writeLog(runText(2, 300)));
    const std::string said = stderrText.take();
    EXPECT_NE(said.find("\nrosterupdate: unable to write the log '" + shown +
                        "/rosterupdate.log': not a regular file of this user\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find('\x1b'), std::string::npos) << said;
}

TEST_F(LogTest, DropsWholeOldestRunsPastTheLimit) {
    struct Case {
        const char* what;
        std::vector<std::size_t> runs;  // sizes of the runs already in the log, oldest first
        std::size_t report;
    };
    const Case cases[] = {
        {"fits", {1000, 2000}, 500},
        {"fits to the byte", {1000, logMaxSize - 1100}, 100},
        {"one run goes", {340000, 340000, 340000}, 40000},
        {"three runs go", {5000, 5000, 5000, 1025000}, 20000},
        {"the first byte past the limit takes a whole run", {1000, logMaxSize - 1100}, 101},
        {"no old run can stay", {logMaxSize - 100}, 20000},
    };
    const std::string log = work + "/rosterupdate.log";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> runs;
        std::string existing;
        for (std::size_t i = 0; i < c.runs.size(); ++i) {
            runs.push_back(runText(static_cast<int>(i), c.runs[i]));
            existing += runs.back();
        }
        const std::string report = runText(99, c.report);
        // The oldest runs go until the rest and the new one fit.
        std::size_t firstKept = 0;
        std::size_t keptSize = existing.size();
        while (keptSize + report.size() > logMaxSize) {
            keptSize -= runs[firstKept++].size();
        }
        std::string expected;
        for (std::size_t i = firstKept; i < runs.size(); ++i) {
            expected += runs[i];
        }
        expected += report;

        ASSERT_TRUE(writeTextFile(log, existing));
        ASSERT_EQ(chmod(log.c_str(), 0640), 0);
        EXPECT_TRUE(writeLog(report));
        const std::string written = readFile(log);
        EXPECT_LE(written.size(), logMaxSize);
        EXPECT_EQ(written.size(), expected.size());
        EXPECT_TRUE(written == expected) << "the log is not the kept runs and the new one";
        EXPECT_EQ(modeOf(log), 0640u);
        EXPECT_EQ(listFolder(work), std::vector<std::string>{"rosterupdate.log"});
    }
}

TEST_F(LogTest, ALogThatCannotBeWrittenAnywhereChangesNothing) {
    // A file size limit stops every write past 100 bytes, in both folders alike (in a child
    // process, so that the limit stays there).
    const std::string existing = runText(1, 80);
    struct Case {
        const char* what;
        bool logExists;
    };
    for (const Case& c : {Case{"new log", false}, Case{"existing log", true}}) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(work + "/rosterupdate.log");
        if (c.logExists) {
            ASSERT_TRUE(writeTextFile(work + "/rosterupdate.log", existing));
        }
        int failed = failedChecksInChild([&] {
            rlimit limit = {100, 100};
            if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                return 100;
            }
            int failedChecks = writeLog(runText(2, 300)) ? 1 : 0;
            failedChecks += failure.code == EFBIG ? 0 : 1;
            return failedChecks;
        });
        EXPECT_EQ(failed, 0) << "failed checks in the child";
        EXPECT_EQ(listFolder(work), c.logExists ? std::vector<std::string>{"rosterupdate.log"}
                                                : std::vector<std::string>{});
        if (c.logExists) {
            EXPECT_EQ(readFile(work + "/rosterupdate.log"), existing);
        }
        EXPECT_EQ(listFolder(tmp), std::vector<std::string>{});
    }
}

TEST_F(LogTest, EchoesAFailureAsOneLine) {
    CapturedStderr stderrText;
    platformEchoFailure(
        "unable to open 'C:\\db\\vntq7000.dbf' (/p/vntq7000.dbf): Permission denied");
    const std::string longText(3 * failureTextSize, 'x');
    platformEchoFailure(longText.c_str());
    const std::string shown = stderrText.take();
    const std::string first =
        "rosterupdate: unable to open 'C:\\db\\vntq7000.dbf' (/p/vntq7000.dbf): Permission "
        "denied\n";
    ASSERT_EQ(shown.substr(0, first.size()), first);
    // A text too long for the line is cut, and still ends the line.
    const std::string second = shown.substr(first.size());
    EXPECT_EQ(second.substr(0, 14), "rosterupdate: ");
    EXPECT_GT(second.size(), failureTextSize);
    EXPECT_EQ(second.find('\n'), second.size() - 1);
}

TEST_F(LogTest, AReportLineHoldsNoControlCharacterFromItsArguments) {
    // The version text comes from the command line: an escape sequence or a line feed in it
    // must neither reach the terminal raw nor split the log's line in two.
    CapturedStderr stderrText;
    logRunStart("test", "1.5\x1b[2J\nforged line");
    logFailure("the update '%s' failed", "x\ry\tz\x7f\xc2\x9b");
    const std::string report = runLogText();
    const std::string shown = stderrText.take();
    EXPECT_NE(report.find("\"1.5?[2J?forged line\"."), std::string::npos) << report;
    EXPECT_NE(report.find("\n  the update 'x?y?z?\?' failed\n"), std::string::npos) << report;
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 2) << report;
    EXPECT_EQ(shown, "rosterupdate: the update 'x?y?z?\?' failed\n");
}

TEST_F(LogTest, EchoIgnoresAStandardErrorThatCannotBeWritten) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    close(pipeEnds[0]);  // nobody reads: a write gets EPIPE
    struct Case {
        const char* what;
        int descriptor;  // what standard error becomes; -1 for closed
    };
    const Case cases[] = {{"closed", -1}, {"broken pipe", pipeEnds[1]}};
    auto previous = signal(SIGPIPE, SIG_IGN);  // as the program's start-up does
    int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.descriptor < 0) {
            close(STDERR_FILENO);
        } else {
            dup2(c.descriptor, STDERR_FILENO);
        }
        errno = EDOM;
        platformEchoFailure("unable to open 'x': No such file or directory");
        int after = errno;
        dup2(saved, STDERR_FILENO);
        EXPECT_EQ(after, EDOM);
    }
    close(saved);
    close(pipeEnds[1]);
    signal(SIGPIPE, previous);
}

}  // namespace
