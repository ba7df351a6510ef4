// The whole update, run as a player runs it: the built rosterupdate in a working folder holding
// the update, a Wine prefix whose registry names the game at C:\Games\Vintrel, no graphical
// session (so the box goes to stderr) and nothing on standard input. Every case checks the one
// box shown, the exit status, and afterwards the files of the update byte for byte: the
// installed database, the backup, the snapshot, and the update in the working folder.
//
// The merged database is worked out here from the two fixture images (the installed bytes of
// each carried range laid over the update, table 9's low codes raised to 57), not by the
// program's own merge. Failures are real ones: a missing folder, an immutable folder (the one
// thing that stops root), a stale backup, a file size limit. Each failure must also leave its
// cause, in the run's log (rosterupdate.log in the working folder) and as a "rosterupdate: "
// line on standard error, and a success must leave no such line.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/installation.h"
#include "support/program.h"
#include "support/roster_fixture.h"
#include "support/scratch_drive.h"
#include "support/wine_prefix.h"

namespace {

using Names = std::vector<std::string>;

// Made in the db folder by every run that takes the lock there, and kept: a folder's names
// after such a run, and its files (the lock file empty).
constexpr const char* lockFile = "rosterupdate.lock";

Names withLockFile(Names names) {
    names.push_back(lockFile);
    std::sort(names.begin(), names.end());
    return names;
}

std::map<std::string, std::string> withLockFile(std::map<std::string, std::string> files) {
    files[lockFile] = "";
    return files;
}

// On another filesystem than the build tree on any machine we run on: a tmpfs.
const char* const otherFilesystem = "/dev/shm";

// The player's database and the update of these cases are installedLayout() and shippedLayout()
// (support/roster_fixture.h); the flush case below relies on the update's table 8 putting table
// 9's carried range inside one 4 KiB block.

std::int32_t field(const FixtureImage& image, int table, std::size_t at) {
    return getInt32(image, entryAt(table) + at);
}

// The update after the merge, from the images alone. Ranges are carried in directory order;
// `stopAt` is the table whose range fails, when one does: the ranges before it stay written.
FixtureImage mergedImage(const FixtureImage& installed, FixtureImage update, int stopAt = -1) {
    struct Range {
        int table;
        int first;
        int count;  // 0: the whole table, as many records as the installed one holds
    };
    const Range carried[] = {{0, 54, 2}, {4, 0, 0},  {5, 0, 0},
                             {6, 0, 0},  {7, 54, 2}, {9, 2228, 100}};
    for (const Range& range : carried) {
        if (range.table == stopAt) {
            break;
        }
        int count = range.count != 0 ? range.count : field(installed, range.table, recordCountAt);
        std::size_t size = static_cast<std::size_t>(field(installed, range.table, recordSizeAt));
        if (count <= 0) {
            continue;
        }
        std::size_t from = recordAt(installed, range.table, range.first);
        std::size_t to = recordAt(update, range.table, range.first);
        std::size_t bytes = static_cast<std::size_t>(count) * size;
        std::copy_n(installed.begin() + static_cast<std::ptrdiff_t>(from), bytes,
                    update.begin() + static_cast<std::ptrdiff_t>(to));
        if (range.table != 9) {
            continue;
        }
        for (std::size_t record = to; record < to + bytes; record += 8) {
            // The code is the low 6 bits of the record's first little-endian word.
            if ((update[record] & 0x3F) < 54) {
                update[record] = static_cast<std::uint8_t>((update[record] & 0xC0) | 57);
            }
        }
    }
    return update;
}

FixtureImage patched16(FixtureImage image, std::size_t at, std::uint16_t value) {
    putUint16(image, at, value);
    return image;
}

FixtureImage patched32(FixtureImage image, std::size_t at, std::int32_t value) {
    putInt32(image, at, value);
    return image;
}

FixtureImage cut(FixtureImage image, std::size_t size) {
    image.resize(size);
    return image;
}

std::string box(const std::string& caption, const std::string& text) {
    return caption + "\n" + text + "\n\n";
}

// The update with a table pointing into its own header, and one cut short by a broken download:
// either would be installed as it is by a plain copy.
FixtureImage damagedUpdates(int which) {
    FixtureImage image = buildRosterImage(shippedLayout());
    if (which == 0) {
        putInt32(image, entryAt(3) + dataOffsetAt, 100);
    } else {
        image.resize(image.size() - 100);
    }
    return image;
}

const std::string englishCaption = "Vintrel Roster Update 1.5";
const std::string succeeded = box(englishCaption, "Vintrel Roster Update Successful!");
const std::string copyFailed = box(englishCaption, "Error! Unable to copy new files.");

// A file's bytes against what they should be, with a short account instead of two dumps.
::testing::AssertionResult holds(const std::string& path, const FixtureImage& expected) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return ::testing::AssertionFailure() << path << " is not there";
    }
    FixtureImage actual = readFixtureFile(path);
    if (actual == expected) {
        return ::testing::AssertionSuccess();
    }
    auto difference = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    return ::testing::AssertionFailure()
           << path << " has " << actual.size() << " bytes where " << expected.size()
           << " were expected; they first differ at byte " << (difference.first - actual.begin());
}

// Whether strace can trace a program here (not under a tracer already, ptrace allowed).
bool straceWorks() {
    ProgramOptions options;
    options.arguments = {"-f", "-qq", "-o", "/dev/null", "--", "true"};
    ProgramResult result = runProgram("strace", options);
    return result.exited && result.exitStatus == 0;
}

// A real run in which system calls on some files fail: strace -P counts only the calls on
// `paths` (host paths as the program names them, or the files a descriptor is open on), and
// those of them that `when` picks (strace's "N", "N..M" or "N+") fail with `error`. The trace
// must show that `injected` did.
ProgramResult runWithFaults(const Installation& game, const Names& paths, const std::string& call,
                            const std::string& error, const std::string& when,
                            std::size_t injected) {
    std::string traceFile = game.temporaryFolder() + "/trace";
    std::vector<std::string> options;
    for (const std::string& path : paths) {
        options.insert(options.end(), {"-P", path});
    }
    options.insert(options.end(), {"-e", "trace=" + call, "-e",
                                   "inject=" + call + ":error=" + error + ":when=" + when});
    ProgramResult result = game.runTraced(options, traceFile);
    std::string trace = readFile(traceFile);
    std::size_t found = 0;
    for (std::size_t at = trace.find("(INJECTED)"); at != std::string::npos;
         at = trace.find("(INJECTED)", at + 1)) {
        ++found;
    }
    EXPECT_EQ(found, injected) << "the fault did not fire as often as asked: " << trace;
    // strace's own notes ("Requested path ... resolved into ...") are not the program's.
    std::string programErr;
    for (std::size_t at = 0; at < result.err.size();) {
        std::size_t end = result.err.find('\n', at);
        end = end == std::string::npos ? result.err.size() : end + 1;
        if (result.err.compare(at, 8, "strace: ") != 0) {
            programErr += result.err.substr(at, end - at);
        }
        at = end;
    }
    result.err = programErr;
    return result;
}

// The calls of `call` that a run of the installation as it is now makes, each as strace -y
// shows it (a descriptor with the path it is open on: `5</.../db>, "vntq7000.dbf"`). The run
// is made on the installation and everything it changed is put back, so that the faulted run
// that follows starts from the same files and makes the same calls up to its fault.
std::vector<std::string> callsOfACleanRun(const Installation& game, const std::string& call) {
    namespace fs = std::filesystem;
    const fs::path saved = game.temporaryFolder() + "/saved";
    const fs::path prefix = fs::path(game.prefix()).parent_path();
    const auto options = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
    std::error_code error;
    fs::remove_all(saved, error);
    fs::create_directories(saved / "root", error);
    for (const fs::path& entry : fs::directory_iterator(prefix)) {
        if (entry.filename() != "tmp") {
            fs::copy(entry, saved / "root" / entry.filename(), options, error);
        }
    }
    fs::copy(game.work(), saved / "work", options, error);
    std::string traceFile = game.temporaryFolder() + "/census";
    game.runTraced({"-y", "-e", "trace=" + call}, traceFile);
    for (const fs::path& entry : fs::directory_iterator(prefix)) {
        if (entry.filename() != "tmp") {
            fs::remove_all(entry, error);
        }
    }
    fs::copy(saved / "root", prefix, options, error);
    fs::remove_all(game.work(), error);
    fs::copy(saved / "work", game.work(), options, error);
    fs::remove_all(saved, error);
    fs::remove(game.work() + "/rosterupdate.log", error);
    std::vector<std::string> calls;
    std::istringstream trace(readFile(traceFile));
    for (std::string line; std::getline(trace, line);) {
        if (line.find(call + "(") != std::string::npos) {
            calls.push_back(line);
        }
    }
    return calls;
}

// A real run in which the `nth` of the calls of `call` that name a file as `aim` says (a text
// of strace -y's line for it) fails with `error`, and so do the `more` calls of `call` that
// follow it (-1: every one that follows). A clean run first finds where that call is among all
// calls of `call`; the trace of the faulted run must show that each call that failed was one
// `aim` names, and that at least `1 + more` of them did.
ProgramResult runWithFaultAt(const Installation& game, const std::string& call,
                             const std::string& aim, const std::string& error, std::size_t nth,
                             int more = 0) {
    const std::vector<std::string> calls = callsOfACleanRun(game, call);
    std::size_t at = 0;
    for (std::size_t i = 0, seen = 0; i < calls.size() && at == 0; ++i) {
        if (calls[i].find(aim) != std::string::npos && ++seen == nth) {
            at = i + 1;
        }
    }
    EXPECT_NE(at, 0u) << "a clean run makes no such call: " << aim;
    if (at == 0) {
        return ProgramResult{};
    }
    const std::string when =
        std::to_string(at) +
        (more < 0 ? "+" : ".." + std::to_string(at + static_cast<std::size_t>(more)));
    std::string traceFile = game.temporaryFolder() + "/trace";
    ProgramResult result = game.runTraced(
        {"-y", "-e", "trace=" + call, "-e", "inject=" + call + ":error=" + error + ":when=" + when},
        traceFile);
    std::istringstream trace(readFile(traceFile));
    int injected = 0;
    for (std::string line; std::getline(trace, line);) {
        if (line.find("(INJECTED)") != std::string::npos) {
            ++injected;
            EXPECT_NE(line.find(aim), std::string::npos) << "the fault hit another call: " << line;
        }
    }
    EXPECT_GE(injected, 1 + std::max(more, 0)) << "the fault did not fire as often as asked";
    return result;
}

// How strace -y shows a call on the installed database, and on the update in the working
// folder: the folder's descriptor and the name.
std::string installedAim(const Installation&) {
    return "/db>, \"vntq7000.dbf\"";
}
// The rename of the merged copy to the installed name.
const std::string mergedAim = "/db>, \"vntq7000.new\", ";
std::string updateAim(const Installation& game) {
    return game.work() + ">, \"vntq7000.dbf\"";
}

// A real run in which one system call on one file fails: the `when`th `call` on `path`.
ProgramResult runWithFault(const Installation& game, const std::string& path,
                           const std::string& call, const std::string& error, int when) {
    return runWithFaults(game, {path}, call, error, std::to_string(when), 1);
}

// How many times a clean run calls `call` on `path`, as strace -P counts them.
int callsOn(const Installation& game, const std::string& path, const std::string& call) {
    std::string traceFile = game.temporaryFolder() + "/census";
    game.runTraced({"-P", path, "-e", "trace=" + call}, traceFile);
    std::string trace = readFile(traceFile);
    int calls = 0;
    for (std::size_t at = trace.find(call + "("); at != std::string::npos;
         at = trace.find(call + "(", at + 1)) {
        ++calls;
    }
    return calls;
}

// Standard error split into the box and the program's own "rosterupdate: " lines.
struct ErrorOutput {
    std::string box;
    std::string causes;
};

