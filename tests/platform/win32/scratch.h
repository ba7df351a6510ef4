// Scratch folders for the Windows layer's tests, in the system's temporary folder (under Wine,
// the build's prefix): a name no earlier run used, and removal of all a test made.
#ifndef ROSTERUPDATE_TESTS_PLATFORM_WIN32_SCRATCH_H
#define ROSTERUPDATE_TESTS_PLATFORM_WIN32_SCRATCH_H

#include <string>
#include <vector>

// Makes "rup_test_<test>_<process>_<time>" in `base` (the temporary folder when empty) and
// returns its path without a trailing backslash; empty, with the reason in `why`, on failure.
std::string makeScratchFolder(const char* test, const std::string& base, std::string& why);

// Removes `path` with everything in it, read-only files too; a link goes, not what it leads to.
void removeTree(const std::string& path);

// The file's bytes ("<missing>" when it cannot be read), and the file made anew with `bytes`.
std::string readWholeFile(const std::string& path);
bool writeWholeFile(const std::string& path, const std::string& bytes);

// The entries of `folder`, sorted, without "." and "..": shows leftovers such as temporaries.
std::vector<std::string> folderEntries(const std::string& folder);

#endif
