// The folder lock and the search for the database's writer on Linux, between real processes in a
// scratch Wine prefix: child processes take the lock or hold the file open, and the parent
// looks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "held.h"
#include "platform/platform.h"
#include "prefix.h"
#include "support/scratch_drive.h"

namespace {

constexpr const char* databaseFolder = "C:\\Games\\Vintrel\\db\\";
constexpr const char* installedPath = "C:\\Games\\Vintrel\\db\\vntq7000.dbf";
constexpr const char* lockName = "rosterupdate.lock";

// A child process that does something, says so on a pipe, and waits until the parent lets it
// end (or kills it).
struct Child {
    pid_t pid = -1;
    int ready = -1;  // the parent reads one byte here once the child has done its part
    int hold = -1;   // closing this lets the child end
};

// Forks a child that runs `work` (which returns false when it could not do its part), says
// ready, then waits on `hold` and runs `after` before it ends. Only async-signal-safe work
// belongs in these: the child of a forked test process.
template <typename Work, typename After>
Child startChild(Work work, After after) {
    int readyPipe[2];
    int holdPipe[2];
    Child child;
    if (pipe2(readyPipe, O_CLOEXEC) != 0 || pipe2(holdPipe, O_CLOEXEC) != 0) {
        return child;
    }
    child.pid = fork();
    if (child.pid == 0) {
        close(readyPipe[0]);
        close(holdPipe[1]);
        if (!work()) {
            _exit(2);
        }
        char byte = 'r';
        if (write(readyPipe[1], &byte, 1) != 1) {
            _exit(3);
        }
        while (read(holdPipe[0], &byte, 1) > 0) {
        }
        after();
        _exit(0);
    }
    close(readyPipe[1]);
    close(holdPipe[0]);
    child.ready = readyPipe[0];
    child.hold = holdPipe[1];
    return child;
}

template <typename Work>
Child startChild(Work work) {
    return startChild(work, [] {});
}

// True once the child has said ready; false when it ended without.
bool waitReady(const Child& child) {
    char byte = 0;
    return child.pid > 0 && read(child.ready, &byte, 1) == 1;
}

// Lets the child end (or kills it with `signal`) and reaps it; its exit status, or -1 when it
// did not exit normally.
int stopChild(Child& child, int signal = 0) {
    if (child.pid <= 0) {
        return -1;
    }
    if (signal != 0) {
        kill(child.pid, signal);
    }
    close(child.hold);
    close(child.ready);
    int status = 0;
    pid_t reaped = waitpid(child.pid, &status, 0);
    child.pid = -1;
    if (reaped < 0) {
        return -1;
    }
    if (signal != 0) {
        return WIFSIGNALED(status) && WTERMSIG(status) == signal ? 0 : -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long long millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

struct GuardsTest : ::testing::Test {
    std::string root;
    std::string prefix;
    std::string db;      // host path of C:\Games\Vintrel\db, as found on disk
    std::string mapped;  // the same as the mapping spells it, through the drive link

    void SetUp() override {
        root = makeScratchFolder(".", "guards_test");
        ASSERT_FALSE(root.empty());
        ASSERT_TRUE(makePrefix(root));
        prefix = root + "/prefix";
        setChosenPrefix(prefix.c_str());
        db = prefix + "/drive_c/Games/Vintrel/db";
        mapped = prefix + "/dosdevices/c:/Games/Vintrel/db";
        std::filesystem::create_directories(db);
        ASSERT_TRUE(writeTextFile(db + "/vntq7000.dbf", "roster"));
    }

    void TearDown() override {
        setChosenPrefix(nullptr);
        removeScratch(root);
    }
};

// ---- The lock -------------------------------------------------------------------------------

// A child holds the lock; the parent is refused after its wait, and takes it once the child has
// ended, by exiting or by being killed outright.
TEST_F(GuardsTest, LockIsExclusiveBetweenProcessesAndDiesWithItsHolder) {
    const int signals[] = {0, SIGKILL};
    for (int signal : signals) {
        SCOPED_TRACE(::testing::Message() << "child ended by signal " << signal);
        Child child = startChild([] {
            Failure failure;
            return lockByPath(databaseFolder, 0, failure) != nullptr;
        });
        ASSERT_TRUE(waitReady(child));

        Failure failure;
        auto start = std::chrono::steady_clock::now();
        PlatformFolderLock* refused = lockByPath(databaseFolder, 300, failure);
        long long waited = millisecondsSince(start);
        EXPECT_EQ(refused, nullptr);
        platformUnlockFolder(refused);
        EXPECT_GE(waited, 300);
        EXPECT_EQ(failure.kind, FailureKind::InUse);
        EXPECT_EQ(std::string(failure.text),
                  "unable to lock the folder 'C:\\Games\\Vintrel\\db\\' (" + mapped +
                      "): another update of Vintrel is running in it");

        ASSERT_EQ(stopChild(child, signal), 0);
        Failure after;
        PlatformFolderLock* lock = lockByPath(databaseFolder, 0, after);
        EXPECT_NE(lock, nullptr) << after.text;
        platformUnlockFolder(lock);
        EXPECT_EQ(listFolder(db), (std::vector<std::string>{lockName, "vntq7000.dbf"}));
    }
}

// The lock file is made once, the user's alone and empty, and is never written nor removed: the
// next lock is on the same file. Two locks in one process keep each other out as two runs do.
TEST_F(GuardsTest, LockFileIsMadeOnceOwnedByTheUserAndKept) {
    const std::string file = db + "/" + lockName;
    Failure failure;
    PlatformFolderLock* first = lockByPath(databaseFolder, 0, failure);
    ASSERT_NE(first, nullptr) << failure.text;
    struct stat made;
    ASSERT_EQ(lstat(file.c_str(), &made), 0);
    EXPECT_TRUE(S_ISREG(made.st_mode));
    EXPECT_EQ(made.st_mode & 07777, 0600u);
    EXPECT_EQ(made.st_uid, geteuid());
    EXPECT_EQ(made.st_size, 0);

    Failure inUse;
    PlatformFolderLock* second = lockByPath(databaseFolder, 0, inUse);
    EXPECT_EQ(second, nullptr);
    platformUnlockFolder(second);
    EXPECT_EQ(inUse.kind, FailureKind::InUse) << inUse.text;
    platformUnlockFolder(first);

    struct stat after;
    ASSERT_EQ(lstat(file.c_str(), &after), 0) << "the lock file stays once let go of";
    PlatformFolderLock* again = lockByPath(databaseFolder, 0, failure);
    ASSERT_NE(again, nullptr) << failure.text;
    platformUnlockFolder(again);
    struct stat retaken;
    ASSERT_EQ(lstat(file.c_str(), &retaken), 0);
    EXPECT_EQ(retaken.st_ino, made.st_ino);
    EXPECT_EQ(retaken.st_size, 0);
    EXPECT_EQ(retaken.st_mtim.tv_sec, made.st_mtim.tv_sec);
    EXPECT_EQ(retaken.st_mtim.tv_nsec, made.st_mtim.tv_nsec);
}

// A lock file of the user's that others may open (another build's, or a copy's) could be held by
// anyone who can read it: its group and other bits, and with them an ACL's mask, are taken away
// before it is locked. Another spelling of the name is the lock file, as Wine would open it.
TEST_F(GuardsTest, LockFileThatOthersMayOpenIsMadeTheUsersAlone) {
    struct Case {
        const char* name;
        mode_t mode;
    };
    const Case cases[] = {
        {"rosterupdate.lock", 0644},
        {"rosterupdate.lock", 0666},
        {"RosterUpdate.LOCK", 0640},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << " mode " << std::oct << c.mode);
        const std::string file = db + "/" + c.name;
        ASSERT_TRUE(writeTextFile(file, ""));
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        Failure failure;
        PlatformFolderLock* lock = lockByPath(databaseFolder, 0, failure);
        EXPECT_NE(lock, nullptr) << failure.text;
        platformUnlockFolder(lock);
        struct stat status;
        ASSERT_EQ(lstat(file.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        EXPECT_EQ(listFolder(db), (std::vector<std::string>{c.name, "vntq7000.dbf"}));
        ASSERT_EQ(unlink(file.c_str()), 0);
    }
}

// Whatever else holds the lock file's name is not opened through, nor made anew behind: a link
// (to a file of the player's, or to nothing, where an open that creates would make the file it
// names), a folder, a FIFO. Such a name is not locked by, and never taken for another run's lock.
TEST_F(GuardsTest, LockFileNameThatHoldsNoFileIsNotFollowedNorLocked) {
    const std::string file = db + "/" + lockName;
    const std::string privateFile = root + "/private.txt";
    const std::string nowhere = root + "/nowhere.txt";
    ASSERT_TRUE(writeTextFile(privateFile, "private"));
    struct Case {
        const char* what;
        std::function<bool()> make;
        std::string text;
    };
    const std::string shown =
        "'C:\\Games\\Vintrel\\db\\rosterupdate.lock' (" + mapped + "/" + lockName + ")";
    const Case cases[] = {
        {"a link to a file", [&] { return symlink(privateFile.c_str(), file.c_str()) == 0; },
         "unable to open the lock file " + shown + ": the name is a link, which is not followed"},
        {"a link to nothing", [&] { return symlink(nowhere.c_str(), file.c_str()) == 0; },
         "unable to open the lock file " + shown + ": the name is a link, which is not followed"},
        {"a folder", [&] { return mkdir(file.c_str(), 0700) == 0; },
         "unable to open the lock file " + shown + ": Is a directory"},
        {"a FIFO", [&] { return mkfifo(file.c_str(), 0600) == 0; },
         "unable to take the lock file " + shown + ": it is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.make());
        Failure failure;
        auto start = std::chrono::steady_clock::now();
        PlatformFolderLock* lock = lockByPath(databaseFolder, 2000, failure);
        EXPECT_LT(millisecondsSince(start), 1000) << "nothing to wait for";
        EXPECT_EQ(lock, nullptr);
        platformUnlockFolder(lock);
        EXPECT_NE(failure.kind, FailureKind::InUse);
        EXPECT_EQ(std::string(failure.text), c.text);
        EXPECT_EQ(readFile(privateFile), "private");
        EXPECT_FALSE(exists(nowhere));
        std::error_code error;
        std::filesystem::remove(file, error);
        ASSERT_FALSE(error) << error.message();
    }
}

// The uid of the account "nobody", the other user of these tests.
uid_t nobody() {
    struct passwd* entry = getpwnam("nobody");
    return entry != nullptr ? entry->pw_uid : static_cast<uid_t>(65534);
}

// Another user's lock file could be held by that user for ever, and is not taken: the refusal
// names its owner, is no "another update", and comes at once. Only root can give a file away.
TEST_F(GuardsTest, LockFileOfAnotherUserIsNotTakenAndItsOwnerNamed) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can give the lock file to another user";
    }
    const std::string file = db + "/" + lockName;
    const mode_t modes[] = {0600, 0666};
    for (mode_t mode : modes) {
        SCOPED_TRACE(::testing::Message() << "mode " << std::oct << mode);
        ASSERT_TRUE(writeTextFile(file, ""));
        ASSERT_EQ(chmod(file.c_str(), mode), 0);
        ASSERT_EQ(chown(file.c_str(), nobody(), static_cast<gid_t>(-1)), 0);
        Failure failure;
        auto start = std::chrono::steady_clock::now();
        PlatformFolderLock* lock = lockByPath(databaseFolder, 2000, failure);
        EXPECT_LT(millisecondsSince(start), 1000) << "another user's file is not waited for";
        EXPECT_EQ(lock, nullptr);
        platformUnlockFolder(lock);
        EXPECT_EQ(failure.kind, FailureKind::AccessDenied);
        EXPECT_EQ(std::string(failure.text),
                  "unable to take the lock file 'C:\\Games\\Vintrel\\db\\rosterupdate.lock' (" +
                      mapped + "/" + lockName + "): it belongs to the user nobody (uid " +
                      std::to_string(nobody()) +
                      "), and this update runs as the user root (uid 0); another user's lock "
                      "file is not taken");
        struct stat status;
        ASSERT_EQ(lstat(file.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, nobody()) << "left as it was";
        EXPECT_EQ(status.st_mode & 07777, mode);
        ASSERT_EQ(unlink(file.c_str()), 0);
    }
}

// A run as root leaves no file in a folder of another user's: the player could neither take the
// lock afterwards nor remove it without being told why.
TEST_F(GuardsTest, RunAsRootMakesNoLockFileInAFolderOfAnotherUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a run as root is what is tested";
    }
    ASSERT_EQ(chown(db.c_str(), nobody(), static_cast<gid_t>(-1)), 0);
    Failure failure;
    PlatformFolderLock* lock = lockByPath(databaseFolder, 0, failure);
    EXPECT_EQ(lock, nullptr);
    platformUnlockFolder(lock);
    EXPECT_EQ(failure.kind, FailureKind::AccessDenied);
    EXPECT_EQ(std::string(failure.text),
              "unable to make the lock file 'C:\\Games\\Vintrel\\db\\rosterupdate.lock' (" +
                  mapped + "/" + lockName +
                  "): a run as root makes no file in a folder of the user nobody (uid " +
                  std::to_string(nobody()) + ")");
    EXPECT_EQ(listFolder(db), std::vector<std::string>{"vntq7000.dbf"});

    // In root's own folder it is made.
    ASSERT_EQ(chown(db.c_str(), 0, static_cast<gid_t>(-1)), 0);
    lock = lockByPath(databaseFolder, 0, failure);
    EXPECT_NE(lock, nullptr) << failure.text;
    platformUnlockFolder(lock);
    EXPECT_EQ(listFolder(db), (std::vector<std::string>{lockName, "vntq7000.dbf"}));
}

// A classic POSIX lock names the process that holds it, as wineserver's lock for a Windows run
// does: this user's is another update (the Windows build under Wine), another user's is not,
// and is not waited for. The holder opens the file as this user, then becomes the other one.
TEST_F(GuardsTest, LockHeldByAProcessOfAnotherUserIsNoOtherUpdate) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can hold a lock as another user";
    }
    const std::string file = db + "/" + lockName;
    Failure made;
    platformUnlockFolder(lockByPath(databaseFolder, 0, made));
    ASSERT_TRUE(exists(file)) << made.text;
    struct Case {
        const char* who;
        uid_t user;
        FailureKind kind;
    };
    const Case cases[] = {
        {"this user", 0, FailureKind::InUse},
        {"nobody", nobody(), FailureKind::AccessDenied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        uid_t user = c.user;
        Child holder = startChild([&] {
            int descriptor = open(file.c_str(), O_RDWR | O_CLOEXEC);
            struct flock range = {};
            range.l_type = F_WRLCK;
            range.l_whence = SEEK_SET;
            range.l_len = 1;
            return descriptor >= 0 && setresuid(user, user, user) == 0 &&
                   fcntl(descriptor, F_SETLK, &range) == 0;
        });
        ASSERT_TRUE(waitReady(holder));
        Failure failure;
        auto start = std::chrono::steady_clock::now();
        PlatformFolderLock* lock = lockByPath(databaseFolder, 400, failure);
        long long waited = millisecondsSince(start);
        EXPECT_EQ(lock, nullptr);
        platformUnlockFolder(lock);
        EXPECT_EQ(failure.kind, c.kind) << failure.text;
        if (c.kind == FailureKind::InUse) {
            EXPECT_GE(waited, 400);
        } else {
            EXPECT_LT(waited, 400);
            EXPECT_EQ(std::string(failure.text),
                      "unable to lock the file 'C:\\Games\\Vintrel\\db\\rosterupdate.lock' (" +
                          mapped + "/" + lockName + "): process " + std::to_string(holder.pid) +
                          " of the user nobody (uid " + std::to_string(nobody()) +
                          ") holds it, which is no update of this user's");
        }
        EXPECT_EQ(stopChild(holder), 0);
    }
}

// The lock belongs to the folder, however it is reached; another folder has its own.
TEST_F(GuardsTest, LockIsKeyedByTheFolderNotItsSpelling) {
    ASSERT_EQ(symlink("Games/Vintrel/db", (prefix + "/drive_c/Linked").c_str()), 0);
    std::filesystem::create_directories(prefix + "/drive_c/Games/Vintrel/other");

    Failure failure;
    PlatformFolderLock* held = lockByPath(databaseFolder, 0, failure);
    ASSERT_NE(held, nullptr) << failure.text;

    const std::string aliases[] = {
        "C:\\Linked\\",
        "c:\\GAMES\\vintrel\\Db",
        mapped + "/",
    };
    for (const std::string& alias : aliases) {
        SCOPED_TRACE(alias);
        Failure refusal;
        PlatformFolderLock* second = lockByPath(alias.c_str(), 50, refusal);
        EXPECT_EQ(second, nullptr);
        platformUnlockFolder(second);
        EXPECT_EQ(refusal.kind, FailureKind::InUse) << refusal.text;
    }

    Failure otherFailure;
    PlatformFolderLock* other = lockByPath("C:\\Games\\Vintrel\\other\\", 0, otherFailure);
    EXPECT_NE(other, nullptr) << otherFailure.text;
    platformUnlockFolder(other);

    platformUnlockFolder(held);
    Failure again;
    PlatformFolderLock* retaken = lockByPath("C:\\Linked\\", 0, again);
    EXPECT_NE(retaken, nullptr) << again.text;
    platformUnlockFolder(retaken);
}

// A lock let go of while the parent waits is taken; the child stays alive after unlocking, so
// it is the unlock that lets go, not the child's end.
TEST_F(GuardsTest, LockReleasedWithinTheWaitIsTaken) {
    int released[2];
    ASSERT_EQ(pipe2(released, O_CLOEXEC), 0);
    Child holder = startChild([&] {
        Failure failure;
        PlatformFolderLock* lock = lockByPath(databaseFolder, 0, failure);
        if (lock == nullptr) {
            return false;
        }
        // The parent sees it held, then it is let go of while the parent's long wait is under
        // way, and the child lives on.
        char byte = 'r';
        if (write(released[1], &byte, 1) != 1) {
            return false;
        }
        struct timespec pause = {0, 200 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        platformUnlockFolder(lock);
        return true;
    });
    close(released[1]);
    char byte = 0;
    ASSERT_EQ(read(released[0], &byte, 1), 1);
    close(released[0]);

    Failure held;
    PlatformFolderLock* early = lockByPath(databaseFolder, 0, held);
    EXPECT_EQ(early, nullptr);
    platformUnlockFolder(early);
    EXPECT_EQ(held.kind, FailureKind::InUse);

    Failure failure;
    PlatformFolderLock* lock = lockByPath(databaseFolder, 10000, failure);
    EXPECT_NE(lock, nullptr) << failure.text;
    platformUnlockFolder(lock);
    ASSERT_TRUE(waitReady(holder));
    EXPECT_EQ(stopChild(holder), 0);
}

TEST_F(GuardsTest, LockOfAFolderThatCannotBeOpenedSaysWhy) {
    struct Case {
        const char* folder;
        FailureKind kind;
        std::string text;
    };
    const Case cases[] = {
        {"C:\\Games\\Vintrel\\missing\\", FailureKind::NotFound,
         "unable to open the folder 'C:\\Games\\Vintrel\\missing\\' (" + prefix +
             "/dosdevices/c:/Games/Vintrel/missing): No such file or directory"},
        {installedPath, FailureKind::NotFound,
         "unable to open the folder 'C:\\Games\\Vintrel\\db\\vntq7000.dbf' (" + mapped +
             "/vntq7000.dbf): Not a directory"},
        {"E:\\db\\", FailureKind::NotFound,
         "unable to map 'E:\\db\\' to a folder in the prefix: drive E: is not mapped in the "
         "Wine prefix '" +
             prefix + "' (no dosdevices/e:)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        Failure failure;
        PlatformFolderLock* lock = lockByPath(c.folder, 0, failure);
        EXPECT_EQ(lock, nullptr);
        platformUnlockFolder(lock);
        EXPECT_EQ(failure.kind, c.kind);
        EXPECT_EQ(std::string(failure.text), c.text);
    }
}

// ---- The writer -----------------------------------------------------------------------------

// A child that opens `path` with `flags` and keeps it open.
Child holdOpen(const std::string& path, int flags) {
    return startChild([&] { return open(path.c_str(), flags | O_CLOEXEC) >= 0; });
}

// A child that opens `path` with `flags` and then becomes /bin/sh with `argv0` as its argv[0],
// keeping the file open across the exec; ready once the shell runs.
Child holdOpenAs(const std::string& path, int flags, const char* argv0) {
    int readyPipe[2];
    int holdPipe[2];
    Child child;
    if (pipe(readyPipe) != 0 || pipe(holdPipe) != 0) {
        return child;
    }
    child.pid = fork();
    if (child.pid == 0) {
        int file = open(path.c_str(), flags);
        if (file < 0 || dup2(holdPipe[0], 0) < 0 || dup2(readyPipe[1], 1) < 0) {
            _exit(2);
        }
        close(readyPipe[0]);
        close(readyPipe[1]);
        close(holdPipe[0]);
        close(holdPipe[1]);
        const char* arguments[] = {argv0, "-c", "echo ready; read line || true", nullptr};
        execv("/bin/sh", const_cast<char* const*>(arguments));
        _exit(127);
    }
    close(readyPipe[1]);
    close(holdPipe[0]);
    child.ready = readyPipe[0];
    child.hold = holdPipe[1];
    return child;
}

struct Lookup {
    bool told = false;
    bool found = false;
    PlatformProcess writer{};
    Failure failure;
};

Lookup findWriter(const std::string& path) {
    Lookup lookup;
    lookup.found = true;  // must be cleared when nothing is found
    lookup.told = findWriterByPath(path, lookup.found, lookup.writer, lookup.failure);
    return lookup;
}

TEST_F(GuardsTest, WriterIsAProcessWithTheFileOpenForWriting) {
    ASSERT_EQ(symlink("vntq7000.dbf", (db + "/alias.dbf").c_str()), 0);
    struct Case {
        int flags;
        bool found;
    };
    const Case cases[] = {
        {O_RDWR, true},
        {O_WRONLY | O_APPEND, true},
        {O_RDONLY, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "flags " << std::oct << c.flags);
        Child child = holdOpen(db + "/vntq7000.dbf", c.flags);
        ASSERT_TRUE(waitReady(child));
        // The name in another case names the file; a link to it is never followed, so no one
        // holds the link open.
        const std::pair<const char*, bool> paths[] = {
            {installedPath, true},
            {"c:\\games\\vintrel\\DB\\VNTQ7000.DBF", true},
            {"C:\\Games\\Vintrel\\db\\alias.dbf", false},
        };
        for (const auto& [path, namesTheFile] : paths) {
            SCOPED_TRACE(path);
            Lookup lookup = findWriter(path);
            ASSERT_TRUE(lookup.told) << lookup.failure.text;
            EXPECT_EQ(lookup.found, c.found && namesTheFile);
            if (c.found && lookup.found) {
                EXPECT_EQ(lookup.writer.id, static_cast<unsigned long>(child.pid));
                EXPECT_STREQ(lookup.writer.name, program_invocation_short_name);
            }
        }
        EXPECT_EQ(stopChild(child), 0);
    }
}

TEST_F(GuardsTest, NoWriterWhenOnlyThisProcessOrNoOneHasItOpen) {
    EXPECT_FALSE(findWriter(installedPath).found);

    int own = open((db + "/vntq7000.dbf").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(own, 0);
    Lookup lookup = findWriter(installedPath);
    EXPECT_TRUE(lookup.told) << lookup.failure.text;
    EXPECT_FALSE(lookup.found);
    close(own);

    // Another file open for writing elsewhere is not this one.
    ASSERT_TRUE(writeTextFile(db + "/other.dbf", "other"));
    Child child = holdOpen(db + "/other.dbf", O_RDWR);
    ASSERT_TRUE(waitReady(child));
    lookup = findWriter(installedPath);
    EXPECT_TRUE(lookup.told) << lookup.failure.text;
    EXPECT_FALSE(lookup.found);
    EXPECT_EQ(stopChild(child), 0);
}

TEST_F(GuardsTest, MissingFileHasNoWriterAndAFileThatCannotBeLookedUpIsAFailure) {
    // Nothing under the name, or a link that leads nowhere but to itself: no file anyone holds.
    ASSERT_EQ(symlink("loop.dbf", (db + "/loop.dbf").c_str()), 0);
    for (const char* path :
         {"C:\\Games\\Vintrel\\db\\missing.dbf", "C:\\Games\\Vintrel\\db\\loop.dbf"}) {
        SCOPED_TRACE(path);
        Lookup lookup = findWriter(path);
        EXPECT_TRUE(lookup.told) << lookup.failure.text;
        EXPECT_FALSE(lookup.found);
        EXPECT_EQ(lookup.failure.kind, FailureKind::None);
    }
    // No folder to hold: the search is not made.
    for (const char* path :
         {"C:\\Nowhere\\vntq7000.dbf", "C:\\Games\\Vintrel\\db\\vntq7000.dbf\\inside"}) {
        SCOPED_TRACE(path);
        Lookup lookup = findWriter(path);
        EXPECT_FALSE(lookup.told);
        EXPECT_FALSE(lookup.found);
        EXPECT_EQ(lookup.failure.kind, FailureKind::NotFound) << lookup.failure.text;
    }

    const std::string longName(300, 'v');
    Lookup untold = findWriter("C:\\Games\\Vintrel\\db\\" + longName);
    EXPECT_FALSE(untold.told);
    EXPECT_EQ(untold.failure.kind, FailureKind::Other);
    EXPECT_EQ(std::string(untold.failure.text),
              "unable to look up the file 'C:\\Games\\Vintrel\\db\\" + longName + "' (" + mapped +
                  "/" + longName + "): File name too long");

    Lookup refused = findWriter("\\\\server\\share\\vntq7000.dbf");
    EXPECT_FALSE(refused.told);
    EXPECT_EQ(std::string(refused.failure.text),
              "unable to map '\\\\server\\share\\' to a folder in the prefix: a UNC "
              "or device path names no drive of the prefix");
}

// Under Wine the game's process and wineserver both hold the file: the game is the one named,
// by its Windows program's file name; wineserver only when it is the only one.
TEST_F(GuardsTest, WriterNamedIsTheGameRatherThanWineserver) {
    const std::string file = db + "/vntq7000.dbf";
    Child server = holdOpenAs(file, O_RDWR, "/usr/lib/wine/wineserver64");
    ASSERT_TRUE(waitReady(server));

    Lookup alone = findWriter(installedPath);
    ASSERT_TRUE(alone.told) << alone.failure.text;
    EXPECT_TRUE(alone.found);
    EXPECT_EQ(alone.writer.id, static_cast<unsigned long>(server.pid));
    EXPECT_STREQ(alone.writer.name, "wineserver64");

    Child game = holdOpenAs(file, O_RDWR, "C:\\Games\\Vintrel\\Vintrel.exe");
    ASSERT_TRUE(waitReady(game));
    Lookup both = findWriter(installedPath);
    ASSERT_TRUE(both.told) << both.failure.text;
    EXPECT_TRUE(both.found);
    EXPECT_EQ(both.writer.id, static_cast<unsigned long>(game.pid));
    EXPECT_STREQ(both.writer.name, "Vintrel.exe");

    EXPECT_EQ(stopChild(game), 0);
    EXPECT_EQ(stopChild(server), 0);
}

}  // namespace
