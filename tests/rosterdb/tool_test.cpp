// Runs the rosterdb tool as a user would, from a shell on Linux and from cmd under Wine for the
// Windows build.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "rosterdb/rosterdb.h"
#include "support/roster_fixture.h"

namespace {

struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

std::string fileText(const std::string& path) {
    FixtureImage bytes = readFixtureFile(path);
    std::string text(bytes.begin(), bytes.end());
#ifdef _WIN32
    // The console's line ends: the tool writes text, which Windows ends in CR LF.
    std::string lines;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            lines += text[i];
        }
    }
    text = lines;
#endif
    return text;
}

// A path as the shell takes it whole.
std::string inQuotes(const std::string& path) {
#ifdef _WIN32
    return "\"" + path + "\"";
#else
    return "'" + path + "'";
#endif
}

// The tool as this test program names it: the build's path, which under Wine is on drive Z:.
std::string toolPath() {
    std::string path = ROSTERDB_TOOL;
#ifdef _WIN32
    if (!path.empty() && path[0] == '/') {
        path = "Z:" + path;
    }
    for (char& c : path) {
        c = c == '/' ? '\\' : c;
    }
#endif
    return path;
}

ToolRun runTool(const std::string& arguments) {
    std::string out = fixturePath("out");
    std::string err = fixturePath("err");
    std::string command =
        inQuotes(toolPath()) + " " + arguments + " >" + inQuotes(out) + " 2>" + inQuotes(err);
#ifdef _WIN32
    // cmd /c drops the first and the last quote of a line that holds more than two.
    int raw = std::system(("\"" + command + "\"").c_str());
    int status = raw;
#else
    int raw = std::system(command.c_str());
    int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
#endif
    ToolRun run{status, fileText(out), fileText(err)};
    std::remove(out.c_str());
    std::remove(err.c_str());
    return run;
}

// Every `from` in `text` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A file in a folder that is not there.
std::string inMissingFolder() {
    return fixturePath("no-folder") + "/out.dbf";
}

// Temp files named for the test, removed at its end.
struct TempFiles {
    std::vector<std::string> paths;
    std::string make(const std::string& name) {
        paths.push_back(fixturePath(name));
        return paths.back();
    }
    ~TempFiles() {
        for (const std::string& path : paths) {
            std::remove(path.c_str());
        }
    }
};

RosterHeader* headerOf(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return nullptr;
    }
    Failure failure;
    RosterHeader* header = readRosterHeader(file, failure);
    std::fclose(file);
    return header;
}

int lineCount(const std::string& text) {
    int lines = 0;
    for (char c : text) {
        lines += c == '\n';
    }
    return lines;
}

