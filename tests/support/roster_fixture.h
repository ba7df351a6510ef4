// Roster database files for tests, built from a short description instead of stored blobs.
//
// A FixtureLayout lists the directory entries position by position ({tableId, recordCount,
// recordSize}); buildRosterImage turns it into the bytes of a valid database: the 688-byte
// header (headerFlags 0, formatTag 38, tableCount = number of entries) followed by each
// entry's records, in directory order and without gaps. Every record byte is a function of the
// seed and its file offset, so two images with different seeds differ in every record and the
// same layout and seed always give the same bytes. Damaged headers are made by patching an
// image with putInt32 / putUint16 at the offsets below.
//
// To use a database: writeFixtureFile(path, image) for a file under any path, or
// openFixtureStream for a stream on a fresh temp file (closeFixtureStream closes and deletes
// it). Only standard C++: the helpers also run in the Windows build under Wine.
#ifndef ROSTERUPDATE_TESTS_SUPPORT_ROSTER_FIXTURE_H
#define ROSTERUPDATE_TESTS_SUPPORT_ROSTER_FIXTURE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct FixtureTable {
    std::int32_t tableId;
    std::int32_t recordCount;  // 0 or less stores no records
    std::int32_t recordSize;
};

struct FixtureLayout {
    std::vector<FixtureTable> tables;  // directory entries from position 0, at most 20
    std::uint32_t seed;
};

using FixtureImage = std::vector<std::uint8_t>;

// Byte offsets in the file of the header fields, and of the fields inside a directory entry.
constexpr std::size_t headerFlagsAt = 4;
constexpr std::size_t formatTagAt = 6;
constexpr std::size_t tableCountAt = 8;
constexpr std::size_t tableIdAt = 4;
constexpr std::size_t recordCountAt = 8;
constexpr std::size_t recordSizeAt = 12;
constexpr std::size_t dataOffsetAt = 16;

// Offset of directory entry `position` (0..19) in the file.
std::size_t entryAt(int position);

FixtureImage buildRosterImage(const FixtureLayout& layout);

// A player's database and an update of it, as the update's own tests and the tool's check use
// them: tables 0 to 9 at positions 0 to 9, seeds 1 and 2. Table 6 of the installed database has
// no records (it is skipped), and the update's table 1 is longer, so every table after it lies
// elsewhere in the two files: each range must be found through its own file's directory. The
// update's table 8 puts table 9's carried range inside one 4 KiB block.
FixtureLayout installedLayout();
FixtureLayout shippedLayout();

void putInt32(FixtureImage& image, std::size_t offset, std::int32_t value);
void putUint16(FixtureImage& image, std::size_t offset, std::uint16_t value);
std::int32_t getInt32(const FixtureImage& image, std::size_t offset);

// Offset in the file of record `record` of table `table`, through directory entry `table` of
// the image's own header (as the program locates it).
std::size_t recordAt(const FixtureImage& image, int table, int record);

// A path in the temp folder that no other test process uses; `name` makes it readable.
std::string fixturePath(const std::string& name);
bool writeFixtureFile(const std::string& path, const FixtureImage& image);
// The whole file; empty when it cannot be read.
FixtureImage readFixtureFile(const std::string& path);

struct FixtureStream {
    std::string path;
    std::FILE* stream;  // null when the file could not be made
};

// The image in a fresh temp file, opened with `mode` ("r+b" or "rb"), positioned at the start.
FixtureStream openFixtureStream(const std::string& name, const FixtureImage& image,
                                const char* mode = "r+b");
// The whole file behind the stream as it is now (what has been written through it included).
FixtureImage streamContents(std::FILE* stream);
void closeFixtureStream(FixtureStream& fixture);

#endif
