// The update's file operations on Linux, on real files in a scratch Wine prefix: the game's
// database folder on drive C:, the update in the working folder, and a second filesystem in
// /dev/shm for moves across volumes.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "descriptors.h"
#include "held.h"
#include "platform/contract/layer.h"  // sampleBytes
#include "platform/platform.h"
#include "prefix.h"
#include "runlog/runlog.h"
#include "support/program.h"
#include "support/scratch_drive.h"

namespace {

constexpr const char* databaseFolder = "C:\\Games\\Vintrel\\db\\";
constexpr const char* installedPath = "C:\\Games\\Vintrel\\db\\vntq7000.dbf";
constexpr const char* updatePath = "vntq7000.dbf";

// Larger than the copy's fallback buffer so that its loop turns more than once, and of an odd
// length.
const std::string updateBytes = sampleBytes((std::size_t{1} << 20) + 4099, 1);
const std::string installedBytes = sampleBytes(4000, 2);

struct FilesTest : ::testing::Test {
    std::string root;  // on the build tree's filesystem
    std::string db;    // host path of C:\Games\Vintrel\db
    std::string work;  // the working folder
    std::string shm;   // a folder on another filesystem, made by the tests that need one
    std::vector<std::string> immutable;
    std::string savedFolder;
    Failure failure;  // what the calls under test say when they fail

    void SetUp() override {
        root = makeScratchFolder(".", "files_test");
        ASSERT_FALSE(root.empty());
        ASSERT_TRUE(makePrefix(root));
        ASSERT_EQ(setenv("WINEPREFIX", (root + "/prefix").c_str(), 1), 0);
        // The path mapping uses the prefix the key was opened in; no key is opened here.
        setChosenPrefix((root + "/prefix").c_str());
        db = root + "/prefix/drive_c/Games/Vintrel/db";
        work = root + "/work";
        std::filesystem::create_directories(db);
        std::filesystem::create_directories(work);
        savedFolder = std::filesystem::current_path().string();
        ASSERT_EQ(chdir(work.c_str()), 0);
    }

    void TearDown() override {
        for (const std::string& path : immutable) {
            setImmutable(path, false);
        }
        if (!savedFolder.empty()) {
            EXPECT_EQ(chdir(savedFolder.c_str()), 0);
        }
        removeScratch(root);
        removeScratch(shm);
    }

    // Locks a folder or file against every change, root's included, until the test ends.
    void lock(const std::string& path) {
        if (!setImmutable(path, true)) {
            GTEST_SKIP() << "no immutable attribute on " << path;
        }
        immutable.push_back(path);
    }

    // Makes `shm`, on another filesystem than `root`; skips when /dev/shm is not one.
    void makeOtherFilesystem() {
        shm = makeScratchFolder("/dev/shm", "files_test");
        ASSERT_FALSE(shm.empty());
        struct stat here;
        struct stat there;
        ASSERT_EQ(stat(root.c_str(), &here), 0);
        ASSERT_EQ(stat(shm.c_str(), &there), 0);
        if (here.st_dev == there.st_dev) {
            GTEST_SKIP() << "/dev/shm is on the same filesystem as " << root;
        }
    }
};

TEST_F(FilesTest, CopyCarriesEveryByteWithinAndAcrossFilesystems) {
    makeOtherFilesystem();
    if (IsSkipped()) {
        return;
    }
    // Each way across: the kernel copy on one filesystem, the fallback between two.
    const std::string sources[] = {work + "/source", shm + "/source"};
    const std::string targets[] = {db + "/target", shm + "/target"};
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, updateBytes.size()}) {
        for (const std::string& source : sources) {
            for (const std::string& target : targets) {
                SCOPED_TRACE(source + " -> " + target + ", " + std::to_string(size) + " bytes");
                std::string bytes = updateBytes.substr(0, size);
                ASSERT_TRUE(writeTextFile(source, bytes));
                std::filesystem::remove(target);
                EXPECT_TRUE(copyByPath(source.c_str(), target.c_str(), true, failure));
                EXPECT_EQ(readFile(target), bytes);
            }
        }
    }
}

// The cases any layer passes are in the shared table; these lock the folder or file the way
// only Linux can, against root too.
TEST_F(FilesTest, CopyThatALockRefusesChangesNothing) {
    struct Case {
        const char* what;
        bool failIfExists;
        const char* lockPath;  // relative to root
    };
    const Case cases[] = {
        {"locked target folder", true, "/prefix/drive_c/Games/Vintrel/db"},
        {"locked target folder, replacing", false, "/prefix/drive_c/Games/Vintrel/db"},
        // The temporary file is written in full before the locked target refuses its name.
        {"locked target, replacing", false, "/prefix/drive_c/Games/Vintrel/db/vntq7000.dbf"},
    };
    ASSERT_TRUE(writeTextFile(work + "/vntq7000.dbf", updateBytes));
    ASSERT_TRUE(writeTextFile(db + "/vntq7000.dbf", installedBytes));
    std::filesystem::create_directories(db + "/folder");
    const std::vector<std::string> dbNames = listFolder(db);
    const std::vector<std::string> workNames = listFolder(work);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lock(root + c.lockPath);
        if (IsSkipped()) {
            return;
        }
        EXPECT_FALSE(copyByPath(updatePath, installedPath, c.failIfExists, failure));
        EXPECT_EQ(readFile(db + "/vntq7000.dbf"), installedBytes);
        EXPECT_EQ(listFolder(db), dbNames);
        EXPECT_EQ(listFolder(work), workNames);
        ASSERT_TRUE(setImmutable(root + c.lockPath, false));
    }
}