TEST(RosterdbTool, SampleWritesADatabaseThatShowPrints) {
    TempFiles temp;
    std::string a = temp.make("sample-a");
    std::string again = temp.make("sample-a-again");
    std::string b = temp.make("sample-b");
    ASSERT_EQ(runTool("sample " + inQuotes(a) + " --seed 7").status, 0);
    ASSERT_EQ(runTool("sample " + inQuotes(again) + " --seed 7").status, 0);
    ASSERT_EQ(runTool("sample --seed 8 " + inQuotes(b)).status, 0);
    EXPECT_EQ(readFixtureFile(a), readFixtureFile(again));
    EXPECT_NE(readFixtureFile(a), readFixtureFile(b));

    RosterHeader* header = headerOf(a);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->headerFlags, 0);
    ASSERT_EQ(header->tableCount, 10);
    for (int t = 0; t < 10; ++t) {
        EXPECT_EQ(header->tables[t].tableId, t);
    }
    EXPECT_GE(header->tables[0].recordCount, 56);
    EXPECT_GE(header->tables[7].recordCount, 56);
    EXPECT_GE(header->tables[9].recordCount, 2328);
    EXPECT_EQ(header->tables[9].recordSize, 8);
    for (int t = 4; t <= 6; ++t) {
        EXPECT_GT(header->tables[t].recordCount, 0);
    }

    // Table 9's carried records hold codes on both sides of 54.
    std::FILE* file = std::fopen(a.c_str(), "rb");
    Failure failure;
    RecordBlock* codes = readRecords(file, header, 9, 2228, 100, failure);
    ASSERT_NE(codes, nullptr);
    int below = 0;
    for (int k = 0; k < 100; ++k) {
        below += (codes[8 * k] & 0x3F) < 54;
    }
    EXPECT_GT(below, 0);
    EXPECT_LT(below, 100);
    releaseRecords(codes);
    std::fclose(file);

    // show prints what the library reads: the header fields, then one line per entry.
    ToolRun shown = runTool("show " + inQuotes(a));
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.err, "");
    std::istringstream lines(shown.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, a);
    std::getline(lines, line);
    EXPECT_EQ(line, "headerFlags 0");
    std::getline(lines, line);
    EXPECT_EQ(line, "formatTag 38");
    std::getline(lines, line);
    EXPECT_EQ(line, "tableCount 10");
    std::getline(lines, line);  // column names
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(std::getline(lines, line));
        std::istringstream fields(line);
        int position, tableId, recordCount, recordSize, dataOffset;
        ASSERT_TRUE(fields >> position >> tableId >> recordCount >> recordSize >> dataOffset);
        const TableEntry& e = header->tables[i];
        EXPECT_EQ(position, i);
        EXPECT_EQ(tableId, e.tableId);
        EXPECT_EQ(recordCount, e.recordCount);
        EXPECT_EQ(recordSize, e.recordSize);
        EXPECT_EQ(dataOffset, e.dataOffset);
    }
    EXPECT_FALSE(std::getline(lines, line));
    releaseRosterHeader(header);
}

TEST(RosterdbTool, SampleScaleSizesTables4To6Together) {
    TempFiles temp;
    std::string path = temp.make("scaled");
    ASSERT_EQ(runTool("sample " + inQuotes(path) + " --scale 3").status, 0);
    RosterHeader* header = headerOf(path);
    ASSERT_NE(header, nullptr);
    long long bytes = 0;
    for (int t = 4; t <= 6; ++t) {
        bytes +=
            static_cast<long long>(header->tables[t].recordCount) * header->tables[t].recordSize;
    }
    EXPECT_LE(bytes, 3LL << 20);
    EXPECT_GT(bytes, (3LL << 20) - 1024);
    releaseRosterHeader(header);
}

