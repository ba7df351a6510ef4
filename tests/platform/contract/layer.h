// What a platform layer's test program gives the cases every layer must pass alike
// (files_contract.cpp): a scratch folder the seam can name, and the few things those cases do
// beside the seam, done the layer's own way. Written once per layer: posix/layer.cpp over a
// scratch Wine prefix, win32/layer.cpp in the system's temporary folder.
//
// A `name` is relative to the scratch folder and spelled with backslashes ("db\\vntq7000.dbf");
// the empty name is the scratch folder itself.
#ifndef ROSTERUPDATE_TESTS_PLATFORM_CONTRACT_LAYER_H
#define ROSTERUPDATE_TESTS_PLATFORM_CONTRACT_LAYER_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "failure/failure.h"

// Makes a fresh scratch folder, under a name no earlier run used, for the test `test`. False
// (with the reason in `why`) when it cannot be made.
bool layerSetUp(const char* test, std::string& why);
// Puts back what layerSetUp and the calls below changed (the working folder, the temporary
// folder, unreadable memory) and removes the scratch folder with everything in it.
void layerTearDown();

// The path by which the seam reaches `name`.
std::string layerPath(const std::string& name);
// How a failure's text names the file the seam was given as `path` (a path from layerPath, or
// a name relative to the working folder): "'C:\x\y' (/host/x/y)" on Linux, "'C:\x\y'" on
// Windows.
std::string layerShown(const std::string& path);
// How a failure's text names the folder `name` a copy could not make its temporary in.
std::string layerShownFolder(const std::string& name);
// How a failure's text starts to name the temporary of a copy to the file `name`.
std::string layerShownTemporary(const std::string& name);

// Plain file work beside the seam, through the system's own calls.
bool layerWrite(const std::string& name, const std::string& bytes);
std::string layerRead(const std::string& name);  // "<missing>" when it cannot be read
bool layerMakeFolder(const std::string& name);
// Removes the file `name`; true when it is not there (any more).
bool layerRemove(const std::string& name);
// The names in the folder `name`, sorted, without "." and "..".
std::vector<std::string> layerList(const std::string& name);
// Makes `name` the working folder until the test ends.
bool layerEnter(const std::string& name);
// Makes `name` the folder the log falls back to (the system's temporary folder; on Linux, for a
// run as root, root's home) and the one scratch files go to until the test ends.
bool layerUseAsTemporaryFolder(const std::string& name);

// A second name `link` for the file `target`. False when the layer's file system has none.
bool layerMakeHardLink(const std::string& link, const std::string& target);
// A symbolic link `link` to `target` (a name, or one that is not there). False when the system
// makes none here (Wine makes none from a Windows program).
bool layerMakeSymbolicLink(const std::string& link, const std::string& target, bool folder);

// A link `link` to the file `target` of whatever kind this system makes here: a symbolic link,
// or under Wine a host symlink, which a Windows program sees as the file itself. False when
// there is none to be had.
bool layerMakeAnyLink(const std::string& link, const std::string& target);

// The layer's own ways of holding a file, for platformCheckHeld. Held: open for writing on
// Linux; open without sharing deletion on Windows (under Wine only a Windows program's handle
// counts, and so the holder is this process). Not held: open for reading only on Linux; open
// sharing everything on Windows. Each stays open until layerLetGo or the end of the test.
bool layerHold(const std::string& name);
bool layerOpenWithoutHolding(const std::string& name);
// A program that writes the file and shares all it can: open for writing on Linux, where there
// is nothing to share; on Windows open for writing sharing reading, writing and deletion, so
// that a rename of the file is not stopped by it. Held on both.
bool layerHoldSharingDeletion(const std::string& name);
// Closes what layerHold, layerOpenWithoutHolding and layerHoldSharingDeletion opened. May be called
// from another thread while the test's own is in a call of the seam; the test joins that thread
// before it holds anything again.
void layerLetGo();

// Makes the file `name` one the system refuses to remove (immutable on Linux, held without
// sharing deletion on Windows), and the folder `name` one that takes no new file (immutable on
// Linux, and through the host under Wine), until the test ends. False when this system cannot
// here (a file system without the immutable flag; Windows itself for the folder).
bool layerMakeUnremovable(const std::string& name);
bool layerMakeFolderReadOnly(const std::string& name);

// The names the copy gives its temporaries (removed as leftovers), and names only like them
// (kept), in this layer's form.
std::vector<std::string> layerTemporaryNames();
std::vector<std::string> layerLookalikeNames();

// Puts a read-only file under the open `stream`, so that writing out its buffer fails.
bool layerMakeStreamReadOnly(std::FILE* stream);
// `size` bytes at an address that cannot be read: a write from there fails in the system.
const char* layerUnreadable(std::size_t size);

// The layer's codes for the failures the cases make, and the system's text for a code.
struct LayerCodes {
    unsigned long fileNotFound;      // a missing file in a folder that is there
    unsigned long pathNotFound;      // a file in a folder that is not there
    unsigned long folderNotFound;    // a folder that is not there, opened as one
    unsigned long alreadyExists;     // a name taken
    unsigned long invalidParameter;  // a null path, stream or report
};
const LayerCodes& layerCodes();
std::string layerReason(unsigned long code);

// The layer's one mapping of its system's codes to kinds: what it should give for each code
// the mapping names and for a few it leaves to Other, and the layer's own calls to check.
struct LayerKind {
    unsigned long code;
    FailureKind kind;
};
std::vector<LayerKind> layerKindTable();
FailureKind layerKindOf(unsigned long code);
// The layer's setSystemFailure for `code` with the text "unable to open 'x'".
void layerSetSystemFailure(Failure& failure, unsigned long code);

// Bytes that differ from position to position, NULs among them (the same for the same seed),
// for files whose copy cut short or shifted must show.
std::string sampleBytes(std::size_t size, unsigned seed);

#endif