TEST_F(FilesTest, RenameMovesButNeverReplacesAcrossFilesystems) {
    makeOtherFilesystem();
    if (IsSkipped()) {
        return;
    }
    // The update in a working folder on the other filesystem, renamed to the installed name
    // (the swap's final step); within one filesystem it is a case every layer passes.
    for (bool targetExists : {false, true}) {
        SCOPED_TRACE(targetExists ? "target exists" : "no target");
        ASSERT_EQ(chdir(shm.c_str()), 0);
        std::filesystem::remove(db + "/vntq7000.dbf");
        ASSERT_TRUE(writeTextFile(shm + "/vntq7000.dbf", updateBytes));
        if (targetExists) {
            ASSERT_TRUE(writeTextFile(db + "/vntq7000.dbf", installedBytes));
        }
        EXPECT_EQ(renameByPath(updatePath, installedPath, failure), !targetExists);
        EXPECT_EQ(readFile(db + "/vntq7000.dbf"), targetExists ? installedBytes : updateBytes);
        EXPECT_EQ(exists(shm + "/vntq7000.dbf"), targetExists);
        if (targetExists) {
            EXPECT_EQ(readFile(shm + "/vntq7000.dbf"), updateBytes);
        }
        EXPECT_EQ(listFolder(db), std::vector<std::string>{"vntq7000.dbf"});
    }
}

TEST_F(FilesTest, RenameThatCannotCompleteKeepsTheSource) {
    makeOtherFilesystem();
    if (IsSkipped()) {
        return;
    }
    struct Case {
        const char* what;
        std::string sourceFolder;
        std::string lockPath;
    };
    const Case cases[] = {
        {"locked target folder", work, db},
        {"locked target folder, across filesystems", shm, db},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chdir(c.sourceFolder.c_str()), 0);
        ASSERT_TRUE(writeTextFile(c.sourceFolder + "/vntq7000.dbf", updateBytes));
        lock(c.lockPath);
        if (IsSkipped()) {
            return;
        }
        EXPECT_FALSE(renameByPath(updatePath, installedPath, failure));
        EXPECT_EQ(readFile(c.sourceFolder + "/vntq7000.dbf"), updateBytes);
        EXPECT_EQ(listFolder(db), std::vector<std::string>{});
        EXPECT_EQ(listFolder(c.sourceFolder), std::vector<std::string>{"vntq7000.dbf"});
        ASSERT_TRUE(setImmutable(c.lockPath, false));
    }
}

TEST_F(FilesTest, MoveAcrossFilesystemsWhoseSourceCannotGoSucceedsAndSaysSo) {
    // The copy is whole under the target's name; the source cannot give up its name. Taking the
    // copy back would fail a move that has happened: the source stays, and the log says so.
    makeOtherFilesystem();
    if (IsSkipped()) {
        return;
    }
    ASSERT_EQ(chdir(shm.c_str()), 0);
    ASSERT_TRUE(writeTextFile(shm + "/vntq7000.dbf", updateBytes));
    lock(shm);
    if (IsSkipped()) {
        return;
    }
    logRunStart("test", "");
    EXPECT_TRUE(renameByPath(updatePath, installedPath, failure));
    EXPECT_EQ(readFile(db + "/vntq7000.dbf"), updateBytes);
    EXPECT_EQ(readFile(shm + "/vntq7000.dbf"), updateBytes);
    EXPECT_EQ(listFolder(db), std::vector<std::string>{"vntq7000.dbf"});
    std::string log = runLogText();
    for (const char* said :
         {"stays under its old name as well", "'C:\\Games\\Vintrel\\db\\vntq7000.dbf'",
          "unable to remove 'vntq7000.dbf'", "Operation not permitted"}) {
        EXPECT_NE(log.find(said), std::string::npos) << "'" << said << "' not in: " << log;
    }
}

TEST_F(FilesTest, ReplaceTakesTheNameInOneStepAndNeverFollowsALink) {
    ASSERT_TRUE(writeTextFile(db + "/snapshot.new", updateBytes));
    ASSERT_TRUE(writeTextFile(db + "/snapshot.dbf", installedBytes));
    const std::string newName = std::string(databaseFolder) + "snapshot.new";
    const std::string oldName = std::string(databaseFolder) + "snapshot.dbf";
    EXPECT_TRUE(replaceByPath(newName.c_str(), oldName.c_str(), failure));
    EXPECT_EQ(readFile(db + "/snapshot.dbf"), updateBytes);
    EXPECT_EQ(listFolder(db), std::vector<std::string>{"snapshot.dbf"});

    // A link under the name is replaced itself; what it leads to stays.
    ASSERT_TRUE(writeTextFile(work + "/elsewhere", installedBytes));
    ASSERT_EQ(std::filesystem::remove(db + "/snapshot.dbf"), true);
    ASSERT_EQ(symlink((work + "/elsewhere").c_str(), (db + "/snapshot.dbf").c_str()), 0);
    ASSERT_TRUE(writeTextFile(db + "/snapshot.new", updateBytes));
    EXPECT_TRUE(replaceByPath(newName.c_str(), oldName.c_str(), failure));
    EXPECT_EQ(kindByPath(oldName), PlatformEntryKind::File);
    EXPECT_EQ(readFile(db + "/snapshot.dbf"), updateBytes);
    EXPECT_EQ(readFile(work + "/elsewhere"), installedBytes);

    // Nothing to take the name: both names as they were, and the cause.
    EXPECT_FALSE(replaceByPath(newName.c_str(), oldName.c_str(), failure));
    EXPECT_EQ(failure.kind, FailureKind::NotFound);
    EXPECT_EQ(readFile(db + "/snapshot.dbf"), updateBytes);
    EXPECT_EQ(listFolder(db), std::vector<std::string>{"snapshot.dbf"});
}

// Faults the system gives only rarely (a filesystem without RENAME_NOREPLACE, a disk that
// fails to sync, a full disk) are made real in a child process (failedChecksInChild), so that
// the test process itself is untouched; 100 and up say the fault could not be set up.

