#include "rosterdb/rosterdb.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rosterdb/internal.h"

namespace {

constexpr std::int64_t largestOffset = INT32_MAX;

// Where a range lies in the file, once the directory entry has been judged usable.
struct RangePlace {
    long offset;
    std::int64_t end;
    std::size_t recordSize;
    std::size_t count;
};

// Short phrases that go into a reason.
struct Phrase {
    char text[96];
};

// "record 54" or "records 54 to 55", with `verb` ("lie") after it in agreement when given.
// The last record is computed in 64 bits, since a damaged range may run past INT32_MAX.
Phrase records(std::int32_t first, std::int32_t count, const char* verb = nullptr) {
    Phrase phrase;
    long long last = static_cast<long long>(first) + count - 1;
    const char* space = verb != nullptr ? " " : "";
    const char* said = verb != nullptr ? verb : "";
    if (count == 1) {
        std::snprintf(phrase.text, sizeof phrase.text, "record %d%s%s%s", static_cast<int>(first),
                      space, said, verb != nullptr ? "s" : "");
    } else {
        std::snprintf(phrase.text, sizeof phrase.text, "records %d to %lld%s%s",
                      static_cast<int>(first), last, space, said);
    }
    return phrase;
}

// " in the installed database" after a refusal, or nothing when no file is named.
Phrase naming(const char* preposition, const char* file) {
    Phrase phrase;
    phrase.text[0] = '\0';
    if (file != nullptr) {
        std::snprintf(phrase.text, sizeof phrase.text, " %s %s", preposition, file);
    }
    return phrase;
}

// The C library's text for `code`, or `otherwise` when the failed call set no errno.
const char* systemText(int code, const char* otherwise) {
    return code != 0 ? std::strerror(code) : otherwise;
}

// The file's size in bytes, by seeking to its end. False, with the reason, when the stream
// cannot tell.
bool fileSize(std::FILE* stream, const char* file, std::int64_t* size, Failure& failure) {
    errno = 0;
    long end = -1;
    if (std::fseek(stream, 0, SEEK_END) == 0) {
        end = std::ftell(stream);
    }
    if (end < 0) {
        int code = errno;
        setFailure(failure, failureKindOfErrno(code), static_cast<unsigned long>(code),
                   "unable to find the size of %s: %s", file != nullptr ? file : "the file",
                   systemText(code, "the stream cannot seek"));
        return false;
    }
    *size = end;
    return true;
}

// Locates records first .. first+count-1 of `table` through the header's own directory. False
// for anything a damaged directory could turn into a transfer outside the table's records: an
// index outside the directory, a negative or empty range, a record size of 0 or less, a range
// past recordCount, or a range whose start or end does not fit the format's signed 32-bit
// offsets. Everything is computed in 64 bits, so nothing wraps before it is checked.
bool placeRange(const RosterHeader* header, std::int32_t table, std::int32_t first,
                std::int32_t count, const char* file, RangePlace* place, Failure& failure) {
    Phrase in = naming("in", file);
    if (header == nullptr) {
        setFailure(failure, FailureKind::Other, 0, "no header to locate table %d in",
                   static_cast<int>(table));
        return false;
    }
    if (table < 0 || table >= rosterTableSlots) {
        setFailure(failure, FailureKind::Other, 0,
                   "table %d is outside the directory's %d entries%s", static_cast<int>(table),
                   rosterTableSlots, in.text);
        return false;
    }
    if (first < 0) {
        setFailure(failure, FailureKind::Other, 0,
                   "table %d's range starts at record %d, before the first%s",
                   static_cast<int>(table), static_cast<int>(first), in.text);
        return false;
    }
    if (count <= 0) {
        setFailure(failure, FailureKind::Other, 0,
                   "table %d's range of %d records from record %d holds nothing%s",
                   static_cast<int>(table), static_cast<int>(count), static_cast<int>(first),
                   in.text);
        return false;
    }
    const TableEntry& entry = header->tables[table];
    if (entry.recordSize <= 0) {
        setFailure(failure, FailureKind::Other, 0, "table %d's record size is %d bytes%s",
                   static_cast<int>(table), static_cast<int>(entry.recordSize), in.text);
        return false;
    }
    if (static_cast<std::int64_t>(entry.recordCount) <
        static_cast<std::int64_t>(first) + static_cast<std::int64_t>(count)) {
        setFailure(failure, FailureKind::Other, 0, "table %d's %s past its %d records%s",
                   static_cast<int>(table), records(first, count, "lie").text,
                   static_cast<int>(entry.recordCount), in.text);
        return false;
    }
    std::int64_t start = static_cast<std::int64_t>(entry.recordSize) * first + entry.dataOffset;
    std::int64_t size = static_cast<std::int64_t>(entry.recordSize) * count;
    if (start < 0) {
        setFailure(failure, FailureKind::Other, 0,
                   "table %d's %s at byte %lld, before the start of the file%s",
                   static_cast<int>(table), records(first, count, "start").text,
                   static_cast<long long>(start), in.text);
        return false;
    }
    // start >= 0 and an end within 32 bits also keep the size within 32 bits.
    if (start + size > largestOffset) {
        setFailure(failure, FailureKind::Other, 0,
                   "table %d's %s at byte %lld, past the format's largest offset%s",
                   static_cast<int>(table), records(first, count, "end").text,
                   static_cast<long long>(start + size), in.text);
        return false;
    }
    place->offset = static_cast<long>(start);
    place->end = start + size;
    place->recordSize = static_cast<std::size_t>(entry.recordSize);
    place->count = static_cast<std::size_t>(count);
    return true;
}

// placeRange, and the range must lie wholly inside the file: a damaged directory may claim a
// table far past the end of a small file, and neither the allocation nor a write may follow it
// there.
bool placeRangeInFile(std::FILE* stream, const RosterHeader* header, std::int32_t table,
                      std::int32_t first, std::int32_t count, const char* file, RangePlace* place,
                      Failure& failure) {
    if (!placeRange(header, table, first, count, file, place, failure)) {
        return false;
    }
    std::int64_t size;
    if (!fileSize(stream, file, &size, failure)) {
        return false;
    }
    if (place->end > size) {
        setFailure(failure, FailureKind::Other, 0,
                   "table %d's %s at byte %lld, past the end of the %lld-byte file%s",
                   static_cast<int>(table), records(first, count, "end").text,
                   static_cast<long long>(place->end), static_cast<long long>(size),
                   naming("in", file).text);
        return false;
    }
    return true;
}

// placeRangeInFile, and the range must not lie in the header: a write there, through a
// directory entry the update check does not cover, would damage the file's own header.
bool placeWrite(std::FILE* stream, const RosterHeader* header, std::int32_t table,
                std::int32_t first, std::int32_t count, const char* file, RangePlace* place,
                Failure& failure) {
    if (!placeRangeInFile(stream, header, table, first, count, file, place, failure)) {
        return false;
    }
    if (place->offset < rosterHeaderSize) {
        setFailure(failure, FailureKind::Other, 0,
                   "table %d's %s start at byte %ld, inside the %d-byte header%s",
                   static_cast<int>(table), records(first, count).text, place->offset,
                   rosterHeaderSize, naming("of", file).text);
        return false;
    }
    return true;
}

// The refusals of a range transfer given no stream, worded as readRecords and writeRecords
// have always worded them.
void failNoStream(Failure& failure, bool reading, std::int32_t table) {
    if (reading) {
        setFailure(failure, FailureKind::Other, 0, "no stream to read table %d from",
                   static_cast<int>(table));
    } else {
        setFailure(failure, FailureKind::Other, 0, "no stream to write table %d's records to",
                   static_cast<int>(table));
    }
}

void failOutOfMemory(Failure& failure, std::int32_t table, std::int32_t first, std::int32_t count,
                     std::size_t bytes) {
    setFailure(failure, FailureKind::Other, 0, "out of memory for table %d's %s (%lld bytes)",
               static_cast<int>(table), records(first, count).text, static_cast<long long>(bytes));
}

// A failed seek, read or write of a range, with errno `code` (the C library's text, or
// `otherwise` when the call set none): "unable to read table 5's records 0 to 6 from the
// installed database: ...".
void failTransfer(Failure& failure, int code, bool reading, const char* file, std::int32_t table,
                  std::int32_t first, std::int32_t count, const char* otherwise) {
    setFailure(failure, failureKindOfErrno(code), static_cast<unsigned long>(code),
               "unable to %s table %d's %s%s: %s", reading ? "read" : "write",
               static_cast<int>(table), records(first, count).text,
               naming(reading ? "from" : "to", file).text, systemText(code, otherwise));
}

bool judgeFormatTag(const RosterHeader& header, Failure& failure) {
    if (header.formatTag != rosterFormatTag) {
        setFailure(failure, FailureKind::Other, 0, "formatTag is %u, not %u",
                   static_cast<unsigned>(header.formatTag), static_cast<unsigned>(rosterFormatTag));
        return false;
    }
    return true;
}

bool judgeTableCount(const RosterHeader& header, Failure& failure) {
    if (header.tableCount > rosterTableSlots) {
        setFailure(failure, FailureKind::Other, 0,
                   "tableCount is %d, more than the %d directory entries",
                   static_cast<int>(header.tableCount), rosterTableSlots);
        return false;
    }
    return true;
}

// The update check without the rewind. The reason given is the first fault found; past a
// table that ends beyond the file the walk goes on only to tell a file cut short (every other
// entry sound) from a damaged one.
bool judgeUpdate(std::FILE* stream, UpdateFault& fault, Failure& failure) {
    fault = UpdateFault::None;
    std::int64_t size;
    if (!fileSize(stream, nullptr, &size, failure)) {
        return false;
    }
    if (size < rosterHeaderSize) {
        setFailure(failure, FailureKind::Other, 0,
                   "the file is %lld bytes, shorter than the %d-byte header",
                   static_cast<long long>(size), rosterHeaderSize);
        fault = UpdateFault::CutShort;
        return false;
    }
    RosterHeader header;
    errno = 0;
    if (std::fseek(stream, 0, SEEK_SET) != 0 ||
        std::fread(&header, sizeof header, 1, stream) != 1) {
        int code = errno;
        setFailure(failure, failureKindOfErrno(code), static_cast<unsigned long>(code),
                   "unable to read the header: %s", systemText(code, "the file ended inside it"));
        return false;
    }
    fault = UpdateFault::Damaged;
    if (!judgeFormatTag(header, failure) || !judgeTableCount(header, failure)) {
        return false;
    }
    if (header.tableCount < 0) {
        setFailure(failure, FailureKind::Other, 0, "tableCount is %d, below 0",
                   static_cast<int>(header.tableCount));
        return false;
    }
    // A table found ending past the end of the file, its reason given; and whether one ends
    // where no file of the format reaches, which no download cut short explains.
    bool pastTheEnd = false;
    bool pastTheFormat = false;
    for (int i = 0; i < header.tableCount; ++i) {
        const TableEntry& entry = header.tables[i];
        if (entry.recordCount <= 0) {
            continue;
        }
        if (entry.recordSize <= 0) {
            if (!pastTheEnd) {
                setFailure(failure, FailureKind::Other, 0, "table %d's record size is %d bytes", i,
                           static_cast<int>(entry.recordSize));
            }
            return false;
        }
        if (entry.dataOffset < 0) {
            if (!pastTheEnd) {
                setFailure(failure, FailureKind::Other, 0,
                           "table %d's records start at byte %d, before the start of the file", i,
                           static_cast<int>(entry.dataOffset));
            }
            return false;
        }
        if (entry.dataOffset < rosterHeaderSize) {
            if (!pastTheEnd) {
                setFailure(failure, FailureKind::Other, 0,
                           "table %d's records start at byte %d, inside the %d-byte header", i,
                           static_cast<int>(entry.dataOffset), rosterHeaderSize);
            }
            return false;
        }
        std::int64_t end = static_cast<std::int64_t>(entry.dataOffset) +
                           static_cast<std::int64_t>(entry.recordCount) * entry.recordSize;
        if (end > size && !pastTheEnd) {
            setFailure(failure, FailureKind::Other, 0,
                       "table %d's records end at byte %lld, past the end of the "
                       "%lld-byte file",
                       i, static_cast<long long>(end), static_cast<long long>(size));
            pastTheEnd = true;
        }
        pastTheFormat = pastTheFormat || (end > size && end > largestOffset);
    }
    if (pastTheEnd) {
        fault = pastTheFormat ? UpdateFault::Damaged : UpdateFault::CutShort;
        return false;
    }
    fault = UpdateFault::None;
    return true;
}

}  // namespace

