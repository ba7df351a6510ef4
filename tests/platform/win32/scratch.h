// Scratch folders for the Windows layer's tests, in the system's temporary folder (under Wine,
// the build's prefix): a name no earlier run used, and removal of all a test made. With them,
// what the tests need of the host under Wine: its paths, its programs and its links.
#ifndef ROSTERUPDATE_TESTS_PLATFORM_WIN32_SCRATCH_H
#define ROSTERUPDATE_TESTS_PLATFORM_WIN32_SCRATCH_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"

// Makes "rup_test_<test>_<process>_<time>" in `base` (the temporary folder when empty) and
// returns its path without a trailing backslash; empty, with the reason in `why`, on failure.
std::string makeScratchFolder(const char* test, const std::string& base, std::string& why);

// Removes `path` with everything in it, read-only files too; a link goes, not what it leads to.
// Under Wine a host symlink shows as the file or folder it leads to: see ScratchFolderTest.
void removeTree(const std::string& path);

// The file's bytes ("<missing>" when it cannot be read), and the file made anew with `bytes`.
std::string readWholeFile(const std::string& path);
bool writeWholeFile(const std::string& path, const std::string& bytes);

// The entries of `folder`, sorted, without "." and "..": shows leftovers such as temporaries.
std::vector<std::string> folderEntries(const std::string& folder);

bool underWine();

// The host's own path of a Windows path under Wine; empty on Windows.
std::string hostPath(const std::string& path);

// Runs `program` with `arguments` and returns its exit code; 12345 when it could not be run or
// gave none. Wine hands a host program's end back before the program has run, with no exit code
// of it: look for what it makes.
unsigned long runAndWait(const std::string& program, const std::string& arguments);

// Makes `link` a symbolic link to `target` (a folder or a file, there or not): a host symlink
// under Wine (where the API makes none), a Windows one otherwise (which needs the right, or
// developer mode). False when this system makes none.
bool makeLink(const std::string& link, const std::string& target, bool folder);

// The seam by path, for tests that are about what a call does rather than how the folder is
// reached: the folder of the path is held for the one call. A path with no backslash is a name
// in the working folder.
std::string folderPart(const std::string& path);
std::string namePart(const std::string& path);

// A folder held for as long as the object lives; `folder` is null (why in `failure`) when it
// could not be opened.
struct HeldFolder {
    explicit HeldFolder(const std::string& directory)
        : folder(platformOpenFolder(directory.c_str(), failure)) {}
    ~HeldFolder() {
        platformCloseFolder(folder);
    }
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    Failure failure;
    PlatformFolder* folder;
};

bool copyByPath(const std::string& source, const std::string& target, bool failIfExists,
                Failure& failure);
bool renameByPath(const std::string& from, const std::string& to, Failure& failure);
bool replaceByPath(const std::string& from, const std::string& to, Failure& failure);
std::FILE* openByPath(const std::string& path, const char* mode, Failure& failure);
PlatformFolderLock* lockByPath(const std::string& directory, int waitMilliseconds,
                               Failure& failure);

// A scratch folder of the test's own, named as makeScratchFolder names it and removed with all
// the test made in it. Under Wine the host removes it, so that a host link goes as a link and
// what it leads to stays.
class ScratchFolderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string at(const std::string& name) const {
        return folder + "\\" + name;
    }
    void write(const std::string& name, const std::string& bytes) const {
        ASSERT_TRUE(writeWholeFile(at(name), bytes)) << at(name);
    }
    std::string read(const std::string& name) const {
        return readWholeFile(at(name));
    }

    std::string folder;
};

#endif
