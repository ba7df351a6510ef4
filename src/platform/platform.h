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
// `text`, `caption` and `continuePrompt` are Windows-1252 bytes; a line feed in `text` starts a
// new line. `continuePrompt` is the line a box without a button ends with when it waits for
// the user (the Linux layer's box on a terminal: "Press Enter to continue.", which null gives);
// a box with its button has no use for it.
void platformShowMessageBox(const char* text, const char* caption, const char* continuePrompt);

// ---- Folders and files ----------------------------------------------------------------------
//
// Calling sequence: platformOpenFolder once for each folder the run works in (the database
// folder; "" for the working folder), any number of the operations below, each naming a held
// folder and one name in it, then platformCloseFolder. A name is a single component: no
// separator ('\' or '/'), not empty, "." or "..": anything else is refused (kind Other).
//
// What a held folder promises: it was reached once, following links as Wine does (a linked
// Steam library, ~/.wine as a link), and it is that folder the operations work in for the rest
// of the run: a folder renamed, or replaced by a link to another one, after it was opened is
// not followed. A single name inside a held folder is never followed as a link: an operation
// that finds a link under its name works on nothing behind it (an open or a copy refuses it, a
// look-up answers Link). Names are compared as Windows compares them: a name not there under
// its exact spelling is looked for without regard to case, as Wine does.
//
// On Linux a held folder is a descriptor of the folder (O_DIRECTORY), and every operation is an
// *at call relative to it with O_NOFOLLOW or AT_SYMLINK_NOFOLLOW. On Windows it is a handle of
// the folder opened without sharing deletion, so that the folder cannot be renamed or removed
// while the run holds it; see win32/files.cpp for what Wine does with names below it.
//
// Texts of failures name the file by its Windows path (the folder's path and the name), and on
// Linux by its host path as well.
//
// A null folder, name, stream, mode or report given to a function here or in the checks and
// guards below is refused as the system refuses an invalid argument (false or null, kind Other,
// code EINVAL on Linux and ERROR_INVALID_PARAMETER on Windows), except by the functions that
// let go or clean up (platformCloseFolder, platformRemoveLeftovers, platformUnlockFolder,
// platformCloseKey), which ignore it.

struct PlatformFolder;

// Opens the folder `directory` (a Windows path; "" is the working folder) and holds it for the
// run. Null when it cannot be opened: kind NotFound when nothing is there or it is no folder.
PlatformFolder* platformOpenFolder(const char* directory, Failure& failure);

// Lets go of a held folder; null is ignored.
void platformCloseFolder(PlatformFolder* folder);

// The Windows path the folder was opened by, as given ("" for the working folder); for texts.
const char* platformFolderPath(const PlatformFolder* folder);

// What a name in a held folder holds.
enum class PlatformEntryKind {
    None,    // nothing under that name
    File,    // a regular file
    Folder,  // a folder
    Link,    // a symbolic link (dangling or not), a junction; on Windows also a name that opens
             // a file under another name or in another folder (a host symlink under Wine)
    Other,   // a FIFO, a device, a socket
};

struct PlatformEntry {
    PlatformEntryKind kind;
    // The file's identity, what it holds and when it last changed: two looks that give the
    // same identity, size and last-write time saw the same file, unchanged as far as the
    // system tells. Zero for None.
    unsigned long long volume;  // device; volume serial number
    unsigned long long file;    // inode; file id
    unsigned long long size;    // bytes
    long long lastWrite;        // last write, in the system's own units
    unsigned long links;        // hard links to the file
};

// Looks at `name` in `folder` without following a link there. False (with a cause) when the
// system could not say; otherwise true with the answer in `entry`. Nothing there is None,
// never a failure.
bool platformLookUp(PlatformFolder* folder, const char* name, PlatformEntry& entry,
                    Failure& failure);

