// What the driver's files share beyond the public interface: how a run ends, the run's names,
// folders and paths, and what each part of the update offers the others.
//
//   entry.cpp     the command line, the run's start and its one end (endRun)
//   names.cpp     the run's names and paths, and their judgements (one spelling, no link)
//   files.cpp     small steps on the run's files that every part takes
//   guards.cpp    refusals before anything is written: elevation, the lock, the game
//                 running, the folders' probes
//   recovery.cpp  what an earlier run left: an interrupted swap, leftovers, the proof of a
//                 finished swap's backup
//   swap.cpp      the swap: snapshot, renames, putting back
//   update.cpp    the sequence itself: the way, the merge
#ifndef ROSTERUPDATE_DRIVER_INTERNAL_H
#define ROSTERUPDATE_DRIVER_INTERNAL_H

#include <cstdio>

#include "driver/driver.h"
#include "messages/messages.h"
#include "platform/platform.h"

// How a run ends: the box it shows and its exit status. A run handed to an elevated run that
// showed its own box ends with that run's status and no box of its own.
struct RunEnd {
    MessageId message;
    int status;
    bool boxShownElsewhere;
};

constexpr RunEnd runFailed{CopyFailed, -1, false};
constexpr RunEnd runSucceeded{UpdateSucceeded, 0, false};

// The folders a run holds (null: not opened), each opened once: the working folder, where the
// update is, from the run's start, and the database folder once the elevation is decided.
struct RunFolders {
    PlatformFolder* working = nullptr;
    PlatformFolder* database = nullptr;
};

// Ends a run: logs the outcome, writes the run's log, lets go of `lock` (null: none) and of the
// held `folders`, so that a run waiting for the database folder never waits for a player to close
// a box, shows the box in `language` and returns the exit status.
int endRun(const RunEnd& end, Language language, PlatformFolderLock* lock,
           const RunFolders& folders);

// ---- names.cpp -------------------------------------------------------------------------------

// The names of the run's files, each in its held folder. In the database folder: the player's
// database, its backup during the swap, the snapshot of the update as shipped, and the run's
// own files (the copy of the update the merge writes into, the new snapshot until the swap is
// done, and the copy of the snapshot that proves a leftover backup to be a finished swap's old
// side: fixed names, so the next run removes what a killed run left of them). In the working
// folder: the update, under the database's name, which the run only reads.
constexpr char databaseFileName[] = "vntq7000.dbf";
constexpr char backupFileName[] = "_vntq7000.dbf";
constexpr char snapshotFileName[] = "lastupdateq7000.dbf";
constexpr char snapshotTemporaryName[] = "lastupdateq7000.new";
constexpr char proofFileName[] = "_vntq7000.proof";
constexpr char mergedFileName[] = "vntq7000.new";

// The paths of a run, all built from the game directory: what the log names the run's files by
// (the calls go by the held folders and the names above).
struct UpdatePaths {
    char databaseDirectory[platformPathSize];  // <game>\db\ .
    char installedPath[platformPathSize];      // <game>\db\vntq7000.dbf: the player's database
    char updatePath[platformPathSize];         // vntq7000.dbf in the working folder: the update
    char backupPath[platformPathSize];         // <game>\db\_vntq7000.dbf: held during the swap
    char snapshotPath[platformPathSize];       // <game>\db\lastupdateq7000.dbf: update as shipped
    // The run's own files in the db folder: the new snapshot until the swap is done, and the
    // copy of the snapshot that proves a leftover backup to be a finished swap's old side.
    char snapshotTemporaryPath[platformPathSize];  // <game>\db\lastupdateq7000.new
    char proofPath[platformPathSize];              // <game>\db\_vntq7000.proof
    char mergedPath[platformPathSize];             // <game>\db\vntq7000.new: merged copy
};

// Builds the run's paths from a game directory ending in a backslash. False when they would
// not fit.
bool buildUpdatePaths(const char* gameDirectory, UpdatePaths& paths);

// Opens the working folder into `folders`, and then the database folder. False, logged, when it
// cannot be opened: a database folder that is not there is not made.
bool openWorkingFolder(RunFolders& folders);
bool openDatabaseFolder(const UpdatePaths& paths, RunFolders& folders);

// True, logged, when the working folder is a game's db folder, or that could not be told.
bool workingFolderIsADatabaseFolder(const RunFolders& folders);

// The names the run renames, replaces or deletes in the database folder: each spelled one way,
// and none a link. False, logged, otherwise.
bool databaseNamesAreSafe(const UpdatePaths& paths, const RunFolders& folders);

// The update's own name, which the merge moves: spelled one way, and no link. False, logged,
// otherwise.
bool updateNameIsSafe(const UpdatePaths& paths, const RunFolders& folders);

// The lock file's name (platformLockFileName) in the database folder: nothing there, a file, or
// what could not be looked at. False, logged, when it holds a link, a folder or another kind of
// entry, which no run can lock by.
bool lockNameIsSafe(const RunFolders& folders);

// ---- files.cpp -------------------------------------------------------------------------------

void logStepFailed(const char* step, const Failure& failure);

