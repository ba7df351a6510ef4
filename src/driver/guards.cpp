// The refusals made before anything is written: a database folder that needs an elevated run,
// another run of the update working in it (the run's lock), the game holding the installed
// database open, and folders the swap could not make a file in.
#include "driver/internal.h"
#include "runlog/runlog.h"

namespace {

// Long enough for a run started by the same double click to finish; short enough that a player
// who started two updates at once is told soon.
constexpr int lockWaitMilliseconds = 3000;

constexpr char closeTheGame[] = "close the game and run the update again";

// The end of a run whose work an elevated run did.
RunEnd elevatedRunEnd(const UpdatePaths& paths, int elevatedStatus) {
    if (elevatedStatus == 0 || elevatedStatus == -1) {
        // The elevated run showed its own box.
        logLine("The elevated run ended with exit status %d.", elevatedStatus);
        return RunEnd{elevatedStatus == 0 ? UpdateSucceeded : CopyFailed, elevatedStatus, true};
    }
    // A run that crashed or was killed showed no box and may have stopped anywhere: the player
    // learns it here, and the status says it failed.
    logFailure(
        "The elevated run ended without finishing (exit status 0x%08lX); the database folder "
        "'%s' may not hold the update.",
        static_cast<unsigned long>(static_cast<unsigned int>(elevatedStatus)),
        platformPathText(paths.databaseDirectory).text);
    return runFailed;
}

// The player's words for a database another program holds: the sharing violation of a rename
// or an open says as much on Windows.
void logHeldByAnotherProgram(const UpdatePaths& paths) {
    logFailure("Another program (the game?) has the installed database '%s' open: %s.",
               platformPathText(paths.installedPath).text, closeTheGame);
}

}  // namespace

bool goOnHere(const UpdatePaths& paths, RunEnd& end) {
    int elevatedStatus = -1;
    Failure refused;
    switch (platformElevateIfNeeded(paths.databaseDirectory, elevatedStatus, refused)) {
        case PlatformElevation::Ran:
            end = elevatedRunEnd(paths, elevatedStatus);
            return false;
        case PlatformElevation::Declined:
            logFailure(
                "The database folder '%s' needs administrator rights, which this run did not "
                "get: %s.",
                platformPathText(paths.databaseDirectory).text, failureText(refused));
            end = runFailed;
            return false;
        case PlatformElevation::NotNeeded:
            break;
    }
    return true;
}

// Waits a while for another run to let go. Another user's lock file, or another user's program
// holding it, is no other update: it holds this run off no more than a lock that cannot be made
// at all (a file system without locks). Then the run goes on, as safe as every step of it is on
// its own (no rename ever replaces a file), but leaves other runs' temporaries alone. A name
// that no run can lock by (a link, a folder) stops the run instead: every run would go on
// unguarded, and the Linux and the Windows program would not see each other's run.
Guard guardDatabaseFolder(const RunFolders& folders, PlatformFolderLock*& lock) {
    Failure untaken;
    lock = platformLockFolder(folders.database, lockWaitMilliseconds, untaken);
    if (lock != nullptr) {
        return Guard::Held;
    }
    if (untaken.kind == FailureKind::InUse) {
        logFailure(
            "Another update of this game is running (%s): nothing was changed. Let it finish, "
            "then run this update again if it is still needed.",
            failureText(untaken));
        return Guard::Busy;
    }
    if (!lockNameIsSafe(folders)) {
        return Guard::Busy;
    }
    logLine(
        "The database folder could not be locked against another update (the update goes on, "
        "and leaves temporary files of other runs alone): %s.",
        failureText(untaken));
    return Guard::Unguarded;
}

void logIfHeld(const UpdatePaths& paths, const Failure& failure) {
    if (failure.kind == FailureKind::InUse) {
        logHeldByAnotherProgram(paths);
    }
}

// A game still running writes its next save into the file the swap has renamed away, and that
// save is lost (Linux), or the swap's rename fails (Windows). The cheap check first; the look
// through the player's processes only to name the one that writes it. Readers, such as a file
// indexer, are no reason to stop.
bool databaseIsFree(const UpdatePaths& paths, const RunFolders& folders) {
    bool held = false;
    Failure untold;
    bool told = platformCheckHeld(folders.database, databaseFileName, held, untold);
    if (told && !held) {
        return true;
    }
    bool found = false;
    PlatformProcess writer;
    Failure unfound;
    if (!platformFindWriter(folders.database, databaseFileName, found, writer, unfound)) {
        if (!told) {
            logLine(
                "Whether another program has the installed database open could not be told (the "
                "update goes on): %s; %s.",
                failureText(untold), failureText(unfound));
            return true;
        }
        found = false;  // held, by a program that cannot be named
    }
    if (found) {
        logFailure("The installed database '%s' is open for writing in %s (process %lu): %s.",
                   platformPathText(paths.installedPath).text, writer.name, writer.id,
                   closeTheGame);
        return false;
    }
    if (!told) {
        return true;  // no writer among the player's programs, and no other sign of one
    }
    // None of the player's programs writes it: one that has let go since, or another user's.
    if (platformCheckHeld(folders.database, databaseFileName, held, untold) && !held) {
        return true;
    }
    logHeldByAnotherProgram(paths);
    return false;
}

// Refused here, the update stays as shipped and the database folder as it was (no snapshot
// either).
bool swapCanGoAhead(const UpdatePaths& paths, const RunFolders& folders) {
    Failure unprobed;
    if (!platformProbeFolder(folders.database, unprobed)) {
        logStepFailed("Making a file in the database folder", unprobed);
        return false;
    }
    DatabaseNames names;
    Failure unlooked;
    if (!lookAtDatabase(folders, DatabaseLook::Backup, names, unlooked)) {
        logStepFailed("Looking for a backup an earlier run left", unlooked);
        return false;
    }
    return !names.backupThere || !leftoverBackupBlocks(paths, folders);
}