RosterHeader* readRosterHeader(std::FILE* stream, Failure& failure) {
    if (stream == nullptr) {
        setFailure(failure, FailureKind::Other, 0, "no stream to read the header from");
        return nullptr;
    }
    RosterHeader* header = static_cast<RosterHeader*>(std::malloc(sizeof(RosterHeader)));
    if (header == nullptr) {
        setFailure(failure, FailureKind::Other, 0, "out of memory for the %d-byte header",
                   rosterHeaderSize);
        return nullptr;
    }
    std::uint8_t bytes[rosterHeaderSize];
    errno = 0;
    std::size_t got = std::fread(bytes, 1, sizeof bytes, stream);
    if (got != sizeof bytes) {
        int code = errno;
        if (std::ferror(stream) != 0) {
            setFailure(failure, failureKindOfErrno(code), static_cast<unsigned long>(code),
                       "unable to read the header: %s", systemText(code, "read error"));
        } else {
            // Callers pass a fresh stream, so what was read is the whole file.
            setFailure(failure, FailureKind::Other, 0,
                       "the file is %zu bytes, shorter than the %d-byte header", got,
                       rosterHeaderSize);
        }
        std::free(header);
        return nullptr;
    }
    std::memcpy(header, bytes, sizeof bytes);
    if (!judgeFormatTag(*header, failure) || !judgeTableCount(*header, failure)) {
        std::free(header);
        return nullptr;
    }
    return header;
}