// Closes a stream we wrote to, with its data on disk; false, with the cause, when it may not be.
bool closeDurably(std::FILE* stream, const char* path, Failure& failure);

// Syncs the database folder; a failure is logged, and the run goes on.
void syncDatabaseFolder(const RunFolders& folders);

// Whether `name` in `folder` holds a regular file of its own: a link there holds none. False,
// with the cause, when that could not be told.
bool holdsFile(PlatformFolder* folder, const char* name, bool& there, Failure& failure);

// What a look at the player's database's two names asks, and so which names it looks up: the
// installed name first, the backup name only where the answer depends on it.
enum class DatabaseLook {
    BothThere,  // are both there: the backup name only when the installed name holds a file
    WhereItIs,  // where is it: the backup name only when the installed name holds none
    Backup,     // is the backup there: the backup name alone
};

struct DatabaseNames {
    bool installedThere = false;
    bool backupThere = false;
};

// Looks up the names `look` asks for. False, with the cause, when one could not be looked up.
bool lookAtDatabase(const RunFolders& folders, DatabaseLook look, DatabaseNames& names,
                    Failure& failure);

// ---- guards.cpp ------------------------------------------------------------------------------

// Hands a database folder that needs administrator rights to an elevated run. True when this
// run goes on; otherwise `end` is how it ends.
bool goOnHere(const UpdatePaths& paths, RunEnd& end);

enum class Guard {
    Held,       // this run alone works in the database folder
    Unguarded,  // the lock could not be made here, or is another user's: the run goes on
    Busy,       // another run holds it, or no run can lock by its name: this run stops
};

// Takes the database folder's lock into `lock` (left null when it is not taken).
Guard guardDatabaseFolder(const RunFolders& folders, PlatformFolderLock*& lock);

// False, logged, when another program holds the installed database open for writing.
bool databaseIsFree(const UpdatePaths& paths, const RunFolders& folders);

// The player's words for a failure that says another program holds the installed database.
void logIfHeld(const UpdatePaths& paths, const Failure& failure);

// Everything that would stop the swap and can be known before the merge writes anything. False,
// logged, when the swap cannot go ahead.
bool swapCanGoAhead(const UpdatePaths& paths, const RunFolders& folders);

// ---- recovery.cpp ----------------------------------------------------------------------------

// Puts back the player's database when an earlier run left it under the backup name only.
// False, logged, when that was needed and failed, or could not be told.
bool recoverInterruptedSwap(const UpdatePaths& paths, const RunFolders& folders);

// Removes the temporaries earlier runs left, for a run that holds the folder's lock.
void removeLeftovers(const UpdatePaths& paths, const RunFolders& folders);

// With no update to install: logs that an earlier run's update is in place, when it is.
void tellAnEarlierUpdateInstalled(const UpdatePaths& paths, const RunFolders& folders);

// A file of the run in the database folder: its name there, and its path for texts. A backup is
// proven by the snapshot under its own name, or by the new snapshot (snapshotTemporaryName).
struct DatabaseFile {
    const char* name;
    const char* path;
};

// Whether carrying the backup's records into `snapshot` gives the installed database exactly.
// False, with the reason in `why`, when it does not or cannot be told.
bool backupProvenBy(const UpdatePaths& paths, const RunFolders& folders,
                    const DatabaseFile& snapshot, Failure& why);

// Removes the backup when it is proven to be a finished swap's old side, and logs it. True when
// it was removed; a backup that is anything else stays.
bool removeFinishedSwapsBackup(const UpdatePaths& paths, const RunFolders& folders);

// True, logged, when a backup beside the installed database stops the swap.
bool leftoverBackupBlocks(const UpdatePaths& paths, const RunFolders& folders);

// The player's words for a backup in the way of the swap.
void logBackupInTheWay(const UpdatePaths& paths);

// ---- swap.cpp --------------------------------------------------------------------------------

// Whether two looks saw the same file, unchanged: same identity, size and last write (not the
// change time, which a rename changes).
bool sameEntry(const PlatformEntry& first, const PlatformEntry& second);

// The player's words for a database that changed while the run worked from it.
void logDatabaseChanged();

// Makes the snapshot of the update as shipped under the snapshot's temporary name: a second
// name of the download `download` (open) where the volume allows it, a copy otherwise. True
// when this run made it; a failure is logged only.
bool makeSnapshot(const RunFolders& folders, std::FILE* download);

// What the swap goes by: whether this run made the new snapshot (only then does it get a name),
// and the installed database as the run read it.
struct SwapPlan {
    bool snapshotMade;
    PlatformEntry installed;
};

// Removes the run's own files (the merged copy, the new snapshot it made) of a run that fails
// before its swap is done.
void discardRunFiles(const UpdatePaths& paths, const RunFolders& folders, const SwapPlan& plan);

// Swaps the merged copy, closed and on disk, into the db folder with its backup, and removes the
// download once it is installed.
RunEnd swapIntoDatabaseFolder(const UpdatePaths& paths, const RunFolders& folders,
                              const SwapPlan& plan);

#endif