ErrorOutput splitErrorOutput(const std::string& err) {
    ErrorOutput split;
    std::size_t at = 0;
    while (at < err.size()) {
        std::size_t end = err.find('\n', at);
        end = end == std::string::npos ? err.size() : end + 1;
        std::string line = err.substr(at, end - at);
        (line.rfind("rosterupdate: ", 0) == 0 ? split.causes : split.box) += line;
        at = end;
    }
    return split;
}

// The box, the exit status (-1 is 255 to the parent), and nothing on standard output.
void expectOutcome(const ProgramResult& result, const std::string& shown, int status) {
    EXPECT_EQ(describe(result), "exit " + std::to_string(status & 0xFF));
    EXPECT_EQ(splitErrorOutput(result.err).box, shown);
    EXPECT_EQ(result.out, "");
}

// A failure's cause: every fragment on standard error after "rosterupdate: ", and in the log
// with the run's outcome. No fragments is a success: no cause line at all.
void expectCause(const Installation& game, const ProgramResult& result, const Names& cause,
                 int status) {
    std::string causes = splitErrorOutput(result.err).causes;
    std::string log = game.log();
    if (cause.empty()) {
        EXPECT_EQ(causes, "");
    }
    for (const std::string& fragment : cause) {
        EXPECT_NE(causes.find(fragment), std::string::npos)
            << "'" << fragment << "' not on standard error: " << result.err;
        EXPECT_NE(log.find(fragment), std::string::npos) << "'" << fragment << "' not in: " << log;
    }
    EXPECT_NE(log.find("exit status " + std::to_string(status) + ".\n"), std::string::npos)
        << "log: " << log;
}

bool sameFilesystem(const std::string& a, const std::string& b) {
    struct stat first;
    struct stat second;
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev;
}

const FixtureImage installedImage = buildRosterImage(installedLayout());
const FixtureImage shippedImage = buildRosterImage(shippedLayout());
const FixtureImage mergedDatabase = mergedImage(installedImage, shippedImage);
// An update whose table 9 ends before the carried records 2228 to 2327: whole, but no merge can
// take it.
const FixtureImage shortCodesUpdate = patched32(shippedImage, entryAt(9) + recordCountAt, 2000);
// The snapshot an earlier update left: a run that fails must leave it byte for byte.
const FixtureImage earlierSnapshot = buildRosterImage({shippedLayout().tables, 4});

FixtureImage olderDatabase() {
    return buildRosterImage({installedLayout().tables, 5});
}

// ---- First install: no installed database ----------------------------------------------------

TEST(Update, FirstInstallCopiesTheUpdateAndLeavesItInTheWorkingFolder) {
    struct Case {
        const char* name;
        FixtureImage update;
    };
    const Case cases[] = {
        {"vntq7000.dbf", shippedImage},
        {"VNTQ7000.DBF", shippedImage},
        // Only a merge needs table 9's carried records: a copy installs the update as it is.
        {"vntq7000.dbf", shortCodesUpdate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation game;
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.work() + "/" + c.name, c.update));

        ProgramResult result = game.run();
        expectOutcome(result, succeeded, 0);
        expectCause(game, result, {}, 0);
        EXPECT_NE(game.log().find("first install"), std::string::npos) << game.log();
        EXPECT_TRUE(holds(game.installed(), c.update));
        EXPECT_EQ(listFolder(game.db()),
                  (Names{"rosterupdate.lock", "vntq7000.dbf"}));  // no snapshot, no temporary
        EXPECT_TRUE(holds(game.work() + "/" + c.name, c.update));
    }
}

// A game folder Windows accepts in any of its spellings is the same folder here; a drive the
// prefix does not have is named as the cause.
TEST(Update, FindsTheGameFolderInEverySpellingWindowsAccepts) {
    struct Case {
        const char* gameDirectory;
        bool installs;
    };
    const Case cases[] = {
        {"C:\\Games\\..\\Games\\Vintrel", true},
        {"C:\\Games\\Vintrel.", true},
        {"\\\\?\\C:\\Games\\Vintrel\\", true},
        {"D:\\Games\\Vintrel", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gameDirectory);
        Installation game("English", ROSTERUPDATE_SCRATCH, c.gameDirectory);
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));

        ProgramResult result = game.run();
        if (c.installs) {
            expectOutcome(result, succeeded, 0);
            expectCause(game, result, {}, 0);
            EXPECT_TRUE(holds(game.installed(), shippedImage));
            EXPECT_EQ(listFolder(game.db()), (Names{"rosterupdate.lock", "vntq7000.dbf"}));
        } else {
            expectOutcome(result, copyFailed, -1);
            expectCause(game, result,
                        {"Opening the database folder failed: unable to map "
                         "'D:\\Games\\Vintrel\\db\\' to a folder in the "
                         "prefix: drive D: is not mapped in the Wine prefix '" +
                         game.prefix() + "' (no dosdevices/d:)"},
                        -1);
            EXPECT_EQ(listFolder(game.db()), Names{});
        }
        EXPECT_TRUE(holds(game.update(), shippedImage));
    }
}

// A game folder named in letters Windows-1252 cannot hold is found whatever the player's
// locale, and the log shows its name as it is. The 237-byte limit of the game directory counts
// the bytes of the layer's paths: "č" is two of them on Linux.
TEST(Update, FindsAGameFolderNamedInAnyLettersInAnyLocale) {
    const std::string czech =
        "Vintrel \xC4\x8D"
        "e\xC5\xA1tina";
    for (const char* locale : {"C", "cs_CZ.UTF-8", "C.UTF-8"}) {
        SCOPED_TRACE(locale);
        Installation game("Czech", ROSTERUPDATE_SCRATCH, "C:\\Games\\" + czech, czech);
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));

        ProgramResult result = game.runInLocale(locale);
        EXPECT_EQ(describe(result), "exit 0") << result.err;
        expectCause(game, result, {}, 0);
        EXPECT_TRUE(holds(game.installed(), shippedImage));
        EXPECT_EQ(listFolder(game.db()), (Names{"rosterupdate.lock", "vntq7000.dbf"}));
        EXPECT_NE(game.log().find("The update was copied to 'C:\\Games\\" + czech +
                                  "\\db\\vntq7000.dbf'."),
                  std::string::npos)
            << game.log();
    }

    // A failure names the folder with its letters too, in both its spellings.
    {
        Installation game("English", ROSTERUPDATE_SCRATCH, "C:\\Games\\" + czech, czech);
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));
        ASSERT_TRUE(std::filesystem::remove(game.db()));
        ProgramResult result = game.run();
        expectOutcome(result, copyFailed, -1);
        expectCause(game, result,
                    {"'C:\\Games\\" + czech + "\\db\\' (" + game.prefix() +
                     "/dosdevices/c:/Games/" + czech + "/db)"},
                    -1);
    }

    // "C:\Games\" (9 bytes), "Vintrel" (7), 110 letters of two bytes each and the appended
    // backslash are 237 bytes, which fit; one letter "e" more does not, though either is far
    // fewer than 237 letters.
    struct Limit {
        const char* last;
        bool installs;
    };
    const Limit limits[] = {{"", true}, {"e", false}};
    for (const Limit& limit : limits) {
        std::string name = "Vintrel";
        for (int i = 0; i < 110; ++i) {
            name += "\xC4\x8D";
        }
        name += limit.last;
        const std::string directory = "C:\\Games\\" + name;
        SCOPED_TRACE(directory.size() + 1);
        Installation game("English", ROSTERUPDATE_SCRATCH, directory, name);
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));
        ProgramResult result = game.run();
        if (limit.installs) {
            expectOutcome(result, succeeded, 0);
            EXPECT_TRUE(holds(game.installed(), shippedImage));
        } else {
            EXPECT_EQ(describe(result), "exit 255");
            EXPECT_NE(splitErrorOutput(result.err).box.find("Could not find Install Path"),
                      std::string::npos)
                << result.err;
            EXPECT_NE(game.log().find("\"" + directory + "\" is 238 bytes long"), std::string::npos)
                << game.log();
            EXPECT_EQ(listFolder(game.db()), Names{});
        }
    }
}

TEST(Update, FirstInstallThatCannotCopyChangesNothing) {
    struct Case {
        const char* what;
        bool (*arrange)(const Installation&);
        Names cause;
        bool lockFileMade = true;  // a db folder that takes new files
    };
    const Case cases[] = {
        {"no db folder: it is not created",
         [](const Installation& game) { return std::filesystem::remove(game.db()); },
         {"Opening the database folder failed", "Games\\Vintrel\\db", "No such file or directory"},
         false},
        // Root reads every file; what cannot be opened is a name that is not a readable file.
        // The copy then refuses to put the update in its place.
        {"a folder under the database's name",
         [](const Installation& game) {
             return std::filesystem::create_directory(game.installed());
         },
         {"Copying the update into the database folder failed"}},
        {"a link to itself under the database's name",
         [](const Installation& game) {
             return ::symlink("vntq7000.dbf", game.installed().c_str()) == 0;
         },
         {"'C:\\Games\\Vintrel\\db\\vntq7000.dbf' (the installed database) is a link"}},
        // Opening it must not wait for a writer that never comes.
        {"a FIFO under the database's name",
         [](const Installation& game) { return ::mkfifo(game.installed().c_str(), 0644) == 0; },
         {"Copying the update into the database folder failed"}},
        {"an immutable db folder",
         [](const Installation& game) { return setImmutable(game.db(), true); },
         {"Copying the update into the database folder failed", "Operation not permitted"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation game;
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));
        if (!c.arrange(game)) {
            // Only the immutable flag can be missing, on a filesystem that has none.
            std::cout << "skipped: " << c.what << ": not possible on this filesystem\n";
            continue;
        }
        Names gameFolder = listFolder(game.game());
        Names dbFolder = listFolder(game.db());

        ProgramResult result = game.run();
        expectOutcome(result, copyFailed, -1);
        expectCause(game, result, c.cause, -1);
        EXPECT_EQ(listFolder(game.game()), gameFolder);
        EXPECT_EQ(listFolder(game.db()), c.lockFileMade ? withLockFile(dbFolder) : dbFolder);
        EXPECT_TRUE(holds(game.update(), shippedImage));
    }
}

TEST(Update, AnInstalledDatabaseThatCannotBeOpenedIsNeitherMergedNorReplaced) {
    // It is there: only a database that is not found is a first install. Taking any other
    // failure for none would copy the update beside, or over, the player's records.
    if (!straceWorks()) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    struct Case {
        const char* error;
        const char* reason;
    };
    const Case cases[] = {
        {"EACCES", "Permission denied"},
        {"EIO", "Input/output error"},
        {"EMFILE", "Too many open files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Installation game;
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.installed(), installedImage));
        ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));

        // Its second open is the one that chooses the way; the first looks for a program that
        // holds it open for writing.
        ProgramResult result = runWithFaultAt(game, "openat", installedAim(game), c.error, 2);
        expectOutcome(result, copyFailed, -1);
        expectCause(game, result,
                    {"Opening the installed database failed",
                     "'C:\\Games\\Vintrel\\db\\vntq7000.dbf'", c.reason},
                    -1);
        EXPECT_EQ(game.log().find("first install"), std::string::npos) << game.log();
        EXPECT_TRUE(holds(game.installed(), installedImage));
        EXPECT_EQ(listFolder(game.db()),
                  (Names{"rosterupdate.lock", "vntq7000.dbf"}));  // no snapshot, no copy
        EXPECT_TRUE(holds(game.update(), shippedImage));
    }
}

// ---- Overwrite: an installed database that cannot take part in a merge ----------------------

