// Sample roster databases for demos and benchmarks: a valid file with tables 0 to 9 whose
// contents follow from a seed alone, so two runs with the same seed and scale give the same
// bytes and two seeds differ in every record.
//
// Tables 0 and 7 hold 60 and 72 records (the carried records 54 and 55 among them), tables 4
// to 6 a few KiB, or about `scaleMiB` MiB together when it is above 0, table 9 holds 2400
// 8-byte records whose codes lie below and above 54, and tables 1, 2, 3 and 8 are not carried.
// The data of tables 4 to 6 lies last in the file, after the others.
#ifndef ROSTERUPDATE_TOOLS_ROSTERDB_SAMPLE_H
#define ROSTERUPDATE_TOOLS_ROSTERDB_SAMPLE_H

#include <cstdint>

// Largest scale whose file still fits the format's signed 32-bit offsets.
constexpr int sampleLargestScale = 1900;

// Writes the sample to `path` (created or replaced) in large chunks. False when `scaleMiB` is
// outside 0..sampleLargestScale or the file cannot be written whole (errno then tells why); a
// partly written file is removed.
bool writeSample(const char* path, std::uint64_t seed, int scaleMiB);

#endif
