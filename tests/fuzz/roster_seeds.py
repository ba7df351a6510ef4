#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_rosterdb into a folder (created if needed).

An input is: int32 table, int32 first, int32 count (a direct range call), uint32 split (the
size of the installed image), the installed image, the update image; all little-endian. The
images are small valid databases and a few damaged ones, so the fuzzer starts from pairs that
merge, pairs that fail part-way and headers that are turned down.
"""

import os
import random
import struct
import sys

HEADER_SIZE = 688


def image(tables, seed, flags=0, tag=38, table_count=None):
    """A database whose directory lists `tables` ((tableId, recordCount, recordSize) by position),
    records laid out after the header in directory order, filled from `seed`."""
    rng = random.Random(seed)
    header = bytearray(HEADER_SIZE)
    count = len(tables) if table_count is None else table_count
    struct.pack_into("<HHi", header, 4, flags, tag, count)
    offset = HEADER_SIZE
    body = bytearray()
    for position, (table_id, records, size) in enumerate(tables):
        struct.pack_into("<iiii", header, 48 + 32 * position + 4, table_id, records, size, offset)
        length = max(records, 0) * size
        body += bytes(rng.getrandbits(8) for _ in range(length))
        offset += length
    return bytes(header + body)


def seed_input(installed, update, call=(0, 54, 2)):
    return struct.pack("<iiiI", *call, len(installed)) + installed + update


# Directory positions match table numbers, as the game's files have them: the merge locates a
# range through entry tableId.
SMALL = [(0, 56, 4), (1, 3, 1), (2, 2, 2), (3, 1, 1), (4, 3, 2), (5, 0, 1), (6, 2, 3),
         (7, 56, 1)]
WITH_CODES = SMALL + [(8, 1, 1), (9, 2328, 8)]


def seeds():
    yield "small-merge", seed_input(image(SMALL, 1), image(SMALL, 2))
    yield "codes-merge", seed_input(image(WITH_CODES, 1), image(WITH_CODES, 2), (9, 2228, 100))
    shorter = [t if t[0] != 4 else (4, 1, 2) for t in SMALL]
    yield "update-table-too-small", seed_input(image(SMALL, 1), image(shorter, 2), (4, 0, 1))
    yield "flags-set", seed_input(image(SMALL, 1, flags=1), image(SMALL, 2))
    yield "wrong-tag", seed_input(image(SMALL, 1), image(SMALL, 2, tag=39))
    yield "no-tables", seed_input(image(SMALL, 1, table_count=0), image(SMALL, 2), (7, 54, 2))
    sizes = [t if t[0] != 6 else (6, 2, 4) for t in SMALL]
    yield "record-size-differs", seed_input(image(SMALL, 1), image(sizes, 2), (6, 1, 1))
    truncated = image(SMALL, 2)
    yield "update-truncated", seed_input(image(SMALL, 1), truncated[:len(truncated) - 5])
    # Updates the check must refuse: a table pointing into the header, and one claiming 2 GiB.
    into_header = bytearray(image(SMALL, 2))
    struct.pack_into("<i", into_header, 48 + 32 * 4 + 16, 100)
    yield "update-table-in-header", seed_input(image(SMALL, 1), bytes(into_header), (4, 0, 3))
    # Updates whose structure passes but which no merge can take, and one whose table 9 lies past
    # tableCount, where the merge still finds it through its number.
    short_codes = [t if t[0] != 9 else (9, 2000, 8) for t in WITH_CODES]
    yield "update-codes-short", seed_input(image(WITH_CODES, 1), image(short_codes, 2),
                                           (9, 1990, 10))
    wide_codes = [t if t[0] != 9 else (9, 2328, 16) for t in WITH_CODES]
    yield "update-codes-wide", seed_input(image(WITH_CODES, 1), image(wide_codes, 2))
    yield "update-codes-past-count", seed_input(image(WITH_CODES, 1),
                                                image(WITH_CODES, 2, table_count=9), (9, 2228, 100))
    huge = bytearray(image(SMALL, 2))
    struct.pack_into("<i", huge, 48 + 32 * 6 + 8, 0x7FFF0000 // 3)
    yield "update-claims-2gib", seed_input(image(SMALL, 1), bytes(huge), (6, 0, 0x7FFF0000 // 3))


def main():
    if len(sys.argv) != 2:
        print("usage: roster_seeds.py FOLDER", file=sys.stderr)
        return 2
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