// From here on in this process, system call `number` gets `action` instead of running.
bool filterSystemCall(long number, unsigned action) {
    sock_filter filter[] = {
        {BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(seccomp_data, nr)},
        {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, static_cast<unsigned>(number)},
        {BPF_RET | BPF_K, 0, 0, action},
        {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
    };
    sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// From here on in this process, system call `number` fails with `error` without running.
bool failSystemCall(long number, int error) {
    return filterSystemCall(number, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & 0xffff));
}

// Counts the checks that fail, for a child's exit status.
struct Checks {
    int failed = 0;
    void operator()(bool ok) {
        failed += ok ? 0 : 1;
    }
};

TEST_F(FilesTest, WithoutNoReplaceRenamesFallBackToLinkAndUnlink) {
    // A source that cannot give up its name: the link made to the target must go again.
    std::filesystem::create_directories(work + "/locked");
    ASSERT_TRUE(writeTextFile(work + "/locked/vntq7000.dbf", updateBytes));
    lock(work + "/locked");
    if (IsSkipped()) {
        return;
    }
    for (int error : {ENOSYS, EINVAL}) {
        SCOPED_TRACE(error == ENOSYS ? "ENOSYS" : "EINVAL");
        std::filesystem::remove_all(db);
        std::filesystem::create_directories(db);
        int failed = failedChecksInChild([&] {
            if (!failSystemCall(SYS_renameat2, error)) {
                return 100;
            }
            Checks check;
            writeTextFile(work + "/vntq7000.dbf", updateBytes);
            writeTextFile(db + "/vntq7000.dbf", installedBytes);
            // Refuses to replace, and leaves both names.
            check(!renameByPath(updatePath, installedPath, failure));
            check(!copyByPath(updatePath, installedPath, true, failure));
            check(readFile(db + "/vntq7000.dbf") == installedBytes);
            check(readFile(work + "/vntq7000.dbf") == updateBytes);
            check(listFolder(db) == std::vector<std::string>{"vntq7000.dbf"});
            check(
                !renameByPath("locked\\vntq7000.dbf", "C:\\Games\\Vintrel\\db\\held.dbf", failure));
            check(listFolder(db) == std::vector<std::string>{"vntq7000.dbf"});
            check(readFile(work + "/locked/vntq7000.dbf") == updateBytes);
            // Moves and copies to free names.
            check(copyByPath(updatePath, "C:\\Games\\Vintrel\\db\\copy.dbf", true, failure));
            check(renameByPath(updatePath, "C:\\Games\\Vintrel\\db\\moved.dbf", failure));
            check(readFile(db + "/copy.dbf") == updateBytes);
            check(readFile(db + "/moved.dbf") == updateBytes);
            check(!exists(work + "/vntq7000.dbf"));
            check(listFolder(db) ==
                  std::vector<std::string>{"copy.dbf", "moved.dbf", "vntq7000.dbf"});
            return check.failed;
        });
        if (failed == 100) {
            GTEST_SKIP() << "seccomp filters are not available here";
        }
        EXPECT_EQ(failed, 0) << "failed checks in the child";
    }
}

// A drive with neither renameat2's no-replace nor hard links (exFAT through FUSE): the target
// is checked free, then renamed to; a taken name is still refused, and a run without the
// folder's lock is told that the name was only checked.
TEST_F(FilesTest, WithoutNoReplaceNorLinksRenamesCheckTheTargetFirst) {
    int failed = failedChecksInChild([&] {
        if (!failSystemCall(SYS_renameat2, EINVAL) || !failSystemCall(SYS_linkat, EPERM)) {
            return 100;
        }
        Checks check;
        writeTextFile(work + "/vntq7000.dbf", updateBytes);
        writeTextFile(db + "/vntq7000.dbf", installedBytes);
        check(!renameByPath(updatePath, installedPath, failure));
        check(failure.kind == FailureKind::AlreadyExists);
        check(!copyByPath(updatePath, installedPath, true, failure));
        check(readFile(db + "/vntq7000.dbf") == installedBytes);
        check(listFolder(db) == std::vector<std::string>{"vntq7000.dbf"});
        logRunStart("test", "");
        check(copyByPath(updatePath, "C:\\Games\\Vintrel\\db\\copy.dbf", true, failure));
        check(renameByPath(updatePath, "C:\\Games\\Vintrel\\db\\moved.dbf", failure));
        check(readFile(db + "/copy.dbf") == updateBytes);
        check(readFile(db + "/moved.dbf") == updateBytes);
        check(!exists(work + "/vntq7000.dbf"));
        check(std::string(runLogText())
                  .find("was checked to be free before the rename, not reserved") !=
              std::string::npos);
        return check.failed;
    });
    if (failed == 100) {
        GTEST_SKIP() << "seccomp filters are not available here";
    }
    EXPECT_EQ(failed, 0) << "failed checks in the child";
}

TEST_F(FilesTest, CopyThatCannotBeMadeDurableChangesNothing) {
    ASSERT_TRUE(writeTextFile(work + "/vntq7000.dbf", updateBytes));
    ASSERT_TRUE(writeTextFile(db + "/vntq7000.dbf", installedBytes));
    int failed = failedChecksInChild([&] {
        if (!failSystemCall(SYS_fsync, EIO)) {
            return 100;
        }
        Checks check;
        check(!copyByPath(updatePath, installedPath, false, failure));
        check(!copyByPath(updatePath, "C:\\Games\\Vintrel\\db\\new.dbf", true, failure));
        check(readFile(db + "/vntq7000.dbf") == installedBytes);
        check(listFolder(db) == std::vector<std::string>{"vntq7000.dbf"});
        std::FILE* stream = openByPath(updatePath, "r+b", failure);
        check(stream != nullptr && !platformSyncStream(stream, failure));
        check(std::string(failure.text) ==
              std::string("unable to sync an open file: ") + std::strerror(EIO));
        if (stream != nullptr) {
            std::fclose(stream);
        }
        return check.failed;
    });
    if (failed == 100) {
        GTEST_SKIP() << "seccomp filters are not available here";
    }
    EXPECT_EQ(failed, 0) << "failed checks in the child";
}

TEST_F(FilesTest, SyncStreamReportsAWriteThatCannotLand) {
    ASSERT_TRUE(writeTextFile(work + "/vntq7000.dbf", "shipped"));
    // A file size limit makes the flushed write fail as a full disk does (EFBIG, not ENOSPC,
    // but through the same check), while fsync of the file itself still succeeds.
    int failed = failedChecksInChild([&] {
        rlimit limit = {4, 4};
        if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return 100;
        }
        Checks check;
        std::FILE* stream = openByPath(updatePath, "r+b", failure);
        check(stream != nullptr);
        if (stream == nullptr) {
            return check.failed;
        }
        check(std::fseek(stream, 0, SEEK_END) == 0);
        check(std::fwrite("more", 1, 4, stream) == 4);  // buffered: the error comes at flush
        check(!platformSyncStream(stream, failure));
        check(std::string(failure.text) ==
              std::string("unable to write out an open file: ") + std::strerror(EFBIG));
        std::fclose(stream);
        return check.failed;
    });
    EXPECT_EQ(failed, 0) << "failed checks in the child";
}

