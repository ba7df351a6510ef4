#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "rosterdb/rosterdb.h"
#include "support/roster_fixture.h"

namespace {

// Every carried table with records in and around its ranges, the tables the merge leaves
// alone (1, 2, 3 and 8 with records where a carried range would be, a negative table number,
// one past the directory), all at positions equal to their numbers.
FixtureLayout installedTablesLayout() {
    return {{{0, 56, 16},
             {1, 60, 16},
             {2, 10, 4},
             {3, 2400, 8},
             {4, 5, 12},
             {5, 7, 20},
             {6, 3, 9},
             {7, 58, 24},
             {8, 2400, 8},
             {9, 2328, 8},
             {-1, 60, 8},
             {25, 60, 8}},
            1};
}

// The same tables with other contents; some hold more records than the installed ones.
FixtureLayout updateLayout() {
    FixtureLayout layout = installedTablesLayout();
    layout.seed = 2;
    layout.tables[0].recordCount = 60;
    layout.tables[5].recordCount = 10;
    layout.tables[9].recordCount = 2330;
    return layout;
}

FixtureImage build(FixtureLayout layout) {
    return buildRosterImage(layout);
}

struct Carried {
    int table;
    int first;
    int count;
};

bool operator==(const Carried& a, const Carried& b) {
    return a.table == b.table && a.first == b.first && a.count == b.count;
}

// "table 9: records 2228 to 2327", as a log would show them.
std::ostream& operator<<(std::ostream& out, const Carried& range) {
    return out << "table " << range.table << ": records " << range.first << " to "
               << range.first + range.count - 1;
}

constexpr Carried table0{0, 54, 2};
constexpr Carried table4{4, 0, 5};
constexpr Carried table5{5, 0, 7};
constexpr Carried table6{6, 0, 3};
constexpr Carried table7{7, 54, 2};
constexpr Carried table9{9, 2228, 100};

// The update as it must look after the given ranges went across. Table 9's records keep
// every bit but the low 6 of their first byte (the low bits of the little-endian first
// word), and a code below 54 there reads 57.
FixtureImage expectedUpdate(const FixtureImage& installed, FixtureImage update,
                            const std::vector<Carried>& carried) {
    for (const Carried& range : carried) {
        std::size_t recordSize =
            static_cast<std::size_t>(getInt32(installed, entryAt(range.table) + recordSizeAt));
        std::size_t from = recordAt(installed, range.table, range.first);
        std::size_t to = recordAt(update, range.table, range.first);
        std::size_t size = recordSize * static_cast<std::size_t>(range.count);
        std::memcpy(update.data() + to, installed.data() + from, size);
        if (range.table == 9) {
            for (std::size_t at = to; at < to + size; at += 8) {
                if ((update[at] & 0x3F) < 54) {
                    update[at] = static_cast<std::uint8_t>((update[at] & 0xC0) | 57);
                }
            }
        }
    }
    return update;
}

struct MergeResult {
    bool ok;
    FixtureImage installedAfter;
    FixtureImage updateAfter;
    std::vector<Carried> reported;  // what carryOver's report listed
    std::string reason;             // the merge's failure text
    FailureKind kind;               // and its kind
};

MergeResult merge(const FixtureImage& installed, const FixtureImage& update,
                  const char* updateMode = "r+b") {
    FixtureStream installedFile = openFixtureStream("installed", installed, "rb");
    FixtureStream updateFile = openFixtureStream("update", update, updateMode);
    MergeResult result{false, {}, {}, {}, {}, FailureKind::None};
    Failure failure;
    RosterHeader* installedHeader = readRosterHeader(installedFile.stream, failure);
    RosterHeader* updateHeader = readRosterHeader(updateFile.stream, failure);
    EXPECT_NE(installedHeader, nullptr);
    EXPECT_NE(updateHeader, nullptr);
    if (installedHeader != nullptr && updateHeader != nullptr) {
        CarryOverReport report;
        report.count = -1;  // the merge must set it
        result.ok = carryOver(installedFile.stream, installedHeader, updateFile.stream,
                              updateHeader, &report, failure);
        result.reason = failure.text;
        result.kind = failure.kind;
        EXPECT_GE(report.count, 0);
        for (int k = 0; k < report.count && k < rosterTableSlots; ++k) {
            const CarriedRange& range = report.ranges[k];
            result.reported.push_back({range.table, range.first, range.count});
        }
    }
    releaseRosterHeader(installedHeader);
    releaseRosterHeader(updateHeader);
    std::fclose(installedFile.stream);
    installedFile.stream = nullptr;
    std::fclose(updateFile.stream);
    updateFile.stream = nullptr;
    result.installedAfter = readFixtureFile(installedFile.path);
    result.updateAfter = readFixtureFile(updateFile.path);
    closeFixtureStream(installedFile);
    closeFixtureStream(updateFile);
    return result;
}

// Equal images, or where the first difference lies (printing whole images helps nobody).
::testing::AssertionResult sameBytes(const FixtureImage& actual, const FixtureImage& expected) {
    if (actual.size() != expected.size()) {
        return ::testing::AssertionFailure()
               << "size " << actual.size() << ", expected " << expected.size();
    }
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (actual[i] != expected[i]) {
            return ::testing::AssertionFailure()
                   << "first difference at byte " << i << ": " << int{actual[i]} << ", expected "
                   << int{expected[i]};
        }
    }
    return ::testing::AssertionSuccess();
}