TEST(Update, OverwritesAnInstalledDatabaseThatCannotBeMerged) {
    struct Case {
        const char* what;
        FixtureImage installed;
        const char* why;  // what the log says is wrong with it
    };
    const Case cases[] = {
        {"empty", {}, "shorter than the 688-byte header"},
        {"one byte short of a header", cut(installedImage, 687),
         "shorter than the 688-byte header"},
        {"formatTag 39", patched16(installedImage, formatTagAt, 39), "formatTag is 39"},
        {"21 tables", patched32(installedImage, tableCountAt, 21), "tableCount is 21"},
        {"headerFlags 1", patched16(installedImage, headerFlagsAt, 1), "headerFlags is 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation game;
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.installed(), c.installed));
        ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));

        ProgramResult result = game.run();
        expectOutcome(result, succeeded, 0);
        expectCause(game, result, {}, 0);
        EXPECT_NE(game.log().find(c.why), std::string::npos) << game.log();
        EXPECT_TRUE(holds(game.installed(), shippedImage));
        EXPECT_EQ(listFolder(game.db()),
                  (Names{"rosterupdate.lock", "vntq7000.dbf"}));  // no snapshot, no backup
        EXPECT_TRUE(holds(game.update(), shippedImage));
    }
}

TEST(Update, OverwriteIntoAnImmutableFolderChangesNothing) {
    Installation game;
    ASSERT_TRUE(game.ready());
    const FixtureImage flagged = patched16(installedImage, headerFlagsAt, 1);
    ASSERT_TRUE(writeFixtureFile(game.installed(), flagged));
    ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));
    if (!setImmutable(game.db(), true)) {
        GTEST_SKIP() << "no immutable flag on this filesystem";
    }

    ProgramResult result = game.run();
    expectOutcome(result, copyFailed, -1);
    expectCause(
        game, result,
        {"Copying the update over the installed database failed", "Operation not permitted"}, -1);
    EXPECT_TRUE(holds(game.installed(), flagged));
    EXPECT_EQ(listFolder(game.db()), Names{"vntq7000.dbf"});
    EXPECT_TRUE(holds(game.update(), shippedImage));
}

// ---- The update judged before any way installs it -------------------------------------------

TEST(Update, ADamagedUpdateIsInstalledByNoWay) {
    // A broken download, or a table inside the header: the game would read holes, and the next
    // update would throw the player's records away as unmergeable.
    struct Way {
        const char* what;
        std::optional<FixtureImage> installed;  // none: a first install
    };
    const Way ways[] = {
        {"first install", std::nullopt},
        {"overwrite", patched16(installedImage, headerFlagsAt, 1)},
        {"merge", installedImage},
    };
    for (int damage = 0; damage < 2; ++damage) {
        for (const Way& way : ways) {
            SCOPED_TRACE(std::string(way.what) + (damage == 0 ? ", table in the header" : ", cut"));
            Installation game;
            ASSERT_TRUE(game.ready());
            const FixtureImage update = damagedUpdates(damage);
            if (way.installed) {
                ASSERT_TRUE(writeFixtureFile(game.installed(), *way.installed));
            }
            ASSERT_TRUE(writeFixtureFile(game.update(), update));
            Names dbFolder = listFolder(game.db());

            ProgramResult result = game.run();
            expectOutcome(result, copyFailed, -1);
            expectCause(game, result, {"The update is damaged and is not installed"}, -1);
            EXPECT_EQ(listFolder(game.db()), withLockFile(dbFolder));  // not even a snapshot
            if (way.installed) {
                EXPECT_TRUE(holds(game.installed(), *way.installed));
            }
            EXPECT_TRUE(holds(game.update(), update));
        }
    }
}

TEST(Update, AnUpdateThatIsTheInstalledDatabaseChangesNothing) {
    // A player who copies the update into the db folder and runs it there, or an update that is
    // a hard link of the installed file: merging it into itself would rewrite the player's
    // records, and a second run would change them again.
    struct Case {
        const char* what;
        FixtureImage installed;
        std::string (*arrange)(const Installation&);  // the folder to run in; empty: failed
    };
    const FixtureImage flagged = patched16(installedImage, headerFlagsAt, 1);
    const Case cases[] = {
        {"run from the db folder", installedImage,
         [](const Installation& game) { return game.db(); }},
        {"a hard link in the working folder", installedImage,
         [](const Installation& game) {
             return ::link(game.installed().c_str(), game.update().c_str()) == 0 ? game.work() : "";
         }},
        {"the db folder reached through a link", installedImage,
         [](const Installation& game) {
             std::string linked = game.work() + "/linked-db";
             return ::symlink(game.db().c_str(), linked.c_str()) == 0 ? linked : "";
         }},
        {"a hard link, and an installed database the overwrite would replace", flagged,
         [](const Installation& game) {
             return ::link(game.installed().c_str(), game.update().c_str()) == 0 ? game.work() : "";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation game;
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.installed(), c.installed));
        std::string folder = c.arrange(game);
        ASSERT_FALSE(folder.empty());

        ProgramResult result = game.runIn(folder);
        expectOutcome(result, copyFailed, -1);
        EXPECT_NE(splitErrorOutput(result.err).causes.find("is the installed database itself"),
                  std::string::npos)
            << result.err;
        EXPECT_TRUE(holds(game.installed(), c.installed));
        // Nothing written: no snapshot, no backup, no temporary.
        Names expected = {"vntq7000.dbf"};
        if (std::filesystem::equivalent(folder, game.db())) {
            expected = {"rosterupdate.log", "vntq7000.dbf"};  // the log of a run from there
        }
        EXPECT_EQ(listFolder(game.db()), withLockFile(expected));
    }
}

TEST(Update, AnUpdateThatIsALinkIsReadThroughItAndNeverMoved) {
    // A player may keep the download elsewhere and link it into the folder the program runs in.
    // Every way only reads it, from the file the link leads to, and installs a file of its own:
    // never the link. The merge's success removes the link itself; what it leads to stays.
    struct Case {
        const char* what;
        std::optional<FixtureImage> installed;
        FixtureImage after;
        bool linkStays;
    };
    const Case cases[] = {
        {"first install", std::nullopt, shippedImage, true},
        {"overwrite", patched16(installedImage, headerFlagsAt, 1), shippedImage, true},
        {"merge", installedImage, mergedDatabase, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation game;
        ASSERT_TRUE(game.ready());
        std::string elsewhere = game.work() + "/downloads";
        ASSERT_TRUE(std::filesystem::create_directory(elsewhere));
        ASSERT_TRUE(writeFixtureFile(elsewhere + "/vntq7000.dbf", shippedImage));
        ASSERT_EQ(::symlink("downloads/vntq7000.dbf", game.update().c_str()), 0);
        if (c.installed) {
            ASSERT_TRUE(writeFixtureFile(game.installed(), *c.installed));
        }

        ProgramResult result = game.run();
        expectOutcome(result, succeeded, 0);
        EXPECT_TRUE(holds(game.installed(), c.after));
        struct stat status;
        ASSERT_EQ(::lstat(game.installed().c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_TRUE(holds(elsewhere + "/vntq7000.dbf", shippedImage));
        EXPECT_EQ(::lstat(game.update().c_str(), &status) == 0 && S_ISLNK(status.st_mode),
                  c.linkStays);
        if (!c.linkStays) {
            // The snapshot is no second name of the link: a file of its own.
            EXPECT_TRUE(holds(game.snapshot(), shippedImage));
            ASSERT_EQ(::lstat(game.snapshot().c_str(), &status), 0);
            EXPECT_TRUE(S_ISREG(status.st_mode));
        }
    }
}

// ---- Names that lead to another file -----------------------------------------------------------

// Every entry of a folder as it stands: a file's bytes, a link's target. The run's log left out.
std::map<std::string, std::string> folderState(const std::string& folder) {
    std::map<std::string, std::string> state;
    for (const std::string& name : listFolder(folder)) {
        std::string path = folder + "/" + name;
        std::error_code error;
        if (std::filesystem::is_symlink(path, error)) {
            state[name] = "link to " + std::filesystem::read_symlink(path, error).string();
        } else if (name != "rosterupdate.log") {
            state[name] = readFile(path);
        }
    }
    return state;
}

TEST(Update, NamesInTwoSpellingsOrLinksInTheDatabaseFolderChangeNothing) {
    // A case-sensitive folder may hold one name in two spellings: after the swap's first rename
    // the name leads to the other file, the move in fails, and the player's database is left
    // under the backup name. A link under one of the run's names would be replaced by a file
    // (its synced copy silently stale), or under Wine moved or deleted with what it leads to.
    // Both are refused before anything changes, the recovery of an interrupted swap included.
    // `synced` is a folder outside the game's, as a player's synced folder would be.
    const FixtureImage olderImage = buildRosterImage({installedLayout().tables, 3});
    struct Case {
        const char* what;
        bool (*arrange)(const Installation& game, const std::string& synced,
                        const FixtureImage& other);
        std::string cause;
    };
    const Case cases[] = {
        {"the installed database in two spellings",
         [](const Installation& game, const std::string&, const FixtureImage& other) {
             return writeFixtureFile(game.installed(), installedImage) &&
                    writeFixtureFile(game.db() + "/VNTQ7000.DBF", other);
         },
         "The database folder 'C:\\Games\\Vintrel\\db\\' holds 2 files named vntq7000.dbf"},
        {"the backup in two spellings, and no installed database to recover",
         [](const Installation& game, const std::string&, const FixtureImage& other) {
             return writeFixtureFile(game.backup(), installedImage) &&
                    writeFixtureFile(game.db() + "/_Vntq7000.DBF", other);
         },
         "holds 2 files named _vntq7000.dbf"},
        {"the snapshot in three spellings",
         [](const Installation& game, const std::string&, const FixtureImage& other) {
             return writeFixtureFile(game.installed(), installedImage) &&
                    writeFixtureFile(game.snapshot(), other) &&
                    writeFixtureFile(game.db() + "/LastUpdateQ7000.dbf", other) &&
                    writeFixtureFile(game.db() + "/LASTUPDATEQ7000.DBF", shippedImage);
         },
         "holds 3 files named lastupdateq7000.dbf"},
        {"the installed database a link to a file in a synced folder",
         [](const Installation& game, const std::string& synced, const FixtureImage&) {
             return writeFixtureFile(synced + "/vntq7000.dbf", installedImage) &&
                    ::symlink((synced + "/vntq7000.dbf").c_str(), game.installed().c_str()) == 0;
         },
         "'C:\\Games\\Vintrel\\db\\vntq7000.dbf' (the installed database) is a link"},
        {"the installed database a link to another name in the db folder",
         [](const Installation& game, const std::string&, const FixtureImage&) {
             return writeFixtureFile(game.db() + "/roster.dbf", installedImage) &&
                    ::symlink("roster.dbf", game.installed().c_str()) == 0;
         },
         "(the installed database) is a link"},
        {"the backup name a link, and no installed database to recover",
         [](const Installation& game, const std::string& synced, const FixtureImage&) {
             return writeFixtureFile(synced + "/vntq7000.dbf", installedImage) &&
                    ::symlink((synced + "/vntq7000.dbf").c_str(), game.backup().c_str()) == 0;
         },
         "'C:\\Games\\Vintrel\\db\\_vntq7000.dbf' (the backup name) is a link"},
        {"the snapshot name a link",
         [](const Installation& game, const std::string& synced, const FixtureImage& other) {
             return writeFixtureFile(game.installed(), installedImage) &&
                    writeFixtureFile(synced + "/kept.dbf", other) &&
                    ::symlink((synced + "/kept.dbf").c_str(), game.snapshot().c_str()) == 0;
         },
         "(the snapshot name) is a link"},
        // The merge moves the update's name: it must be the one file that was merged.
        {"the update in two spellings in the working folder",
         [](const Installation& game, const std::string&, const FixtureImage& other) {
             return writeFixtureFile(game.installed(), installedImage) &&
                    writeFixtureFile(game.work() + "/VNTQ7000.DBF", other);
         },
         "The working folder holds 2 files named vntq7000.dbf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation game;
        ASSERT_TRUE(game.ready());
        const std::string synced = game.prefix() + "/../synced";
        ASSERT_TRUE(std::filesystem::create_directory(synced));
        ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));
        ASSERT_TRUE(c.arrange(game, synced, olderImage));
        const auto db = folderState(game.db());
        const auto work = folderState(game.work());
        const auto elsewhere = folderState(synced);

        ProgramResult result = game.run();
        expectOutcome(result, copyFailed, -1);
        expectCause(game, result, {c.cause, "nothing was changed", "run the update again"}, -1);
        EXPECT_EQ(folderState(game.db()), withLockFile(db));
        EXPECT_EQ(folderState(game.work()), work);
        EXPECT_EQ(folderState(synced), elsewhere);
    }
}

TEST(Update, TheInstalledDatabaseIsWritableEvenFromAReadOnlyUpdate) {
    // The game writes its own database; an update unpacked read-only must not make it read-only.
    for (bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite ? "overwrite" : "first install");
        Installation game;
        ASSERT_TRUE(game.ready());
        if (overwrite) {
            ASSERT_TRUE(
                writeFixtureFile(game.installed(), patched16(installedImage, headerFlagsAt, 1)));
        }
        ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));
        ASSERT_EQ(::chmod(game.update().c_str(), 0444), 0);

        expectOutcome(game.run(), succeeded, 0);
        struct stat status;
        ASSERT_EQ(::stat(game.installed().c_str(), &status), 0);
        EXPECT_NE(status.st_mode & S_IWUSR, 0u);
    }
}

