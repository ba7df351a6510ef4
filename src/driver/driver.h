// The update driver: takes the version from the command line, finds the game, and installs the
// roster database shipped beside the program, carrying the player's records over.
//
// Calling sequence: the platform's start-up calls rosterUpdateMain once with the command-line
// tail and exits with what it returns. Every outcome is told to the user in one box (two when
// the install path cannot be read) and in the exit status: 0 only when the new database is in
// place, -1 otherwise. Every run also appends its report to the log (runlog/runlog.h): what
// the registry gave, the way taken and why, what was carried over, and the cause of every
// failed step.
#ifndef ROSTERUPDATE_DRIVER_DRIVER_H
#define ROSTERUPDATE_DRIVER_DRIVER_H

#include "messages/messages.h"
#include "platform/platform.h"

// The five paths of a run, all built from the game directory.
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
};

// Stores the command-line tail, leading blanks skipped, in `versionText` (versionTextSize
// bytes; a longer tail is cut to its first 63 characters). False when either pointer is null
// or the tail is empty.
bool takeVersionText(const char* tail, char* versionText);

// Builds the run's paths from a game directory ending in a backslash. False when they would
// not fit.
bool buildUpdatePaths(const char* gameDirectory, UpdatePaths& paths);

// Installs the update into the game directory and shows the outcome in `language`. Returns the
// exit status.
int runUpdate(Language language, const char* gameDirectory);

// Ends a run: logs the outcome, writes the run's log, lets go of the database folder's lock
// (releaseRunLock), shows `message` in `language` and returns `status`.
int endRun(MessageId message, Language language, int status);

// Lets go of the lock runUpdate took on the database folder, when it holds one.
void releaseRunLock();

// The program: command-line tail in, exit status out.
int rosterUpdateMain(const char* tail);

#endif