// Opens a C stream on the regular file `name` in `folder` with a C mode ("rb", "r+b"); never
// creates or truncates for those modes, never follows a link at the name. Null on failure;
// kind NotFound when the name holds no file, or something else than a regular file (a folder,
// a FIFO, a link), which is no database either. On Windows a reparse point that is no link
// (a cloud-file placeholder) is opened as the file it stands for.
std::FILE* platformOpenStream(PlatformFolder* folder, const char* name, const char* mode,
                              Failure& failure);

// platformOpenStream for reading ("rb"), except that a link at `name` is followed, once, to the
// file it leads to: for the update in the player's download folder (platformCopyFileFollowing).
std::FILE* platformOpenStreamFollowing(PlatformFolder* folder, const char* name, Failure& failure);

// Writes out the stream's buffer and makes the file's contents durable (on disk, not only in
// the system's cache). False when either step fails: the data may then not be in the file.
bool platformSyncStream(std::FILE* stream, Failure& failure);

// Copies the regular file `name` of `from` to `target` in `to`, all or nothing: the bytes go
// to a temporary file in `to`, are made durable, and only then take the target's name. With
// `failIfExists` an existing target makes the copy fail (kind AlreadyExists); without it the
// target is replaced in one step. On failure the target is exactly as it was and no temporary
// file is left.
bool platformCopyFile(PlatformFolder* from, const char* name, PlatformFolder* to,
                      const char* target, bool failIfExists, Failure& failure);

// platformCopyFile, except that a link at `name` is followed, once, to the file it leads to:
// for the update in the player's download folder, which a player may keep elsewhere and link
// there. It is only read, so nothing behind the link changes.
bool platformCopyFileFollowing(PlatformFolder* from, const char* name, PlatformFolder* to,
                               const char* target, bool failIfExists, Failure& failure);

// platformCopyFile replacing `target` (platformCopyFileFollowing with `followSource`), but the
// copy is handed back open as a stream ("r+b") on the very file that took the target's name, so
// that a file of the run's own is never opened again by a name someone else could have given to
// another file meanwhile. Its bytes are not yet durable: the caller syncs the stream
// (platformSyncStream) before anything relies on them. Null on failure, with nothing left.
std::FILE* platformCopyFileOpen(PlatformFolder* from, const char* name, PlatformFolder* to,
                                const char* target, bool followSource, Failure& failure);

// Gives the regular file `name` of `from` a second name `target` in `to` (a hard link), never
// following a link at `name` and never replacing `target`. False when it was not made: the
// volume has no such names, the folders are on two volumes, a name is taken, or the run is an
// elevated one whose files must be new files made there, never a second name of a file another
// user owns and could change (on Linux a run as root, for a file not root's; on Windows every
// run with an elevated token). The caller then copies instead.
bool platformLinkFile(PlatformFolder* from, const char* name, PlatformFolder* to,
                      const char* target, Failure& failure);

// Gives the file `name` of `from` the name `target` in `to`, on the same volume or across
// volumes. Never replaces an existing target: then it fails with kind AlreadyExists and both
// names stay as they were. Across volumes it is a whole copy that takes the target's name
// (never a partial file under it), then the removal of the source. A source that cannot be
// removed once the copy has its name does not undo the move: the target is complete, so the
// rename succeeds, the source stays as well, and a log line (logLine) names it and says why.
bool platformRenameFile(PlatformFolder* from, const char* name, PlatformFolder* to,
                        const char* target, Failure& failure);

// Gives the file `name` the name `target` within `folder` in one step, replacing an existing
// file `target` (a link of that name is replaced itself, never what it points at). For a file
// of the program's own that is to take the place of another one whole; the caller syncs the
// folder. On failure both names are as they were.
bool platformReplaceFile(PlatformFolder* folder, const char* name, const char* target,
                         Failure& failure);

// Removes `name` from `folder` (a link there is removed itself, never what it points at).
// False when it could not be removed.
bool platformDeleteFile(PlatformFolder* folder, const char* name, Failure& failure);

// Makes the names in `folder` durable, so that renames done in it survive a power cut.
bool platformSyncFolder(PlatformFolder* folder, Failure& failure);

