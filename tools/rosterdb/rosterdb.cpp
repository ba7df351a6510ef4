// rosterdb: looks at, compares and makes roster databases, through the program's own reader.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rosterdb/rosterdb.h"
#include "sample.h"

namespace {

constexpr const char* usageText =
    "usage: rosterdb show FILE\n"
    "       rosterdb diff A B\n"
    "       rosterdb sample OUT [--seed N] [--scale K]\n"
    "       rosterdb check FILE\n"
    "\n"
    "show    prints the header fields and one line per directory entry in use.\n"
    "        Exit 0, or 1 when the header is rejected (the reason is printed).\n"
    "diff    prints the header when it differs and, table by table, the ranges of records\n"
    "        that differ between two databases of the same layout (same tableCount and,\n"
    "        for every table used, the same tableId, recordCount and recordSize).\n"
    "        Exit 0 when identical, 1 when they differ, 2 when the layouts differ.\n"
    "sample  writes a valid database with tables 0 to 9 whose contents follow from the\n"
    "        seed N (default 1); --scale K makes tables 4 to 6 about K MiB together\n"
    "        (1 to 1900; by default they are a few KiB).\n"
    "check   judges FILE as an update before it ships, as rosterupdate does before installing\n"
    "        it: a whole header, formatTag 38, tableCount 0 to 20, and every table in use\n"
    "        with records lying after the header and inside the file. Prints \"ok\" and exits\n"
    "        0, or prints why the update would be refused and exits 1.\n"
    "\n"
    "Bad use, a file that cannot be opened or read, or a rejected header in diff: a message\n"
    "on standard error (with the system's reason) and exit 2.\n";

constexpr int exitBadUse = 2;
// Records compared per read: a large table is never held whole.
constexpr std::int64_t diffChunkBytes = 4 * 1024 * 1024;

int badUse(const char* what) {
    std::fprintf(stderr, "rosterdb: %s (rosterdb --help shows the usage)\n", what);
    return exitBadUse;
}

int cannotOpen(const char* path) {
    std::fprintf(stderr, "rosterdb: cannot open %s: %s\n", path, std::strerror(errno));
    return exitBadUse;
}

// Opens `path` and reads its header. Null, with the message shown and *status set, when it
// cannot be opened, read or accepted.
RosterHeader* openDatabase(const char* path, std::FILE** stream, int rejectedStatus, int* status) {
    *stream = std::fopen(path, "rb");
    if (*stream == nullptr) {
        *status = cannotOpen(path);
        return nullptr;
    }
    RosterHeader* header = readRosterHeader(*stream);
    if (header != nullptr) {
        return header;
    }
    if (std::ferror(*stream) != 0) {
        std::fprintf(stderr, "rosterdb: cannot read %s: %s\n", path, rosterFailureReason());
        *status = exitBadUse;
    } else {
        std::FILE* out = rejectedStatus == exitBadUse ? stderr : stdout;
        std::fprintf(out, "%s%s: header rejected: %s\n", out == stderr ? "rosterdb: " : "", path,
                     rosterFailureReason());
        *status = rejectedStatus;
    }
    std::fclose(*stream);
    *stream = nullptr;
    return nullptr;
}

int show(const char* path) {
    std::FILE* stream;
    int status = 0;
    RosterHeader* header = openDatabase(path, &stream, 1, &status);
    if (header == nullptr) {
        return status;
    }
    std::printf("%s\n", path);
    std::printf("headerFlags %u\nformatTag %u\ntableCount %d\n",
                static_cast<unsigned>(header->headerFlags),
                static_cast<unsigned>(header->formatTag), static_cast<int>(header->tableCount));
    if (header->tableCount > 0) {
        std::printf("%8s %8s %12s %11s %11s\n", "position", "tableId", "recordCount", "recordSize",
                    "dataOffset");
    }
    for (int i = 0; i < header->tableCount; ++i) {
        const TableEntry& e = header->tables[i];
        std::printf("%8d %8d %12d %11d %11d\n", i, static_cast<int>(e.tableId),
                    static_cast<int>(e.recordCount), static_cast<int>(e.recordSize),
                    static_cast<int>(e.dataOffset));
    }
    releaseRosterHeader(header);
    std::fclose(stream);
    return 0;
}

// The tables a database's directory uses: the entries in use, and every entry a tableId in
// them points to (the merge reaches a table through its number, not its position).
void tablesInUse(const RosterHeader* header, bool* used) {
    for (int t = 0; t < rosterTableSlots; ++t) {
        used[t] = false;
    }
    for (int i = 0; i < header->tableCount; ++i) {
        used[i] = true;
        std::int32_t id = header->tables[i].tableId;
        if (id >= 0 && id < rosterTableSlots) {
            used[id] = true;
        }
    }
}

bool sameLayout(const RosterHeader* a, const RosterHeader* b, const bool* used) {
    if (a->tableCount != b->tableCount) {
        return false;
    }
    for (int t = 0; t < rosterTableSlots; ++t) {
        const TableEntry& ea = a->tables[t];
        const TableEntry& eb = b->tables[t];
        if (used[t] && (ea.tableId != eb.tableId || ea.recordCount != eb.recordCount ||
                        ea.recordSize != eb.recordSize)) {
            return false;
        }
    }
    return true;
}

void printRun(int table, std::int32_t first, std::int32_t last) {
    if (first == last) {
        std::printf("table %d: record %d\n", table, static_cast<int>(first));
    } else {
        std::printf("table %d: records %d-%d\n", table, static_cast<int>(first),
                    static_cast<int>(last));
    }
}

// Prints the runs of differing records of one table. 0 identical, 1 different, 2 unreadable.
int diffTable(std::FILE* streamA, const RosterHeader* a, std::FILE* streamB, const RosterHeader* b,
              int table, const char* pathA, const char* pathB) {
    const TableEntry& entry = a->tables[table];
    if (entry.recordCount <= 0 || entry.recordSize <= 0) {
        return 0;
    }
    std::int64_t perChunk = diffChunkBytes / entry.recordSize;
    if (perChunk < 1) {
        perChunk = 1;
    }
    std::size_t recordSize = static_cast<std::size_t>(entry.recordSize);
    int result = 0;
    std::int32_t runStart = -1;
    for (std::int32_t first = 0; first < entry.recordCount;) {
        std::int32_t left = entry.recordCount - first;
        std::int32_t count = left < perChunk ? left : static_cast<std::int32_t>(perChunk);
        RecordBlock* blockA = readRecords(streamA, a, table, first, count);
        RecordBlock* blockB =
            blockA == nullptr ? nullptr : readRecords(streamB, b, table, first, count);
        if (blockB == nullptr) {
            std::fprintf(stderr, "rosterdb: cannot read records %d-%d of table %d of %s: %s\n",
                         static_cast<int>(first), static_cast<int>(first + count - 1), table,
                         blockA == nullptr ? pathA : pathB, rosterFailureReason());
            releaseRecords(blockA);
            return exitBadUse;
        }
        for (std::int32_t k = 0; k < count; ++k) {
            std::size_t at = static_cast<std::size_t>(k) * recordSize;
            bool differs = std::memcmp(blockA + at, blockB + at, recordSize) != 0;
            if (differs && runStart < 0) {
                runStart = first + k;
            } else if (!differs && runStart >= 0) {
                printRun(table, runStart, first + k - 1);
                runStart = -1;
                result = 1;
            }
        }
        releaseRecords(blockA);
        releaseRecords(blockB);
        first += count;
    }
    if (runStart >= 0) {
        printRun(table, runStart, entry.recordCount - 1);
        result = 1;
    }
    return result;
}

int diff(const char* pathA, const char* pathB) {
    std::FILE* streamA;
    std::FILE* streamB;
    int status = 0;
    RosterHeader* a = openDatabase(pathA, &streamA, exitBadUse, &status);
    if (a == nullptr) {
        return status;
    }
    RosterHeader* b = openDatabase(pathB, &streamB, exitBadUse, &status);
    if (b == nullptr) {
        releaseRosterHeader(a);
        std::fclose(streamA);
        return status;
    }
    bool used[rosterTableSlots];
    tablesInUse(a, used);
    if (!sameLayout(a, b, used)) {
        std::fprintf(stderr, "rosterdb: %s and %s have different layouts\n", pathA, pathB);
        status = exitBadUse;
    } else {
        if (std::memcmp(a, b, sizeof *a) != 0) {
            std::printf("header differs\n");
            status = 1;
        }
        for (int t = 0; t < rosterTableSlots && status != exitBadUse; ++t) {
            if (used[t]) {
                int tableStatus = diffTable(streamA, a, streamB, b, t, pathA, pathB);
                status = tableStatus > status ? tableStatus : status;
            }
        }
    }
    releaseRosterHeader(a);
    releaseRosterHeader(b);
    std::fclose(streamA);
    std::fclose(streamB);
    return status;
}

// A whole decimal number from `low` to `high`.
bool parseNumber(const char* text, unsigned long long low, unsigned long long high,
                 unsigned long long* value) {
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    errno = 0;
    char* end;
    unsigned long long parsed = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) {
        return false;
    }
    *value = parsed;
    return true;
}