TEST(Update, TemporariesOfAKilledRunAreRemovedBeforeTheCopy) {
    Installation game;
    ASSERT_TRUE(game.ready());
    ASSERT_TRUE(writeFixtureFile(game.installed(), installedImage));
    ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));
    const FixtureImage partial = cut(shippedImage, 5000);
    ASSERT_TRUE(writeFixtureFile(game.db() + "/.vntq7000.dbf.a1B2c3.tmp", partial));
    ASSERT_TRUE(writeFixtureFile(game.db() + "/.lastupdateq7000.dbf.Zz9Yy8.tmp", partial));
    // The new snapshot and the copy that proves a backup, under their fixed names.
    ASSERT_TRUE(writeFixtureFile(game.db() + "/lastupdateq7000.new", partial));
    ASSERT_TRUE(writeFixtureFile(game.db() + "/_vntq7000.proof", partial));
    // Not ours: another name, or not the form our temporaries take.
    ASSERT_TRUE(writeFixtureFile(game.db() + "/players.tmp", partial));
    ASSERT_TRUE(writeFixtureFile(game.db() + "/.vntq7000.dbf.tmp", partial));
    // The update's folder: a temporary of ours, and a file of the player's.
    ASSERT_TRUE(writeFixtureFile(game.work() + "/.vntq7000.dbf.Q1w2E3.tmp", partial));
    ASSERT_TRUE(writeFixtureFile(game.work() + "/notes.tmp", partial));

    expectOutcome(game.run(), succeeded, 0);
    for (const char* removed :
         {".vntq7000.dbf.a1B2c3.tmp', was removed.", "lastupdateq7000.new', was removed.",
          "_vntq7000.proof', was removed.", ".vntq7000.dbf.Q1w2E3.tmp', was removed."}) {
        EXPECT_NE(game.log().find(removed), std::string::npos) << game.log();
    }
    EXPECT_TRUE(holds(game.installed(), mergedDatabase));
    EXPECT_TRUE(holds(game.snapshot(), shippedImage));
    EXPECT_EQ(listFolder(game.db()), (Names{".vntq7000.dbf.tmp", "lastupdateq7000.dbf",
                                            "players.tmp", "rosterupdate.lock", "vntq7000.dbf"}));
    EXPECT_EQ(game.workFiles(), Names{"notes.tmp"});
}

TEST(Update, ALinkUnderTheRunsOwnNamesIsNeverFollowed) {
    // Whatever a link under the new snapshot's or the proof's name leads to stays as it is.
    Installation game;
    ASSERT_TRUE(game.ready());
    ASSERT_TRUE(writeFixtureFile(game.installed(), installedImage));
    ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));
    const std::string elsewhere = game.work() + "/players.dbf";
    ASSERT_TRUE(writeFixtureFile(elsewhere, olderDatabase()));
    for (const char* name : {"/lastupdateq7000.new", "/_vntq7000.proof"}) {
        ASSERT_EQ(::symlink(elsewhere.c_str(), (game.db() + name).c_str()), 0);
    }

    expectOutcome(game.run(), succeeded, 0);
    EXPECT_TRUE(holds(elsewhere, olderDatabase()));
    EXPECT_TRUE(holds(game.installed(), mergedDatabase));
    EXPECT_TRUE(holds(game.snapshot(), shippedImage));
    // The snapshot's copy took the place of the link of its name; the other link stays.
    EXPECT_EQ(listFolder(game.db()), (Names{"_vntq7000.proof", "lastupdateq7000.dbf",
                                            "rosterupdate.lock", "vntq7000.dbf"}));
}

TEST(Update, AClosedStandardErrorChangesNoOutcome) {
    // Output piped into a command that has already exited: the box and every cause line go
    // nowhere, and the exit status is still the update's.
    struct Case {
        const char* what;
        bool staleBackup;
        int status;
    };
    const Case cases[] = {{"a merge that succeeds", false, 0}, {"a stale backup", true, 255}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation game;
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.installed(), installedImage));
        ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));
        if (c.staleBackup) {
            ASSERT_TRUE(writeFixtureFile(game.backup(), installedImage));
        }
        ProgramResult result = game.runIn(game.work(), true);
        EXPECT_EQ(describe(result), "exit " + std::to_string(c.status));
        EXPECT_TRUE(holds(game.installed(), c.status == 0 ? mergedDatabase : installedImage));
    }
}

// ---- The merge way ---------------------------------------------------------------------------

TEST(Update, AnUnusableUpdateChangesNothing) {
    struct Case {
        const char* what;
        std::optional<FixtureImage> update;  // none: no update in the working folder
        Names cause;
    };
    const Case cases[] = {
        // Most often the update a run just before installed: the log says where it went.
        {"missing",
         std::nullopt,
         {"Opening the update failed", "'vntq7000.dbf'", "No such file or directory",
          "a successful update takes it into the game's database folder (as its snapshot "
          "'C:\\Games\\Vintrel\\db\\lastupdateq7000.dbf')"}},
        {"headerFlags 1",
         patched16(shippedImage, headerFlagsAt, 1),
         {"The update's headerFlags is 1"}},
        {"shorter than a header",
         cut(shippedImage, 600),
         {"The update is damaged", "shorter than the 688-byte header"}},
        {"formatTag 0",
         patched16(shippedImage, formatTagAt, 0),
         {"The update is damaged", "formatTag is 0"}},
        // Refused before the snapshot and the merge, not part-way through it.
        {"table 9 too short for the carried records",
         shortCodesUpdate,
         {"The update cannot be merged and is not installed",
          "table 9's records 2228 to 2327 lie past its 2000 records"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation game;
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.installed(), installedImage));
        if (c.update) {
            ASSERT_TRUE(writeFixtureFile(game.update(), *c.update));
        }

        ProgramResult result = game.run();
        expectOutcome(result, copyFailed, -1);
        expectCause(game, result, c.cause, -1);
        EXPECT_TRUE(holds(game.installed(), installedImage));
        EXPECT_EQ(listFolder(game.db()),
                  (Names{"rosterupdate.lock", "vntq7000.dbf"}));  // no snapshot, no backup
        if (c.update) {
            EXPECT_TRUE(holds(game.update(), *c.update));
        } else {
            EXPECT_EQ(game.workFiles(), Names{});
        }
    }
}

// Only a regular file the run made is given one of the run's names; anything of the player's
// under one of them is left alone, and the run says so.
TEST(Update, WhatIsUnderTheRunsOwnNamesIsLeftAlone) {
    struct Case {
        const char* name;
        bool installs;
        const char* said;
    };
    const Case cases[] = {
        {"lastupdateq7000.new", true, "The snapshot of the update could not be made"},
        {"vntq7000.new", false, "Copying the update into the database folder for the merge"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation game;
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.installed(), installedImage));
        ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));
        const std::string folder = game.db() + "/" + c.name;
        ASSERT_TRUE(std::filesystem::create_directory(folder));
        ASSERT_TRUE(writeTextFile(folder + "/mine.txt", "the player's"));

        ProgramResult result = game.run();
        expectOutcome(result, c.installs ? succeeded : copyFailed, c.installs ? 0 : -1);
        EXPECT_NE(game.log().find(c.said), std::string::npos) << game.log();
        EXPECT_EQ(readFile(folder + "/mine.txt"), "the player's");
        EXPECT_TRUE(holds(game.installed(), c.installs ? mergedDatabase : installedImage));
        Names dbFolder = {c.name, "rosterupdate.lock", "vntq7000.dbf"};
        std::sort(dbFolder.begin(), dbFolder.end());
        EXPECT_EQ(listFolder(game.db()), dbFolder);
        EXPECT_EQ(game.workFiles(), c.installs ? Names{} : Names{"vntq7000.dbf"});
    }
}

TEST(Update, AMergeThatFailsLeavesTheInstalledDatabase) {
    struct Case {
        const char* what;
        FixtureImage installed;
        FixtureImage update;
        Names cause;
    };
    FixtureLayout shortCodes = installedLayout();
    shortCodes.tables[9].recordCount = 2300;  // records 2228 to 2327 are not all there
    const FixtureImage shortCodesImage = buildRosterImage(shortCodes);
    FixtureLayout widerTable7 = shippedLayout();
    widerTable7.tables[7].recordSize = 8;
    const FixtureImage widerTable7Image = buildRosterImage(widerTable7);
    // The installed directory claims a table 4 of 2 GiB in a file of a few KiB: refused before
    // anything that large is allocated, like a table too short.
    const FixtureImage hugeTable4 =
        patched32(installedImage, entryAt(4) + recordCountAt, 170000000);
    const Case cases[] = {
        {"installed table 9 too short: every range before it is written",
         shortCodesImage,
         shippedImage,
         {"Carrying the player's records over failed", "table 9"}},
        {"table 7 records of another size in the update",
         installedImage,
         widerTable7Image,
         {"Carrying the player's records over failed", "table 7", "4", "8"}},
        {"an installed table far larger than its file",
         hugeTable4,
         shippedImage,
         {"Carrying the player's records over failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation game;
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.installed(), c.installed));
        ASSERT_TRUE(writeFixtureFile(game.update(), c.update));

        ProgramResult result = game.run();
        expectOutcome(result, copyFailed, -1);
        expectCause(game, result, c.cause, -1);
        EXPECT_TRUE(holds(game.installed(), c.installed));
        // The merged copy and the new snapshot went again with the failed run, and the download
        // is as shipped: the merge wrote only the run's own copy.
        EXPECT_EQ(listFolder(game.db()), (Names{"rosterupdate.lock", "vntq7000.dbf"}));
        EXPECT_TRUE(holds(game.update(), c.update));
    }
}

