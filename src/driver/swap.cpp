// The swap: the merged update takes the installed database's name, with the player's database
// held under the backup name until the new one is in place, and the snapshot of the update as
// shipped kept beside them.
//
// The states of the db folder's names during a swap, in the order a run goes through them, and
// what a run stopped in each leaves to the next one:
//
// - Merged. The installed name holds the player's database; the snapshot's temporary name the
//   update as shipped (unless it could not be made); the merged update, on disk, is still in
//   the working folder. Stopped here, nothing of the player's has moved: the next run removes
//   the temporary.
//
// - Backed up (the installed database renamed to the backup name, which it never replaces). The
//   player's database is under the backup name only. Stopped here, the next run puts it back
//   first; a failed move of the update puts it back now.
//
// - Moved (the merged update renamed to the installed name). The installed name holds the new
//   database, the backup name the player's old one. Stopped here, the next run proves the
//   backup by the snapshot's temporary, gives the temporary the snapshot's name and removes
//   the backup.
//
// - Snapshot named. The snapshot's name holds the update as shipped. Stopped here, the next run
//   proves the backup by the snapshot and removes it.
//
// - Done (the backup deleted, once the installed name holds the new database as a file of its
//   own).
//
// A run that fails before "Moved" puts the player's database back under its own name where it
// can, and discards its new snapshot: the earlier snapshot stays as it was. A rename may report
// a failure after it happened (Wine resolves the new name once the file has it, and a failure
// there fails the call), so after a failed rename the names on disk say where the player's
// database is, never the report.
#include "driver/internal.h"
#include "runlog/runlog.h"