TEST_F(FilesTest, OpensTheUpdateNamedInCapitals) {
    ASSERT_TRUE(writeTextFile(work + "/VNTQ7000.DBF", "shipped"));
    EXPECT_EQ(kindByPath(updatePath), PlatformEntryKind::File);

    std::FILE* stream = openByPath(updatePath, "r+b", failure);
    ASSERT_NE(stream, nullptr);
    char first[4] = {};
    EXPECT_EQ(std::fread(first, 1, 3, stream), 3u);
    EXPECT_STREQ(first, "shi");
    EXPECT_EQ(std::fseek(stream, 0, SEEK_SET), 0);
    EXPECT_EQ(std::fwrite("merged", 1, 6, stream), 6u);
    EXPECT_TRUE(platformSyncStream(stream, failure));
    EXPECT_EQ(std::fclose(stream), 0);
    EXPECT_EQ(readFile(work + "/VNTQ7000.DBF"), "mergedd");

    // The swap's rename finds it under its lower-case name too.
    EXPECT_TRUE(renameByPath(updatePath, installedPath, failure));
    EXPECT_EQ(readFile(db + "/vntq7000.dbf"), "mergedd");
    EXPECT_EQ(listFolder(work), std::vector<std::string>{});
    // Every part of a path is found without regard to case, the drive's letter too.
    EXPECT_EQ(kindByPath("c:\\games\\vintrel\\DB\\VNTQ7000.DBF"), PlatformEntryKind::File);
}

TEST_F(FilesTest, OpenNeverCreatesAndOpensOnlyFiles) {
    // The driver takes a first install only for NotFound: a name that holds a FIFO, or is on
    // no drive, holds no database either (the cases every layer passes are in the shared table).
    ASSERT_EQ(mkfifo((db + "/fifo.dbf").c_str(), 0644), 0);
    struct Case {
        const char* path;
        FailureKind kind;
    };
    const Case cases[] = {
        {"C:\\Games\\Vintrel\\db\\fifo.dbf", FailureKind::NotFound},
        {"E:\\vntq7000.dbf", FailureKind::NotFound},  // no drive E: in the prefix
    };
    for (const char* mode : {"rb", "r+b"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mode) + " " + c.path);
            Failure cause;
            EXPECT_EQ(openByPath(c.path, mode, cause), nullptr);
            EXPECT_EQ(cause.kind, c.kind) << cause.text;
            EXPECT_NE(cause.text[0], '\0');
        }
    }
    EXPECT_EQ(listFolder(work), std::vector<std::string>{});
    EXPECT_EQ(listFolder(db), std::vector<std::string>{"fifo.dbf"});
}

TEST_F(FilesTest, SyncsFoldersOnly) {
    EXPECT_TRUE(syncByPath("c:\\GAMES\\vintrel\\DB", failure));
    // A file is no folder to sync. (The Windows layer flushes it as a file.)
    ASSERT_TRUE(writeTextFile(db + "/vntq7000.dbf", "x"));
    EXPECT_FALSE(syncByPath(installedPath, failure));
}

