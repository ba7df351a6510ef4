// The whole update, run as a player runs it: the built rosterupdate in a working folder holding
// the update, a Wine prefix whose registry names the game at C:\Games\Vintrel, no graphical
// session (so the box goes to stderr) and nothing on standard input. Every case checks the one
// box shown, the exit status, and afterwards the files of the update byte for byte: the
// installed database, the backup, the snapshot, and the update in the working folder.
//
// The merged database is worked out here from the two fixture images (the installed bytes of
// each carried range laid over the update, table 9's low codes raised to 57), not by the
// program's own merge. Failures are real ones: a missing folder, an immutable folder (the one
// thing that stops root), a stale backup, a file size limit.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/program.h"
#include "support/roster_fixture.h"
#include "support/scratch_drive.h"
#include "support/wine_prefix.h"

#ifndef ROSTERUPDATE_PROGRAM
#error "ROSTERUPDATE_PROGRAM must name the built program"
#endif
#ifndef ROSTERUPDATE_SCRATCH
#error "ROSTERUPDATE_SCRATCH must name a folder for scratch installations"
#endif

namespace {

using Names = std::vector<std::string>;

// On another filesystem than the build tree on any machine we run on: a tmpfs.
const char* const otherFilesystem = "/dev/shm";

// Tables 0 to 9 at positions 0 to 9. Table 6 of the installed database has no records (it is
// skipped), and the update's table 1 is longer, so every table after it lies elsewhere in the
// two files: each range must be found through its own file's directory. The update's table 8
// puts table 9's carried range inside one 4 KiB block (see the flush case below).
FixtureLayout installedLayout() {
    return {{{0, 60, 16},
             {1, 3, 8},
             {2, 4, 4},
             {3, 2, 12},
             {4, 5, 12},
             {5, 3, 20},
             {6, 0, 6},
             {7, 60, 4},
             {8, 2, 4},
             {9, 2400, 8}},
            1};
}

FixtureLayout shippedLayout() {
    return {{{0, 60, 16},
             {1, 9, 8},
             {2, 4, 4},
             {3, 2, 12},
             {4, 7, 12},
             {5, 3, 20},
             {6, 4, 6},
             {7, 60, 4},
             {8, 258, 4},
             {9, 2400, 8}},
            2};
}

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

// A scratch installation of its own for one case: <root>/prefix with drive C: and system.reg,
// the game at C:\Games\Vintrel with its db folder, and a working folder (under `workBase`).
// Everything goes, immutable flags first, when it does, however the case ended.
class Installation {
public:
    explicit Installation(const std::string& language = "English",
                          const std::string& workBase = ROSTERUPDATE_SCRATCH) {
        root_ = makeScratchFolder(ROSTERUPDATE_SCRATCH, "update");
        work_ = makeScratchFolder(workBase, "update-work");
        if (root_.empty() || work_.empty() || !makePrefix(root_)) {
            return;
        }
        std::error_code error;
        std::filesystem::create_directories(db(), error);
        std::vector<std::string> values = {stringValueLine("Language", language),
                                           stringValueLine("Game Directory", "C:\\Games\\Vintrel")};
        ready_ = !error && writeTextFile(root_ + "/prefix/system.reg",
                                         wineSystemReg(WineArch::Win64, values));
    }
    ~Installation() {
        removeScratch(work_);
        removeScratch(root_);
    }
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    bool ready() const {
        return ready_;
    }
    std::string game() const {
        return root_ + "/prefix/drive_c/Games/Vintrel";
    }
    std::string db() const {
        return game() + "/db";
    }
    std::string installed() const {
        return db() + "/vntq7000.dbf";
    }
    std::string backup() const {
        return db() + "/_vntq7000.dbf";
    }
    std::string snapshot() const {
        return db() + "/lastupdateq7000.dbf";
    }
    const std::string& work() const {
        return work_;
    }
    std::string update() const {
        return work_ + "/vntq7000.dbf";
    }