TEST(Update, AStaleBackupStopsTheSwap) {
    // It may hold the only good copy of the player's data: never replaced, unless it is provably
    // the old side of a finished swap (below). The cause names both files and says how to
    // choose between them; the db folder is as it was, its earlier snapshot included.
    struct Case {
        const char* what;
        FixtureImage installed;
        FixtureImage backup;
        std::optional<FixtureImage> snapshot;
        const char* why;  // why the backup is not taken for a finished swap's
    };
    const FixtureImage olderBackup = buildRosterImage({installedLayout().tables, 3});
    // The game has written the merged database since: a byte of table 1, which is not carried.
    FixtureImage playedSince = mergedDatabase;
    playedSince[recordAt(playedSince, 1, 0)] ^= 0xFF;
    FixtureImage withMore = mergedDatabase;
    withMore.insert(withMore.end(), 16, 0);
    const std::size_t cutAt = mergedDatabase.size() - 16;
    const Case cases[] = {
        {"the player's older database", installedImage, olderBackup, earlierSnapshot,
         "does not give the installed database"},
        {"a finished swap's old side, but the game has written the database since", playedSince,
         installedImage, shippedImage, "does not give the installed database"},
        {"a finished swap's old side, but no snapshot to prove it by", mergedDatabase,
         installedImage, std::nullopt, "there is no snapshot"},
        {"a backup the merge would not take", mergedDatabase,
         patched16(installedImage, headerFlagsAt, 1), shippedImage, "its headerFlags is 1"},
        // The proof compares every byte of both: one file the other's start is no proof.
        {"an installed database that is the proof with more after it", withMore, installedImage,
         shippedImage, "does not give the installed database"},
        {"an installed database that is the proof cut short", cut(mergedDatabase, cutAt),
         installedImage, shippedImage, "does not give the installed database"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation game;
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.installed(), c.installed));
        ASSERT_TRUE(writeFixtureFile(game.backup(), c.backup));
        if (c.snapshot) {
            ASSERT_TRUE(writeFixtureFile(game.snapshot(), *c.snapshot));
        }
        ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));
        Names dbFolder = listFolder(game.db());

        ProgramResult result = game.run();
        expectOutcome(result, copyFailed, -1);
        expectCause(game, result,
                    {"C:\\Games\\Vintrel\\db\\_vntq7000.dbf",
                     "C:\\Games\\Vintrel\\db\\vntq7000.dbf", "rosterdb diff", "delete the other"},
                    -1);
        EXPECT_NE(game.log().find(c.why), std::string::npos) << game.log();
        EXPECT_TRUE(holds(game.installed(), c.installed));
        EXPECT_TRUE(holds(game.backup(), c.backup));
        if (c.snapshot) {
            EXPECT_TRUE(holds(game.snapshot(), *c.snapshot));
        }
        EXPECT_EQ(listFolder(game.db()),
                  withLockFile(dbFolder));                // no new snapshot, no copy of the proof
        EXPECT_TRUE(holds(game.update(), shippedImage));  // refused before the merge
    }
}

TEST(Update, TheBackupOfAFinishedSwapIsRemovedAndTheUpdateGoesOn) {
    // A run killed after its swap and before it deleted the backup: the merged database is
    // installed, the player's database as it was before is the backup, and the snapshot is the
    // update that run installed. Carrying the backup's records into the snapshot gives the
    // installed database exactly, so the backup holds nothing the installed one lacks.
    FixtureImage secondUpdate = shippedImage;  // the next update differs in table 8
    secondUpdate[recordAt(secondUpdate, 8, 0)] ^= 0xFF;
    struct Case {
        const char* what;
        std::optional<FixtureImage> update;  // none: no update in the working folder
        const char* snapshotName;            // where the killed run's snapshot is
    };
    const Case cases[] = {
        {"the next update is installed", secondUpdate, "lastupdateq7000.dbf"},
        {"the same update once more", shippedImage, "lastupdateq7000.dbf"},
        // Stopped between the swap and the snapshot's rename: the snapshot is finished first.
        {"the snapshot still under its new name", secondUpdate, "lastupdateq7000.new"},
        {"no update: the log says the earlier one is installed", std::nullopt,
         "lastupdateq7000.dbf"},
        {"no update, the snapshot still under its new name", std::nullopt, "lastupdateq7000.new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation game;
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.installed(), mergedDatabase));
        ASSERT_TRUE(writeFixtureFile(game.backup(), installedImage));
        ASSERT_TRUE(writeFixtureFile(game.db() + "/" + c.snapshotName, shippedImage));
        if (std::string(c.snapshotName) != "lastupdateq7000.dbf") {
            ASSERT_TRUE(writeFixtureFile(game.snapshot(), earlierSnapshot));
        }
        if (c.update) {
            ASSERT_TRUE(writeFixtureFile(game.update(), *c.update));
        }

        ProgramResult result = game.run();
        if (!c.update) {
            expectOutcome(result, copyFailed, -1);
            expectCause(
                game, result,
                {"Opening the update failed", "an earlier run installed is already in place",
                 "the next update removes the backup"},
                -1);
            EXPECT_TRUE(holds(game.installed(), mergedDatabase));
            EXPECT_TRUE(holds(game.backup(), installedImage));
            EXPECT_TRUE(holds(game.snapshot(), shippedImage));
            EXPECT_EQ(listFolder(game.db()), (Names{"_vntq7000.dbf", "lastupdateq7000.dbf",
                                                    "rosterupdate.lock", "vntq7000.dbf"}));
            continue;
        }
        expectOutcome(result, succeeded, 0);
        expectCause(game, result, {}, 0);
        EXPECT_NE(game.log().find("It was removed, and the update goes on."), std::string::npos)
            << game.log();
        EXPECT_TRUE(holds(game.installed(), mergedImage(mergedDatabase, *c.update)));
        EXPECT_TRUE(holds(game.snapshot(), *c.update));
        EXPECT_EQ(listFolder(game.db()),
                  (Names{"lastupdateq7000.dbf", "rosterupdate.lock", "vntq7000.dbf"}));
        EXPECT_EQ(game.workFiles(), Names{});
    }
}

TEST(Update, ARunInAnotherInstallationsDbFolderIsRefused) {
    // A second installation (or a second prefix) whose db folder is the working folder: its
    // vntq7000.dbf is that game's database, and the merge would move it into this one. Every db
    // folder an update has run in holds the snapshot or the backup name. A fresh installation's
    // db folder holds neither yet: it is not told from an update's folder (no case for it).
    struct Case {
        const char* what;
        const char* marker;  // what the other db folder holds besides its database
        bool gameHasDatabase;
    };
    const Case cases[] = {
        {"merge, the other holds a snapshot", "lastupdateq7000.dbf", true},
        {"merge, the other holds a backup", "_vntq7000.dbf", true},
        {"first install, the other holds a snapshot in capitals", "LASTUPDATEQ7000.DBF", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation game;
        Installation other;
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(other.ready());
        if (c.gameHasDatabase) {
            ASSERT_TRUE(writeFixtureFile(game.installed(), installedImage));
        }
        ASSERT_TRUE(writeFixtureFile(other.installed(), mergedDatabase));
        ASSERT_TRUE(writeFixtureFile(other.db() + "/" + c.marker, shippedImage));
        Names gameFolder = listFolder(game.db());

        ProgramResult result = game.runIn(other.db());
        expectOutcome(result, copyFailed, -1);
        EXPECT_NE(splitErrorOutput(result.err).causes.find("is a game's database folder"),
                  std::string::npos)
            << result.err;
        std::string log = readFile(other.db() + "/rosterupdate.log");  // the working folder's
        for (const char* said : {"The working folder holds '", "is a game's database folder",
                                 "nothing was changed", "exit status -1."}) {
            EXPECT_NE(log.find(said), std::string::npos) << "'" << said << "' not in: " << log;
        }
        EXPECT_EQ(listFolder(game.db()), gameFolder);
        if (c.gameHasDatabase) {
            EXPECT_TRUE(holds(game.installed(), installedImage));
        }
        EXPECT_TRUE(holds(other.installed(), mergedDatabase));
        EXPECT_TRUE(holds(other.db() + "/" + c.marker, shippedImage));
        Names otherFolder = {c.marker, "rosterupdate.log", "vntq7000.dbf"};
        std::sort(otherFolder.begin(), otherFolder.end());
        EXPECT_EQ(listFolder(other.db()), otherFolder);
    }
}

TEST(Update, ABackupRenameThatFailsForAnotherReasonIsTheFailedStep) {
    // Only "already exists" is a stale backup in the way; any other refusal says what it is,
    // and nothing is swapped. (A backup that is there stops the update before the merge.)
    struct Case {
        const char* what;
        const char* injected;  // at the rename to the backup name; null: an immutable file
        const char* reason;
    };
    const Case cases[] = {
        {"an immutable installed database", nullptr, "Operation not permitted"},
        {"an I/O error", "EIO", "Input/output error"},
        {"a read-only filesystem", "EROFS", "Read-only file system"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.injected != nullptr && !straceWorks()) {
            std::cout << "skipped: " << c.what << ": strace cannot trace here\n";
            continue;
        }
        Installation game;
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.installed(), installedImage));
        ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));
        ProgramResult result;
        if (c.injected != nullptr) {
            // The installed name is renamed once before the swap goes on: to the backup name.
            result = runWithFaultAt(game, "renameat2", installedAim(game), c.injected, 1);
        } else {
            if (!setImmutable(game.installed(), true)) {
                std::cout << "skipped: " << c.what << ": no immutable flag on this filesystem\n";
                continue;
            }
            result = game.run();
            setImmutable(game.installed(), false);
        }

        expectOutcome(result, copyFailed, -1);
        expectCause(game, result,
                    {"Renaming the installed database to the backup name failed", c.reason}, -1);
        EXPECT_EQ(game.log().find("is in the way"), std::string::npos) << game.log();
        EXPECT_TRUE(holds(game.installed(), installedImage));
        // No new snapshot: it goes again with the failed run.
        EXPECT_EQ(listFolder(game.db()), (Names{"rosterupdate.lock", "vntq7000.dbf"}));
        EXPECT_TRUE(holds(game.update(), shippedImage));
    }
}

// ---- Refused before the merge ---------------------------------------------------------------

// Every file of a folder with its bytes, so that a comparison shows any change at all.
std::map<std::string, std::string> folderFiles(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const std::string& name : listFolder(folder)) {
        if (name != "rosterupdate.log") {
            files[name] = readFile(folder + "/" + name);
        }
    }
    return files;
}