// Beside what every layer's causes say (the shared table): a name relative to the working
// folder is shown in that folder, a copy's temporary says which file it was for, and a path
// the prefix cannot map says so in the mapping's words.
TEST_F(FilesTest, FailuresNameTheHostPathsAsTheLayerMapsThem) {
    ASSERT_TRUE(writeTextFile(work + "/vntq7000.dbf", updateBytes));
    ASSERT_TRUE(writeTextFile(db + "/vntq7000.dbf", installedBytes));
    // Host paths as mapped: through the drive's link, as the kernel is given them.
    const std::string mappedDb = root + "/prefix/dosdevices/c:/Games/Vintrel/db";
    const std::string nodb = root + "/prefix/dosdevices/c:/Games/Vintrel/nodb";
    struct Case {
        const char* what;
        bool rename;  // platformRenameFile; else platformCopyFile with failIfExists
        const char* from;
        const char* to;
        int code;
        FailureKind kind;
        std::vector<std::string> named;  // what the cause must hold, besides strerror(code)
    };
    const Case cases[] = {
        {"missing source",
         false,
         "missing.dbf",
         installedPath,
         ENOENT,
         FailureKind::NotFound,
         {"unable to open 'missing.dbf' (" + work + "/missing.dbf)"}},
        {"missing target folder",
         false,
         updatePath,
         "C:\\Games\\Vintrel\\nodb\\vntq7000.dbf",
         ENOENT,
         FailureKind::NotFound,
         {"unable to open the folder 'C:\\Games\\Vintrel\\nodb\\' (" + nodb + ")"}},
        {"rename onto an existing name",
         true,
         updatePath,
         installedPath,
         EEXIST,
         FailureKind::AlreadyExists,
         {"unable to rename 'vntq7000.dbf' (" + work + "/vntq7000.dbf) to '" +
          std::string(installedPath) + "' (" + mappedDb + "/vntq7000.dbf)"}},
        {"unmapped drive",
         true,
         "E:\\vntq7000.dbf",
         installedPath,
         0,
         FailureKind::NotFound,
         {"unable to map 'E:\\' to a folder in the prefix: drive E: is not mapped"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Failure cause;
        EXPECT_FALSE(c.rename ? renameByPath(c.from, c.to, cause)
                              : copyByPath(c.from, c.to, true, cause));
        const std::string text = cause.text;
        EXPECT_EQ(cause.code, static_cast<unsigned long>(c.code)) << text;
        EXPECT_EQ(cause.kind, c.kind) << text;
        for (const std::string& part : c.named) {
            EXPECT_NE(text.find(part), std::string::npos) << text << "\nlacks: " << part;
        }
        if (c.code != 0) {
            const std::string reason = std::string(": ") + std::strerror(c.code);
            EXPECT_EQ(text.substr(text.size() - std::min(text.size(), reason.size())), reason)
                << text;
        }
        EXPECT_EQ(listFolder(db), std::vector<std::string>{"vntq7000.dbf"});
    }
}

TEST_F(FilesTest, CopyOfAReadOnlyUpdateIsWritableByItsOwner) {
    struct Case {
        mode_t source;
        mode_t copy;
    };
    const Case cases[] = {{0444, 0644}, {0400, 0600}, {0640, 0640}, {0755, 0755}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::oct << "source mode " << c.source);
        std::filesystem::remove(db + "/vntq7000.dbf");
        ASSERT_TRUE(writeTextFile(work + "/vntq7000.dbf", updateBytes));
        ASSERT_EQ(chmod((work + "/vntq7000.dbf").c_str(), c.source), 0);
        ASSERT_TRUE(copyByPath(updatePath, installedPath, true, failure));
        struct stat status;
        ASSERT_EQ(stat((db + "/vntq7000.dbf").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, c.copy);
        EXPECT_EQ(readFile(db + "/vntq7000.dbf"), updateBytes);
    }
}

TEST_F(FilesTest, LookUpTellsWhatANameHoldsByTheNameItself) {
    ASSERT_TRUE(writeTextFile(db + "/vntq7000.dbf", "x"));
    ASSERT_EQ(symlink("vntq7000.dbf", (db + "/linked.dbf").c_str()), 0);
    ASSERT_EQ(symlink("nowhere.dbf", (db + "/dangling.dbf").c_str()), 0);
    ASSERT_EQ(symlink(db.c_str(), (root + "/prefix/drive_c/Games/Vintrel/dblink").c_str()), 0);
    ASSERT_EQ(mkfifo((db + "/fifo.dbf").c_str(), 0644), 0);
    struct Case {
        const char* path;
        PlatformEntryKind kind;
    };
    const Case cases[] = {
        {"C:\\Games\\Vintrel\\db\\linked.dbf", PlatformEntryKind::Link},
        {"C:\\Games\\Vintrel\\db\\dangling.dbf", PlatformEntryKind::Link},
        {"C:\\Games\\Vintrel\\dblink", PlatformEntryKind::Link},
        {installedPath, PlatformEntryKind::File},
        // A file reached through a linked folder is not a link itself.
        {"C:\\Games\\Vintrel\\dblink\\vntq7000.dbf", PlatformEntryKind::File},
        {"C:\\Games\\Vintrel\\db", PlatformEntryKind::Folder},
        {"C:\\Games\\Vintrel\\db\\fifo.dbf", PlatformEntryKind::Other},
        {"C:\\Games\\Vintrel\\db\\missing.dbf", PlatformEntryKind::None},
    };
    struct stat file;
    ASSERT_EQ(stat((db + "/vntq7000.dbf").c_str(), &file), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        PlatformEntry entry;
        EXPECT_TRUE(lookUpByPath(c.path, entry, failure)) << failureText(failure);
        EXPECT_EQ(entry.kind, c.kind);
        if (c.kind == PlatformEntryKind::File) {
            EXPECT_EQ(entry.volume, static_cast<unsigned long long>(file.st_dev));
            EXPECT_EQ(entry.file, static_cast<unsigned long long>(file.st_ino));
            EXPECT_EQ(entry.size, 1u);
            EXPECT_EQ(entry.lastWrite, file.st_mtim.tv_sec * 1000000000LL + file.st_mtim.tv_nsec);
            EXPECT_EQ(entry.links, 1u);
        }
        if (c.kind == PlatformEntryKind::None) {
            EXPECT_EQ(entry.volume + entry.file + entry.size + entry.links, 0u);
        }
    }
    // A drive the prefix does not have holds no folder to look in.
    PlatformEntry entry;
    Failure unmapped;
    EXPECT_FALSE(lookUpByPath("E:\\vntq7000.dbf", entry, unmapped));
    EXPECT_EQ(unmapped.kind, FailureKind::NotFound);
}

TEST_F(FilesTest, SameFileThroughALinkedFolder) {
    ASSERT_TRUE(writeTextFile(db + "/vntq7000.dbf", installedBytes));
    ASSERT_EQ(symlink(db.c_str(), (work + "/dblink").c_str()), 0);
    std::FILE* installed = openByPath(installedPath, "rb", failure);
    ASSERT_NE(installed, nullptr);
    for (const char* other : {"dblink\\vntq7000.dbf", "DBLINK\\VNTQ7000.DBF"}) {
        SCOPED_TRACE(other);
        std::FILE* stream = openByPath(other, "rb", failure);
        ASSERT_NE(stream, nullptr);
        bool same = false;
        EXPECT_TRUE(platformSameFile(installed, stream, same, failure));
        EXPECT_TRUE(same);
        std::fclose(stream);
    }
    std::fclose(installed);
}

// Which names are ours is in the shared table; here, links named like ours, to a file and to a
// folder, stay, and so does what they lead to.
TEST_F(FilesTest, LeavesLinksNamedLikeLeftovers) {
    ASSERT_TRUE(writeTextFile(db + "/.vntq7000.dbf.Ab12Cd.tmp", updateBytes));
    ASSERT_TRUE(writeTextFile(work + "/elsewhere", "kept"));
    ASSERT_EQ(symlink((work + "/elsewhere").c_str(), (db + "/.link.Ab12Cd.tmp").c_str()), 0);
    ASSERT_EQ(symlink(work.c_str(), (db + "/.dirlink.Ab12Cd.tmp").c_str()), 0);
    const std::vector<std::string> kept = {".dirlink.Ab12Cd.tmp", ".link.Ab12Cd.tmp"};

    removeLeftoversByPath(databaseFolder);
    EXPECT_EQ(listFolder(db), kept);
    EXPECT_EQ(readFile(work + "/elsewhere"), "kept");
    EXPECT_TRUE(std::filesystem::is_symlink(db + "/.link.Ab12Cd.tmp"));
    EXPECT_EQ(listFolder(work), std::vector<std::string>{"elsewhere"});
    removeLeftoversByPath("E:\\db");
    EXPECT_EQ(listFolder(db), kept);
}

#if defined(__x86_64__)
// In place of every fsync: what another run starting now would do, then fsync's success.
void removeLeftoversInsteadOfSync(int, siginfo_t*, void* context) {
    removeLeftoversByPath(databaseFolder);
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RAX] = 0;
}
#endif

TEST_F(FilesTest, CopyWhoseTemporaryIsRemovedUnderItFailsWhole) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the fsync trap sets an x86-64 register";
#else
    ASSERT_TRUE(writeTextFile(work + "/vntq7000.dbf", updateBytes));
    ASSERT_TRUE(writeTextFile(db + "/vntq7000.dbf", installedBytes));
    const std::string mappedDb = root + "/prefix/dosdevices/c:/Games/Vintrel/db";
    // The temporary is complete when it goes, just before the copy would give it its name.
    int failed = failedChecksInChild([&] {
        struct sigaction action = {};
        action.sa_sigaction = removeLeftoversInsteadOfSync;
        action.sa_flags = SA_SIGINFO;
        if (sigaction(SIGSYS, &action, nullptr) != 0 ||
            !filterSystemCall(SYS_fsync, SECCOMP_RET_TRAP)) {
            return 100;
        }
        Checks check;
        for (bool failIfExists : {false, true}) {
            for (const char* target : {installedPath, "C:\\Games\\Vintrel\\db\\new.dbf"}) {
                Failure uncopied;
                check(!copyByPath(updatePath, target, failIfExists, uncopied));
                const std::string cause = uncopied.text;
                check(uncopied.code == ENOENT && uncopied.kind == FailureKind::NotFound);
                check(cause.find("unable to rename '" + mappedDb + "/.vntq7000.dbf.") == 0 ||
                      cause.find("unable to rename '" + mappedDb + "/.new.dbf.") == 0);
                check(cause.find(std::strerror(ENOENT)) != std::string::npos);
            }
        }
        check(readFile(db + "/vntq7000.dbf") == installedBytes);
        check(listFolder(db) == std::vector<std::string>{"vntq7000.dbf"});
        return check.failed;
    });
    if (failed == 100) {
        GTEST_SKIP() << "seccomp filters are not available here";
    }
    EXPECT_EQ(failed, 0) << "failed checks in the child";
#endif
}