TEST(RosterdbTool, ShowGivesTheReasonForARejectedHeader) {
    struct Case {
        void (*damage)(FixtureImage&);
        const char* reason;
    } cases[] = {
        {[](FixtureImage& i) { i.resize(687); },
         "the file is 687 bytes, shorter than the 688-byte header"},
        {[](FixtureImage& i) { putUint16(i, formatTagAt, 39); }, "formatTag is 39, not 38"},
        {[](FixtureImage& i) { putInt32(i, tableCountAt, 21); },
         "tableCount is 21, more than the 20 directory entries"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        TempFiles temp;
        std::string path = temp.make("rejected");
        FixtureImage image = buildRosterImage({{{0, 2, 8}}, 1});
        c.damage(image);
        ASSERT_TRUE(writeFixtureFile(path, image));
        ToolRun shown = runTool("show " + inQuotes(path));
        EXPECT_EQ(shown.status, 1);
        EXPECT_EQ(shown.out, path + ": header rejected: " + c.reason + "\n");
    }
}

// The player's database merged into an update: diff against the update as shipped names
// exactly the carried ranges. The scale makes table 4 span more than one chunk of the diff.
TEST(RosterdbTool, DiffOfAMergeNamesExactlyTheCarriedRanges) {
    TempFiles temp;
    std::string installed = temp.make("installed");
    std::string shipped = temp.make("shipped");
    std::string merged = temp.make("merged");
    ASSERT_EQ(runTool("sample " + inQuotes(installed) + " --seed 1 --scale 16").status, 0);
    ASSERT_EQ(runTool("sample " + inQuotes(shipped) + " --seed 2 --scale 16").status, 0);
    ASSERT_TRUE(writeFixtureFile(merged, readFixtureFile(shipped)));

    std::FILE* from = std::fopen(installed.c_str(), "rb");
    std::FILE* to = std::fopen(merged.c_str(), "r+b");
    ASSERT_NE(from, nullptr);
    ASSERT_NE(to, nullptr);
    Failure failure;
    RosterHeader* fromHeader = readRosterHeader(from, failure);
    RosterHeader* toHeader = readRosterHeader(to, failure);
    ASSERT_NE(fromHeader, nullptr);
    ASSERT_NE(toHeader, nullptr);
    EXPECT_TRUE(carryOver(from, fromHeader, to, toHeader, nullptr, failure));
    std::string expected = "table 0: records 54-55\n";
    for (int t = 4; t <= 6; ++t) {
        expected += "table " + std::to_string(t) + ": records 0-" +
                    std::to_string(fromHeader->tables[t].recordCount - 1) + "\n";
    }
    expected += "table 7: records 54-55\ntable 9: records 2228-2327\n";
    releaseRosterHeader(fromHeader);
    releaseRosterHeader(toHeader);
    std::fclose(from);
    ASSERT_EQ(std::fclose(to), 0);

    ToolRun differences = runTool("diff " + inQuotes(shipped) + " " + inQuotes(merged));
    EXPECT_EQ(differences.status, 1);
    EXPECT_EQ(differences.out, expected);
    EXPECT_EQ(differences.err, "");

    ToolRun same = runTool("diff " + inQuotes(merged) + " " + inQuotes(merged));
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(same.out, "");
}

TEST(RosterdbTool, DiffNamesSingleRecordsAndTheHeader) {
    TempFiles temp;
    std::string a = temp.make("a");
    std::string b = temp.make("b");
    FixtureImage image = buildRosterImage({{{0, 10, 4}, {1, 3, 2}}, 1});
    ASSERT_TRUE(writeFixtureFile(a, image));
    image[recordAt(image, 0, 0)] ^= 1;
    image[recordAt(image, 0, 9) + 3] ^= 1;
    image[recordAt(image, 1, 1)] ^= 1;
    image[recordAt(image, 1, 2)] ^= 1;
    image[20] ^= 1;  // in the header, not interpreted
    ASSERT_TRUE(writeFixtureFile(b, image));

    ToolRun differences = runTool("diff " + inQuotes(a) + " " + inQuotes(b));
    EXPECT_EQ(differences.status, 1);
    EXPECT_EQ(differences.out,
              "header differs\n"
              "table 0: record 0\n"
              "table 0: record 9\n"
              "table 1: records 1-2\n");
}

TEST(RosterdbTool, RefusesBadUseDifferentLayoutsAndUnreadableFiles) {
    TempFiles temp;
    std::string small = temp.make("small");
    std::string scaled = temp.make("scaled");
    std::string shortFile = temp.make("short");
    ASSERT_EQ(runTool("sample " + inQuotes(small)).status, 0);
    ASSERT_EQ(runTool("sample " + inQuotes(scaled) + " --scale 1").status, 0);
    ASSERT_TRUE(writeFixtureFile(shortFile, FixtureImage(100, 0)));
    std::string missing = fixturePath("missing");

    const std::string cases[] = {
        "",
        "frobnicate",
        "show",
        "show " + inQuotes(small) + " " + inQuotes(small),
        "show " + inQuotes(missing),
        "diff " + inQuotes(small),
        "diff " + inQuotes(small) + " " + inQuotes(scaled),
        "diff " + inQuotes(small) + " " + inQuotes(missing),
        "diff " + inQuotes(shortFile) + " " + inQuotes(small),
        "sample",
        "sample " + inQuotes(missing) + " --seed",
        "sample " + inQuotes(missing) + " --seed x",
        "sample " + inQuotes(missing) + " --seed -1",
        "sample " + inQuotes(missing) + " --scale 0",
        "sample " + inQuotes(missing) + " --scale 1901",
        "sample " + inQuotes(missing) + " --colour",
        "sample " + inQuotes(inMissingFolder()),
        "check",
        "check " + inQuotes(small) + " " + inQuotes(small) + " " + inQuotes(small),
        "check " + inQuotes(missing),
        "check " + inQuotes(missing) + " " + inQuotes(small),
        // A folder: on Linux it opens but reading it fails, on Windows it does not open; the
        // program stops there too.
        "check " + inQuotes(small) + " " +
            inQuotes(std::filesystem::temp_directory_path().string()),
    };
    for (const std::string& arguments : cases) {
        SCOPED_TRACE(arguments);
        ToolRun run = runTool(arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(lineCount(run.err), 1) << run.err;
    }
    EXPECT_TRUE(readFixtureFile(missing).empty());
}

// The reason the program would log for a refused update, from the library itself: the update's
// structure, then what every merge needs of it.
std::string libraryVerdict(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return "cannot open";
    }
    Failure failure;
    std::string verdict = "ok";
    RosterHeader* header = nullptr;
    if (!checkRosterUpdate(file, failure)) {
        verdict = failure.text;
    } else if ((header = readRosterHeader(file, failure)) == nullptr ||
               !checkMergeNeeds(file, header, failure)) {
        verdict = failure.text;
    }
    releaseRosterHeader(header);
    std::fclose(file);
    return verdict;
}

// Tables 0 to 9 at positions 0 to 9, with everything every merge needs of an update.
FixtureLayout checkedLayout() {
    return {{{0, 56, 8},
             {1, 9, 8},
             {2, 0, 8},
             {3, 0, 8},
             {4, 0, 8},
             {5, 0, 8},
             {6, 0, 8},
             {7, 56, 8},
             {8, 0, 8},
             {9, 2328, 8}},
            1};
}

// The line that follows the reason for an update cut short.
std::string downloadAgain(const std::string& path) {
    return path +
           ": the file is cut short, as a download that did not finish leaves it: download the "
           "update again\n";
}

// A packager's check says what the program's own check says, in the same words, after the
// file's name; an update cut short gets a line that says to download it again.
TEST(RosterdbTool, CheckJudgesAnUpdateAsTheProgramDoes) {
    struct Case {
        const char* name;
        void (*damage)(FixtureImage&);
        int status;
        const char* reason;  // null for "ok"
        bool cutShort;
    } cases[] = {
        {"intact", [](FixtureImage&) {}, 0, nullptr, false},
        {"cut short inside table 9", [](FixtureImage& i) { i.resize(i.size() - 1); }, 1,
         "table 9's records end at byte 20280, past the end of the 20279-byte file", true},
        {"cut short inside the header", [](FixtureImage& i) { i.resize(400); }, 1,
         "the file is 400 bytes, shorter than the 688-byte header", true},
        // Too short as well, but a directory no download leaves: no advice to download it.
        {"cut short inside table 7, with table 9 in the header",
         [](FixtureImage& i) {
             i.resize(1500);
             putInt32(i, entryAt(9) + dataOffsetAt, 40);
         },
         1, "table 7's records end at byte 1656, past the end of the 1500-byte file", false},
        {"table 0 in the header",
         [](FixtureImage& i) { putInt32(i, entryAt(0) + dataOffsetAt, 40); }, 1,
         "table 0's records start at byte 40, inside the 688-byte header", false},
        {"formatTag 39", [](FixtureImage& i) { putUint16(i, formatTagAt, 39); }, 1,
         "formatTag is 39, not 38", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFiles temp;
        std::string path = temp.make("check");
        // 688 + (56 + 9 + 56 + 2328) x 8 = 20280 bytes.
        FixtureImage image = buildRosterImage(checkedLayout());
        c.damage(image);
        ASSERT_TRUE(writeFixtureFile(path, image));
        ToolRun run = runTool("check " + inQuotes(path));
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, "");
        if (c.reason == nullptr) {
            EXPECT_EQ(run.out, "ok\n");
            EXPECT_EQ(libraryVerdict(path), "ok");
        } else {
            EXPECT_EQ(libraryVerdict(path), c.reason);
            EXPECT_EQ(run.out, path + ": " + c.reason + "\n" +
                                   (c.cutShort ? downloadAgain(path) : std::string()));
        }
        EXPECT_EQ(readFixtureFile(path), image);
    }
}

// An update every merge would refuse is refused by the check as well, with the program's own
// reason after the file's name and a word that only the merge way needs it.
TEST(RosterdbTool, CheckRefusesAnUpdateEveryMergeWouldRefuse) {
    struct Case {
        const char* name;
        void (*damage)(FixtureImage&);
        const char* reason;
    } cases[] = {
        {"table 9 of 2000 records",
         [](FixtureImage& i) { putInt32(i, entryAt(9) + recordCountAt, 2000); },
         "table 9's records 2228 to 2327 lie past its 2000 records"},
        {"table 7 without record 55",
         [](FixtureImage& i) { putInt32(i, entryAt(7) + recordCountAt, 55); },
         "table 7's records 54 to 55 lie past its 55 records"},
        {"table 9 in records of 4 bytes",
         [](FixtureImage& i) { putInt32(i, entryAt(9) + recordSizeAt, 4); },
         "table 9's records are 4 bytes, not the 8 its codes are kept in"},
        {"headerFlags 1", [](FixtureImage& i) { putUint16(i, headerFlagsAt, 1); },
         "headerFlags is 1, not 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFiles temp;
        std::string path = temp.make("check");
        FixtureImage image = buildRosterImage(checkedLayout());
        c.damage(image);
        ASSERT_TRUE(writeFixtureFile(path, image));
        ToolRun run = runTool("check " + inQuotes(path));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(libraryVerdict(path), c.reason);
        std::string first = path + ": " + c.reason + "\n";
        EXPECT_EQ(run.out.substr(0, first.size()), first);
        EXPECT_NE(run.out.find("only the merge way needs this"), std::string::npos) << run.out;
        EXPECT_EQ(lineCount(run.out), 2) << run.out;
        EXPECT_EQ(readFixtureFile(path), image);
    }
}

FixtureImage withLayout(FixtureLayout (*base)(), void (*change)(FixtureLayout&)) {
    FixtureLayout layout = base();
    change(layout);
    return buildRosterImage(layout);
}

// What an update would do to a player's database: the way, the ranges or the reason, naming
// the file it is about, and the exit status, with neither file changed.
TEST(RosterdbTool, CheckWithThePlayersDatabaseTellsWhatTheUpdateWouldDo) {
    const FixtureImage players = buildRosterImage(installedLayout());
    const FixtureImage shipped = buildRosterImage(shippedLayout());
    const FixtureImage shortCodes =
        withLayout(shippedLayout, [](FixtureLayout& l) { l.tables[9].recordCount = 2000; });
    // {U} and {I} stand for the update's path and the installed database's.
    const std::string firstInstall =
        "way: first install ('{I}' names no file: the update is copied in as it is)\n";
    const std::string merge = "way: merge (the player's records are carried over)\n";
    const std::string installs = "ok: the update would be installed\n";
    const std::string cutShort = "past the end of the " + std::to_string(shipped.size() - 1) +
                                 "-byte file\n{U}: the file is cut short, as a download that "
                                 "did not finish leaves it: download the update again\n";
    struct Case {
        const char* name;
        std::optional<FixtureImage> installed;  // none: INSTALLED names no file
        FixtureImage update;
        int status;
        std::string out;
    };
    auto patched = [](FixtureImage image, void (*change)(FixtureImage&)) {
        change(image);
        return image;
    };
    auto cut = [](FixtureImage image) {
        image.pop_back();
        return image;
    };
    const Case cases[] = {
        {"first install", std::nullopt, shipped, 0, firstInstall + installs},
        // Only a merge needs table 9's records: a copy installs the update as it is.
        {"first install of an update no merge would take", std::nullopt, shortCodes, 0,
         firstInstall + installs},
        {"first install of an update cut short", std::nullopt, cut(shipped), 1,
         firstInstall + "refused: the update '{U}' is damaged: table 9's records end at byte " +
             std::to_string(shipped.size()) + ", " + cutShort},
        {"overwrite of a header too short", FixtureImage(687, 0), shortCodes, 0,
         "way: overwrite (the installed database '{I}' cannot be merged: the file is 687 bytes, "
         "shorter than the 688-byte header; it is overwritten by the update)\n" +
             installs},
        {"overwrite of a header of another format",
         patched(players, [](FixtureImage& i) { putUint16(i, formatTagAt, 39); }), shipped, 0,
         "way: overwrite (the installed database '{I}' cannot be merged: formatTag is 39, not "
         "38; it is overwritten by the update)\n" +
             installs},
        {"overwrite of a database with headerFlags 1",
         patched(players, [](FixtureImage& i) { putUint16(i, headerFlagsAt, 1); }), shipped, 0,
         "way: overwrite (the installed database '{I}' cannot be merged: headerFlags is 1, not "
         "0; it is overwritten by the update)\n" +
             installs},
        {"merge", players, shipped, 0,
         merge +
             "carried over: table 0 records 54 to 55; table 4 records 0 to 4; table 5 records 0 "
             "to 2; table 7 records 54 to 55; table 9 records 2228 to 2327\n" +
             installs},
        {"merge of a database without carried tables",
         patched(players, [](FixtureImage& i) { putInt32(i, tableCountAt, 0); }), shipped, 0,
         merge +
             "carried over: nothing (the installed database holds none of the records that are "
             "carried over)\n" +
             installs},
        {"merge of an update no merge would take", players, shortCodes, 1,
         merge + "refused: the update '{U}' cannot be merged: table 9's records 2228 to 2327 "
                 "lie past its 2000 records\n"},
        {"merge of an update with headerFlags 1", players,
         patched(shipped, [](FixtureImage& i) { putUint16(i, headerFlagsAt, 1); }), 1,
         merge + "refused: the update '{U}' cannot be merged: headerFlags is 1, not 0\n"},
        {"merge of a damaged update", players,
         patched(shipped, [](FixtureImage& i) { putInt32(i, entryAt(3) + dataOffsetAt, 100); }), 1,
         merge + "refused: the update '{U}' is damaged: table 3's records start at byte 100, "
                 "inside the 688-byte header\n"},
        {"merge of an update cut short", players, cut(shipped), 1,
         merge + "refused: the update '{U}' is damaged: table 9's records end at byte " +
             std::to_string(shipped.size()) + ", " + cutShort},
        {"merge with a record size that differs", players,
         withLayout(shippedLayout, [](FixtureLayout& l) { l.tables[7].recordSize = 8; }), 1,
         merge + "refused: merging the installed database '{I}' into the update '{U}' would "
                 "fail: table 7's record size differs: 4 bytes in the installed database, 8 in "
                 "the update\n"},
        {"merge into an update table too short", players,
         withLayout(shippedLayout, [](FixtureLayout& l) { l.tables[4].recordCount = 4; }), 1,
         merge + "refused: merging the installed database '{I}' into the update '{U}' would "
                 "fail: table 4's records 0 to 4 lie past its 4 records in the update\n"},
        {"merge from an installed table too short",
         withLayout(installedLayout, [](FixtureLayout& l) { l.tables[9].recordCount = 2300; }),
         shipped, 1,
         merge + "refused: merging the installed database '{I}' into the update '{U}' would "
                 "fail: table 9's records 2228 to 2327 lie past its 2300 records in the "
                 "installed database\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFiles temp;
        std::string installed = temp.make("installed");
        std::string update = temp.make("update");
        ASSERT_TRUE(writeFixtureFile(update, c.update));
        if (c.installed) {
            ASSERT_TRUE(writeFixtureFile(installed, *c.installed));
        }

        ToolRun run = runTool("check " + inQuotes(update) + " " + inQuotes(installed));

        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, replaced(replaced(c.out, "{U}", update), "{I}", installed));
        if (c.installed) {
            EXPECT_EQ(readFixtureFile(installed), *c.installed);
        } else {
            EXPECT_TRUE(readFixtureFile(installed).empty());  // still no file there
        }
        EXPECT_EQ(readFixtureFile(update), c.update);
    }
}

// The program refuses to merge an update into itself, by the file and not by its name; so does
// the check.
TEST(RosterdbTool, CheckWithThePlayersDatabaseRefusesTheSameFileTwice) {
    TempFiles temp;
    std::string path = temp.make("both");
    std::string link = temp.make("link");
    const FixtureImage image = buildRosterImage(installedLayout());
    ASSERT_TRUE(writeFixtureFile(path, image));
    std::error_code unlinked;
    std::filesystem::create_hard_link(path, link, unlinked);
    std::vector<std::string> others = {path};
    if (!unlinked) {
        others.push_back(link);
    }
    for (const std::string& other : others) {
        SCOPED_TRACE(other);
        ToolRun run = runTool("check " + inQuotes(other) + " " + inQuotes(path));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out,
                  "way: merge (the player's records are carried over)\n"
                  "refused: the update '" +
                      other + "' is the installed database '" + path + "' itself\n");
        EXPECT_EQ(readFixtureFile(path), image);
    }
    if (unlinked) {
        GTEST_SKIP() << "no hard links here: " << unlinked.message();
    }
}

TEST(RosterdbTool, NamesWhatWentWrongInItsErrors) {
    std::string missing = fixturePath("missing");
    ToolRun run = runTool("check " + inQuotes(missing));
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err,
              "rosterdb: unable to open '" + missing + "': " + std::strerror(ENOENT) + "\n");

    run = runTool("show " + inQuotes(missing));
    EXPECT_EQ(run.err,
              "rosterdb: unable to open '" + missing + "': " + std::strerror(ENOENT) + "\n");

    std::string unwritable = inMissingFolder();
    run = runTool("sample " + inQuotes(unwritable));
    EXPECT_EQ(run.err,
              "rosterdb: unable to write '" + unwritable + "': " + std::strerror(ENOENT) + "\n");

    run = runTool("frob");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "rosterdb: unknown command 'frob' (rosterdb --help shows the usage)\n");
}

TEST(RosterdbTool, HelpDocumentsTheExitStatuses) {
    ToolRun help = runTool("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: rosterdb show FILE"), std::string::npos);
    EXPECT_NE(help.out.find("1 when the header is rejected"), std::string::npos);
    EXPECT_NE(help.out.find("rosterdb check FILE"), std::string::npos);
    EXPECT_NE(help.out.find("why the update would be refused and exits 1"), std::string::npos);
    EXPECT_NE(help.out.find("rosterdb check UPDATE INSTALLED"), std::string::npos);
    EXPECT_NE(help.out.find("writes to neither file"), std::string::npos);
    EXPECT_NE(help.out.find("a second line says to download it again"), std::string::npos);
}

}  // namespace
