// The operating-system layer: the only code that knows which system it runs on.
//
// Everything the update needs from the system goes through the functions below: the game's
// registry key, a message box, and the file operations of an update. They are written twice,
// once in posix/ (over a Wine prefix on Linux) and once in win32/ (the real Windows program);
// each platform's file says which system behaviour it relies on and why.
//
// Paths are single-byte Windows paths ("C:\Games\Vintrel\db\vntq7000.dbf", or a name relative
// to the working folder) in buffers of platformPathSize bytes, NUL included, opaque to the
// portable code: their bytes are the platform's own encoding (platformPathText), and their
// limits count bytes. Every function reports failure as false or null and leaves nothing
// behind on failure: no handle open, no temporary file, no half-written target. A function that can
// fail takes a Failure& last (failure/failure.h) and fills it in when it fails, with a kind the
// caller decides on and a text that says what was being done, on which path and the system's own
// reason; on success it leaves it alone.
#ifndef ROSTERUPDATE_PLATFORM_PLATFORM_H
#define ROSTERUPDATE_PLATFORM_PLATFORM_H

#include <cstddef>
#include <cstdio>

#include "failure/failure.h"

struct LogText;  // runlog/runlog.h

// The platform's path limit, NUL included.
constexpr std::size_t platformPathSize = 260;

// ---- Registry -------------------------------------------------------------------------------
//
// Calling sequence: platformOpenGameKey, then any number of platformQueryValue, then
// platformCloseKey on the same key.

struct PlatformKey;

// Opens HKEY_LOCAL_MACHINE\SOFTWARE\Zarquell\Vintrel for reading, in the 32-bit view (the game's
// installer is a 32-bit program). Null when the key is missing (kind NotFound) or cannot be
// opened.
PlatformKey* platformOpenGameKey(Failure& failure);

// Reads the value `name` (compared without regard to case) into `buffer` of `size` bytes as a
// NUL-terminated single-byte string. False when the value is missing or does not fit with its
// NUL; `buffer` may then hold anything, but is never read past `size`.
bool platformQueryValue(PlatformKey* key, const char* name, char* buffer, std::size_t size,
                        Failure& failure);

// Releases a key from platformOpenGameKey; null is ignored.
void platformCloseKey(PlatformKey* key);

// ---- Message box ----------------------------------------------------------------------------

// Shows a modal warning box with one OK button, and returns when the user has dismissed it.
// `text` and `caption` are Windows-1252 bytes; a line feed in `text` starts a new line.
void platformShowMessageBox(const char* text, const char* caption);

// ---- Files ----------------------------------------------------------------------------------
//
// A null path, stream, mode or report given to a function here or in the checks and guards
// below is refused as the system refuses an invalid argument (false or null, kind Other, code
// EINVAL on Linux and ERROR_INVALID_PARAMETER on Windows), except by the functions that let go
// or clean up (platformRemoveLeftovers, platformUnlockFolder, platformCloseKey), which ignore it.

// Opens a C stream on `path` with a C mode ("rb", "r+b"); never creates or truncates for those
// modes. Null on failure; kind NotFound when `path` names no file, or a name that holds
// something else than a file (a folder, a FIFO), which is no database either.
std::FILE* platformOpenStream(const char* path, const char* mode, Failure& failure);

// Writes out the stream's buffer and makes the file's contents durable (on disk, not only in
// the system's cache). False when either step fails: the data may then not be in the file.
bool platformSyncStream(std::FILE* stream, Failure& failure);

// Copies `source` to `target`, all or nothing: the bytes go to a temporary file beside
// `target`, are made durable, and only then take the target's name. With `failIfExists` an
// existing target makes the copy fail; without it the target is replaced in one step. On
// failure `target` is exactly as it was and no temporary file is left.
bool platformCopyFile(const char* source, const char* target, bool failIfExists, Failure& failure);

// Gives the file `from` the name `to`, on the same volume or across volumes. Never replaces an
// existing `to`: then it fails with kind AlreadyExists and both names stay as they were.
// Across volumes it is a whole copy that takes the name `to` (never a partial file under it),
// then the removal of `from`. A source that cannot be removed once the copy has its name does
// not undo the move: `to` is complete, so the rename succeeds, `from` stays as well, and a log
// line (logLine) names it and says why it stays.
bool platformRenameFile(const char* from, const char* to, Failure& failure);

// Gives the file `from` the name `to` within one folder in one step, replacing an existing file
// `to` (a link of that name is replaced itself, never what it points at). For a file of the
// program's own that is to take the place of another one whole; the caller syncs the folder.
// On failure both names are as they were.
bool platformReplaceFile(const char* from, const char* to, Failure& failure);

// Removes `path`. False when it could not be removed.
bool platformDeleteFile(const char* path, Failure& failure);

// Finds out whether `path` names an existing regular file, telling "not there" apart from "could
// not look": false (with a cause) when the system could not say, otherwise true with the answer
// in `exists` (false for a folder). For decisions that must not take a read error for an absent
// file.
bool platformLookUpFile(const char* path, bool& exists, Failure& failure);

// Makes the names in `directory` durable, so that renames done in it survive a power cut.
bool platformSyncDirectory(const char* directory, Failure& failure);

// Finds out whether the name `path` is itself a link, whatever it leads to, telling "no link"
// apart from "could not look": false (with a cause) when the system could not say, otherwise
// true with the answer in `isLink`. A link is a symbolic link, dangling or not; on Windows a
// reparse point that stands for another name (a symbolic link, a junction: not a cloud-file
// placeholder, which is the file itself), or a name that opens a file under another name or in
// another folder (a host symlink under Wine shows no reparse point). A file reached through a
// linked folder is no link itself, and nothing there (no file, no folder, a drive the prefix
// does not have) is none. Wine renames and deletes what a link leads to, not the link: no name
// that is one may be renamed, replaced or deleted.
bool platformLookUpLink(const char* path, bool& isLink, Failure& failure);