int sample(int argc, char** argv) {
    const char* out = nullptr;
    unsigned long long seed = 1;
    unsigned long long scale = 0;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seed") == 0) {
            if (!parseNumber(i + 1 < argc ? argv[i + 1] : nullptr, 0, UINT64_MAX, &seed)) {
                return badUse("--seed needs a whole number");
            }
            ++i;
        } else if (std::strcmp(argv[i], "--scale") == 0) {
            if (!parseNumber(i + 1 < argc ? argv[i + 1] : nullptr, 1, sampleLargestScale, &scale)) {
                return badUse("--scale needs a number of MiB from 1 to 1900");
            }
            ++i;
        } else if (out == nullptr && argv[i][0] != '-') {
            out = argv[i];
        } else {
            return badUse("sample takes OUT [--seed N] [--scale K]");
        }
    }
    if (out == nullptr) {
        return badUse("sample needs the file to write");
    }
    errno = 0;
    if (!writeSample(out, seed, static_cast<int>(scale))) {
        int code = errno;
        std::fprintf(stderr, "rosterdb: cannot write %s: %s\n", out,
                     code != 0 ? std::strerror(code) : "the write was short");
        return exitBadUse;
    }
    return 0;
}

// 0 and "ok" when the update would be installed, 1 and the reason when it would be refused,
// 2 when the file cannot be opened or read at all.
int check(const char* path) {
    std::FILE* stream = std::fopen(path, "rb");
    if (stream == nullptr) {
        return cannotOpen(path);
    }
    int status = 0;
    if (checkRosterUpdate(stream)) {
        std::printf("ok\n");
    } else if (std::ferror(stream) != 0) {
        std::fprintf(stderr, "rosterdb: cannot read %s: %s\n", path, rosterFailureReason());
        status = exitBadUse;
    } else {
        std::printf("%s\n", rosterFailureReason());
        status = 1;
    }
    std::fclose(stream);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return badUse("no command given");
    }
    const char* command = argv[1];
    if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0 ||
        std::strcmp(command, "help") == 0) {
        std::fputs(usageText, stdout);
        return 0;
    }
    if (std::strcmp(command, "--version") == 0) {
        std::printf("rosterdb %s\n", ROSTERUPDATE_VERSION);
        return 0;
    }
    if (std::strcmp(command, "show") == 0) {
        return argc == 3 ? show(argv[2]) : badUse("show takes one FILE");
    }
    if (std::strcmp(command, "diff") == 0) {
        return argc == 4 ? diff(argv[2], argv[3]) : badUse("diff takes two files, A and B");
    }
    if (std::strcmp(command, "sample") == 0) {
        return sample(argc - 2, argv + 2);
    }
    if (std::strcmp(command, "check") == 0) {
        return argc == 3 ? check(argv[2]) : badUse("check takes one FILE");
    }
    std::fprintf(stderr, "rosterdb: unknown command '%s' (rosterdb --help shows the usage)\n",
                 command);
    return exitBadUse;
}