    ProgramResult run() const {
        ProgramOptions options;
        options.arguments = {"1.5"};
        options.environment = {unsetVariable("DISPLAY"),
                               unsetVariable("WAYLAND_DISPLAY"),
                               {"WINEPREFIX", root_ + "/prefix"}};
        options.workingDirectory = work_;
        options.timeoutSeconds = 30;  // a run takes well under a second; a hang shows as a failure
        return runProgram(ROSTERUPDATE_PROGRAM, options);
    }

private:
    std::string root_;
    std::string work_;
    bool ready_ = false;
};

// The box, the exit status (-1 is 255 to the parent), and nothing on standard output.
void expectOutcome(const ProgramResult& result, const std::string& shown, int status) {
    EXPECT_EQ(describe(result), "exit " + std::to_string(status & 0xFF));
    EXPECT_EQ(result.err, shown);
    EXPECT_EQ(result.out, "");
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

TEST(UpdateFixtures, MergeChangesEveryCarriedTableAndRemapsSomeCodes) {
    // Otherwise a merge that did nothing, or carried table 9 without its codes, would pass.
    ASSERT_NE(mergedDatabase, shippedImage);
    std::size_t at = recordAt(shippedImage, 9, 2228);
    int remapped = 0;
    for (std::size_t record = at; record < at + 800; record += 8) {
        remapped += (installedImage[recordAt(installedImage, 9, 2228) + (record - at)] & 0x3F) < 54;
    }
    EXPECT_GT(remapped, 0);
    EXPECT_LT(remapped, 100);
}

// ---- First install: no installed database ----------------------------------------------------

TEST(Update, FirstInstallCopiesTheUpdateAndLeavesItInTheWorkingFolder) {
    for (const char* name : {"vntq7000.dbf", "VNTQ7000.DBF"}) {
        SCOPED_TRACE(name);
        Installation game;
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.work() + "/" + name, shippedImage));

        expectOutcome(game.run(), succeeded, 0);
        EXPECT_TRUE(holds(game.installed(), shippedImage));
        EXPECT_EQ(listFolder(game.db()), Names{"vntq7000.dbf"});  // no snapshot, no temporary
        EXPECT_TRUE(holds(game.work() + "/" + name, shippedImage));
    }
}

TEST(Update, FirstInstallThatCannotCopyChangesNothing) {
    struct Case {
        const char* what;
        bool (*arrange)(const Installation&);
    };
    const Case cases[] = {
        {"no db folder: it is not created",
         [](const Installation& game) { return std::filesystem::remove(game.db()); }},
        // Root reads every file; what cannot be opened is a name that is not a readable file.
        // The copy then refuses to put the update in its place.
        {"a folder under the database's name",
         [](const Installation& game) {
             return std::filesystem::create_directory(game.installed());
         }},
        {"a link to itself under the database's name",
         [](const Installation& game) {
             return ::symlink("vntq7000.dbf", game.installed().c_str()) == 0;
         }},
        // Opening it must not wait for a writer that never comes.
        {"a FIFO under the database's name",
         [](const Installation& game) { return ::mkfifo(game.installed().c_str(), 0644) == 0; }},
        {"an immutable db folder",
         [](const Installation& game) { return setImmutable(game.db(), true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation game;
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));
        ASSERT_TRUE(c.arrange(game));
        Names gameFolder = listFolder(game.game());
        Names dbFolder = listFolder(game.db());

        expectOutcome(game.run(), copyFailed, -1);
        EXPECT_EQ(listFolder(game.game()), gameFolder);
        EXPECT_EQ(listFolder(game.db()), dbFolder);
        EXPECT_TRUE(holds(game.update(), shippedImage));
    }
}

// ---- Overwrite: an installed database that cannot take part in a merge ----------------------

TEST(Update, OverwritesAnInstalledDatabaseThatCannotBeMerged) {
    struct Case {
        const char* what;
        FixtureImage installed;
    };
    const Case cases[] = {
        {"empty", {}},
        {"one byte short of a header", cut(installedImage, 687)},
        {"formatTag 39", patched16(installedImage, formatTagAt, 39)},
        {"21 tables", patched32(installedImage, tableCountAt, 21)},
        {"headerFlags 1", patched16(installedImage, headerFlagsAt, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation game;
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.installed(), c.installed));
        ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));

        expectOutcome(game.run(), succeeded, 0);
        EXPECT_TRUE(holds(game.installed(), shippedImage));
        EXPECT_EQ(listFolder(game.db()), Names{"vntq7000.dbf"});  // no snapshot, no backup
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

    expectOutcome(game.run(), copyFailed, -1);
    EXPECT_TRUE(holds(game.installed(), flagged));
    EXPECT_EQ(listFolder(game.db()), Names{"vntq7000.dbf"});
    EXPECT_TRUE(holds(game.update(), shippedImage));
}