// Table 9 on the way from the installed file: 0x105 (code 5) and 0xF7 (code 55) at the start
// of the range.
FixtureImage installedWithKnownCodes(FixtureLayout layout = installedTablesLayout()) {
    FixtureImage image = build(layout);
    putInt32(image, recordAt(image, 9, 2228), 0x105);
    putInt32(image, recordAt(image, 9, 2229), 0xF7);
    return image;
}

// Tables 4 to 6 are most of a real database and go across a part at a time: the second case's
// table 5 of about 2.5 MiB in records of 1009 bytes (no part ends on a record's edge), at
// another offset in each file, must arrive whole, with the bytes after it in the update
// untouched.
TEST(CarryOver, CarriesEveryRangeOfTheRulesAndNothingElse) {
    struct Case {
        const char* name;
        FixtureLayout installed;
        FixtureLayout update;
        Carried table5;
    } cases[] = {
        {"the fixture's tables", installedTablesLayout(), updateLayout(), table5},
        {"a table larger than the part moved at a time",
         [] {
             FixtureLayout l = installedTablesLayout();
             l.tables[5] = {5, 2600, 1009};
             return l;
         }(),
         [] {
             FixtureLayout l = updateLayout();
             l.tables[1].recordCount = 61;
             l.tables[5] = {5, 2601, 1009};
             return l;
         }(),
         {5, 0, 2600}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureImage installed = installedWithKnownCodes(c.installed);
        FixtureImage update = build(c.update);
        const std::vector<Carried> carried{table0, table4, c.table5, table6, table7, table9};

        MergeResult result = merge(installed, update);

        EXPECT_TRUE(result.ok) << result.reason;
        EXPECT_TRUE(sameBytes(result.installedAfter, installed));
        EXPECT_TRUE(sameBytes(result.updateAfter, expectedUpdate(installed, update, carried)));
        EXPECT_EQ(result.reported, carried);
        EXPECT_EQ(getInt32(result.updateAfter, recordAt(update, 9, 2228)), 0x139);
        EXPECT_EQ(getInt32(result.updateAfter, recordAt(update, 9, 2229)), 0xF7);
    }
}

// Positions 0 to 3 name tables 9, 3, 0 and 0; entries 4 to 11 are not in use. Each range is
// found through the entry its number names (table 9's range lies only in entry 9), and a
// number named twice is carried twice to the same result.
TEST(CarryOver, FindsEachRangeThroughTheTableNumberNotThePosition) {
    FixtureImage installed = build(installedTablesLayout());
    putInt32(installed, tableCountAt, 4);
    putInt32(installed, entryAt(0) + tableIdAt, 9);
    putInt32(installed, entryAt(1) + tableIdAt, 3);
    putInt32(installed, entryAt(2) + tableIdAt, 0);
    putInt32(installed, entryAt(3) + tableIdAt, 0);
    FixtureImage update = build(updateLayout());

    MergeResult result = merge(installed, update);

    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(sameBytes(result.updateAfter, expectedUpdate(installed, update, {table9, table0})));
    EXPECT_EQ(result.reported, (std::vector<Carried>{table9, table0, table0}));
}

TEST(CarryOver, CarriesNothingFromADirectoryWithoutCarriedTables) {
    struct Case {
        const char* name;
        std::int32_t tableCount;
        std::vector<std::int32_t> tableIds;  // from position 0
    } cases[] = {
        {"tableCount 0", 0, {}},
        {"tableCount -1", -1, {}},
        {"tableCount INT32_MIN", INT32_MIN, {}},
        {"only tables without a rule", 6, {1, 2, 3, 8, -1, 25}},
        {"numbers one off the carried ones", 4, {10, 19, 20, -9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureImage installed = build(installedTablesLayout());
        putInt32(installed, tableCountAt, c.tableCount);
        for (std::size_t i = 0; i < c.tableIds.size(); ++i) {
            putInt32(installed, entryAt(static_cast<int>(i)) + tableIdAt, c.tableIds[i]);
        }
        FixtureImage update = build(updateLayout());

        MergeResult result = merge(installed, update);

        EXPECT_TRUE(result.ok);
        EXPECT_TRUE(sameBytes(result.updateAfter, update));
        EXPECT_TRUE(result.reported.empty());
    }
}

// Installed tables 4 to 6 without records are skipped before anything is checked: not even a
// record size that differs from the update's, or an update table without records, fails.
TEST(CarryOver, SkipsTables4To6WithoutRecords) {
    FixtureLayout installedTables = installedTablesLayout();
    installedTables.tables[4].recordCount = 0;
    installedTables.tables[4].recordSize = 13;
    installedTables.tables[5].recordCount = 0;
    installedTables.tables[6].recordCount = 0;
    FixtureImage installed = build(installedTables);
    putInt32(installed, entryAt(5) + recordCountAt, -3);
    FixtureLayout updateTables = updateLayout();
    updateTables.tables[6].recordCount = 0;
    FixtureImage update = build(updateTables);

    MergeResult result = merge(installed, update);

    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(
        sameBytes(result.updateAfter, expectedUpdate(installed, update, {table0, table7, table9})));
    EXPECT_EQ(result.reported, (std::vector<Carried>{table0, table7, table9}));
}

// The merge stops at the first range that cannot go across; the ranges before it stay
// written, the ones after it are never carried.
TEST(CarryOver, StopsAtTheFirstFailingRangeKeepingTheRangesBefore) {
    // Where installed table 5's records start, for a claim that runs from there past the file.
    const long long table5At =
        static_cast<long long>(recordAt(build(installedTablesLayout()), 5, 0));
    struct Case {
        const char* name;
        FixtureImage (*installed)();
        FixtureImage (*update)();
        std::vector<Carried> written;
        std::string reason;
    } cases[] = {
        {"installed table 9 with 2327 records",
         [] {
             FixtureLayout l = installedTablesLayout();
             l.tables[9].recordCount = 2327;
             return build(l);
         },
         nullptr,
         {table0, table4, table5, table6, table7},
         "table 9's records 2228 to 2327 lie past its 2327 records in the installed database"},
        {"update table 9 with 2327 records",
         nullptr,
         [] {
             FixtureLayout l = updateLayout();
             l.tables[9].recordCount = 2327;
             return build(l);
         },
         {table0, table4, table5, table6, table7},
         "table 9's records 2228 to 2327 lie past its 2327 records in the update"},
        {"update table 5 smaller than the installed one",
         nullptr,
         [] {
             FixtureLayout l = updateLayout();
             l.tables[5].recordCount = 6;
             return build(l);
         },
         {table0, table4},
         "table 5's records 0 to 6 lie past its 6 records in the update"},
        {"table 7 records of 24 and 25 bytes",
         nullptr,
         [] {
             FixtureLayout l = updateLayout();
             l.tables[7].recordSize = 25;
             return build(l);
         },
         {table0, table4, table5, table6},
         "table 7's record size differs: 24 bytes in the installed database, 25 in the update"},
        {"table 9 records of 16 bytes in both",
         [] {
             FixtureLayout l = installedTablesLayout();
             l.tables[9].recordSize = 16;
             return build(l);
         },
         [] {
             FixtureLayout l = updateLayout();
             l.tables[9].recordSize = 16;
             return build(l);
         },
         {table0, table4, table5, table6, table7},
         "table 9's records are 16 bytes, not the 8 its codes are kept in"},
        {"update table 0 without record 55",
         nullptr,
         [] {
             FixtureLayout l = updateLayout();
             l.tables[0].recordCount = 55;
             return build(l);
         },
         {},
         "table 0's records 54 to 55 lie past its 55 records in the update"},
        // A small file whose directory claims a table of 2 GiB: refused against the file's
        // size before a block that large is asked for.
        {"installed table 5 claims 2 GB",
         [] {
             FixtureImage image = build(installedTablesLayout());
             putInt32(image, entryAt(5) + recordCountAt, 100000000);
             return image;
         },
         [] {
             FixtureImage image = build(updateLayout());
             putInt32(image, entryAt(5) + recordCountAt, 100000000);
             return image;
         },
         {table0, table4},
         "table 5's records 0 to 99999999 end at byte " + std::to_string(table5At + 2000000000LL) +
             ", past the end of the " + std::to_string(build(installedTablesLayout()).size()) +
             "-byte file in the installed database"},
        // The update's table 4 placed near 2 GiB: writing there would grow the small update.
        {"update table 4 near 2 GiB",
         nullptr,
         [] {
             FixtureImage image = build(updateLayout());
             putInt32(image, entryAt(4) + dataOffsetAt, 0x7FFFFF00);
             return image;
         },
         {table0},
         "table 4's records 0 to 4 end at byte " + std::to_string(0x7FFFFF00 + 5 * 12) +
             ", past the end of the " + std::to_string(build(updateLayout()).size()) +
             "-byte file in the update"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureImage installed =
            c.installed != nullptr ? c.installed() : build(installedTablesLayout());
        FixtureImage update = c.update != nullptr ? c.update() : build(updateLayout());

        MergeResult result = merge(installed, update);

        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(result.kind, FailureKind::Other);
        EXPECT_EQ(result.reported, c.written);
        EXPECT_TRUE(sameBytes(result.installedAfter, installed));
        EXPECT_TRUE(sameBytes(result.updateAfter, expectedUpdate(installed, update, c.written)));
    }
}

TEST(CarryOver, FailsWhenTheUpdateCannotBeWritten) {
    FixtureImage installed = build(installedTablesLayout());
    FixtureImage update = build(updateLayout());

    MergeResult result = merge(installed, update, "rb");

    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(sameBytes(result.updateAfter, update));
    EXPECT_TRUE(result.reported.empty());
    // The C library's own reason follows what was being written where.
    std::string start = "unable to write table 0's records 54 to 55 to the update: ";
    EXPECT_EQ(result.reason.substr(0, start.size()), start);
    EXPECT_GT(result.reason.size(), start.size());
}

TEST(CarryOver, RefusesMissingHeaders) {
    CarryOverReport report;
    report.count = 3;
    Failure failure;
    EXPECT_FALSE(carryOver(nullptr, nullptr, nullptr, nullptr, &report, failure));
    EXPECT_EQ(report.count, 0);
    EXPECT_STREQ(failure.text, "no header for the installed database");
    EXPECT_EQ(failure.kind, FailureKind::Other);
    EXPECT_FALSE(carryOver(nullptr, nullptr, nullptr, nullptr, nullptr, failure));
}

// What the update alone is judged on before a merge is what the merge itself fails on, in the
// same words, so the merge never stops part-way on it: for each update, the check refuses it
// with the reason the merge gives for the update (less the file it names), and an update the
// check accepts merges.
TEST(CheckMergeNeeds, RefusesExactlyWhatTheMergeWouldFailOnInTheUpdate) {
    struct Case {
        const char* name;
        void (*change)(FixtureLayout&);
    } cases[] = {
        {"as shipped", [](FixtureLayout&) {}},
        {"table 0 of 55 records", [](FixtureLayout& l) { l.tables[0].recordCount = 55; }},
        {"table 7 of 55 records", [](FixtureLayout& l) { l.tables[7].recordCount = 55; }},
        {"table 9 of 2000 records", [](FixtureLayout& l) { l.tables[9].recordCount = 2000; }},
        {"table 9 of 2327 records", [](FixtureLayout& l) { l.tables[9].recordCount = 2327; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureLayout layout = updateLayout();
        c.change(layout);
        FixtureImage update = build(layout);
        FixtureStream updateFile = openFixtureStream("update", update, "rb");
        Failure failure;
        RosterHeader* header = readRosterHeader(updateFile.stream, failure);
        ASSERT_NE(header, nullptr);
        bool met = checkMergeNeeds(updateFile.stream, header, failure);
        std::string needs = met ? "" : failure.text;
        releaseRosterHeader(header);
        closeFixtureStream(updateFile);

        MergeResult result = merge(build(installedTablesLayout()), update);
        EXPECT_EQ(result.ok, met);
        if (!met) {
            EXPECT_EQ(result.reason, needs + " in the update");
        }
    }
}

// The block is exactly count x 8 bytes, so AddressSanitizer sees any step past it.
TEST(RemapLowCodes, ReplacesCodesBelow54With57AndKeepsEveryOtherBit) {
    struct Case {
        std::uint32_t word;
        std::uint32_t expected;
    } cases[] = {
        {0x105, 0x139},                      // code 5
        {0xF7, 0xF7},                        // code 55
        {53, 57},                            // the highest code replaced
        {54, 54},                            // the lowest code kept
        {0, 57},                             // code 0
        {63, 63},                            // the highest code
        {0xFFFFFFC0, 0xFFFFFFF9},            // code 0 under all upper bits
        {0x80000035, 0x80000039},            // code 53 under the top bit
        {0xFFFFFFFF, 0xFFFFFFFF},            // code 63 under all upper bits
        {0xABCDEF40 | 57, 0xABCDEF40 | 57},  // already 57
    };
    const std::int32_t count = static_cast<std::int32_t>(std::size(cases));
    RecordBlock* block = static_cast<RecordBlock*>(std::malloc(8 * std::size(cases)));
    ASSERT_NE(block, nullptr);
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        // Little-endian words; the second word carries a code that must not be touched.
        std::uint32_t second = 0x12345605;
        for (std::size_t b = 0; b < 4; ++b) {
            block[8 * k + b] = static_cast<std::uint8_t>(cases[k].word >> (8 * b));
            block[8 * k + 4 + b] = static_cast<std::uint8_t>(second >> (8 * b));
        }
    }

    remapLowCodes(block, count);

    for (std::size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(std::to_string(cases[k].word));
        std::uint32_t first = 0;
        std::uint32_t second = 0;
        for (std::size_t b = 0; b < 4; ++b) {
            first |= static_cast<std::uint32_t>(block[8 * k + b]) << (8 * b);
            second |= static_cast<std::uint32_t>(block[8 * k + 4 + b]) << (8 * b);
        }
        EXPECT_EQ(first, cases[k].expected);
        EXPECT_EQ(second, 0x12345605u);
    }
    std::free(block);
}

TEST(RemapLowCodes, TouchesNothingForNoRecords) {
    RecordBlock record[8] = {5, 0, 0, 0, 5, 0, 0, 0};
    remapLowCodes(record, 0);
    remapLowCodes(record, -1);
    remapLowCodes(nullptr, 3);
    EXPECT_EQ(record[0], 5);
}

}  // namespace