// Another process holding a file open, as a running game holds its database (for writing) or
// a file indexer does (for reading): a shell that opens it as descriptor 3 and becomes `sleep`.
// Killed when it goes.
class HolderProcess {
public:
    HolderProcess(const std::string& path, bool writing) {
        std::string script =
            std::string("exec 3") + (writing ? "<>" : "<") + "\"$0\" && exec sleep 60";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/bin/sh", "sh", "-c", script.c_str(), path.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Ready once `sleep` runs with the file as its descriptor 3.
        std::string proc = "/proc/" + std::to_string(pid_);
        for (int tries = 0; pid_ > 0 && tries < 500 && !ready_; ++tries) {
            std::error_code error;
            ready_ = readFile(proc + "/comm") == "sleep\n" &&
                     std::filesystem::read_symlink(proc + "/fd/3", error) == path;
            if (!ready_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    ~HolderProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    HolderProcess(const HolderProcess&) = delete;
    HolderProcess& operator=(const HolderProcess&) = delete;

    bool ready() const {
        return ready_;
    }
    pid_t pid() const {
        return pid_;
    }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

TEST(Update, WhatWouldStopTheSwapIsRefusedBeforeTheMerge) {
    // Found only at the swap, these left an update with the player's records merged into it in
    // the working folder, and a snapshot in the db folder. Now nothing changes anywhere: the
    // update stays as shipped, and the cause says what the player can do.
    const FixtureImage olderBackup = buildRosterImage({installedLayout().tables, 3});
    struct Case {
        const char* what;
        // Sets the case up; false when this machine cannot (no immutable flag).
        bool (*arrange)(const Installation&, const FixtureImage& olderBackup);
        Names cause;
        bool lockFileMade = true;  // a db folder that takes new files
    };
    const Case cases[] = {
        {"an immutable db folder",
         [](const Installation& game, const FixtureImage&) {
             return setImmutable(game.db(), true);
         },
         {"Making a file in the database folder failed", "Games\\Vintrel\\db",
          "Operation not permitted"},
         false},
        // It may hold the only good copy of the player's data: never replaced.
        {"a stale backup",
         [](const Installation& game, const FixtureImage& older) {
             return writeFixtureFile(game.backup(), older);
         },
         {"C:\\Games\\Vintrel\\db\\_vntq7000.dbf", "C:\\Games\\Vintrel\\db\\vntq7000.dbf",
          "rosterdb diff", "delete the other"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation game;
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.installed(), installedImage));
        ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));
        if (!c.arrange(game, olderBackup)) {
            std::cout << "skipped: " << c.what << ": not possible on this filesystem\n";
            continue;
        }
        auto dbFolder = folderFiles(game.db());

        ProgramResult result = game.run();
        expectOutcome(result, copyFailed, -1);
        expectCause(game, result, c.cause, -1);
        // Not even a snapshot.
        EXPECT_EQ(folderFiles(game.db()), c.lockFileMade ? withLockFile(dbFolder) : dbFolder);
        EXPECT_TRUE(holds(game.update(), shippedImage));
        EXPECT_EQ(game.workFiles(), Names{"vntq7000.dbf"});
    }
}

// The merge only reads the download: one on a CD, in a read-only share or a locked folder is
// installed all the same, and stays where it is, which the log says. (The log of a run whose
// working folder takes no file goes to TMPDIR, or for root to root's home.)
TEST(Update, ADownloadThatCannotBeWrittenIsInstalledAndStays) {
    struct Case {
        const char* what;
        std::string (*immutable)(const Installation&);
        bool logElsewhere;  // the working folder takes no log
    };
    const Case cases[] = {
        {"an update that cannot be written", [](const Installation& game) { return game.update(); },
         false},
        {"a working folder that takes no change",
         [](const Installation& game) { return game.work(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation game;
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.installed(), installedImage));
        ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));
        if (!setImmutable(c.immutable(game), true)) {
            GTEST_SKIP() << "no immutable flag on this filesystem";
        }
        ProgramResult result = game.run();
        setImmutable(c.immutable(game), false);
        expectOutcome(result, succeeded, 0);
        EXPECT_TRUE(holds(game.installed(), mergedDatabase));
        EXPECT_TRUE(holds(game.snapshot(), shippedImage));
        EXPECT_EQ(listFolder(game.db()),
                  (Names{"lastupdateq7000.dbf", "rosterupdate.lock", "vntq7000.dbf"}));
        EXPECT_TRUE(holds(game.update(), shippedImage));
        EXPECT_NE(game.log().find("stays in its folder"), std::string::npos) << game.log();
        // Said where it went, as the program names the folder (root's home from the account
        // list, which the run's own stands in for).
        const std::string shownFolder =
            ::geteuid() == 0 ? accountRootHome() : game.temporaryFolder();
        EXPECT_EQ(splitErrorOutput(result.err).causes,
                  c.logElsewhere
                      ? "rosterupdate: the log is in " + shownFolder + "/rosterupdate.log\n"
                      : "");
        EXPECT_EQ(listFolder(game.fallbackFolder()),
                  c.logElsewhere ? Names{"rosterupdate.log"} : Names{});
    }
}

// sudo -E rosterupdate 1.5 in the player's download folder: the update is installed, but root
// leaves no file there that the player's next run could not use; its log goes into root's home
// as the account list gives it (the run's own here), not the player's TMPDIR, readable by root
// alone, and the terminal says where. Through sudo it also says to run it as the player.
TEST(Update, ARunAsRootInAPlayersFolderLogsInRootsHome) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give the working folder to a player";
    }
    const std::string realLog = accountRootHome() + "/rosterupdate.log";
    struct Case {
        const char* what;
        mode_t folderMode;
        std::optional<std::string> sudoUser;
        std::string advice;  // said before where the log is
    };
    const Case cases[] = {
        {"as root", 0755, std::nullopt, ""},
        {"through sudo, in a folder anyone may write", 0777, std::string("player"),
         "rosterupdate: this run was started as root through sudo: run it as player, without "
         "sudo, so that the game's files stay player's\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation game;
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.installed(), installedImage));
        ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));
        ASSERT_EQ(::chown(game.work().c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(game.work().c_str(), c.folderMode), 0);
        const std::string realLogBefore = readFile(realLog);

        ProgramResult result =
            game.runWith({c.sudoUser ? std::make_pair(std::string("SUDO_USER"), c.sudoUser)
                                     : unsetVariable("SUDO_USER")});
        expectOutcome(result, succeeded, 0);
        EXPECT_TRUE(holds(game.installed(), mergedDatabase));
        EXPECT_EQ(splitErrorOutput(result.err).causes,
                  c.advice + "rosterupdate: the log is in " + realLog + "\n");
        EXPECT_EQ(listFolder(game.work()), Names{});  // the update went in, and no log
        EXPECT_EQ(listFolder(game.temporaryFolder()), Names{});
        EXPECT_EQ(listFolder(game.rootHome()), Names{"rosterupdate.log"});
        const std::string log = readFile(game.rootHome() + "/rosterupdate.log");
        EXPECT_NE(log.find("exit status 0.\n"), std::string::npos) << log;
        struct stat status;
        ASSERT_EQ(::stat((game.rootHome() + "/rosterupdate.log").c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 0u);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        // The machine's own home for root is as it was.
        EXPECT_EQ(readFile(realLog), realLogBefore);
    }
}

// A run of the program with the stand-in for what other programs and the system do during a run
// (save_during_run.cpp), told what to do by `variables`.
ProgramResult runWithStandIn(
    const Installation& game,
    std::vector<std::pair<std::string, std::optional<std::string>>> variables) {
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    variables.push_back({"LD_PRELOAD", ROSTERUPDATE_SAVE_DURING_RUN});
    variables.push_back({"ASAN_OPTIONS", std::string(sanitizer != nullptr ? sanitizer : "") +
                                             ":verify_asan_link_order=0"});
    return game.runWith(variables);
}

// A game started during the merge: found by the look just before the swap, and refused as a
// game running from the start is, with nothing changed.
TEST(Update, AGameStartedDuringTheMergeIsFoundBeforeTheSwap) {
    Installation game;
    ASSERT_TRUE(game.ready());
    ASSERT_TRUE(writeFixtureFile(game.installed(), installedImage));
    ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));

    ProgramResult result = runWithStandIn(game, {{"ROSTERUPDATE_TEST_GAME_STARTS", "1"}});
    expectOutcome(result, copyFailed, -1);
    expectCause(game, result,
                {"'C:\\Games\\Vintrel\\db\\vntq7000.dbf' is open for writing",
                 "close the game and run the update again"},
                -1);
    EXPECT_TRUE(holds(game.installed(), installedImage));
    EXPECT_EQ(listFolder(game.db()),
              (Names{"rosterupdate.lock", "vntq7000.dbf"}));  // no merged copy, no snapshot
    EXPECT_TRUE(holds(game.update(), shippedImage));
}

// The move of the merged copy to the installed name reports a failure: the file now under that
// name is taken for the merged update only when the snapshot proves it; another file or a link
// there never is, and the player's database stays as the backup.
TEST(Update, AMoveReportedAsFailedGoesOnOnlyWithTheMergedUpdateProven) {
    struct Case {
        const char* mode;
        bool installs;
        const char* said;
    };
    const Case cases[] = {
        {"happened", true, "is under 'C:\\Games\\Vintrel\\db\\vntq7000.dbf' all the same"},
        {"other-file", false, "is not provably the merged update"},
        {"link", false, "could not be put back"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Installation game;
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.installed(), installedImage));
        ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));

        ProgramResult result = runWithStandIn(game, {{"ROSTERUPDATE_TEST_MOVE", c.mode}});
        EXPECT_NE(game.log().find(c.said), std::string::npos) << game.log();
        if (c.installs) {
            expectOutcome(result, succeeded, 0);
            EXPECT_TRUE(holds(game.installed(), mergedDatabase));
            EXPECT_EQ(listFolder(game.db()),
                      (Names{"lastupdateq7000.dbf", "rosterupdate.lock", "vntq7000.dbf"}));
            EXPECT_EQ(game.workFiles(), Names{});
            continue;
        }
        expectOutcome(result, copyFailed, -1);
        EXPECT_TRUE(holds(game.backup(), installedImage)) << "the player's database went";
        EXPECT_TRUE(holds(game.update(), shippedImage));
        struct stat status;
        ASSERT_EQ(::lstat(game.installed().c_str(), &status), 0);
        EXPECT_EQ(S_ISLNK(status.st_mode), std::string(c.mode) == "link");
    }
}

// A game (or a sync client) that saves while the update runs, just before the installed
// database goes to the backup name: the file there is then not the one the merge read, and
// deleting it with the backup would lose the save. The run puts it back and refuses; where the
// installed name was taken again meanwhile, both files stay.
TEST(Update, ASaveMadeDuringTheRunIsNeverLost) {
    const std::string save = "the game's save, written during the update";
    struct Case {
        const char* mode;
        Names dbFolder;
        std::string installed;  // what the installed name holds after the run
        std::string backup;     // and the backup name, when it is there
        const char* said;
    };
    const std::string installedBytes(installedImage.begin(), installedImage.end());
    const Case cases[] = {
        {"rename",
         {"rosterupdate.lock", "vntq7000.dbf"},
         save,
         "",
         "The database changed during the update"},
        {"in-place",
         {"rosterupdate.lock", "vntq7000.dbf"},
         installedBytes + save,
         "",
         "The database changed during the update"},
        {"twice",
         {"_vntq7000.dbf", "rosterupdate.lock", "vntq7000.dbf"},
         save,
         save,
         "Both stay and nothing is deleted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Installation game;
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.installed(), installedImage));
        ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));
        ProgramResult result = runWithStandIn(
            game, {{"ROSTERUPDATE_TEST_SAVE", c.mode}, {"ROSTERUPDATE_TEST_SAVE_BYTES", save}});
        expectOutcome(result, copyFailed, -1);
        expectCause(game, result, {c.said, "close the game and run the update again"}, -1);
        EXPECT_EQ(listFolder(game.db()), c.dbFolder);
        EXPECT_EQ(readFile(game.installed()), c.installed);
        if (!c.backup.empty()) {
            EXPECT_EQ(readFile(game.backup()), c.backup);
        }
        EXPECT_TRUE(holds(game.update(), shippedImage));
    }
}

TEST(Update, ADatabaseTheGameHoldsOpenForWritingIsRefused) {
    // The game still running: the swap would rename its database away, "Successful!" would be
    // shown, and the game's next save would go into the old file and be lost. A program that
    // only reads it (a file indexer) is no reason to refuse.
    for (bool writing : {true, false}) {
        SCOPED_TRACE(writing ? "held for writing" : "held for reading");
        Installation game;
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.installed(), installedImage));
        ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));
        HolderProcess holder(game.installed(), writing);
        ASSERT_TRUE(holder.ready());

        ProgramResult result = game.run();
        if (!writing) {
            expectOutcome(result, succeeded, 0);
            EXPECT_TRUE(holds(game.installed(), mergedDatabase));
            continue;
        }
        expectOutcome(result, copyFailed, -1);
        expectCause(
            game, result,
            {"'C:\\Games\\Vintrel\\db\\vntq7000.dbf' is open for writing in sleep (process " +
                 std::to_string(holder.pid()) + ")",
             "close the game and run the update again"},
            -1);
        EXPECT_TRUE(holds(game.installed(), installedImage));
        EXPECT_EQ(listFolder(game.db()),
                  (Names{"rosterupdate.lock", "vntq7000.dbf"}));  // no snapshot
        EXPECT_TRUE(holds(game.update(), shippedImage));
    }
}

// ---- One run at a time ----------------------------------------------------------------------