// ---- The merge way ---------------------------------------------------------------------------

TEST(Update, AnUnusableUpdateChangesNothing) {
    struct Case {
        const char* what;
        std::optional<FixtureImage> update;  // none: no update in the working folder
    };
    const Case cases[] = {
        {"missing", std::nullopt},
        {"headerFlags 1", patched16(shippedImage, headerFlagsAt, 1)},
        {"shorter than a header", cut(shippedImage, 600)},
        {"formatTag 0", patched16(shippedImage, formatTagAt, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation game;
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.installed(), installedImage));
        if (c.update) {
            ASSERT_TRUE(writeFixtureFile(game.update(), *c.update));
        }

        expectOutcome(game.run(), copyFailed, -1);
        EXPECT_TRUE(holds(game.installed(), installedImage));
        EXPECT_EQ(listFolder(game.db()), Names{"vntq7000.dbf"});  // no snapshot, no backup
        if (c.update) {
            EXPECT_TRUE(holds(game.update(), *c.update));
        } else {
            EXPECT_EQ(listFolder(game.work()), Names{});
        }
    }
}

TEST(Update, AMergeThatFailsLeavesTheInstalledDatabase) {
    struct Case {
        const char* what;
        FixtureImage installed;
        FixtureImage update;
        FixtureImage partlyMerged;
    };
    FixtureLayout shortCodes = installedLayout();
    shortCodes.tables[9].recordCount = 2300;  // records 2228 to 2327 are not all there
    const FixtureImage shortCodesImage = buildRosterImage(shortCodes);
    FixtureLayout widerTable7 = shippedLayout();
    widerTable7.tables[7].recordSize = 8;
    const FixtureImage widerTable7Image = buildRosterImage(widerTable7);
    const Case cases[] = {
        {"installed table 9 too short: every range before it is written", shortCodesImage,
         shippedImage, mergedImage(shortCodesImage, shippedImage, 9)},
        {"table 7 records of another size in the update", installedImage, widerTable7Image,
         mergedImage(installedImage, widerTable7Image, 7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation game;
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.installed(), c.installed));
        ASSERT_TRUE(writeFixtureFile(game.update(), c.update));

        expectOutcome(game.run(), copyFailed, -1);
        EXPECT_TRUE(holds(game.installed(), c.installed));
        EXPECT_TRUE(holds(game.snapshot(), c.update));
        EXPECT_EQ(listFolder(game.db()), (Names{"lastupdateq7000.dbf", "vntq7000.dbf"}));
        EXPECT_TRUE(holds(game.update(), c.partlyMerged));
    }
}

TEST(Update, AStaleBackupStopsTheSwap) {
    // It may hold the only good copy of the player's data: never replaced.
    Installation game;
    ASSERT_TRUE(game.ready());
    const FixtureImage olderBackup = buildRosterImage({installedLayout().tables, 3});
    ASSERT_TRUE(writeFixtureFile(game.installed(), installedImage));
    ASSERT_TRUE(writeFixtureFile(game.backup(), olderBackup));
    ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));

    expectOutcome(game.run(), copyFailed, -1);
    EXPECT_TRUE(holds(game.installed(), installedImage));
    EXPECT_TRUE(holds(game.backup(), olderBackup));
    EXPECT_TRUE(holds(game.snapshot(), shippedImage));
    EXPECT_TRUE(holds(game.update(), mergedDatabase));
}

TEST(Update, AMergeReplacesTheInstalledDatabase) {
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

        expectOutcome(game.run(), succeeded, 0);
        EXPECT_TRUE(holds(game.installed(), mergedDatabase));
        EXPECT_TRUE(holds(game.snapshot(), shippedImage));
        EXPECT_EQ(listFolder(game.db()), (Names{"lastupdateq7000.dbf", "vntq7000.dbf"}));
        EXPECT_EQ(listFolder(game.work()), Names{});
    }
}