// The folder a run holds is the one it opened: renamed away and replaced by a link to another
// folder (the player's private one), every operation still works in the held folder and nothing
// happens behind the link.
TEST_F(FilesTest, AHeldFolderIsNotFollowedWhenItIsReplacedByALink) {
    ASSERT_TRUE(writeTextFile(db + "/vntq7000.dbf", installedBytes));
    ASSERT_TRUE(writeTextFile(db + "/.vntq7000.dbf.Ab12Cd.tmp", "left"));
    ASSERT_TRUE(writeTextFile(work + "/vntq7000.dbf", updateBytes));
    const std::string moved = db + ".moved";
    const std::string elsewhere = root + "/private";
    std::filesystem::create_directories(elsewhere);
    ASSERT_TRUE(writeTextFile(elsewhere + "/vntq7000.dbf", "private"));
    ASSERT_TRUE(writeTextFile(elsewhere + "/.vntq7000.dbf.Ab12Cd.tmp", "private"));
    const std::vector<std::string> privateNames = listFolder(elsewhere);

    HeldFolder held = holdFolder(databaseFolder, failure);
    ASSERT_TRUE(held) << failureText(failure);
    HeldFolder here = holdFolder("", failure);
    ASSERT_TRUE(here) << failureText(failure);
    ASSERT_EQ(rename(db.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), db.c_str()), 0);

    PlatformFolder* folder = held.get();
    EXPECT_STREQ(platformFolderPath(folder), databaseFolder);
    struct stat installed;
    ASSERT_EQ(stat((moved + "/vntq7000.dbf").c_str(), &installed), 0);
    PlatformEntry entry;
    ASSERT_TRUE(platformLookUp(folder, "vntq7000.dbf", entry, failure));
    EXPECT_EQ(entry.kind, PlatformEntryKind::File);
    EXPECT_EQ(entry.file, static_cast<unsigned long long>(installed.st_ino));
    std::FILE* stream = platformOpenStream(folder, "vntq7000.dbf", "rb", failure);
    ASSERT_NE(stream, nullptr);
    std::fclose(stream);
    int count = 0;
    EXPECT_TRUE(platformCountSpellings(folder, "vntq7000.dbf", count, failure));
    EXPECT_EQ(count, 1);
    bool heldNow = true;
    EXPECT_TRUE(platformCheckHeld(folder, "vntq7000.dbf", heldNow, failure));
    EXPECT_FALSE(heldNow);
    EXPECT_TRUE(platformProbeFolder(folder, failure));
    platformRemoveLeftovers(folder);
    EXPECT_TRUE(platformRenameFile(folder, "vntq7000.dbf", folder, "_vntq7000.dbf", failure));
    EXPECT_TRUE(
        platformCopyFile(here.get(), "vntq7000.dbf", folder, "vntq7000.dbf", true, failure));
    EXPECT_TRUE(platformReplaceFile(folder, "_vntq7000.dbf", "backup.dbf", failure));
    EXPECT_TRUE(platformRenameFile(here.get(), "vntq7000.dbf", folder, "moved.dbf", failure));
    EXPECT_TRUE(platformDeleteFile(folder, "moved.dbf", failure));
    EXPECT_TRUE(platformSyncFolder(folder, failure));
    PlatformFolderLock* lock = platformLockFolder(folder, 0, failure);
    EXPECT_NE(lock, nullptr);
    platformUnlockFolder(lock);

    // The lock file too is made in the held folder, not behind the link.
    EXPECT_EQ(listFolder(moved),
              (std::vector<std::string>{"backup.dbf", "rosterupdate.lock", "vntq7000.dbf"}));
    EXPECT_EQ(readFile(moved + "/vntq7000.dbf"), updateBytes);
    EXPECT_EQ(readFile(moved + "/backup.dbf"), installedBytes);
    EXPECT_EQ(listFolder(elsewhere), privateNames);
    EXPECT_EQ(readFile(elsewhere + "/vntq7000.dbf"), "private");
    EXPECT_EQ(listFolder(work), std::vector<std::string>{});
}