// The lock another run takes: a write lock on the lock file's first byte, of an open file
// description (as the Linux build takes it; the Windows build's under Wine is the same host lock,
// which wineserver holds). -1 when it could not be taken.
int holdLockFile(const Installation& game) {
    int file = ::open((game.db() + "/" + lockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct flock range = {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_len = 1;
    if (file >= 0 && ::fcntl(file, F_OFD_SETLK, &range) != 0) {
        ::close(file);
        return -1;
    }
    return file;
}

TEST(Update, AnotherRunInTheDatabaseFolderMakesARunWaitThenStop) {
    // A double click on two downloads. A run that stops for the other touches nothing, not even
    // a killed run's temporary that it would otherwise clear.
    Installation game;
    ASSERT_TRUE(game.ready());
    ASSERT_TRUE(writeFixtureFile(game.installed(), installedImage));
    ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));
    ASSERT_TRUE(writeFixtureFile(game.db() + "/.vntq7000.dbf.a1B2c3.tmp", cut(shippedImage, 5000)));
    int held = holdLockFile(game);
    ASSERT_GE(held, 0);
    auto dbFolder = folderFiles(game.db());

    auto began = std::chrono::steady_clock::now();
    ProgramResult result = game.run();
    auto waited = std::chrono::steady_clock::now() - began;
    expectOutcome(result, copyFailed, -1);
    expectCause(game, result, {"Another update of this game is running"}, -1);
    EXPECT_GE(waited, std::chrono::milliseconds(2500)) << "it did not wait for the other run";
    EXPECT_EQ(folderFiles(game.db()), dbFolder);
    EXPECT_TRUE(holds(game.update(), shippedImage));

    // Let go while the next run waits: it goes on as soon as it may.
    std::thread release([held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ::close(held);
    });
    result = game.run();
    release.join();
    expectOutcome(result, succeeded, 0);
    EXPECT_TRUE(holds(game.installed(), mergedDatabase));
    EXPECT_EQ(listFolder(game.db()),
              (Names{"lastupdateq7000.dbf", "rosterupdate.lock", "vntq7000.dbf"}));
}

TEST(Update, WhatIsNoOtherUpdateDoesNotHoldTheRunOff) {
    // Only the lock file keeps runs apart: a flock on the db folder, which any user who can read
    // the folder may take, is nothing to wait for. Another user's lock file is not taken (that
    // user could hold it for ever): the update goes on without it, and its log names the owner;
    // without the lock it leaves other runs' temporaries alone.
    struct Case {
        const char* what;
        bool needsRoot;  // only root can give a file to another user
        bool (*arrange)(const Installation& game);
        Names said;  // in the log; none: the run holds the lock
    };
    const Case cases[] = {
        {"a flock on the db folder",
         false,
         [](const Installation& game) {
             int folder = ::open(game.db().c_str(), O_RDONLY | O_DIRECTORY);  // kept to the end
             return folder >= 0 && ::flock(folder, LOCK_EX | LOCK_NB) == 0;
         },
         {}},
        {"a lock file of another user's",
         true,
         [](const Installation& game) {
             const std::string file = game.db() + "/" + lockFile;
             struct passwd* nobody = ::getpwnam("nobody");
             return nobody != nullptr && writeTextFile(file, "") &&
                    ::chmod(file.c_str(), 0600) == 0 &&
                    ::chown(file.c_str(), nobody->pw_uid, static_cast<gid_t>(-1)) == 0;
         },
         {"could not be locked against another update (the update goes on, and leaves "
          "temporary files of other runs alone)",
          "rosterupdate.lock' (", "it belongs to the user nobody", "runs as the user root"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) {
            std::cout << "skipped: " << c.what << ": only root can give a file away\n";
            continue;
        }
        Installation game;
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.installed(), installedImage));
        ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));
        const std::string leftover = game.db() + "/.vntq7000.dbf.a1B2c3.tmp";
        ASSERT_TRUE(writeFixtureFile(leftover, cut(shippedImage, 5000)));
        ASSERT_TRUE(c.arrange(game));

        auto began = std::chrono::steady_clock::now();
        ProgramResult result = game.run();
        auto waited = std::chrono::steady_clock::now() - began;
        expectOutcome(result, succeeded, 0);
        expectCause(game, result, {}, 0);
        EXPECT_LT(waited, std::chrono::milliseconds(2500)) << "nothing to wait for";
        EXPECT_TRUE(holds(game.installed(), mergedDatabase));
        EXPECT_EQ(exists(leftover), !c.said.empty()) << "another run's temporary, unless locked";
        for (const std::string& fragment : c.said) {
            EXPECT_NE(game.log().find(fragment), std::string::npos) << game.log();
        }
        EXPECT_EQ(game.log().find("Another update"), std::string::npos) << game.log();
    }
}

TEST(Update, ALockFileNameThatNoRunCanLockByChangesNothing) {
    // Under a link, or a folder, no run holds the lock, and the Linux and the Windows program
    // would each go on without seeing the other's run: refused, the link's file untouched.
    struct Case {
        const char* what;
        bool (*arrange)(const Installation& game, const std::string& elsewhere);
        std::string cause;
    };
    const Case cases[] = {
        {"a link to a file",
         [](const Installation& game, const std::string& elsewhere) {
             return writeTextFile(elsewhere, "private") &&
                    ::symlink(elsewhere.c_str(), (game.db() + "/" + lockFile).c_str()) == 0;
         },
         "is a link, not a file of its own"},
        {"a link to nothing",
         [](const Installation& game, const std::string& elsewhere) {
             return ::symlink(elsewhere.c_str(), (game.db() + "/" + lockFile).c_str()) == 0;
         },
         "is a link, not a file of its own"},
        {"a folder",
         [](const Installation& game, const std::string&) {
             return std::filesystem::create_directory(game.db() + "/" + lockFile);
         },
         "is a folder, not a file of its own"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation game;
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.installed(), installedImage));
        ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));
        const std::string elsewhere = game.prefix() + "/../private.txt";
        ASSERT_TRUE(c.arrange(game, elsewhere));
        const auto db = folderState(game.db());
        const auto work = folderState(game.work());
        const std::string privateBefore = readFile(elsewhere);

        ProgramResult result = game.run();
        expectOutcome(result, copyFailed, -1);
        expectCause(game, result,
                    {"'C:\\Games\\Vintrel\\db\\rosterupdate.lock' (the lock file that keeps two "
                     "updates apart) " +
                         c.cause,
                     "nothing was changed", "run the update again"},
                    -1);
        EXPECT_EQ(folderState(game.db()), db);
        EXPECT_EQ(folderState(game.work()), work);
        EXPECT_EQ(readFile(elsewhere), privateBefore);
    }
}

TEST(Update, AMergedUpdateWhoseCloseFailsIsNotInstalled) {
    // The close is the last word on whether the merged bytes reached the file (NFS reports a
    // lost write-back only there); it is the step's own cause, never "no reason".
    if (!straceWorks()) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    Installation census;
    ASSERT_TRUE(census.ready());
    ASSERT_TRUE(writeFixtureFile(census.installed(), installedImage));
    ASSERT_TRUE(writeFixtureFile(census.update(), shippedImage));
    // The merged copy's last close is the merge's durable one: after it, the copy only moves.
    const std::string merged = census.db() + "/vntq7000.new";
    int closes = callsOn(census, merged, "close");
    ASSERT_GE(closes, 1) << "the merge closes the merged copy";

    Installation game;
    ASSERT_TRUE(game.ready());
    ASSERT_TRUE(writeFixtureFile(game.installed(), installedImage));
    ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));
    ProgramResult result = runWithFault(game, game.db() + "/vntq7000.new", "close", "EIO", closes);

    expectOutcome(result, copyFailed, -1);
    expectCause(game, result,
                {"Writing the merged update to disk failed",
                 "unable to close 'C:\\Games\\Vintrel\\db\\vntq7000.new'", "Input/output error"},
                -1);
    EXPECT_EQ(game.log().find("gave no reason"), std::string::npos) << game.log();
    EXPECT_TRUE(holds(game.installed(), installedImage));
    EXPECT_EQ(listFolder(game.db()),
              (Names{"rosterupdate.lock", "vntq7000.dbf"}));  // no backup, no new snapshot
    EXPECT_TRUE(holds(game.update(), shippedImage));
}

TEST(Update, AMergeReplacesTheInstalledDatabase) {
    // The expected database must differ from the update as shipped in the carried tables and in
    // some of table 9's codes, or a merge that did nothing, or skipped the codes, would pass.
    ASSERT_NE(mergedDatabase, shippedImage);
    std::size_t codes = recordAt(installedImage, 9, 2228);
    int remapped = 0;
    for (std::size_t record = codes; record < codes + 800; record += 8) {
        remapped += (installedImage[record] & 0x3F) < 54;
    }
    ASSERT_GT(remapped, 0);
    ASSERT_LT(remapped, 100);

    struct Case {
        const char* what;
        const char* updateName;
        const char* installedName;
        bool earlierSnapshot;
    };
    const Case cases[] = {
        {"names as shipped", "vntq7000.dbf", "vntq7000.dbf", false},
        {"the update named in capitals", "VNTQ7000.DBF", "vntq7000.dbf", false},
        {"the installed database named in capitals", "vntq7000.dbf", "VNTQ7000.DBF", false},
        {"the snapshot of an earlier update is replaced", "vntq7000.dbf", "vntq7000.dbf", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation game;
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.db() + "/" + c.installedName, installedImage));
        ASSERT_TRUE(writeFixtureFile(game.work() + "/" + c.updateName, shippedImage));
        if (c.earlierSnapshot) {
            ASSERT_TRUE(writeFixtureFile(game.snapshot(), installedImage));
        }

        ProgramResult result = game.run();
        expectOutcome(result, succeeded, 0);
        expectCause(game, result, {}, 0);
        EXPECT_TRUE(holds(game.installed(), mergedDatabase));
        EXPECT_TRUE(holds(game.snapshot(), shippedImage));
        EXPECT_EQ(listFolder(game.db()),
                  (Names{"lastupdateq7000.dbf", "rosterupdate.lock", "vntq7000.dbf"}));
        EXPECT_EQ(game.workFiles(), Names{});
    }
}

TEST(Update, TheLogOfAMergeSaysWhatWasDone) {
    Installation game("German");
    ASSERT_TRUE(game.ready());
    ASSERT_TRUE(writeFixtureFile(game.installed(), installedImage));
    ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));

    ProgramResult result = game.run();
    EXPECT_EQ(describe(result), "exit 0");
    std::string log = game.log();
    for (const char* said : {
             "rosterupdate 1.0.0 started with the version text \"1.5\".",
             "\"German\"",
             "C:\\Games\\Vintrel\\",
             "can be merged",
             // Table 6 of the installed database is empty: nothing of it is carried.
             "table 0 records 54 to 55; table 4 records 0 to 4; table 5 records 0 to 2; "
             "table 7 records 54 to 55; table 9 records 2228 to 2327.",
             "\"Mannschafts-Update für Vintrel erfolgreich abgeschlossen!\" (in German) and exit "
             "status 0.",
         }) {
        EXPECT_NE(log.find(said), std::string::npos) << "'" << said << "' not in: " << log;
    }
    // The run's first line starts with its time, in UTC.
    ASSERT_GE(log.size(), 21u);
    EXPECT_EQ(log.substr(4, 1) + log.substr(10, 1) + log.substr(19, 1), "-TZ") << log;
    // One run, one block: every line after the first is indented.
    std::size_t lines = static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
    EXPECT_GE(lines, 5u);
    EXPECT_EQ(log.find("\n" + log.substr(0, 4)), std::string::npos) << log;

    // A second run appends its own report after the first.
    ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));
    EXPECT_EQ(describe(game.run()), "exit 0");
    std::string both = game.log();
    EXPECT_EQ(both.substr(0, log.size()), log);
    EXPECT_GT(both.size(), log.size() + 100);
}