namespace {

// Where the player's database is after a rename of the swap that reported a failure.
enum class PutBack {
    NotNeeded,  // a file is under the installed name: nothing was put back
    Done,       // it was under the backup name only, and is under its own name again
    Failed,     // it is under the backup name only: the next run's recovery puts it back
    Neither,    // neither name holds a file
    Untold,     // the names could not be looked at (logged)
};

// Right after the swap: the snapshot of the update now installed replaces any earlier one.
void takeSnapshotName(const UpdatePaths& paths, const RunFolders& folders) {
    Failure unrenamed;
    if (platformReplaceFile(folders.database, snapshotTemporaryName, snapshotFileName, unrenamed)) {
        return;
    }
    if (unrenamed.kind == FailureKind::NotFound) {
        return;  // none was made; makeSnapshot has said why
    }
    logLine("The snapshot could not take the name '%s' (the update goes on): %s.",
            platformPathText(paths.snapshotPath).text, failureText(unrenamed));
    Failure undeleted;
    // Left, the next run removes it.
    platformDeleteFile(folders.database, snapshotTemporaryName, undeleted);
}

// When the player's database is under the backup name only, it goes back under its own by the
// rename the recovery makes, which replaces nothing; a rename back that reports a failure is
// looked at the same way, and tried once more.
PutBack putBackFromBackup(const RunFolders& folders) {
    bool renamed = false;
    for (int attempt = 0;; ++attempt) {
        DatabaseNames names;
        Failure unlooked;
        if (!lookAtDatabase(folders, DatabaseLook::WhereItIs, names, unlooked)) {
            logStepFailed("Looking for the installed database after the failed rename", unlooked);
            return PutBack::Untold;
        }
        if (names.installedThere) {
            return renamed ? PutBack::Done : PutBack::NotNeeded;
        }
        if (!names.backupThere) {
            return PutBack::Neither;
        }
        if (attempt == 2) {
            return PutBack::Failed;
        }
        renamed = true;
        Failure notBack;
        if (platformRenameFile(folders.database, backupFileName, folders.database, databaseFileName,
                               notBack)) {
            return PutBack::Done;
        }
        logStepFailed("Putting the installed database back from its backup", notBack);
    }
}

// What the log says of where putBackFromBackup found the player's database.
void logPutBack(const UpdatePaths& paths, const RunFolders& folders, PutBack putBack) {
    switch (putBack) {
        case PutBack::NotNeeded:
            break;
        case PutBack::Done:
            syncDatabaseFolder(folders);
            logLine("The installed database was put back from its backup '%s' as '%s'.",
                    platformPathText(paths.backupPath).text,
                    platformPathText(paths.installedPath).text);
            break;
        case PutBack::Failed:
            logFailure(
                "The player's database is under the backup name '%s' only, and could not be put "
                "back as '%s': the game finds no database until the update is run again, which "
                "puts it back first.",
                platformPathText(paths.backupPath).text,
                platformPathText(paths.installedPath).text);
            break;
        case PutBack::Neither:
            logFailure("Neither '%s' nor '%s' holds a file after the failed rename.",
                       platformPathText(paths.installedPath).text,
                       platformPathText(paths.backupPath).text);
            break;
        case PutBack::Untold:
            logFailure(
                "Whether the player's database is under '%s' or under the backup name '%s' "
                "could not be told: if it is under the backup name only, running the update "
                "again puts it back first.",
                platformPathText(paths.installedPath).text,
                platformPathText(paths.backupPath).text);
            break;
    }
}

// After a move of the merged update that reported a failure, with a file under the installed
// name: whether that file is the merged update, by the proof a leftover backup is judged by
// (the backup's records carried into the new snapshot give it exactly). Without the new
// snapshot there is nothing to prove it by.
bool mergedUpdateIsInPlace(const UpdatePaths& paths, const RunFolders& folders) {
    Failure why;
    if (backupProvenBy(paths, folders,
                       DatabaseFile{snapshotTemporaryName, paths.snapshotTemporaryPath}, why)) {
        return true;
    }
    logFailure(
        "'%s' holds a file that is not provably the merged update (%s): the player's database is "
        "kept as the backup '%s'.",
        platformPathText(paths.installedPath).text, failureText(why),
        platformPathText(paths.backupPath).text);
    return false;
}

// The backup goes only once the installed name holds the new database as a file of its own.
// False, logged, otherwise.
bool installedIsAFileOfItsOwn(const UpdatePaths& paths, const RunFolders& folders) {
    bool installedThere = false;
    Failure unlooked;
    if (!holdsFile(folders.database, databaseFileName, installedThere, unlooked)) {
        logFailure("Looking at the merged update under '%s' failed: %s; the backup '%s' is kept.",
                   platformPathText(paths.installedPath).text, failureText(unlooked),
                   platformPathText(paths.backupPath).text);
        return false;
    }
    if (!installedThere) {
        logFailure(
            "'%s' does not hold the merged update as a regular file; the backup '%s' "
            "is kept.",
            platformPathText(paths.installedPath).text, platformPathText(paths.backupPath).text);
        return false;
    }
    return true;
}

// The swap's end, with the merged update under the installed name: the new snapshot takes its
// name, and the backup goes.
RunEnd finishSwap(const UpdatePaths& paths, const RunFolders& folders) {
    // Before the backup goes: a run killed from here on leaves the snapshot that proves the
    // backup to be this swap's old side.
    takeSnapshotName(paths, folders);
    syncDatabaseFolder(folders);
    if (!installedIsAFileOfItsOwn(paths, folders)) {
        return runFailed;
    }
    Failure undeleted;
    if (!platformDeleteFile(folders.database, backupFileName, undeleted)) {
        logLine("The backup could not be deleted: %s.", failureText(undeleted));
    }
    syncDatabaseFolder(folders);
    logLine("The merged update is installed as '%s'.", platformPathText(paths.installedPath).text);
    return runSucceeded;
}

// From "Merged" to "Backed up". A backup that is already there may hold the only good copy of
// the player's data: the rename refuses to replace it, and the update stops here, unless it is
// provably the old side of a swap an earlier run finished. False, logged, when the installed
// database is not under the backup name.
bool backUpInstalled(const UpdatePaths& paths, const RunFolders& folders) {
    Failure unrenamed;
    bool backedUp = platformRenameFile(folders.database, databaseFileName, folders.database,
                                       backupFileName, unrenamed);
    if (!backedUp && unrenamed.kind == FailureKind::AlreadyExists &&
        removeFinishedSwapsBackup(paths, folders)) {
        unrenamed = Failure{};
        backedUp = platformRenameFile(folders.database, databaseFileName, folders.database,
                                      backupFileName, unrenamed);
    }
    if (backedUp) {
        return true;
    }
    if (unrenamed.kind == FailureKind::AlreadyExists) {
        logBackupInTheWay(paths);
        return false;
    }
    logStepFailed("Renaming the installed database to the backup name", unrenamed);
    logIfHeld(paths, unrenamed);  // the held database
    // The backup name was free, so only this rename can have put the database there.
    PutBack putBack = putBackFromBackup(folders);
    if (putBack == PutBack::Done) {
        logLine("The installed database had been renamed to the backup name all the same.");
    }
    logPutBack(paths, folders, putBack);
    return false;
}

// From "Backed up" to "Moved", and on to the swap's end. A move that fails ends with the
// player's database under its own name where it can be, or the merged update there, proven.
RunEnd moveMergedUpdateIn(const UpdatePaths& paths, const RunFolders& folders) {
    Failure unmoved;
    if (platformRenameFile(folders.working, databaseFileName, folders.database, databaseFileName,
                           unmoved)) {
        return finishSwap(paths, folders);
    }
    logStepFailed("Moving the merged update into the database folder", unmoved);
    PutBack putBack = putBackFromBackup(folders);
    // A file under the installed name, which this run freed: the move happened after all.
    if (putBack == PutBack::NotNeeded && mergedUpdateIsInPlace(paths, folders)) {
        logLine("The merged update is under '%s' all the same: the update goes on.",
                platformPathText(paths.installedPath).text);
        return finishSwap(paths, folders);
    }
    logPutBack(paths, folders, putBack);
    discardSnapshot(paths, folders);
    syncDatabaseFolder(folders);
    return runFailed;
}

}  // namespace

// The update as shipped, copied under the snapshot's temporary name before the merge writes
// anything. It takes the snapshot's name only once the swap is done (takeSnapshotName), so a
// run that fails leaves the earlier snapshot as it was. The snapshot is a convenience for the
// player: its failure does not stop the update.
void makeSnapshot(const RunFolders& folders) {
    Failure noSnapshot;
    if (!platformCopyFile(folders.working, databaseFileName, folders.database,
                          snapshotTemporaryName, false, noSnapshot)) {
        logLine(
            "The snapshot of the update could not be made (the update goes on, and an "
            "earlier snapshot stays as it is): %s.",
            failureText(noSnapshot));
    }
}

void discardSnapshot(const UpdatePaths& paths, const RunFolders& folders) {
    bool there = false;
    Failure failure;
    if (!holdsFile(folders.database, snapshotTemporaryName, there, failure) || !there) {
        return;
    }
    if (!platformDeleteFile(folders.database, snapshotTemporaryName, failure)) {
        logLine("The new snapshot '%s' could not be removed (the next run removes it): %s.",
                platformPathText(paths.snapshotTemporaryPath).text, failureText(failure));
    }
}

RunEnd swapIntoDatabaseFolder(const UpdatePaths& paths, const RunFolders& folders) {
    // The game may have been started during the merge.
    if (!databaseIsFree(paths, folders)) {  // the held database
        return runFailed;
    }
    if (!backUpInstalled(paths, folders)) {
        discardSnapshot(paths, folders);
        return runFailed;
    }
    return moveMergedUpdateIn(paths, folders);
}
