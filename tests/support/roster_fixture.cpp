#include "support/roster_fixture.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>

namespace {

constexpr std::size_t headerSize = 688;
constexpr std::size_t directoryAt = 48;
constexpr std::size_t entrySize = 32;

std::uint8_t fixtureByte(std::uint32_t seed, std::size_t offset) {
    std::uint64_t x = (static_cast<std::uint64_t>(seed) << 40) ^ offset;
    x += 0x9E3779B97F4A7C15u;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    x ^= x >> 31;
    return static_cast<std::uint8_t>(x >> 56);
}

}  // namespace

std::size_t entryAt(int position) {
    return directoryAt + entrySize * static_cast<std::size_t>(position);
}

void putInt32(FixtureImage& image, std::size_t offset, std::int32_t value) {
    std::uint32_t bits = static_cast<std::uint32_t>(value);
    for (std::size_t i = 0; i < 4; ++i) {
        image.at(offset + i) = static_cast<std::uint8_t>(bits >> (8 * i));
    }
}

void putUint16(FixtureImage& image, std::size_t offset, std::uint16_t value) {
    image.at(offset) = static_cast<std::uint8_t>(value);
    image.at(offset + 1) = static_cast<std::uint8_t>(value >> 8);
}

std::int32_t getInt32(const FixtureImage& image, std::size_t offset) {
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        bits |= static_cast<std::uint32_t>(image.at(offset + i)) << (8 * i);
    }
    return static_cast<std::int32_t>(bits);
}

FixtureImage buildRosterImage(const FixtureLayout& layout) {
    FixtureImage image(headerSize, 0);
    putUint16(image, headerFlagsAt, 0);
    putUint16(image, formatTagAt, 38);
    putInt32(image, tableCountAt, static_cast<std::int32_t>(layout.tables.size()));
    for (std::size_t position = 0; position < layout.tables.size(); ++position) {
        const FixtureTable& table = layout.tables[position];
        std::size_t entry = entryAt(static_cast<int>(position));
        std::size_t dataOffset = image.size();
        putInt32(image, entry + tableIdAt, table.tableId);
        putInt32(image, entry + recordCountAt, table.recordCount);
        putInt32(image, entry + recordSizeAt, table.recordSize);
        putInt32(image, entry + dataOffsetAt, static_cast<std::int32_t>(dataOffset));
        if (table.recordCount > 0 && table.recordSize > 0) {
            std::size_t bytes = static_cast<std::size_t>(table.recordCount) *
                                static_cast<std::size_t>(table.recordSize);
            for (std::size_t i = 0; i < bytes; ++i) {
                image.push_back(fixtureByte(layout.seed, dataOffset + i));
            }
        }
    }
    return image;
}

FixtureLayout installedLayout() {
    return {{{0, 60, 16},
             {1, 3, 8},
             {2, 4, 4},
             {3, 2, 12},
             {4, 5, 12},
             {5, 3, 20},
             {6, 0, 6},
             {7, 60, 4},
             {8, 2, 4},
             {9, 2400, 8}},
            1};
}

FixtureLayout shippedLayout() {
    return {{{0, 60, 16},
             {1, 9, 8},
             {2, 4, 4},
             {3, 2, 12},
             {4, 7, 12},
             {5, 3, 20},
             {6, 4, 6},
             {7, 60, 4},
             {8, 258, 4},
             {9, 2400, 8}},
            2};
}

std::size_t recordAt(const FixtureImage& image, int table, int record) {
    std::size_t entry = entryAt(table);
    return static_cast<std::size_t>(getInt32(image, entry + dataOffsetAt)) +
           static_cast<std::size_t>(getInt32(image, entry + recordSizeAt)) *
               static_cast<std::size_t>(record);
}

std::string fixturePath(const std::string& name) {
    static std::atomic<unsigned> serial{0};
    std::random_device random;
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::string unique =
        std::to_string(random()) + "-" + std::to_string(now) + "-" + std::to_string(serial++);
    return (std::filesystem::temp_directory_path() / ("roster-" + name + "-" + unique + ".dbf"))
        .string();
}

bool writeFixtureFile(const std::string& path, const FixtureImage& image) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    bool written = image.empty() || std::fwrite(image.data(), image.size(), 1, file) == 1;
    bool closed = std::fclose(file) == 0;
    return written && closed;
}

FixtureImage readFixtureFile(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return {};
    }
    FixtureImage contents = streamContents(file);
    std::fclose(file);
    return contents;
}

FixtureStream openFixtureStream(const std::string& name, const FixtureImage& image,
                                const char* mode) {
    FixtureStream fixture{fixturePath(name), nullptr};
    if (writeFixtureFile(fixture.path, image)) {
        fixture.stream = std::fopen(fixture.path.c_str(), mode);
    }
    return fixture;
}

FixtureImage streamContents(std::FILE* stream) {
    FixtureImage contents;
    if (std::fseek(stream, 0, SEEK_SET) != 0) {
        return contents;
    }
    std::uint8_t chunk[65536];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, stream)) > 0) {
        contents.insert(contents.end(), chunk, chunk + got);
    }
    return contents;
}

void closeFixtureStream(FixtureStream& fixture) {
    if (fixture.stream != nullptr) {
        std::fclose(fixture.stream);
        fixture.stream = nullptr;
    }
    std::remove(fixture.path.c_str());
}
