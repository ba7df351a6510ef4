#include <gtest/gtest.h>

#include <cerrno>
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

// A failure already holding some other refusal, so a check sees what the next call left.
Failure staleFailure() {
    Failure failure;
    EXPECT_EQ(readRosterHeader(nullptr, failure), nullptr);
    return failure;
}

// Reads the header of a stream that holds one.
RosterHeader* headerOf(std::FILE* stream) {
    Failure failure;
    RosterHeader* header = readRosterHeader(stream, failure);
    EXPECT_NE(header, nullptr) << failureText(failure);
    return header;
}

FixtureImage headerOnly() {
    return buildRosterImage({{}, 1});
}

TEST(ReadRosterHeader, AcceptsOrRejectsByLengthFormatTagAndTableCount) {
    struct Case {
        const char* name;
        void (*damage)(FixtureImage&);
        const char* refusal;  // null when the header is accepted
    } cases[] = {
        {"688 bytes, no tables", [](FixtureImage&) {}, nullptr},
        {"687 bytes", [](FixtureImage& i) { i.resize(687); },
         "the file is 687 bytes, shorter than the 688-byte header"},
        {"empty file", [](FixtureImage& i) { i.clear(); },
         "the file is 0 bytes, shorter than the 688-byte header"},
        {"formatTag 39", [](FixtureImage& i) { putUint16(i, formatTagAt, 39); },
         "formatTag is 39, not 38"},
        {"formatTag 38 byte-swapped", [](FixtureImage& i) { putUint16(i, formatTagAt, 0x2600); },
         "formatTag is 9728, not 38"},
        {"headerFlags 1", [](FixtureImage& i) { putUint16(i, headerFlagsAt, 1); }, nullptr},
        {"tableCount 20", [](FixtureImage& i) { putInt32(i, tableCountAt, 20); }, nullptr},
        {"tableCount 21", [](FixtureImage& i) { putInt32(i, tableCountAt, 21); },
         "tableCount is 21, more than the 20 directory entries"},
        {"tableCount INT32_MAX", [](FixtureImage& i) { putInt32(i, tableCountAt, INT32_MAX); },
         "tableCount is 2147483647, more than the 20 directory entries"},
        {"tableCount 0", [](FixtureImage& i) { putInt32(i, tableCountAt, 0); }, nullptr},
        {"tableCount -1", [](FixtureImage& i) { putInt32(i, tableCountAt, -1); }, nullptr},
        {"tableCount INT32_MIN", [](FixtureImage& i) { putInt32(i, tableCountAt, INT32_MIN); },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureImage image = headerOnly();
        c.damage(image);
        OpenImage file(image, "rb");
        ASSERT_NE(file.stream(), nullptr);
        Failure failure = staleFailure();
        RosterHeader* header = readRosterHeader(file.stream(), failure);
        EXPECT_EQ(header != nullptr, c.refusal == nullptr);
        if (c.refusal != nullptr) {
            EXPECT_STREQ(failure.text, c.refusal);
            EXPECT_EQ(failure.kind, FailureKind::Other);
            EXPECT_EQ(failure.code, 0u);
        }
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
    RosterHeader* header = headerOf(file.stream());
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
        RosterHeader* header = headerOf(file.stream());
        ASSERT_NE(header, nullptr);
        Failure failure;
        RecordBlock* block = readRecords(file.stream(), header, c.range.table, c.range.first,
                                         c.range.count, failure);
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
    RosterHeader* header = headerOf(file.stream());
    ASSERT_NE(header, nullptr);
    std::vector<RecordBlock> block(2 * 12, 0xA5);

    Failure failure;
    ASSERT_TRUE(writeRecords(file.stream(), header, 0, 54, 2, block.data(), failure));
    EXPECT_EQ(failure.kind, FailureKind::None);

    FixtureImage after = streamContents(file.stream());
    ASSERT_EQ(after.size(), before.size());
    std::size_t start = recordAt(before, 0, 54);
    for (std::size_t i = 0; i < after.size(); ++i) {
        bool inRange = i >= start && i < start + block.size();
        ASSERT_EQ(after[i], inRange ? 0xA5 : before[i]) << "byte " << i;
    }
    releaseRosterHeader(header);
}

TEST(WriteRecords, NeverWritesIntoTheHeader) {
    // An entry past tableCount is not judged by the update check, and the merge locates a range
    // by table number: such an entry may point into the header, which must stay as it is.
    for (std::int32_t offset : {0, 100, 687 - 24}) {
        SCOPED_TRACE(offset);
        FixtureImage before = buildRosterImage(rangeLayout());
        putInt32(before, entryAt(0) + dataOffsetAt, offset - 54 * 12);
        OpenImage file(before);
        RosterHeader* header = headerOf(file.stream());
        ASSERT_NE(header, nullptr);
        std::vector<RecordBlock> block(2 * 12, 0xA5);

        Failure failure;
        EXPECT_FALSE(writeRecords(file.stream(), header, 0, 54, 2, block.data(), failure));
        EXPECT_NE(std::string(failure.text).find("inside the 688-byte header"), std::string::npos)
            << failure.text;
        EXPECT_EQ(streamContents(file.stream()), before);
        releaseRosterHeader(header);
    }
}

TEST(WriteRecords, LeavesTheStreamUsableForTheNextRange) {
    FixtureImage image = buildRosterImage(rangeLayout());
    OpenImage file(image);
    RosterHeader* header = headerOf(file.stream());
    ASSERT_NE(header, nullptr);
    std::vector<RecordBlock> ones(12, 0x11);
    std::vector<RecordBlock> twos(5 * 3, 0x22);

    Failure failure;
    ASSERT_TRUE(writeRecords(file.stream(), header, 1, 3, 1, ones.data(), failure));
    RecordBlock* back = readRecords(file.stream(), header, 1, 3, 1, failure);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::memcmp(back, ones.data(), ones.size()), 0);
    releaseRecords(back);
    ASSERT_TRUE(writeRecords(file.stream(), header, 2, 7, 3, twos.data(), failure));

    FixtureImage after = streamContents(file.stream());
    EXPECT_EQ(after[recordAt(image, 1, 3)], 0x11);
    EXPECT_EQ(after[recordAt(image, 2, 9) + 4], 0x22);
    EXPECT_EQ(after.size(), image.size());
    releaseRosterHeader(header);
}

TEST(WriteRecords, FailsWhenTheStreamCannotBeWritten) {
    FixtureImage image = buildRosterImage(rangeLayout());
    OpenImage file(image, "rb");
    RosterHeader* header = headerOf(file.stream());
    ASSERT_NE(header, nullptr);
    std::vector<RecordBlock> block(2 * 12, 0xA5);
    Failure failure;
    EXPECT_FALSE(writeRecords(file.stream(), header, 0, 54, 2, block.data(), failure));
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
        void (*damage)(FixtureImage&);  // on table 0: 56 records of 12 bytes at byte 688
        const char* reason;
    } cases[] = {
        {"table -1", {-1, 0, 1}, nullptr, "table -1 is outside the directory's 20 entries"},
        {"table 20", {20, 0, 1}, nullptr, "table 20 is outside the directory's 20 entries"},
        {"first -1", {0, -1, 2}, nullptr, "table 0's range starts at record -1, before the first"},
        {"count -1",
         {0, 54, -1},
         nullptr,
         "table 0's range of -1 records from record 54 holds nothing"},
        {"count 0",
         {0, 54, 0},
         nullptr,
         "table 0's range of 0 records from record 54 holds nothing"},
        {"first + count beyond 32 bits",
         {0, INT32_MAX, 2},
         [](FixtureImage& i) { putInt32(i, entryAt(0) + recordCountAt, INT32_MAX); },
         "table 0's records 2147483647 to 2147483648 lie past its 2147483647 records"},
        {"recordSize 0",
         {0, 54, 2},
         [](FixtureImage& i) { putInt32(i, entryAt(0) + recordSizeAt, 0); },
         "table 0's record size is 0 bytes"},
        {"recordSize -8",
         {0, 54, 2},
         [](FixtureImage& i) { putInt32(i, entryAt(0) + recordSizeAt, -8); },
         "table 0's record size is -8 bytes"},
        {"negative dataOffset",
         {0, 0, 1},
         [](FixtureImage& i) { putInt32(i, entryAt(0) + dataOffsetAt, -12); },
         "table 0's record 0 starts at byte -12, before the start of the file"},
        {"range end wraps past 2^31",
         {0, 0, 2},
         [](FixtureImage& i) { putInt32(i, entryAt(0) + dataOffsetAt, 0x7FFFFFF0); },
         "table 0's records 0 to 1 end at byte 2147483656, past the format's largest offset"},
        {"start offset wraps to inside the file",
         {0, 256, 1},
         [](FixtureImage& i) {
             putInt32(i, entryAt(0) + recordCountAt, 300);
             putInt32(i, entryAt(0) + recordSizeAt, 0x01000000);  // 256 x 2^24 = 2^32
         },
         // 688 + 2^32 + 2^24
         "table 0's record 256 ends at byte 4311745200, past the format's largest offset"},
        {"recordSize x count of 2^31",
         {0, 0, 8},
         [](FixtureImage& i) { putInt32(i, entryAt(0) + recordSizeAt, 0x10000000); },
         "table 0's records 0 to 7 end at byte 2147484336, past the format's largest offset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureImage image = buildRosterImage(rangeLayout());
        if (c.damage != nullptr) {
            c.damage(image);
        }
        OpenImage file(image);
        RosterHeader* header = headerOf(file.stream());
        ASSERT_NE(header, nullptr);
        ASSERT_EQ(std::fseek(file.stream(), 5, SEEK_SET), 0);
        // Big enough for any range a correct refusal lets through: none.
        std::vector<RecordBlock> block(2 * 12, 0xA5);

        Failure failure = staleFailure();
        EXPECT_EQ(readRecords(file.stream(), header, c.range.table, c.range.first, c.range.count,
                              failure),
                  nullptr);
        EXPECT_STREQ(failure.text, c.reason);
        EXPECT_EQ(failure.kind, FailureKind::Other);
        EXPECT_EQ(std::ftell(file.stream()), 5);
        failure = staleFailure();
        EXPECT_FALSE(writeRecords(file.stream(), header, c.range.table, c.range.first,
                                  c.range.count, block.data(), failure));
        EXPECT_STREQ(failure.text, c.reason);
        EXPECT_EQ(std::ftell(file.stream()), 5);
        EXPECT_EQ(streamContents(file.stream()), image);
        releaseRosterHeader(header);
    }
}

// A directory may claim far more than the file holds: a range is judged against the file's
// size before its block is allocated (the reason names the size, which the read never got to),
// and a write never grows the file towards where the directory claims the table lies.
TEST(RecordRanges, RefuseARangePastTheEndOfTheFile) {
    struct Case {
        const char* name;
        void (*damage)(FixtureImage&);
        Range range;
        const char* reason;
    } cases[] = {
        // 178956629 records of 12 bytes from byte 688.
        {"a 2 GiB table in a 2 KiB file",
         [](FixtureImage& i) { putInt32(i, entryAt(0) + recordCountAt, 0x7FFFF000 / 12); },
         {0, 0, 0x7FFFF000 / 12},
         "table 0's records 0 to 178956628 end at byte 2147480236, past the end of the 2070-byte "
         "file"},
        {"a table near 2 GiB",
         [](FixtureImage& i) { putInt32(i, entryAt(1) + dataOffsetAt, 0x7FFFFF00); },
         {1, 3, 1},
         "table 1's record 3 ends at byte 2147483440, past the end of the 2070-byte file"},
        {"one record past the end",
         [](FixtureImage& i) { i.pop_back(); },
         {2, 9, 1},
         "table 2's record 9 ends at byte 2070, past the end of the 2069-byte file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureImage image = buildRosterImage(rangeLayout());
        ASSERT_EQ(image.size(), 2070u);  // 688 + 56 x 12 + 55 x 12 + 10 x 5
        c.damage(image);
        OpenImage file(image);
        RosterHeader* header = headerOf(file.stream());
        ASSERT_NE(header, nullptr);

        Failure failure;
        EXPECT_EQ(readRecords(file.stream(), header, c.range.table, c.range.first, c.range.count,
                              failure),
                  nullptr);
        EXPECT_STREQ(failure.text, c.reason);
        // Writing only the first record of the range keeps the block small; where it lies past
        // the end, a write would grow the file.
        std::vector<RecordBlock> block(64, 0xA5);
        Range one{c.range.table, c.range.first + c.range.count - 1, 1};
        failure = staleFailure();
        EXPECT_FALSE(
            writeRecords(file.stream(), header, one.table, one.first, 1, block.data(), failure));
        EXPECT_NE(std::string(failure.text).find("past the end of the"), std::string::npos)
            << failure.text;
        EXPECT_EQ(streamContents(file.stream()), image);
        releaseRosterHeader(header);
    }
}

TEST(RecordRanges, RefuseMissingStreamHeaderOrBlock) {
    FixtureImage image = buildRosterImage(rangeLayout());
    OpenImage file(image);
    RosterHeader* header = headerOf(file.stream());
    ASSERT_NE(header, nullptr);
    std::vector<RecordBlock> block(2 * 12, 0xA5);
    Failure failure;
    EXPECT_EQ(readRosterHeader(nullptr, failure), nullptr);
    EXPECT_EQ(readRecords(nullptr, header, 0, 54, 2, failure), nullptr);
    EXPECT_EQ(readRecords(file.stream(), nullptr, 0, 54, 2, failure), nullptr);
    EXPECT_FALSE(writeRecords(nullptr, header, 0, 54, 2, block.data(), failure));
    EXPECT_FALSE(writeRecords(file.stream(), nullptr, 0, 54, 2, block.data(), failure));
    EXPECT_FALSE(writeRecords(file.stream(), header, 0, 54, 2, nullptr, failure));
    EXPECT_STREQ(failure.text, "no records to write to table 0");
    EXPECT_EQ(streamContents(file.stream()), image);
    releaseRosterHeader(header);
}

// Tables 0 to 2 at positions 0 to 2, in a file of 688 + 32 + 12 + 32 = 764 bytes.
FixtureImage updateImage() {
    return buildRosterImage({{{0, 4, 8}, {1, 3, 4}, {2, 2, 16}}, 3});
}

TEST(CheckRosterUpdate, RefusesADamagedUpdateWithTheReason) {
    struct Case {
        const char* name;
        void (*damage)(FixtureImage&);
        const char* refusal;  // null when the update may be installed
        UpdateFault fault;
    } cases[] = {
        {"intact", [](FixtureImage&) {}, nullptr, UpdateFault::None},
        {"headerFlags 1 (judged by the caller)",
         [](FixtureImage& i) { putUint16(i, headerFlagsAt, 1); }, nullptr, UpdateFault::None},
        {"empty", [](FixtureImage& i) { i.clear(); },
         "the file is 0 bytes, shorter than the 688-byte header", UpdateFault::CutShort},
        {"cut inside the header", [](FixtureImage& i) { i.resize(687); },
         "the file is 687 bytes, shorter than the 688-byte header", UpdateFault::CutShort},
        {"cut after the header", [](FixtureImage& i) { i.resize(688); },
         "table 0's records end at byte 720, past the end of the 688-byte file",
         UpdateFault::CutShort},
        {"cut inside the second table", [](FixtureImage& i) { i.resize(725); },
         "table 1's records end at byte 732, past the end of the 725-byte file",
         UpdateFault::CutShort},
        {"cut one byte short", [](FixtureImage& i) { i.pop_back(); },
         "table 2's records end at byte 764, past the end of the 763-byte file",
         UpdateFault::CutShort},
        {"formatTag 39", [](FixtureImage& i) { putUint16(i, formatTagAt, 39); },
         "formatTag is 39, not 38", UpdateFault::Damaged},
        {"tableCount 21", [](FixtureImage& i) { putInt32(i, tableCountAt, 21); },
         "tableCount is 21, more than the 20 directory entries", UpdateFault::Damaged},
        {"tableCount -1", [](FixtureImage& i) { putInt32(i, tableCountAt, -1); },
         "tableCount is -1, below 0", UpdateFault::Damaged},
        {"tableCount 0", [](FixtureImage& i) { putInt32(i, tableCountAt, 0); }, nullptr,
         UpdateFault::None},
        {"tableCount 20, the rest empty", [](FixtureImage& i) { putInt32(i, tableCountAt, 20); },
         nullptr, UpdateFault::None},
        {"a table at byte 0", [](FixtureImage& i) { putInt32(i, entryAt(1) + dataOffsetAt, 0); },
         "table 1's records start at byte 0, inside the 688-byte header", UpdateFault::Damaged},
        {"a table in the header's last byte",
         [](FixtureImage& i) { putInt32(i, entryAt(2) + dataOffsetAt, 687); },
         "table 2's records start at byte 687, inside the 688-byte header", UpdateFault::Damaged},
        {"a negative dataOffset",
         [](FixtureImage& i) { putInt32(i, entryAt(1) + dataOffsetAt, -12); },
         "table 1's records start at byte -12, before the start of the file", UpdateFault::Damaged},
        {"records of 0 bytes", [](FixtureImage& i) { putInt32(i, entryAt(0) + recordSizeAt, 0); },
         "table 0's record size is 0 bytes", UpdateFault::Damaged},
        {"records of -4 bytes", [](FixtureImage& i) { putInt32(i, entryAt(1) + recordSizeAt, -4); },
         "table 1's record size is -4 bytes", UpdateFault::Damaged},
        // 2^30 records of 16 bytes from byte 720: an end far past 32 bits, computed whole.
        {"a table of 16 GiB",
         [](FixtureImage& i) {
             putInt32(i, entryAt(1) + recordCountAt, 0x40000000);
             putInt32(i, entryAt(1) + recordSizeAt, 16);
         },
         "table 1's records end at byte 17179869904, past the end of the 764-byte file",
         UpdateFault::Damaged},
        {"a table of INT32_MAX records of INT32_MAX bytes",
         [](FixtureImage& i) {
             putInt32(i, entryAt(2) + recordCountAt, INT32_MAX);
             putInt32(i, entryAt(2) + recordSizeAt, INT32_MAX);
         },
         "table 2's records end at byte 4611686014132421341, past the end of the 764-byte file",
         UpdateFault::Damaged},
        // Tables without records hold nothing that could be misplaced.
        {"tables without records anywhere",
         [](FixtureImage& i) {
             putInt32(i, entryAt(1) + recordCountAt, 0);
             putInt32(i, entryAt(1) + dataOffsetAt, 0);
             putInt32(i, entryAt(2) + recordCountAt, -5);
             putInt32(i, entryAt(2) + recordSizeAt, 0);
             putInt32(i, entryAt(2) + dataOffsetAt, -1);
         },
         nullptr, UpdateFault::None},
        {"a damaged entry past tableCount",
         [](FixtureImage& i) {
             putInt32(i, tableCountAt, 2);
             putInt32(i, entryAt(2) + dataOffsetAt, 0);
             putInt32(i, entryAt(7) + recordCountAt, 100);
             putInt32(i, entryAt(7) + dataOffsetAt, -1);
         },
         nullptr, UpdateFault::None},
        // A table past the end is a download cut short only when nothing else is wrong.
        {"cut short, and a later table in the header",
         [](FixtureImage& i) {
             i.resize(725);
             putInt32(i, entryAt(2) + dataOffsetAt, 40);
         },
         "table 1's records end at byte 732, past the end of the 725-byte file",
         UpdateFault::Damaged},
        {"cut short, and a later table of 32 GiB",
         [](FixtureImage& i) {
             i.resize(725);
             putInt32(i, entryAt(2) + recordCountAt, INT32_MAX);
         },
         "table 1's records end at byte 732, past the end of the 725-byte file",
         UpdateFault::Damaged},
        {"a table ending at the format's largest offset",
         [](FixtureImage& i) {
             putInt32(i, entryAt(2) + recordCountAt, INT32_MAX - 732);
             putInt32(i, entryAt(2) + recordSizeAt, 1);
         },
         "table 2's records end at byte 2147483647, past the end of the 764-byte file",
         UpdateFault::CutShort},
        {"a table ending one byte past the format's largest offset",
         [](FixtureImage& i) {
             putInt32(i, entryAt(2) + recordCountAt, INT32_MAX - 731);
             putInt32(i, entryAt(2) + recordSizeAt, 1);
         },
         "table 2's records end at byte 2147483648, past the end of the 764-byte file",
         UpdateFault::Damaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureImage image = updateImage();
        ASSERT_EQ(image.size(), 764u);
        c.damage(image);
        OpenImage file(image, "rb");
        ASSERT_NE(file.stream(), nullptr);
        // Anywhere in the file: the check finds the start itself.
        ASSERT_EQ(std::fseek(file.stream(), 3, SEEK_SET), 0);
        Failure failure = staleFailure();

        EXPECT_EQ(checkRosterUpdate(file.stream(), failure), c.refusal == nullptr);
        if (c.refusal != nullptr) {
            EXPECT_STREQ(failure.text, c.refusal);
        }
        EXPECT_EQ(std::ftell(file.stream()), 0);

        // The same judgement, telling a download cut short from a damaged file.
        ASSERT_EQ(std::fseek(file.stream(), 5, SEEK_SET), 0);
        Failure judged = staleFailure();
        UpdateFault fault = c.fault == UpdateFault::None ? UpdateFault::Damaged : UpdateFault::None;
        EXPECT_EQ(judgeRosterUpdate(file.stream(), fault, judged), c.refusal == nullptr);
        EXPECT_EQ(fault, c.fault);
        EXPECT_STREQ(judged.text, c.refusal != nullptr ? c.refusal : staleFailure().text);
        EXPECT_EQ(std::ftell(file.stream()), 0);
        if (c.refusal == nullptr) {
            // Rewound for the reader that comes next.
            RosterHeader* header = headerOf(file.stream());
            ASSERT_NE(header, nullptr);
            EXPECT_EQ(std::memcmp(header, image.data(), rosterHeaderSize), 0);
            releaseRosterHeader(header);
        }
    }
}

TEST(CheckRosterUpdate, RefusesNoStream) {
    Failure failure = staleFailure();
    EXPECT_FALSE(checkRosterUpdate(nullptr, failure));
    EXPECT_STREQ(failure.text, "no stream to check");
}

TEST(RecordRanges, NameTheSystemsReasonForAFailedWrite) {
    FixtureImage image = buildRosterImage(rangeLayout());
    OpenImage file(image, "rb");
    RosterHeader* header = headerOf(file.stream());
    ASSERT_NE(header, nullptr);
    std::vector<RecordBlock> block(2 * 12, 0xA5);
    Failure failure;
    ASSERT_FALSE(writeRecords(file.stream(), header, 0, 54, 2, block.data(), failure));
    std::string reason = failure.text;
    std::string start = "unable to write table 0's records 54 to 55: ";
    EXPECT_EQ(reason.substr(0, start.size()), start);
    EXPECT_GT(reason.size(), start.size());
    releaseRosterHeader(header);
}

#if defined(__GLIBC__)
// A stream over bytes in memory, unbuffered, whose reads, writes or seeks fail with a chosen
// errno once it is set.
struct FailingFile {
    FixtureImage bytes;
    std::size_t position = 0;
    int readError = 0;
    int writeError = 0;
    int seekError = 0;
};

ssize_t failingRead(void* cookie, char* buffer, std::size_t size) {
    FailingFile* file = static_cast<FailingFile*>(cookie);
    if (file->readError != 0) {
        errno = file->readError;
        return -1;
    }
    std::size_t left =
        file->position < file->bytes.size() ? file->bytes.size() - file->position : 0;
    std::size_t taken = size < left ? size : left;
    std::memcpy(buffer, file->bytes.data() + file->position, taken);
    file->position += taken;
    return static_cast<ssize_t>(taken);
}

ssize_t failingWrite(void* cookie, const char* buffer, std::size_t size) {
    FailingFile* file = static_cast<FailingFile*>(cookie);
    if (file->writeError != 0) {
        errno = file->writeError;
        return 0;  // a write reports its failure with 0, not -1
    }
    if (file->position + size > file->bytes.size()) {
        file->bytes.resize(file->position + size);
    }
    std::memcpy(file->bytes.data() + file->position, buffer, size);
    file->position += size;
    return static_cast<ssize_t>(size);
}

int failingSeek(void* cookie, off64_t* offset, int whence) {
    FailingFile* file = static_cast<FailingFile*>(cookie);
    if (file->seekError != 0) {
        errno = file->seekError;
        return -1;
    }
    off64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? static_cast<off64_t>(file->position)
                                        : static_cast<off64_t>(file->bytes.size());
    *offset += base;
    file->position = static_cast<std::size_t>(*offset);
    return 0;
}

// A failed read, write or seek hands the caller the kind it may decide on and the system's code,
// and ends its text with the C library's own words; the refusals of ours carry no code.
TEST(RecordRanges, GiveTheKindAndCodeOfAFailedReadWriteOrSeek) {
    enum class Call { Read, Write, Size };
    struct Case {
        Call call;
        int error;
        FailureKind kind;
        const char* start;
    } cases[] = {
        {Call::Write, ENOSPC, FailureKind::NoSpace, "unable to write table 0's records 54 to 55: "},
        {Call::Write, EROFS, FailureKind::ReadOnly, "unable to write table 0's records 54 to 55: "},
        {Call::Write, EPERM, FailureKind::AccessDenied,
         "unable to write table 0's records 54 to 55: "},
        {Call::Write, EIO, FailureKind::Other, "unable to write table 0's records 54 to 55: "},
        {Call::Read, EACCES, FailureKind::AccessDenied,
         "unable to read table 0's records 54 to 55: "},
        {Call::Read, ENOENT, FailureKind::NotFound, "unable to read table 0's records 54 to 55: "},
        {Call::Size, EACCES, FailureKind::AccessDenied, "unable to find the size of the file: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::strerror(c.error));
        FailingFile file;
        file.bytes = buildRosterImage(rangeLayout());
        std::FILE* stream =
            fopencookie(&file, "r+", {failingRead, failingWrite, failingSeek, nullptr});
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(std::setvbuf(stream, nullptr, _IONBF, 0), 0);
        RosterHeader* header = headerOf(stream);
        ASSERT_NE(header, nullptr);
        std::vector<RecordBlock> block(2 * 12, 0xA5);
        Failure failure;
        if (c.call == Call::Write) {
            file.writeError = c.error;
            EXPECT_FALSE(writeRecords(stream, header, 0, 54, 2, block.data(), failure));
        } else {
            (c.call == Call::Read ? file.readError : file.seekError) = c.error;
            EXPECT_EQ(readRecords(stream, header, 0, 54, 2, failure), nullptr);
        }
        EXPECT_EQ(failure.kind, c.kind);
        EXPECT_EQ(failure.code, static_cast<unsigned long>(c.error));
        EXPECT_EQ(std::string(failure.text), c.start + std::string(std::strerror(c.error)));
        releaseRosterHeader(header);
        file.readError = file.writeError = file.seekError = 0;
        std::fclose(stream);
    }
}
#endif

// An update every way would install, with tables 0 to 9 at positions 0 to 9: records 54 and 55
// of tables 0 and 7 and table 9's records 2228 to 2327 are there, in 8-byte records.
FixtureLayout mergeableLayout() {
    return {{{0, 56, 4},
             {1, 2, 4},
             {2, 2, 4},
             {3, 2, 4},
             {4, 3, 4},
             {5, 3, 4},
             {6, 3, 4},
             {7, 56, 2},
             {8, 1, 1},
             {9, 2328, 8}},
            5};
}

// What a merge needs of the update alone; each case is an update whose structure every way
// accepts, so only a merge would find it wanting, and by then it would have written.
TEST(CheckMergeNeeds, RefusesWhatEveryMergeWouldFailOnAndNothingElse) {
    struct Case {
        const char* name;
        void (*change)(FixtureLayout&);  // to mergeableLayout(), when not null
        void (*damage)(FixtureImage&);
        const char* refusal;  // null when every merge needs is there
    } cases[] = {
        {"intact", nullptr, nullptr, nullptr},
        {"tables 4 to 6 without records: only the installed ones tell",
         [](FixtureLayout& l) {
             l.tables[4].recordCount = l.tables[5].recordCount = l.tables[6].recordCount = 0;
         },
         nullptr, nullptr},
        {"headerFlags 1", nullptr, [](FixtureImage& i) { putUint16(i, headerFlagsAt, 1); },
         "headerFlags is 1, not 0"},
        {"table 0 without record 55", [](FixtureLayout& l) { l.tables[0].recordCount = 55; },
         nullptr, "table 0's records 54 to 55 lie past its 55 records"},
        {"table 7 of 54 records", [](FixtureLayout& l) { l.tables[7].recordCount = 54; }, nullptr,
         "table 7's records 54 to 55 lie past its 54 records"},
        {"table 9 of 2000 records", [](FixtureLayout& l) { l.tables[9].recordCount = 2000; },
         nullptr, "table 9's records 2228 to 2327 lie past its 2000 records"},
        {"table 9 one record short", [](FixtureLayout& l) { l.tables[9].recordCount = 2327; },
         nullptr, "table 9's records 2228 to 2327 lie past its 2327 records"},
        {"table 9 in records of 16 bytes", [](FixtureLayout& l) { l.tables[9].recordSize = 16; },
         nullptr, "table 9's records are 16 bytes, not the 8 its codes are kept in"},
        // The merge finds a table through its number, whatever tableCount says.
        {"table 9 past tableCount", nullptr, [](FixtureImage& i) { putInt32(i, tableCountAt, 9); },
         nullptr},
        {"no table 9 in the directory", nullptr,
         [](FixtureImage& i) {
             putInt32(i, tableCountAt, 9);
             putInt32(i, entryAt(9) + recordCountAt, 0);
         },
         "table 9's records 2228 to 2327 lie past its 0 records"},
        // Entries past tableCount escape the structure's check; a write there would not.
        {"table 0 past tableCount, in the header", nullptr,
         [](FixtureImage& i) {
             putInt32(i, tableCountAt, 0);
             putInt32(i, entryAt(0) + dataOffsetAt, 0);
         },
         "table 0's records 54 to 55 start at byte 216, inside the 688-byte header"},
        {"table 7 past tableCount, past the end", nullptr,
         [](FixtureImage& i) {
             putInt32(i, tableCountAt, 7);
             putInt32(i, entryAt(7) + dataOffsetAt, 100000);
         },
         "table 7's records 54 to 55 end at byte 100112, past the end of the 19709-byte file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureLayout layout = mergeableLayout();
        if (c.change != nullptr) {
            c.change(layout);
        }
        FixtureImage image = buildRosterImage(layout);
        if (c.damage != nullptr) {
            c.damage(image);
        }
        OpenImage file(image, "rb");
        Failure failure;
        ASSERT_TRUE(checkRosterUpdate(file.stream(), failure)) << failure.text;
        RosterHeader* header = headerOf(file.stream());
        ASSERT_NE(header, nullptr);

        failure = staleFailure();
        EXPECT_EQ(checkMergeNeeds(file.stream(), header, failure), c.refusal == nullptr);
        if (c.refusal != nullptr) {
            EXPECT_STREQ(failure.text, c.refusal);
            EXPECT_EQ(failure.kind, FailureKind::Other);
        }
        // Left at the start, and nothing written.
        EXPECT_EQ(std::ftell(file.stream()), 0);
        EXPECT_EQ(streamContents(file.stream()), image);
        releaseRosterHeader(header);
    }
}

TEST(CheckMergeNeeds, RefusesNoStreamOrHeader) {
    OpenImage file(buildRosterImage(mergeableLayout()), "rb");
    RosterHeader* header = headerOf(file.stream());
    Failure failure;
    EXPECT_FALSE(checkMergeNeeds(nullptr, header, failure));
    EXPECT_STREQ(failure.text, "no stream to judge the merge's needs in");
    EXPECT_FALSE(checkMergeNeeds(file.stream(), nullptr, failure));
    EXPECT_STREQ(failure.text, "no header to judge the merge's needs in");
    releaseRosterHeader(header);
}

}  // namespace
