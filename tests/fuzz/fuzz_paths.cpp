// Arbitrary Windows paths through the mapping into a Wine prefix.
//
// Input: one byte choosing the prefix (the scratch prefix, none, or an empty one) and the size
// of the output buffer, then the path's bytes (up to the first NUL). The scratch prefix made at
// start-up has a drive C: with folders and files in mixed case, and the working folder holds an
// update named in capitals, so the case-insensitive lookups find something to match.
//
// Checked besides memory safety: a refused path leaves the empty string and a cause; a mapped
// one leaves the cause as it was, fits the buffer, and starts where its kind of path says it
// must. Every mapped path but a host path holds no ".." component, so one from a drive
// ("X:\..." or "\\?\X:\...") stays inside the drive's folder, under its link, whatever
// its ".." components were.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "paths.h"

namespace {

std::string scratch;
std::string prefix;

[[noreturn]] void broken(const char* what, const std::string& path, const char* mapped) {
    std::fprintf(stderr, "fuzz_paths: %s\n  path:   \"%s\"\n  mapped: \"%s\"\n", what, path.c_str(),
                 mapped);
    std::abort();
}

void makeFile(const std::string& path) {
    if (std::FILE* file = std::fopen(path.c_str(), "w")) {
        std::fclose(file);
    }
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return std::remove(path);
}

void removeScratch() {
    if (!scratch.empty()) {
        nftw(scratch.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

bool hasDotDot(const char* path) {
    for (const char* at = path; (at = std::strstr(at, "..")) != nullptr; at += 2) {
        bool startsComponent = at == path || at[-1] == '/';
        bool endsComponent = at[2] == '\0' || at[2] == '/';
        if (startsComponent && endsComponent) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char folder[] = "/tmp/fuzz_paths.XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::perror("fuzz_paths: mkdtemp");
        std::abort();
    }
    scratch = folder;
    std::atexit(removeScratch);
    prefix = scratch + "/prefix";
    const std::string drive = prefix + "/drive_c";
    for (const std::string& dir :
         {prefix, prefix + "/dosdevices", drive, drive + "/Games", drive + "/Games/Vintrel",
          drive + "/Games/Vintrel/db", drive + "/games", scratch + "/work"}) {
        mkdir(dir.c_str(), 0755);
    }
    if (symlink("../drive_c", (prefix + "/dosdevices/c:").c_str()) != 0 ||
        symlink("/nonexistent", (prefix + "/dosdevices/d:").c_str()) != 0) {
        std::perror("fuzz_paths: symlink");
        std::abort();
    }
    makeFile(drive + "/Games/Vintrel/db/vntq7000.dbf");
    makeFile(drive + "/Games/Vintrel/db/LastUpdateQ7000.DBF");
    makeFile(scratch + "/work/VNTQ7000.DBF");
    if (chdir((scratch + "/work").c_str()) != 0) {
        std::perror("fuzz_paths: chdir");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    std::uint8_t choice = data[0];
    const char* prefixArgument = prefix.c_str();
    if ((choice & 0xC0) == 0x40) {
        prefixArgument = nullptr;
    } else if ((choice & 0xC0) == 0x80) {
        prefixArgument = "";
    }
    // Small buffers exercise the fit checks; 0x3F gives the size the program uses.
    std::size_t bufferSize = (choice & 0x3F) == 0x3F ? hostPathSize : (choice & 0x3F);
    std::string path(reinterpret_cast<const char*>(data + 1), size - 1);
    path = path.c_str();  // up to the first NUL, as a C string ends

    // Exactly bufferSize bytes of heap, so a write past the end is caught.
    char* mapped = static_cast<char*>(std::malloc(bufferSize == 0 ? 1 : bufferSize));
    if (mapped == nullptr) {
        return 0;
    }
    if (bufferSize > 0) {
        std::memset(mapped, 'x', bufferSize);
    }
    Failure failure;
    setFailure(failure, FailureKind::InUse, 7, "earlier");
    bool ok = mapWindowsPath(path.c_str(), prefixArgument, mapped, bufferSize, failure);
    if (ok != (failure.kind == FailureKind::InUse && std::strcmp(failure.text, "earlier") == 0)) {
        broken(ok ? "a mapped path changed the cause" : "a refused path left no cause of its own",
               path, ok ? failure.text : "");
    }
    if (!ok && failure.text[0] == '\0') {
        broken("a refused path left an empty cause", path, "");
    }
    if (bufferSize == 0) {
        if (ok) {
            broken("mapped into a buffer of no bytes", path, "");
        }
        std::free(mapped);
        return 0;
    }
    if (std::memchr(mapped, '\0', bufferSize) == nullptr) {
        broken("result not terminated inside the buffer", path, "");
    }
    if (!ok && mapped[0] != '\0') {
        broken("a refused path left a result", path, mapped);
    }
    if (ok) {
        // The drive letter, after the "\\?\" of a verbatim path.
        std::size_t letter = path.compare(0, 4, "\\\\?\\") == 0 ? 4 : 0;
        bool drive = path.size() >= letter + 2 && path[letter + 1] == ':' &&
                     ((path[letter] >= 'a' && path[letter] <= 'z') ||
                      (path[letter] >= 'A' && path[letter] <= 'Z'));
        if (mapped[0] == '\0') {
            broken("an accepted path mapped to nothing", path, mapped);
        }
        if (path[0] != '/' && hasDotDot(mapped)) {
            broken("a \"..\" component survived the mapping", path, mapped);
        }
        if (drive) {
            std::string start = prefix + "/dosdevices/";
            start += static_cast<char>(path[letter] | 0x20);
            start += ':';
            if (prefixArgument != prefix.c_str() ||
                std::strncmp(mapped, start.c_str(), start.size()) != 0 ||
                (mapped[start.size()] != '\0' && mapped[start.size()] != '/')) {
                broken("a drive path does not go through the prefix's drive link", path, mapped);
            }
        } else if (path[0] == '/') {
            std::string expected = path;
            for (char& c : expected) {
                if (c == '\\') {
                    c = '/';
                }
            }
            if (expected != mapped) {
                broken("a host path changed other than in its separators", path, mapped);
            }
        } else if (mapped[0] == '/') {
            broken("a relative path became absolute", path, mapped);
        }
    }
    std::free(mapped);
    return 0;
}