void releaseRosterHeader(RosterHeader* header) {
    std::free(header);
}

bool checkRosterUpdate(std::FILE* stream, Failure& failure) {
    UpdateFault fault;
    return judgeRosterUpdate(stream, fault, failure);
}

bool judgeRosterUpdate(std::FILE* stream, UpdateFault& fault, Failure& failure) {
    fault = UpdateFault::None;
    if (stream == nullptr) {
        setFailure(failure, FailureKind::Other, 0, "no stream to check");
        return false;
    }
    bool sound = judgeUpdate(stream, fault, failure);
    errno = 0;
    if (std::fseek(stream, 0, SEEK_SET) != 0 && sound) {
        int code = errno;
        setFailure(failure, failureKindOfErrno(code), static_cast<unsigned long>(code),
                   "unable to return to the start of the file: %s",
                   systemText(code, "the stream cannot seek"));
        return false;
    }
    return sound;
}

RecordBlock* readRange(std::FILE* stream, const RosterHeader* header, std::int32_t table,
                       std::int32_t first, std::int32_t count, const char* file, Failure& failure) {
    RangePlace place;
    if (stream == nullptr) {
        failNoStream(failure, true, table);
        return nullptr;
    }
    if (!placeRangeInFile(stream, header, table, first, count, file, &place, failure)) {
        return nullptr;
    }
    RecordBlock* block = static_cast<RecordBlock*>(std::malloc(place.recordSize * place.count));
    if (block == nullptr) {
        failOutOfMemory(failure, table, first, count, place.recordSize * place.count);
        return nullptr;
    }
    errno = 0;
    if (std::fseek(stream, place.offset, SEEK_SET) != 0 ||
        std::fread(block, place.recordSize, place.count, stream) != place.count) {
        failTransfer(failure, errno, true, file, table, first, count, "the file ended early");
        std::free(block);
        return nullptr;
    }
    return block;
}

