// rosterdb: looks at, compares and makes roster databases, through the program's own reader.
// The same source for Linux and Windows: files are opened with the C library by the names given
// (host paths, not the program's Windows paths), and the two things the system must do, telling
// whether two streams are one file and giving the merge a scratch file, the platform layer does.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "rosterdb/rosterdb.h"
#include "sample.h"

namespace {

constexpr const char* usageText =
    "usage: rosterdb show FILE\n"
    "       rosterdb diff A B\n"
    "       rosterdb sample OUT [--seed N] [--scale K]\n"
    "       rosterdb check FILE\n"
    "       rosterdb check UPDATE INSTALLED\n"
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
    "        it: a whole header, formatTag 38, tableCount 0 to 20, every table in use with\n"
    "        records lying after the header and inside the file; and what every merge needs\n"
    "        of it: headerFlags 0, and records 54 to 55 of tables 0 and 7 and 2228 to 2327 of\n"
    "        table 9 (of 8 bytes) where the merge can write them. The merge's needs apply to\n"
    "        the merge way only (a first install or an overwrite still copies the update);\n"
    "        tables 4 to 6 can be judged only against a player's database. Prints \"ok\" and\n"
    "        exits 0, or prints \"FILE: \" and why the update would be refused and exits 1;\n"
    "        for a file cut short (shorter than its header or directory says, as a download\n"
    "        that did not finish leaves it) a second line says to download it again.\n"
    "check UPDATE INSTALLED, with a player's database (sent for support, or the backup\n"
    "        _vntq7000.dbf a stopped run left), judges what the update would do to it, as\n"
    "        rosterupdate would, and writes to neither file (the merge is made on a copy of\n"
    "        the update in the temporary folder, gone when the check ends). It prints the\n"
    "        way: \"way: first install\" when INSTALLED names no file, \"way: overwrite\" and\n"
    "        why the database cannot be merged (its header is rejected, or its headerFlags\n"
    "        is not 0), or \"way: merge\"; for a merge, the ranges that would be carried over\n"
    "        (\"carried over: table 0 records 54 to 55; ...\", as the program's log lists\n"
    "        them); and last \"ok: the update would be installed\" and exit 0, or \"refused: \"\n"
    "        and why, naming the file it is about (the update is damaged, and when it is\n"
    "        cut short the line to download it again follows; or it cannot be merged; or\n"
    "        the merge would fail: a record size that differs, a table too short) and exit\n"
    "        1. Only the files' contents are judged, not where they lie (a link, a backup\n"
    "        left over, a folder that cannot be written).\n"
    "\n"
    "Bad use, a file that cannot be opened, read or copied, or a rejected header in diff: a\n"
    "message on standard error (with the system's reason) and exit 2.\n";

constexpr int exitBadUse = 2;
// Records compared per read: a large table is never held whole.
constexpr std::int64_t diffChunkBytes = 4 * 1024 * 1024;

int badUse(const char* what) {
    std::fprintf(stderr, "rosterdb: %s (rosterdb --help shows the usage)\n", what);
    return exitBadUse;
}

int cannotOpen(const char* path) {
    std::fprintf(stderr, "rosterdb: unable to open '%s': %s\n", path, std::strerror(errno));
    return exitBadUse;
}

int cannotRead(const char* path, const Failure& failure) {
    std::fprintf(stderr, "rosterdb: unable to read '%s': %s\n", path, failureText(failure));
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
    Failure failure;
    RosterHeader* header = readRosterHeader(*stream, failure);
    if (header != nullptr) {
        return header;
    }
    if (std::ferror(*stream) != 0) {
        *status = cannotRead(path, failure);
    } else if (rejectedStatus == exitBadUse) {
        std::fprintf(stderr, "rosterdb: unable to compare '%s': header rejected: %s\n", path,
                     failureText(failure));
        *status = rejectedStatus;
    } else {
        std::printf("%s: header rejected: %s\n", path, failureText(failure));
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
        Failure failure;
        RecordBlock* blockA = readRecords(streamA, a, table, first, count, failure);
        RecordBlock* blockB =
            blockA == nullptr ? nullptr : readRecords(streamB, b, table, first, count, failure);
        if (blockB == nullptr) {
            cannotRead(blockA == nullptr ? pathA : pathB, failure);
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
        std::fprintf(stderr, "rosterdb: unable to compare '%s' and '%s': their layouts differ\n",
                     pathA, pathB);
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
        std::fprintf(stderr, "rosterdb: unable to write '%s': %s\n", out,
                     code != 0 ? std::strerror(code) : "the write was short");
        return exitBadUse;
    }
    return 0;
}

// How a check names what it finds: "FILE: reason" alone, or in the two-file check a line that
// starts with "refused: the update 'FILE'".
enum class Findings {
    Alone,
    WithInstalled,
};

// The update's structure, as every way judges it. 0 when it passes, 1 when it is refused (the
// reason printed, with the file's name, and for a file cut short a line saying to download it
// again), 2 when it cannot be read.
int judgeStructure(std::FILE* stream, const char* path, Findings findings) {
    Failure failure;
    UpdateFault fault;
    if (judgeRosterUpdate(stream, fault, failure)) {
        return 0;
    }
    if (std::ferror(stream) != 0) {
        return cannotRead(path, failure);
    }
    if (findings == Findings::Alone) {
        std::printf("%s: %s\n", path, failureText(failure));
    } else {
        std::printf("refused: the update '%s' is damaged: %s\n", path, failureText(failure));
    }
    if (fault == UpdateFault::CutShort) {
        std::printf(
            "%s: the file is cut short, as a download that did not finish leaves it: "
            "download the update again\n",
            path);
    }
    return 1;
}

// What every merge needs of an update whose structure passed. 0 when it passes, with the
// update's header in *header when that is not null (the caller releases it), 1 when it is
// refused (the reason printed with the file's name, then `note` on a line of its own when not
// null), 2 when it cannot be read.
int judgeMergeNeeds(std::FILE* stream, const char* path, Findings findings, const char* note,
                    RosterHeader** header) {
    Failure failure;
    RosterHeader* read = readRosterHeader(stream, failure);
    if (read == nullptr) {
        // The structure's check has just read the same header whole.
        return cannotRead(path, failure);
    }
    bool met = checkMergeNeeds(stream, read, failure);
    if (met && header != nullptr) {
        *header = read;
        return 0;
    }
    releaseRosterHeader(read);
    if (met) {
        return 0;
    }
    if (std::ferror(stream) != 0) {
        return cannotRead(path, failure);
    }
    if (findings == Findings::Alone) {
        std::printf("%s: %s\n", path, failureText(failure));
    } else {
        std::printf("refused: the update '%s' cannot be merged: %s\n", path, failureText(failure));
    }
    if (note != nullptr) {
        std::printf("%s\n", note);
    }
    return 1;
}

// 0 and "ok" when the update would be installed, 1 and the reason when it would be refused,
// 2 when the file cannot be opened or read at all.
int check(const char* path) {
    std::FILE* stream = std::fopen(path, "rb");
    if (stream == nullptr) {
        return cannotOpen(path);
    }
    int status = judgeStructure(stream, path, Findings::Alone);
    if (status == 0) {
        status = judgeMergeNeeds(
            stream, path, Findings::Alone,
            "(only the merge way needs this: every merge into a player's database would refuse "
            "the update, while a first install or an overwrite would still copy it in)",
            nullptr);
    }
    if (status == 0) {
        std::printf("ok\n");
    }
    std::fclose(stream);
    return status;
}

enum class Way {
    FirstInstall,
    Overwrite,
    Merge,
};

// The way the program takes, from the installed database alone: as its update driver chooses
// it (src/driver/update.cpp, chooseWay), which keeps that choice to itself. No database is a
// first install; a header that is rejected, or whose headerFlags is not 0, an overwrite; a
// read error stops the program as it stops here. Prints the way. 2 when INSTALLED cannot be
// opened for another reason than its absence, or cannot be read; 0 otherwise, with *installed
// open (or null for a first install) and, for a merge, *installedHeader.
int chooseWay(const char* path, std::FILE** installed, RosterHeader** installedHeader, Way* way) {
    *installedHeader = nullptr;
    errno = 0;
    *installed = std::fopen(path, "rb");
    if (*installed == nullptr) {
        if (errno != ENOENT) {
            return cannotOpen(path);
        }
        *way = Way::FirstInstall;
        std::printf("way: first install ('%s' names no file: the update is copied in as it is)\n",
                    path);
        return 0;
    }
    Failure failure;
    RosterHeader* header = readRosterHeader(*installed, failure);
    if (header == nullptr && std::ferror(*installed) != 0) {
        std::fclose(*installed);
        *installed = nullptr;
        return cannotRead(path, failure);
    }
    if (header == nullptr) {
        *way = Way::Overwrite;
        std::printf(
            "way: overwrite (the installed database '%s' cannot be merged: %s; it is "
            "overwritten by the update)\n",
            path, failureText(failure));
    } else if (header->headerFlags != 0) {
        *way = Way::Overwrite;
        std::printf(
            "way: overwrite (the installed database '%s' cannot be merged: headerFlags is %u, "
            "not 0; it is overwritten by the update)\n",
            path, static_cast<unsigned>(header->headerFlags));
        releaseRosterHeader(header);
    } else {
        *way = Way::Merge;
        *installedHeader = header;
        std::printf("way: merge (the player's records are carried over)\n");
    }
    return 0;
}

// The update's bytes in a scratch file of its own, for a merge that must not touch the file.
// Null, with the message shown, when the copy cannot be made whole.
std::FILE* scratchCopy(std::FILE* update, const char* path) {
    Failure failure;
    std::FILE* copy = platformOpenScratchStream(failure);
    if (copy == nullptr) {
        std::fprintf(stderr, "rosterdb: unable to copy '%s' for the merge: %s\n", path,
                     failureText(failure));
        return nullptr;
    }
    // Through a buffer of a fixed size: a 32-bit tool may not find the memory for a large update.
    static unsigned char chunk[1024 * 1024];
    errno = 0;
    bool copied = std::fseek(update, 0, SEEK_SET) == 0;
    while (copied) {
        std::size_t got = std::fread(chunk, 1, sizeof chunk, update);
        copied = std::fwrite(chunk, 1, got, copy) == got;
        if (got < sizeof chunk) {
            copied = copied && std::ferror(update) == 0;
            break;
        }
    }
    copied = copied && std::fflush(copy) == 0 && std::fseek(copy, 0, SEEK_SET) == 0 &&
             std::fseek(update, 0, SEEK_SET) == 0;
    if (!copied) {
        int code = errno;
        std::fprintf(stderr, "rosterdb: unable to copy '%s' for the merge: %s\n", path,
                     code != 0 ? std::strerror(code) : "the copy was short");
        std::fclose(copy);
        return nullptr;
    }
    return copy;
}

// "table 0 records 54 to 55; table 4 records 0 to 4", as the program's log lists them.
void printCarried(const CarryOverReport& report) {
    if (report.count == 0) {
        std::printf(
            "carried over: nothing (the installed database holds none of the records that are "
            "carried over)\n");
        return;
    }
    std::printf("carried over: ");
    for (int i = 0; i < report.count; ++i) {
        const CarriedRange& range = report.ranges[i];
        std::printf("%stable %d records %d to %d", i == 0 ? "" : "; ",
                    static_cast<int>(range.table), static_cast<int>(range.first),
                    static_cast<int>(range.first + range.count - 1));
    }
    std::printf("\n");
}

// The merge of the installed database into a scratch copy of the update. 0 when it would
// succeed (the ranges printed), 1 when it would fail (the reason printed), 2 when a file cannot
// be read or the copy made.
int mergeIntoCopy(std::FILE* installed, const RosterHeader* installedHeader, std::FILE* update,
                  const RosterHeader* updateHeader, const char* installedPath,
                  const char* updatePath) {
    std::FILE* copy = scratchCopy(update, updatePath);
    if (copy == nullptr) {
        return exitBadUse;
    }
    Failure failure;
    CarryOverReport report;
    bool merged = carryOver(installed, installedHeader, copy, updateHeader, &report, failure);
    int status = 0;
    if (merged) {
        printCarried(report);
    } else if (std::ferror(installed) != 0) {
        status = cannotRead(installedPath, failure);
    } else {
        std::printf(
            "refused: merging the installed database '%s' into the update '%s' would fail: %s\n",
            installedPath, updatePath, failureText(failure));
        status = 1;
    }
    std::fclose(copy);
    return status;
}

// What the update would do to a player's database, judged in the program's order and merged
// into a scratch copy: both files are only read. 0 when it would be installed, 1 when it would
// be refused, 2 when a file cannot be read (or told apart from the other, or copied).
int checkPair(const char* updatePath, const char* installedPath) {
    // Opened first, so that a missing update says so alone, before any way is printed.
    std::FILE* update = std::fopen(updatePath, "rb");
    if (update == nullptr) {
        return cannotOpen(updatePath);
    }
    std::FILE* installed;
    RosterHeader* installedHeader;
    Way way;
    int status = chooseWay(installedPath, &installed, &installedHeader, &way);
    if (status != 0) {
        std::fclose(update);
        return status;
    }
    RosterHeader* updateHeader = nullptr;
    // The program refuses to merge or copy an update into itself, whatever the names.
    bool same = false;
    Failure untold;
    if (installed != nullptr && !platformSameFile(installed, update, same, untold)) {
        std::fprintf(stderr, "rosterdb: unable to tell '%s' and '%s' apart: %s\n", updatePath,
                     installedPath, failureText(untold));
        status = exitBadUse;
    } else if (same) {
        std::printf("refused: the update '%s' is the installed database '%s' itself\n", updatePath,
                    installedPath);
        status = 1;
    } else {
        status = judgeStructure(update, updatePath, Findings::WithInstalled);
    }
    // The merge's needs and the merge itself apply to the merge way only: the other ways copy.
    if (status == 0 && way == Way::Merge) {
        status =
            judgeMergeNeeds(update, updatePath, Findings::WithInstalled, nullptr, &updateHeader);
    }
    if (status == 0 && way == Way::Merge) {
        status = mergeIntoCopy(installed, installedHeader, update, updateHeader, installedPath,
                               updatePath);
    }
    if (status == 0) {
        std::printf("ok: the update would be installed\n");
    }
    releaseRosterHeader(updateHeader);
    releaseRosterHeader(installedHeader);
    std::fclose(update);
    if (installed != nullptr) {
        std::fclose(installed);
    }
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
        if (argc == 3) {
            return check(argv[2]);
        }
        return argc == 4 ? checkPair(argv[2], argv[3])
                         : badUse("check takes FILE, or UPDATE and INSTALLED");
    }
    std::fprintf(stderr, "rosterdb: unknown command '%s' (rosterdb --help shows the usage)\n",
                 command);
    return exitBadUse;
}