// Counts the entries of `directory` ("" is the working folder) whose name is `name` without
// regard to case, as Windows compares names (on Linux ASCII letters only, as the path mapping
// folds them): more than one is one name in several spellings, which only a case-sensitive
// Linux folder can hold, and then a name leads to one of them or another depending on what is
// there. Folders count as well as files. A folder that is not there holds none (true, 0).
// False when the folder could not be read.
bool platformCountSpellings(const char* directory, const char* name, int& count, Failure& failure);

// Judges whether two open streams are one and the same file, by the file's identity (device
// and inode; volume serial number and file id), never by name: a hard link, or the same
// folder reached through a link, is the same file. False when that cannot be told; otherwise
// true, with the answer in `same`.
bool platformSameFile(std::FILE* first, std::FILE* second, bool& same, Failure& failure);

// Opens a read-write stream on a new, empty file in the system's temporary folder ($TMPDIR,
// else /tmp, on Linux; GetTempPath's folder on Windows): scratch room for work on a copy that
// must leave the files it was made from alone. No other program can open the file (on Linux it
// has no name, but for a moment on a file system without unnamed files; on Windows its name is
// shared with no one), and the system removes it when the stream is closed or the process ends,
// killed or not. Null, with the cause, when none can be made.
std::FILE* platformOpenScratchStream(Failure& failure);

// Removes this program's own temporary files left in `directory` by a run that was killed
// during a copy (only names of the form the copy gives its temporaries). A copy whose
// temporary is removed under it fails whole. Each file of that form that is removed, or left
// alone (a link, or one that could not be judged or removed, with the cause), gets a log line
// that names it by its Windows path, in the same words on every platform; a folder of that
// form is passed over.
void platformRemoveLeftovers(const char* directory);

// ---- Rights ---------------------------------------------------------------------------------

enum class PlatformElevation {
    NotNeeded,  // go on in this process
    Ran,        // an elevated run did the update; its exit status is in `status`
    Declined,   // elevation was needed and the user declined it
};

// Called once the database folder is known and before anything is written in it. On Windows:
// when the folder cannot be written because access is denied and this process is not
// elevated, starts the program again elevated (same command-line tail, same working folder),
// waits for it and stores its exit status; an elevated process never starts another. With
// Declined, `failure` says what the system gave for it. Linux never elevates.
PlatformElevation platformElevateIfNeeded(const char* databaseDirectory, int& status,
                                          Failure& failure);

// ---- Run log --------------------------------------------------------------------------------

// Appends one run's report (UTF-8 lines, each ending in a line feed) to "rosterupdate.log" in
// the working folder, or, when that folder cannot be written, in the system's temporary
// folder. Past logMaxSize the oldest runs are dropped (logKeepFrom, runlog.h). False when it
// could be written nowhere; nothing else changes then.
bool platformWriteLog(const char* report, std::size_t length, Failure& failure);

// A path (or another string the platform gave, such as a registry value) as UTF-8, for a log
// argument. Paths are bytes in the platform's own encoding: on Windows the ANSI code page, as
// RegQueryValueExA gives them; on Linux UTF-8, the host's names. Cut at a character when too
// long; control characters are left to the log's formatter.
LogText platformPathText(const char* path);

// Shows the cause of a failure where a command-line user sees it: "rosterupdate: TEXT" on
// standard error on Linux; nothing on Windows, whose program has no console.
void platformEchoFailure(const char* text);

// ---- One run at a time, and who else has the database open ----------------------------------

struct PlatformFolderLock;

// Takes `directory`'s lock for this run: one update at a time per database folder, keyed by the
// folder's identity, not its spelling (two spellings or a link to it are one folder). Nothing is
// created in the folder, and a run that is killed cannot leave the lock behind. Waits up to
// `waitMilliseconds` for another run to let go. Null when it is not taken: kind InUse when
// another run holds it, another kind when it could not be made.
PlatformFolderLock* platformLockFolder(const char* directory, int waitMilliseconds,
                                       Failure& failure);
// Lets go of the lock; null is ignored.
void platformUnlockFolder(PlatformFolderLock* lock);

// Another program of this user, for a log line that asks the player to close it.
struct PlatformProcess {
    unsigned long id;  // the system's process id
    char name[256];    // its program's file name ("Vintrel.exe"), UTF-8, cut to fit
};

// Looks for a process of this user, other than this one, that holds the file `path` open for
// writing (a reader, such as a file indexer, does not count). False when that could not be told;
// otherwise true, with `found` and, when found, the process in `writer`.
bool platformFindWriter(const char* path, bool& found, PlatformProcess& writer, Failure& failure);

// ---- Checks made before anything is written ---------------------------------------------------

// Finds out whether a new file can be made beside `path`, in the folder that holds it or would
// hold it (a bare name: the working folder), by making a temporary of this program's own form
// there and removing it again. False, with the system's cause (kind AccessDenied, ReadOnly,
// NoSpace...), when the folder takes no new file.
bool platformProbeFolderOf(const char* path, Failure& failure);

// Tells, without looking through other processes, whether a program holds the file `path` open
// in a way that matters to a swap of it: on Linux, open for writing by any process (the kernel
// then refuses a read lease); on Windows, open without sharing deletion (it then cannot be
// renamed). Held means still so after a few looks over about half a second: a program that has
// the file open only for a moment does not count. True with the answer in `held`; false when the
// system cannot tell here (then only platformFindWriter can). A missing file is held by no one.
bool platformCheckHeld(const char* path, bool& held, Failure& failure);

#endif