bool writeRange(std::FILE* stream, const RosterHeader* header, std::int32_t table,
                std::int32_t first, std::int32_t count, const RecordBlock* block, const char* file,
                Failure& failure) {
    RangePlace place;
    if (stream == nullptr) {
        failNoStream(failure, false, table);
        return false;
    }
    if (block == nullptr) {
        setFailure(failure, FailureKind::Other, 0, "no records to write to table %d",
                   static_cast<int>(table));
        return false;
    }
    if (!placeWrite(stream, header, table, first, count, file, &place, failure)) {
        return false;
    }
    errno = 0;
    // No flush here: the caller syncs and closes the stream, and checks that.
    if (std::fseek(stream, place.offset, SEEK_SET) != 0 ||
        std::fwrite(block, place.recordSize, place.count, stream) != place.count) {
        failTransfer(failure, errno, false, file, table, first, count, "the write was short");
        return false;
    }
    return true;
}

namespace {

// How much of a range moveRange holds at a time: the largest tables are most of the file, and a
// buffer of this size moves them as fast as one block of their size would, without the memory.
constexpr std::size_t rangeChunkBytes = 1 << 20;

// Where moveRange's range lies in both files, judged before anything is read or written: in
// `from` as readRecords judges it, in `to` as writeRecords does.
bool placeMove(std::FILE* from, const RosterHeader* fromHeader, const char* fromFile, std::FILE* to,
               const RosterHeader* toHeader, const char* toFile, std::int32_t table,
               std::int32_t first, std::int32_t count, RangePlace* source, RangePlace* target,
               Failure& failure) {
    if (from == nullptr || to == nullptr) {
        failNoStream(failure, from == nullptr, table);
        return false;
    }
    return placeRangeInFile(from, fromHeader, table, first, count, fromFile, source, failure) &&
           placeWrite(to, toHeader, table, first, count, toFile, target, failure);
}

// Each chunk is read and written whole; one range's chunks follow each other in both files, so
// each file is sought once per range.
bool moveChunks(std::FILE* from, std::FILE* to, std::uint8_t* buffer, std::size_t chunk,
                std::int64_t size, std::int32_t table, std::int32_t first, std::int32_t count,
                const char* fromFile, const char* toFile, Failure& failure) {
    for (std::int64_t left = size; left > 0;) {
        std::size_t part =
            left < static_cast<std::int64_t>(chunk) ? static_cast<std::size_t>(left) : chunk;
        errno = 0;
        if (std::fread(buffer, 1, part, from) != part) {
            failTransfer(failure, errno, true, fromFile, table, first, count,
                         "the file ended early");
            return false;
        }
        errno = 0;
        if (std::fwrite(buffer, 1, part, to) != part) {
            failTransfer(failure, errno, false, toFile, table, first, count, "the write was short");
            return false;
        }
        left -= static_cast<std::int64_t>(part);
    }
    return true;
}

}  // namespace