TEST(Update, AFinalRenameThatFailsPutsTheInstalledDatabaseBack) {
    // An immutable working folder: the update cannot be moved out of it, though it can still
    // be written in place.
    for (const std::string& workBase :
         {std::string(ROSTERUPDATE_SCRATCH), std::string(otherFilesystem)}) {
        SCOPED_TRACE("working folder under " + workBase);
        Installation game("English", workBase);
        ASSERT_TRUE(game.ready());
        ASSERT_TRUE(writeFixtureFile(game.installed(), installedImage));
        ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));
        if (!setImmutable(game.work(), true)) {
            GTEST_SKIP() << "no immutable flag on the filesystem of " << workBase;
        }

        expectOutcome(game.run(), copyFailed, -1);
        EXPECT_TRUE(holds(game.installed(), installedImage));
        EXPECT_TRUE(holds(game.snapshot(), shippedImage));
        // No backup, and no copy of the update left in the db folder by a move across filesystems.
        EXPECT_EQ(listFolder(game.db()), (Names{"lastupdateq7000.dbf", "vntq7000.dbf"}));
        EXPECT_TRUE(holds(game.update(), mergedDatabase));
        EXPECT_EQ(listFolder(game.work()), Names{"vntq7000.dbf"});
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
    EXPECT_EQ(listFolder(game.db()), (Names{"lastupdateq7000.dbf", "vntq7000.dbf"}));
    EXPECT_EQ(listFolder(game.work()), Names{});
}

TEST(Update, RecoversFromASwapThatWasInterrupted) {
    // An earlier run stopped between its two renames: the player's data is only in the backup.
    struct Case {
        const char* what;
        bool updatePresent;
        std::string shown;
        int status;
        Names dbFolder;
        FixtureImage installed;
    };
    const Case cases[] = {
        {"then merges it",
         true,
         succeeded,
         0,
         {"lastupdateq7000.dbf", "vntq7000.dbf"},
         mergedDatabase},
        {"even when the update then cannot be used",
         false,
         copyFailed,
         -1,
         {"vntq7000.dbf"},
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

        expectOutcome(game.run(), c.shown, c.status);
        EXPECT_TRUE(holds(game.installed(), c.installed));
        EXPECT_EQ(listFolder(game.db()), c.dbFolder);
        if (c.updatePresent) {
            EXPECT_TRUE(holds(game.snapshot(), shippedImage));
        }
        EXPECT_EQ(listFolder(game.work()), Names{});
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

TEST(Update, AWriteOfTheUpdateThatFailsAtItsFlushStopsBeforeTheSwap) {
    // Table 9's range is the last one written and lies past the limit. It fits in one block of
    // the stream's buffer, so its records stay there until the flush before the swap, which
    // fails; a range across a block boundary would fail in the merge's own write instead.
    // Installing the update after that flush would install it without them, and report success.
    Installation game;
    ASSERT_TRUE(game.ready());
    ASSERT_TRUE(writeFixtureFile(game.installed(), installedImage));
    ASSERT_TRUE(writeFixtureFile(game.update(), shippedImage));
    std::size_t table9Range = recordAt(shippedImage, 9, 2228);
    ASSERT_LE(table9Range % 4096 + 800, 4096u);

    ProgramResult result;
    {
        FileSizeLimitForChildren limit(table9Range);
        result = game.run();
    }

    expectOutcome(result, copyFailed, -1);
    EXPECT_TRUE(holds(game.installed(), installedImage));
    // No backup; the snapshot, a copy of the whole update, hit the limit too and left nothing.
    EXPECT_EQ(listFolder(game.db()), Names{"vntq7000.dbf"});
    FixtureImage update = readFixtureFile(game.update());
    ASSERT_EQ(update.size(), shippedImage.size());
    EXPECT_TRUE(std::equal(update.begin() + static_cast<std::ptrdiff_t>(table9Range),
                           update.begin() + static_cast<std::ptrdiff_t>(table9Range + 800),
                           shippedImage.begin() + static_cast<std::ptrdiff_t>(table9Range)))
        << "table 9's carried records reached the update after all: the limit did not bite";
}

// ---- The player's language ------------------------------------------------------------------

TEST(Update, ShowsTheOutcomeInThePlayersLanguage) {
    struct Case {
        const char* language;
        bool updatePresent;
        std::string shown;  // UTF-8, as a terminal shows it
        int status;
    };
    const Case cases[] = {
        {"German", true,
         box("Mannschafts-Update für Vintrel 1.5",
             "Mannschafts-Update für Vintrel erfolgreich abgeschlossen!"),
         0},
        {"Czech", false,
         box("Vintrel Aktualizace sestav 1.5", "Chyba! Není možné zkopírovat nové soubory."), -1},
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
    }
}

}  // namespace
