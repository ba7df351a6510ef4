// Scratch folders for the Linux platform tests: a Wine prefix whose drive C: is a folder of
// ours, a working folder, and the few file helpers the tests compare with.
#ifndef ROSTERUPDATE_TESTS_SUPPORT_SCRATCH_DRIVE_H
#define ROSTERUPDATE_TESTS_SUPPORT_SCRATCH_DRIVE_H

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "support/wine_prefix.h"  // writeTextFile

// A fresh folder under `base`, as an absolute path; empty on failure.
inline std::string makeScratchFolder(const std::string& base, const char* stem) {
    std::error_code error;
    std::string pattern = std::filesystem::canonical(base, error).string() + "/" + stem + ".XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    return mkdtemp(buffer.data()) != nullptr ? std::string(buffer.data()) : std::string();
}

// <root>/prefix/dosdevices/c: -> ../drive_c, as winecfg lays a prefix out.
inline bool makePrefix(const std::string& root) {
    std::error_code error;
    std::filesystem::create_directories(root + "/prefix/dosdevices", error);
    std::filesystem::create_directories(root + "/prefix/drive_c", error);
    return !error && symlink("../drive_c", (root + "/prefix/dosdevices/c:").c_str()) == 0;
}

// The file's bytes; "<missing>" when it cannot be read, which no test writes.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return "<missing>";
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline bool exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() !=
           std::filesystem::file_type::not_found;
}

// The names in a folder, sorted, so that a leftover temporary file shows in a comparison.
inline std::vector<std::string> listFolder(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Sets or clears the immutable attribute (chattr +i): the one thing that stops root from
// creating, renaming or removing names in a folder. False when the filesystem has no such flag.
inline bool setImmutable(const std::string& path, bool immutable) {
    int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    int flags = 0;
    bool done = ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(descriptor);
    return done;
}

// Removes a scratch folder, first clearing any immutable flag a test left on the way.
inline void removeScratch(const std::string& root) {
    if (root.empty()) {
        return;
    }
    std::error_code error;
    setImmutable(root, false);
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_symlink()) {
            setImmutable(it->path().string(), false);
        }
    }
    std::filesystem::remove_all(root, error);
}

#endif