bool rangeWritable(std::FILE* stream, const RosterHeader* header, std::int32_t table,
                   std::int32_t first, std::int32_t count, const char* file, Failure& failure) {
    if (stream == nullptr) {
        failNoStream(failure, false, table);
        return false;
    }
    RangePlace place;
    return placeWrite(stream, header, table, first, count, file, &place, failure);
}

bool moveRange(std::FILE* from, const RosterHeader* fromHeader, const char* fromFile, std::FILE* to,
               const RosterHeader* toHeader, const char* toFile, std::int32_t table,
               std::int32_t first, std::int32_t count, Failure& failure) {
    RangePlace source;
    RangePlace target;
    if (!placeMove(from, fromHeader, fromFile, to, toHeader, toFile, table, first, count, &source,
                   &target, failure)) {
        return false;
    }
    std::int64_t size = source.end - source.offset;
    std::size_t chunk = size < static_cast<std::int64_t>(rangeChunkBytes)
                            ? static_cast<std::size_t>(size)
                            : rangeChunkBytes;
    std::uint8_t* buffer = static_cast<std::uint8_t*>(std::malloc(chunk));
    if (buffer == nullptr) {
        failOutOfMemory(failure, table, first, count, chunk);
        return false;
    }
    errno = 0;
    bool moved = false;
    if (std::fseek(from, source.offset, SEEK_SET) != 0) {
        failTransfer(failure, errno, true, fromFile, table, first, count, "the stream cannot seek");
    } else if (std::fseek(to, target.offset, SEEK_SET) != 0) {
        failTransfer(failure, errno, false, toFile, table, first, count, "the stream cannot seek");
    } else {
        moved = moveChunks(from, to, buffer, chunk, size, table, first, count, fromFile, toFile,
                           failure);
    }
    std::free(buffer);
    return moved;
}

RecordBlock* readRecords(std::FILE* stream, const RosterHeader* header, std::int32_t table,
                         std::int32_t first, std::int32_t count, Failure& failure) {
    return readRange(stream, header, table, first, count, nullptr, failure);
}

void releaseRecords(RecordBlock* block) {
    std::free(block);
}

bool writeRecords(std::FILE* stream, const RosterHeader* header, std::int32_t table,
                  std::int32_t first, std::int32_t count, const RecordBlock* block,
                  Failure& failure) {
    return writeRange(stream, header, table, first, count, block, nullptr, failure);
}