// A link under a name is worked on as the link or refused, never followed: what it leads to (a
// file of the player's, open for writing by a program) is never read, written, moved or removed.
// (The writer search is in guards_test, with a writer in another process.)
TEST_F(FilesTest, ALinkUnderANameIsNeverFollowed) {
    const std::string privateFile = root + "/private.dbf";
    const std::string link = db + "/vntq7000.dbf";
    ASSERT_TRUE(writeTextFile(work + "/update.dbf", updateBytes));
    HeldFolder held = holdFolder(databaseFolder, failure);
    HeldFolder here = holdFolder("", failure);
    ASSERT_TRUE(held && here) << failureText(failure);
    PlatformFolder* folder = held.get();
    struct Case {
        const char* what;
        bool (*call)(PlatformFolder* folder, PlatformFolder* work, Failure& failure);
        bool succeeds;
        FailureKind kind;     // of the refusal
        const char* linkNow;  // the name where the link is afterwards, or null when gone
    };
    const Case cases[] = {
        {"look up",
         [](PlatformFolder* f, PlatformFolder*, Failure& cause) {
             PlatformEntry entry;
             return platformLookUp(f, "vntq7000.dbf", entry, cause) &&
                    entry.kind == PlatformEntryKind::Link;
         },
         true, FailureKind::Other, "vntq7000.dbf"},
        {"open to read",
         [](PlatformFolder* f, PlatformFolder*, Failure& cause) {
             std::FILE* stream = platformOpenStream(f, "vntq7000.dbf", "rb", cause);
             return stream != nullptr && std::fclose(stream) == 0;
         },
         false, FailureKind::NotFound, "vntq7000.dbf"},
        {"open to write",
         [](PlatformFolder* f, PlatformFolder*, Failure& cause) {
             std::FILE* stream = platformOpenStream(f, "vntq7000.dbf", "r+b", cause);
             return stream != nullptr && std::fclose(stream) == 0;
         },
         false, FailureKind::NotFound, "vntq7000.dbf"},
        {"open to create",
         [](PlatformFolder* f, PlatformFolder*, Failure& cause) {
             std::FILE* stream = platformOpenStream(f, "vntq7000.dbf", "wb", cause);
             return stream != nullptr && std::fclose(stream) == 0;
         },
         false, FailureKind::Other, "vntq7000.dbf"},
        {"copy from",
         [](PlatformFolder* f, PlatformFolder*, Failure& cause) {
             return platformCopyFile(f, "vntq7000.dbf", f, "copy.dbf", true, cause);
         },
         false, FailureKind::NotFound, "vntq7000.dbf"},
        {"copy onto, failing if it exists",
         [](PlatformFolder* f, PlatformFolder* w, Failure& cause) {
             return platformCopyFile(w, "update.dbf", f, "vntq7000.dbf", true, cause);
         },
         false, FailureKind::AlreadyExists, "vntq7000.dbf"},
        {"held check",
         [](PlatformFolder* f, PlatformFolder*, Failure& cause) {
             bool isHeld = true;
             return platformCheckHeld(f, "vntq7000.dbf", isHeld, cause) && !isHeld;
         },
         true, FailureKind::Other, "vntq7000.dbf"},
        {"rename",
         [](PlatformFolder* f, PlatformFolder*, Failure& cause) {
             return platformRenameFile(f, "vntq7000.dbf", f, "renamed.dbf", cause);
         },
         true, FailureKind::Other, "renamed.dbf"},
        {"replace",
         [](PlatformFolder* f, PlatformFolder*, Failure& cause) {
             return platformReplaceFile(f, "vntq7000.dbf", "replaced.dbf", cause);
         },
         true, FailureKind::Other, "replaced.dbf"},
        {"delete",
         [](PlatformFolder* f, PlatformFolder*, Failure& cause) {
             return platformDeleteFile(f, "vntq7000.dbf", cause);
         },
         true, FailureKind::Other, nullptr},
        {"copy onto, replacing",
         [](PlatformFolder* f, PlatformFolder* w, Failure& cause) {
             return platformCopyFile(w, "update.dbf", f, "vntq7000.dbf", false, cause);
         },
         true, FailureKind::Other, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(db);
        std::filesystem::create_directories(db);
        ASSERT_TRUE(writeTextFile(privateFile, "private"));
        ASSERT_EQ(symlink(privateFile.c_str(), link.c_str()), 0);
        // Held for writing by a program, as the game would hold it.
        int writer = open(privateFile.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        // The folder was removed and made again: hold the new one.
        held = holdFolder(databaseFolder, failure);
        ASSERT_TRUE(held);
        folder = held.get();
        Failure cause;
        EXPECT_EQ(c.call(folder, here.get(), cause), c.succeeds) << cause.text;
        if (!c.succeeds) {
            EXPECT_EQ(cause.kind, c.kind) << cause.text;
        }
        close(writer);
        EXPECT_EQ(readFile(privateFile), "private");
        for (const std::string& name : listFolder(db)) {
            bool isLink = std::filesystem::is_symlink(db + "/" + name);
            EXPECT_EQ(isLink, c.linkNow != nullptr && name == c.linkNow) << name;
        }
        if (c.linkNow != nullptr) {
            EXPECT_TRUE(std::filesystem::is_symlink(db + "/" + c.linkNow));
        }
    }
    EXPECT_EQ(readFile(db + "/vntq7000.dbf"), updateBytes);  // the last case's copy
}

// A name is one component: anything that would lead into another folder is refused before the
// system is asked, and nothing changes.
TEST_F(FilesTest, NamesThatAreNoSingleComponentAreRefused) {
    ASSERT_TRUE(writeTextFile(db + "/vntq7000.dbf", installedBytes));
    std::filesystem::create_directories(db + "/sub");
    ASSERT_TRUE(writeTextFile(db + "/sub/vntq7000.dbf", "below"));
    HeldFolder held = holdFolder(databaseFolder, failure);
    ASSERT_TRUE(held);
    PlatformFolder* folder = held.get();
    const std::vector<std::string> before = listFolder(db);
    for (const char* name : {"", ".", "..", "sub/vntq7000.dbf", "sub\\vntq7000.dbf",
                             "..\\db\\vntq7000.dbf", "/etc/passwd", "vntq7000.dbf/"}) {
        SCOPED_TRACE(std::string("'") + name + "'");
        auto refused = [&](bool done, const Failure& cause) {
            EXPECT_FALSE(done);
            EXPECT_EQ(cause.kind, FailureKind::Other) << cause.text;
            EXPECT_EQ(cause.code, static_cast<unsigned long>(EINVAL)) << cause.text;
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
    // No folder or no name at all is refused the same way.
    Failure cause;
    PlatformEntry entry;
    EXPECT_FALSE(platformLookUp(nullptr, "vntq7000.dbf", entry, cause));
    EXPECT_EQ(cause.code, static_cast<unsigned long>(EINVAL));
    EXPECT_FALSE(platformDeleteFile(folder, nullptr, cause));
    EXPECT_EQ(cause.code, static_cast<unsigned long>(EINVAL));
    EXPECT_EQ(platformOpenFolder(nullptr, cause), nullptr);
    EXPECT_EQ(cause.code, static_cast<unsigned long>(EINVAL));
    EXPECT_EQ(listFolder(db), before);
    EXPECT_EQ(readFile(db + "/sub/vntq7000.dbf"), "below");
    EXPECT_EQ(readFile(db + "/vntq7000.dbf"), installedBytes);
}

// A name not there under its exact spelling is the one there in another case, as Wine finds it;
// of several spellings the byte-wise smallest, whatever order the folder lists them in.
TEST_F(FilesTest, NamesAreFoundWithoutRegardToCase) {
    HeldFolder held = holdFolder(databaseFolder, failure);
    HeldFolder here = holdFolder("", failure);
    ASSERT_TRUE(held && here);
    PlatformFolder* folder = held.get();
    struct Case {
        const char* what;
        std::vector<std::string> onDisk;
        bool (*call)(PlatformFolder* folder, PlatformFolder* work, Failure& failure);
        std::vector<std::string> after;  // the folder's names afterwards
    };
    const Case cases[] = {
        {"look up",
         {"VNTQ7000.DBF"},
         [](PlatformFolder* f, PlatformFolder*, Failure& cause) {
             PlatformEntry entry;
             return platformLookUp(f, "vntq7000.dbf", entry, cause) &&
                    entry.kind == PlatformEntryKind::File && entry.size == 12;
         },
         {"VNTQ7000.DBF"}},
        {"open",
         {"VNTQ7000.DBF"},
         [](PlatformFolder* f, PlatformFolder*, Failure& cause) {
             std::FILE* stream = platformOpenStream(f, "vntq7000.dbf", "r+b", cause);
             return stream != nullptr && std::fclose(stream) == 0;
         },
         {"VNTQ7000.DBF"}},
        {"held check",
         {"VNTQ7000.DBF"},
         [](PlatformFolder* f, PlatformFolder*, Failure& cause) {
             bool isHeld = true;
             return platformCheckHeld(f, "vntq7000.dbf", isHeld, cause) && !isHeld;
         },
         {"VNTQ7000.DBF"}},
        {"delete",
         {"VNTQ7000.DBF", "other.dbf"},
         [](PlatformFolder* f, PlatformFolder*, Failure& cause) {
             return platformDeleteFile(f, "vntq7000.dbf", cause);
         },
         {"other.dbf"}},
        {"rename from",
         {"VNTQ7000.DBF"},
         [](PlatformFolder* f, PlatformFolder*, Failure& cause) {
             return platformRenameFile(f, "vntq7000.dbf", f, "_vntq7000.dbf", cause);
         },
         {"_vntq7000.dbf"}},
        {"rename onto another spelling refuses",
         {"VNTQ7000.DBF", "new.dbf"},
         [](PlatformFolder* f, PlatformFolder*, Failure& cause) {
             return !platformRenameFile(f, "new.dbf", f, "vntq7000.dbf", cause) &&
                    cause.kind == FailureKind::AlreadyExists;
         },
         {"VNTQ7000.DBF", "new.dbf"}},
        {"copy onto another spelling replaces it",
         {"VNTQ7000.DBF"},
         [](PlatformFolder* f, PlatformFolder* w, Failure& cause) {
             return platformCopyFile(w, "update.dbf", f, "vntq7000.dbf", false, cause);
         },
         {"VNTQ7000.DBF"}},
        {"replace onto another spelling",
         {"VNTQ7000.DBF", "new.dbf"},
         [](PlatformFolder* f, PlatformFolder*, Failure& cause) {
             return platformReplaceFile(f, "NEW.DBF", "vntq7000.dbf", cause);
         },
         {"VNTQ7000.DBF"}},
        {"the smallest of several spellings",
         {"Vntq7000.dbf", "vNTQ7000.DBF", "VNTQ7000.dbf"},
         [](PlatformFolder* f, PlatformFolder*, Failure& cause) {
             return platformDeleteFile(f, "vntq7000.DBF", cause);
         },
         {"Vntq7000.dbf", "vNTQ7000.DBF"}},
    };
    ASSERT_TRUE(writeTextFile(work + "/update.dbf", "update bytes"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : listFolder(db)) {
            std::filesystem::remove(db + "/" + name);
        }
        for (const std::string& name : c.onDisk) {
            ASSERT_TRUE(writeTextFile(db + "/" + name, "twelve bytes"));
        }
        Failure cause;
        EXPECT_TRUE(c.call(folder, here.get(), cause)) << cause.text;
        EXPECT_EQ(listFolder(db), c.after);
    }
}

}  // namespace