TEST(Update, AFinalRenameThatFailsPutsTheInstalledDatabaseBack) {
    // The rename of the merged copy to the installed name fails, with the download in a folder
    // on the db folder's filesystem and on another one (where the snapshot is a copy).
    if (!straceWorks()) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    for (const std::string& workBase :
         {std::string(ROSTERUPDATE_SCRATCH), std::string(otherFilesystem)}) {
        SCOPED_TRACE("working folder under " + workBase);
        Installation game("English", workBase);
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.installed(), installedImage));
        ASSERT_TRUE(writeFixtureFile(game.snapshot(), earlierSnapshot));
        ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));

        ProgramResult result = runWithFaultAt(game, "renameat2", mergedAim, "EIO", 1);
        expectOutcome(result, copyFailed, -1);
        expectCause(game, result,
                    {"Moving the merged update into place failed", "Input/output error"}, -1);
        EXPECT_NE(game.log().find("put back from its backup"), std::string::npos) << game.log();
        EXPECT_TRUE(holds(game.installed(), installedImage));
        // The earlier snapshot as it was; no backup, no new snapshot, no merged copy left.
        EXPECT_TRUE(holds(game.snapshot(), earlierSnapshot));
        EXPECT_EQ(listFolder(game.db()),
                  (Names{"lastupdateq7000.dbf", "rosterupdate.lock", "vntq7000.dbf"}));
        EXPECT_TRUE(holds(game.update(), shippedImage));
        EXPECT_EQ(game.workFiles(), Names{"vntq7000.dbf"});
    }
}

TEST(Update, ARestoreThatFailsIsTriedAgainAndTheLogSaysWhereTheDatabaseIs) {
    // The move of the merged update fails, and so does putting the installed database back
    // from its backup: once, and it is tried again; or every time, and the player's database is
    // under the backup name only, which the log says, and the next run puts it back first.
    if (!straceWorks()) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    struct Case {
        const char* what;
        int more;  // renames that fail after the move
        Names dbFolder;
        const char* said;
    };
    // The move fails, and so do the next tries to give a file the installed name: those that put
    // the installed database back.
    const Case cases[] = {
        {"the first try to put it back fails",
         1,
         {"lastupdateq7000.dbf", "vntq7000.dbf"},
         "put back from its backup"},
        {"every try fails",
         -1,
         {"_vntq7000.dbf", "lastupdateq7000.dbf"},
         "is under the backup name '"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation game;
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.installed(), installedImage));
        ASSERT_TRUE(writeFixtureFile(game.snapshot(), earlierSnapshot));
        ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));

        ProgramResult result = runWithFaultAt(
            game, "renameat2", "/db>, \"vntq7000.dbf\", RENAME_NOREPLACE", "EIO", 1, c.more);
        expectOutcome(result, copyFailed, -1);
        expectCause(game, result,
                    {"Moving the merged update into place failed", "Input/output error"}, -1);
        EXPECT_NE(game.log().find(c.said), std::string::npos) << game.log();
        EXPECT_EQ(listFolder(game.db()), withLockFile(c.dbFolder));
        EXPECT_TRUE(holds(c.dbFolder[0] == "_vntq7000.dbf" ? game.backup() : game.installed(),
                          installedImage));
        EXPECT_TRUE(holds(game.snapshot(), earlierSnapshot));
        EXPECT_TRUE(holds(game.update(), shippedImage));

        // The player runs the update again: the database is back (if it was not) and merged.
        expectOutcome(game.run(), succeeded, 0);
        EXPECT_TRUE(holds(game.installed(), mergedDatabase));
        EXPECT_EQ(listFolder(game.db()),
                  (Names{"lastupdateq7000.dbf", "rosterupdate.lock", "vntq7000.dbf"}));
        EXPECT_EQ(game.workFiles(), Names{});
    }
}

TEST(Update, WorksFromAWorkingFolderOnAnotherFilesystem) {
    Installation game("English", otherFilesystem);
    ASSERT_TRUE(game.ready());
    if (sameFilesystem(game.work(), game.db())) {
        GTEST_SKIP() << otherFilesystem << " is on the same filesystem as " << ROSTERUPDATE_SCRATCH;
    }
    ASSERT_TRUE(writeFixtureFile(game.installed(), installedImage));
    ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));

    expectOutcome(game.run(), succeeded, 0);
    EXPECT_TRUE(holds(game.installed(), mergedDatabase));
    EXPECT_TRUE(holds(game.snapshot(), shippedImage));
    EXPECT_EQ(listFolder(game.db()),
              (Names{"lastupdateq7000.dbf", "rosterupdate.lock", "vntq7000.dbf"}));
    EXPECT_EQ(game.workFiles(), Names{});
}

TEST(Update, ADownloadThatCannotGoAfterTheSwapStillInstalls) {
    // The working folder on another filesystem: the merged update is copied into the db folder
    // whole, and then cannot leave the working folder (its removal fails). The database is
    // installed; taking the copy back would fail an update that happened. (A working folder
    // that cannot be written at all is refused before the merge.)
    Installation game("English", otherFilesystem);
    ASSERT_TRUE(game.ready());
    if (sameFilesystem(game.work(), game.db())) {
        GTEST_SKIP() << otherFilesystem << " is on the same filesystem as " << ROSTERUPDATE_SCRATCH;
    }
    if (!straceWorks()) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    ASSERT_TRUE(writeFixtureFile(game.installed(), installedImage));
    ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));

    // The download's name goes once, after the swap.
    ProgramResult result = runWithFaultAt(game, "unlinkat", updateAim(game), "EPERM", 1);
    expectOutcome(result, succeeded, 0);
    // The log says that the update is still in the working folder, and why.
    std::string log = game.log();
    for (const char* said :
         {"stays in its folder", "'vntq7000.dbf'", "Operation not permitted", "exit status 0."}) {
        EXPECT_NE(log.find(said), std::string::npos) << "'" << said << "' not in: " << log;
    }
    EXPECT_TRUE(holds(game.installed(), mergedDatabase));
    EXPECT_TRUE(holds(game.snapshot(), shippedImage));
    EXPECT_EQ(listFolder(game.db()),
              (Names{"lastupdateq7000.dbf", "rosterupdate.lock", "vntq7000.dbf"}));
    EXPECT_TRUE(holds(game.update(), shippedImage));
    EXPECT_EQ(game.workFiles(), Names{"vntq7000.dbf"});
}

TEST(Update, RecoversFromASwapThatWasInterrupted) {
    // An earlier run stopped between its two renames: the player's data is only in the backup.
    struct Case {
        const char* what;
        bool updatePresent;
        bool immutableDb;
        std::string shown;
        int status;
        Names dbFolder;
        FixtureImage installed;
    };
    const Case cases[] = {
        {"then merges it",
         true,
         false,
         succeeded,
         0,
         {"lastupdateq7000.dbf", "vntq7000.dbf"},
         mergedDatabase},
        {"even when the update then cannot be used",
         false,
         false,
         copyFailed,
         -1,
         {"vntq7000.dbf"},
         installedImage},
        // The backup must not be reported as recovered, nor the update installed beside it.
        {"and stops when the backup cannot be renamed back",
         true,
         true,
         copyFailed,
         -1,
         {"_vntq7000.dbf"},
         installedImage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation game;
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.backup(), installedImage));
        if (c.updatePresent) {
            ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));
        }
        if (c.immutableDb && !setImmutable(game.db(), true)) {
            std::cout << "skipped: " << c.what << ": no immutable flag on this filesystem\n";
            continue;
        }

        ProgramResult result = game.run();
        expectOutcome(result, c.shown, c.status);
        // An immutable folder takes no lock file either.
        EXPECT_EQ(listFolder(game.db()), c.immutableDb ? c.dbFolder : withLockFile(c.dbFolder));
        if (c.immutableDb) {
            expectCause(game, result, {"Putting back the database", "Operation not permitted"}, -1);
            EXPECT_TRUE(holds(game.backup(), installedImage));
            EXPECT_TRUE(holds(game.update(), shippedImage));
            continue;
        }
        EXPECT_TRUE(holds(game.installed(), c.installed));
        if (c.updatePresent) {
            EXPECT_TRUE(holds(game.snapshot(), shippedImage));
        }
        EXPECT_EQ(game.workFiles(), Names{});
    }
}

// Files the processes started while it lives may not grow past `bytes`; a write there fails
// with EFBIG (SIGXFSZ is ignored rather than ending the program), as on a full disk. Both are
// inherited through fork and exec; this process writes no file until they are put back.
class FileSizeLimitForChildren {
public:
    explicit FileSizeLimitForChildren(std::size_t bytes) {
        saved_ = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &limit_);
        rlimit lowered = limit_;
        lowered.rlim_cur = static_cast<rlim_t>(bytes);
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimitForChildren() {
        ::setrlimit(RLIMIT_FSIZE, &limit_);
        ::signal(SIGXFSZ, saved_);
    }
    FileSizeLimitForChildren(const FileSizeLimitForChildren&) = delete;
    FileSizeLimitForChildren& operator=(const FileSizeLimitForChildren&) = delete;

private:
    rlimit limit_{};
    void (*saved_)(int) = SIG_DFL;
};

TEST(Update, ADatabaseFolderThatTakesNoFileThatLargeChangesNothing) {
    // The merge's copy of the update meets a file size limit below the update's size: nothing
    // is merged, and nothing changes in either folder.
    Installation game;
    ASSERT_TRUE(game.ready());
    ASSERT_TRUE(writeFixtureFile(game.installed(), installedImage));
    ASSERT_TRUE(writeFixtureFile(game.snapshot(), earlierSnapshot));
    ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));

    ProgramResult result;
    {
        FileSizeLimitForChildren limit(recordAt(shippedImage, 9, 2228));
        result = game.run();
    }

    expectOutcome(result, copyFailed, -1);
    expectCause(
        game, result,
        {"Copying the update into the database folder for the merge failed", "File too large"}, -1);
    EXPECT_TRUE(holds(game.installed(), installedImage));
    EXPECT_TRUE(holds(game.snapshot(), earlierSnapshot));
    EXPECT_EQ(listFolder(game.db()),
              (Names{"lastupdateq7000.dbf", "rosterupdate.lock", "vntq7000.dbf"}));
    EXPECT_TRUE(holds(game.update(), shippedImage));
}

// ---- The player's language ------------------------------------------------------------------

TEST(Update, ShowsTheOutcomeInThePlayersLanguage) {
    struct Case {
        const char* language;
        bool updatePresent;
        std::string shown;  // UTF-8, as a terminal shows it
        int status;
        std::string logged;  // the log's line for the box: its text as shown
    };
    const Case cases[] = {
        {"German", true,
         box("Mannschafts-Update für Vintrel 1.5",
             "Mannschafts-Update für Vintrel erfolgreich abgeschlossen!"),
         0,
         "The run ends with the box \"Mannschafts-Update für Vintrel erfolgreich abgeschlossen!\" "
         "(in German) and exit status 0."},
        {"Czech", false,
         box("Vintrel Aktualizace sestav 1.5", "Chyba! Není možné zkopírovat nové soubory."), -1,
         "The run ends with the box \"Chyba! Není možné zkopírovat nové soubory.\" (in Czech) and "
         "exit status -1."},
        {"French", false,
         box("Mise à jour des effectifs de Vintrel 1.5",
             "Erreur : copie des nouveaux fichiers impossible."),
         -1,
         "The run ends with the box \"Erreur : copie des nouveaux fichiers impossible.\" (in "
         "French) and exit status -1."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        Installation game(c.language);
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.installed(), installedImage));
        if (c.updatePresent) {
            ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));
        }
        expectOutcome(game.run(), c.shown, c.status);
        std::string log = game.log();
        EXPECT_NE(log.find("\n  " + c.logged + "\n"), std::string::npos) << log;
        // The run's only box.
        EXPECT_EQ(log.find("with the box"), log.rfind("with the box")) << log;
        EXPECT_EQ(log.find("The box \""), std::string::npos) << log;
    }
}

}  // namespace
