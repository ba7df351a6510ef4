#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rosterdb/rosterdb.h"
#include "support/roster_fixture.h"

namespace {

// A stream on a fixture image, closed and deleted at the end of the test.
struct OpenImage {
    FixtureStream fixture;
    OpenImage(const FixtureImage& image, const char* mode = "r+b")
        : fixture(openFixtureStream("records", image, mode)) {}
    ~OpenImage() {
        closeFixtureStream(fixture);
    }
    std::FILE* stream() const {
        return fixture.stream;
    }
};

FixtureImage headerOnly() {
    return buildRosterImage({{}, 1});
}

TEST(ReadRosterHeader, AcceptsOrRejectsByLengthFormatTagAndTableCount) {
    struct Case {
        const char* name;
        void (*damage)(FixtureImage&);
        bool accepted;
    } cases[] = {
        {"688 bytes, no tables", [](FixtureImage&) {}, true},
        {"687 bytes", [](FixtureImage& i) { i.resize(687); }, false},
        {"empty file", [](FixtureImage& i) { i.clear(); }, false},
        {"formatTag 39", [](FixtureImage& i) { putUint16(i, formatTagAt, 39); }, false},
        {"formatTag 38 byte-swapped", [](FixtureImage& i) { putUint16(i, formatTagAt, 0x2600); },
         false},
        {"headerFlags 1", [](FixtureImage& i) { putUint16(i, headerFlagsAt, 1); }, true},
        {"tableCount 20", [](FixtureImage& i) { putInt32(i, tableCountAt, 20); }, true},
        {"tableCount 21", [](FixtureImage& i) { putInt32(i, tableCountAt, 21); }, false},
        {"tableCount INT32_MAX", [](FixtureImage& i) { putInt32(i, tableCountAt, INT32_MAX); },
         false},
        {"tableCount 0", [](FixtureImage& i) { putInt32(i, tableCountAt, 0); }, true},
        {"tableCount -1", [](FixtureImage& i) { putInt32(i, tableCountAt, -1); }, true},
        {"tableCount INT32_MIN", [](FixtureImage& i) { putInt32(i, tableCountAt, INT32_MIN); },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureImage image = headerOnly();
        c.damage(image);
        OpenImage file(image, "rb");
        ASSERT_NE(file.stream(), nullptr);
        RosterHeader* header = readRosterHeader(file.stream());
        EXPECT_EQ(header != nullptr, c.accepted);
        if (header != nullptr) {
            // The block is the file's first 688 bytes, unchanged.
            EXPECT_EQ(std::memcmp(header, image.data(), rosterHeaderSize), 0);
        }
        releaseRosterHeader(header);
    }
}

TEST(ReadRosterHeader, ReadsTheDirectoryAsStored) {
    FixtureImage image = buildRosterImage({{{3, 56, 12}, {9, 0, 8}}, 1});
    putUint16(image, headerFlagsAt, 1);
    OpenImage file(image);
    RosterHeader* header = readRosterHeader(file.stream());
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->headerFlags, 1);
    EXPECT_EQ(header->formatTag, 38);
    EXPECT_EQ(header->tableCount, 2);
    EXPECT_EQ(header->tables[0].tableId, 3);
    EXPECT_EQ(header->tables[0].recordCount, 56);
    EXPECT_EQ(header->tables[0].recordSize, 12);
    EXPECT_EQ(header->tables[0].dataOffset, 688);
    EXPECT_EQ(header->tables[1].tableId, 9);
    EXPECT_EQ(header->tables[1].dataOffset, 688 + 56 * 12);
    releaseRosterHeader(header);
}

// Table 0 has 56 records, table 1 has 55; table 2 is last in the file.
FixtureLayout rangeLayout() {
    return {{{0, 56, 12}, {1, 55, 12}, {2, 10, 5}}, 7};
}

struct Range {
    std::int32_t table;
    std::int32_t first;
    std::int32_t count;
};

TEST(ReadRecords, ReadsARangeOnlyWhenItLiesInTheTableAndTheFile) {
    struct Case {
        const char* name;
        Range range;
        std::size_t cutFromEnd;
        bool read;
    } cases[] = {
        {"records 54-55 of 56", {0, 54, 2}, 0, true},
        {"records 54-55 of 55", {1, 54, 2}, 0, false},
        {"the whole table", {0, 0, 56}, 0, true},
        {"the last record", {1, 54, 1}, 0, true},
        {"one past the last record", {0, 56, 1}, 0, false},
        {"one record too many", {0, 0, 57}, 0, false},
        {"the last table whole, file complete", {2, 0, 10}, 0, true},
        {"the last record ends past the file", {2, 9, 1}, 1, false},
        {"records before the cut", {2, 0, 9}, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureImage image = buildRosterImage(rangeLayout());
        FixtureImage stored(image.begin(), image.end() - static_cast<long>(c.cutFromEnd));
        OpenImage file(stored, "rb");
        RosterHeader* header = readRosterHeader(file.stream());
        ASSERT_NE(header, nullptr);
        RecordBlock* block =
            readRecords(file.stream(), header, c.range.table, c.range.first, c.range.count);
        EXPECT_EQ(block != nullptr, c.read);
        if (block != nullptr) {
            std::size_t at = recordAt(image, c.range.table, c.range.first);
            std::size_t size = static_cast<std::size_t>(c.range.count) *
                               static_cast<std::size_t>(header->tables[c.range.table].recordSize);
            EXPECT_EQ(std::memcmp(block, image.data() + at, size), 0);
        }
        releaseRecords(block);
        releaseRosterHeader(header);
    }
}

TEST(WriteRecords, ChangesExactlyTheRangesBytes) {
    FixtureImage before = buildRosterImage(rangeLayout());
    OpenImage file(before);
    RosterHeader* header = readRosterHeader(file.stream());
    ASSERT_NE(header, nullptr);
    std::vector<RecordBlock> block(2 * 12, 0xA5);

    ASSERT_TRUE(writeRecords(file.stream(), header, 0, 54, 2, block.data()));

    FixtureImage after = streamContents(file.stream());
    ASSERT_EQ(after.size(), before.size());
    std::size_t start = recordAt(before, 0, 54);
    for (std::size_t i = 0; i < after.size(); ++i) {
        bool inRange = i >= start && i < start + block.size();
        ASSERT_EQ(after[i], inRange ? 0xA5 : before[i]) << "byte " << i;
    }
    releaseRosterHeader(header);
}

TEST(WriteRecords, LeavesTheStreamUsableForTheNextRange) {
    FixtureImage image = buildRosterImage(rangeLayout());
    OpenImage file(image);
    RosterHeader* header = readRosterHeader(file.stream());
    ASSERT_NE(header, nullptr);
    std::vector<RecordBlock> ones(12, 0x11);
    std::vector<RecordBlock> twos(5 * 3, 0x22);

    ASSERT_TRUE(writeRecords(file.stream(), header, 1, 3, 1, ones.data()));
    RecordBlock* back = readRecords(file.stream(), header, 1, 3, 1);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::memcmp(back, ones.data(), ones.size()), 0);
    releaseRecords(back);
    ASSERT_TRUE(writeRecords(file.stream(), header, 2, 7, 3, twos.data()));

    FixtureImage after = streamContents(file.stream());
    EXPECT_EQ(after[recordAt(image, 1, 3)], 0x11);
    EXPECT_EQ(after[recordAt(image, 2, 9) + 4], 0x22);
    EXPECT_EQ(after.size(), image.size());
    releaseRosterHeader(header);
}

TEST(WriteRecords, FailsWhenTheStreamCannotBeWritten) {
    FixtureImage image = buildRosterImage(rangeLayout());
    OpenImage file(image, "rb");
    RosterHeader* header = readRosterHeader(file.stream());
    ASSERT_NE(header, nullptr);
    std::vector<RecordBlock> block(2 * 12, 0xA5);
    EXPECT_FALSE(writeRecords(file.stream(), header, 0, 54, 2, block.data()));
    EXPECT_EQ(readFixtureFile(file.fixture.path), image);
    releaseRosterHeader(header);
}

// Each range and directory entry here would, taken at face value, move bytes outside the
// table's records or outside a buffer. Both operations must refuse them before any seek, read
// or write: the stream's position and the file stay as they were.
TEST(RecordRanges, RefuseUnusableRangesAndDirectoriesWithoutTouchingTheFile) {
    struct Case {
        const char* name;
        Range range;
        void (*damage)(FixtureImage&);  // on table 0: 56 records of 12 bytes
    } cases[] = {
        {"table -1", {-1, 0, 1}, nullptr},
        {"table 20", {20, 0, 1}, nullptr},
        {"first -1", {0, -1, 2}, nullptr},
        {"count -1", {0, 54, -1}, nullptr},
        {"count 0", {0, 54, 0}, nullptr},
        {"first + count beyond 32 bits",
         {0, INT32_MAX, 2},
         [](FixtureImage& i) { putInt32(i, entryAt(0) + recordCountAt, INT32_MAX); }},
        {"recordSize 0",
         {0, 54, 2},
         [](FixtureImage& i) { putInt32(i, entryAt(0) + recordSizeAt, 0); }},
        {"recordSize -8",
         {0, 54, 2},
         [](FixtureImage& i) { putInt32(i, entryAt(0) + recordSizeAt, -8); }},
        {"negative dataOffset",
         {0, 0, 1},
         [](FixtureImage& i) { putInt32(i, entryAt(0) + dataOffsetAt, -12); }},
        {"range end wraps past 2^31",
         {0, 0, 2},
         [](FixtureImage& i) { putInt32(i, entryAt(0) + dataOffsetAt, 0x7FFFFFF0); }},
        {"start offset wraps to inside the file",
         {0, 256, 1},
         [](FixtureImage& i) {
             putInt32(i, entryAt(0) + recordCountAt, 300);
             putInt32(i, entryAt(0) + recordSizeAt, 0x01000000);  // 256 x 2^24 = 2^32
         }},
        {"recordSize x count of 2^31",
         {0, 0, 8},
         [](FixtureImage& i) { putInt32(i, entryAt(0) + recordSizeAt, 0x10000000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureImage image = buildRosterImage(rangeLayout());
        if (c.damage != nullptr) {
            c.damage(image);
        }
        OpenImage file(image);
        RosterHeader* header = readRosterHeader(file.stream());
        ASSERT_NE(header, nullptr);
        ASSERT_EQ(std::fseek(file.stream(), 5, SEEK_SET), 0);
        // Big enough for any range a correct refusal lets through: none.
        std::vector<RecordBlock> block(2 * 12, 0xA5);

        EXPECT_EQ(readRecords(file.stream(), header, c.range.table, c.range.first, c.range.count),
                  nullptr);
        EXPECT_EQ(std::ftell(file.stream()), 5);
        EXPECT_FALSE(writeRecords(file.stream(), header, c.range.table, c.range.first,
                                  c.range.count, block.data()));
        EXPECT_EQ(std::ftell(file.stream()), 5);
        EXPECT_EQ(streamContents(file.stream()), image);
        releaseRosterHeader(header);
    }
}

TEST(RecordRanges, RefuseMissingStreamHeaderOrBlock) {
    FixtureImage image = buildRosterImage(rangeLayout());
    OpenImage file(image);
    RosterHeader* header = readRosterHeader(file.stream());
    ASSERT_NE(header, nullptr);
    std::vector<RecordBlock> block(2 * 12, 0xA5);
    EXPECT_EQ(readRosterHeader(nullptr), nullptr);
    EXPECT_EQ(readRecords(nullptr, header, 0, 54, 2), nullptr);
    EXPECT_EQ(readRecords(file.stream(), nullptr, 0, 54, 2), nullptr);
    EXPECT_FALSE(writeRecords(nullptr, header, 0, 54, 2, block.data()));
    EXPECT_FALSE(writeRecords(file.stream(), nullptr, 0, 54, 2, block.data()));
    EXPECT_FALSE(writeRecords(file.stream(), header, 0, 54, 2, nullptr));
    EXPECT_EQ(streamContents(file.stream()), image);
    releaseRosterHeader(header);
}

}  // namespace