// Counts the entries of `folder` whose name is `name` without regard to case, as Windows
// compares names (on Linux ASCII letters only, as the name lookup folds them): more than one
// is one name in several spellings, which only a case-sensitive Linux folder can hold, and
// then a name leads to one of them or another depending on what is there. Folders count as
// well as files. False when the folder could not be read.
bool platformCountSpellings(PlatformFolder* folder, const char* name, int& count, Failure& failure);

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

// Removes this program's own temporary files left in `folder` by a run that was killed during
// a copy (only names of the form the copy gives its temporaries). A copy whose temporary is
// removed under it fails whole. Each file of that form that is removed, or left alone (a
// link, or one that could not be judged or removed, with the cause), gets a log line that
// names it by its Windows path, in the same words on every platform; a folder of that form is
// passed over.
void platformRemoveLeftovers(PlatformFolder* folder);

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

// The lock file in a database folder: made by the first run that takes the lock there, and left
// there for good (a lock file removed while a run holds it lets the next two runs lock two
// different files). It is never written; only its first byte is locked.
constexpr char platformLockFileName[] = "rosterupdate.lock";

// Takes `folder`'s lock for this run: one update at a time per database folder, whichever build
// runs it (the Linux program, or the Windows one under any Wine server or on Windows): a write
// lock on the first byte of platformLockFileName in the folder, which every spelling of the
// folder and every link to it reach alike. The file is made when it is not there (mode 0600 on
// Linux; on Windows with a DACL of its own: its owner, SYSTEM and Administrators), opened for
// writing and never through a link at its name. A lock belongs to the run's open file, so a run
// that is killed cannot leave it behind. Waits up to `waitMilliseconds` for another run to let
// go. Null when it is not taken: kind InUse when another run of this user holds it; another kind
// when it could not be taken, among them a lock file that is another user's (the text names its
// owner), or held by another user's program: neither is another update of this user's, and
// taking them would let another user hold the player's updates off. The lock file is the one
// thing a call that fails may leave behind, as one that succeeds does. On Linux a run as root
// makes no lock file in a folder that is not root's.
PlatformFolderLock* platformLockFolder(PlatformFolder* folder, int waitMilliseconds,
                                       Failure& failure);
// Lets go of the lock; null is ignored.
void platformUnlockFolder(PlatformFolderLock* lock);

// Another program of this user, for a log line that asks the player to close it.
struct PlatformProcess {
    unsigned long id;  // the system's process id
    char name[256];    // its program's file name ("Vintrel.exe"), UTF-8, cut to fit
};

// Looks for a process of this user, other than this one, that holds the file `name` of
// `folder` open for writing (a reader, such as a file indexer, does not count). False when that
// could not be told; otherwise true, with `found` and, when found, the process in `writer`.
bool platformFindWriter(PlatformFolder* folder, const char* name, bool& found,
                        PlatformProcess& writer, Failure& failure);

// ---- Checks made before anything is written ---------------------------------------------------

// Finds out whether a new file can be made in `folder`, by making a temporary of this
// program's own form there and removing it again. False, with the system's cause (kind
// AccessDenied, ReadOnly, NoSpace...), when the folder takes no new file.
bool platformProbeFolder(PlatformFolder* folder, Failure& failure);

// Tells, without looking through other processes, whether a program holds the file `name` of
// `folder` open in a way that matters to a swap of it: on Linux, open for writing by any
// process (the kernel then refuses a read lease); on Windows, open without sharing deletion (it
// then cannot be renamed) or open for writing, sharing deletion or not (the writer would go on
// writing into the file the swap renames away). Held means still so after a few looks over
// about half a second: a program that has the file open only for a moment does not count. True
// with the answer in `held`; false when the system cannot tell here (then only
// platformFindWriter can). A missing file is held by no one.
bool platformCheckHeld(PlatformFolder* folder, const char* name, bool& held, Failure& failure);

#endif
