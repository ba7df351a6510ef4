// The swap: the merged update takes the installed database's name, with the player's database
// held under the backup name until the new one is in place, and the snapshot of the update as
// shipped kept beside them.
//
// The states of the db folder's names during a swap, in the order a run goes through them, and
// what a run stopped in each leaves to the next one:
//
// - Merged. The installed name holds the player's database; the snapshot's temporary name the
//   update as shipped (unless it could not be made); the merged copy, on disk, is under its own
//   name in the db folder, and the download is in the working folder as shipped. Stopped here,
//   nothing of the player's has moved: the next run removes the two temporaries.
//
// - Backed up (the installed database renamed to the backup name, which it never replaces, and
//   proven to be the file the merge read, unchanged). The player's database is under the backup
//   name only. Stopped here, the next run puts it back first; a failed move of the merged copy,
//   or a database that changed, puts it back now.
//
// - Moved (the merged copy renamed to the installed name). The installed name holds the new
//   database, the backup name the player's old one. Stopped here, the next run proves the
//   backup by the snapshot's temporary, gives the temporary the snapshot's name and removes
//   the backup.
//
// - Snapshot named. The snapshot's name holds the update as shipped. Stopped here, the next run
//   proves the backup by the snapshot and removes it.
//
// - Done (the backup deleted, once the installed name holds the new database as a file of its
//   own; then the download's name goes from the working folder).
//
// A run that fails before "Moved" puts the player's database back under its own name where it
// can, and discards its merged copy and its new snapshot: the earlier snapshot stays as it was,
// and the download as shipped. A rename may report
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

// Right after the swap: the snapshot of the update now installed replaces any earlier one. Only
// a snapshot this run made gets the name: whatever else is under the temporary name stays.
void takeSnapshotName(const UpdatePaths& paths, const RunFolders& folders, const SwapPlan& plan) {
    if (!plan.snapshotMade) {
        return;  // makeSnapshot has said why
    }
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

// Once the new database is installed, the download's name goes from the working folder: the
// snapshot keeps the update as shipped. One that cannot go stays, and the log says so.
void removeDownload(const UpdatePaths& paths, const RunFolders& folders) {
    Failure undeleted;
    if (!platformDeleteFile(folders.working, databaseFileName, undeleted)) {
        logLine(
            "The update is installed, but the update file '%s' stays in its folder (it could not "
            "be removed: %s). It is no update to install again: delete it.",
            platformPathText(paths.updatePath).text, failureText(undeleted));
    }
}

// The swap's end, with the merged copy under the installed name: the new snapshot takes its
// name, the backup goes, and so does the download.
RunEnd finishSwap(const UpdatePaths& paths, const RunFolders& folders, const SwapPlan& plan) {
    // Before the backup goes: a run killed from here on leaves the snapshot that proves the
    // backup to be this swap's old side.
    takeSnapshotName(paths, folders, plan);
    // The renames reach the disk before the deletion can: a power cut that kept the deletion and
    // lost them would leave the player's database under neither name.
    syncDatabaseFolder(folders);
    if (!installedIsAFileOfItsOwn(paths, folders)) {
        return runFailed;
    }
    Failure undeleted;
    if (!platformDeleteFile(folders.database, backupFileName, undeleted)) {
        logLine("The backup could not be deleted: %s.", failureText(undeleted));
    }
    // A backup that a power cut brings back is removed by the next run only while it still
    // proves to be this swap's old side; once the game has saved, it stops the next update.
    syncDatabaseFolder(folders);
    logLine("The merged update is installed as '%s'.", platformPathText(paths.installedPath).text);
    removeDownload(paths, folders);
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

// The file now under the backup name must be the one the merge read its records from, unchanged
// since: a game or a sync client that saved by renaming a new file over the database, or wrote
// it in place, would otherwise see its save deleted with the backup. False, logged, when it is
// not; the rename is then undone, unless the installed name has been taken again meanwhile,
// when both files stay.
bool backupIsTheFileMerged(const UpdatePaths& paths, const RunFolders& folders,
                           const SwapPlan& plan) {
    PlatformEntry backup{};
    Failure unlooked;
    if (platformLookUp(folders.database, backupFileName, backup, unlooked) &&
        sameEntry(backup, plan.installed)) {
        return true;
    }
    if (unlooked.kind != FailureKind::None) {
        logStepFailed("Looking at the backup", unlooked);
    }
    logDatabaseChanged();
    Failure notBack;
    if (platformRenameFile(folders.database, backupFileName, folders.database, databaseFileName,
                           notBack)) {
        syncDatabaseFolder(folders);
        return false;
    }
    if (notBack.kind == FailureKind::AlreadyExists) {
        logFailure(
            "'%s' holds a file again, written while the update ran; the database the update read "
            "is under the backup name '%s'. Both stay and nothing is deleted: keep the one the "
            "game should use as '%s'.",
            platformPathText(paths.installedPath).text, platformPathText(paths.backupPath).text,
            platformPathText(paths.installedPath).text);
        return false;
    }
    logStepFailed("Putting the installed database back from its backup", notBack);
    logPutBack(paths, folders, putBackFromBackup(folders));
    return false;
}

// From "Backed up" to "Moved", and on to the swap's end. A move that fails ends with the
// player's database under its own name where it can be, or the merged copy there, proven.
RunEnd moveMergedUpdateIn(const UpdatePaths& paths, const RunFolders& folders,
                          const SwapPlan& plan) {
    Failure unmoved;
    if (platformRenameFile(folders.database, mergedFileName, folders.database, databaseFileName,
                           unmoved)) {
        return finishSwap(paths, folders, plan);
    }
    logStepFailed("Moving the merged update into place", unmoved);
    PutBack putBack = putBackFromBackup(folders);
    // A file under the installed name, which this run freed: the move happened after all.
    if (putBack == PutBack::NotNeeded && mergedUpdateIsInPlace(paths, folders)) {
        logLine("The merged update is under '%s' all the same: the update goes on.",
                platformPathText(paths.installedPath).text);
        return finishSwap(paths, folders, plan);
    }
    logPutBack(paths, folders, putBack);
    discardRunFiles(paths, folders, plan);
    syncDatabaseFolder(folders);
    return runFailed;
}

// Removes `name`, a file of the run's own, when it holds one; a failure is logged only.
void discardOwn(const RunFolders& folders, const char* name, const char* path) {
    bool there = false;
    Failure failure;
    if (!holdsFile(folders.database, name, there, failure) || !there) {
        return;
    }
    if (!platformDeleteFile(folders.database, name, failure)) {
        logLine("The run's file '%s' could not be removed (the next run removes it): %s.",
                platformPathText(path).text, failureText(failure));
    }
}

// A second name of the download under the snapshot's temporary name, proven to be the file the
// run read (a link at the download's name would be given the name itself). False, with nothing
// left, when it is not.
bool linkSnapshot(const RunFolders& folders, std::FILE* download) {
    Failure unlinked;
    if (!platformLinkFile(folders.working, databaseFileName, folders.database,
                          snapshotTemporaryName, unlinked)) {
        return false;
    }
    bool same = false;
    std::FILE* linked = platformOpenStream(folders.database, snapshotTemporaryName, "rb", unlinked);
    if (linked != nullptr) {
        platformSameFile(linked, download, same, unlinked);
        std::fclose(linked);
    }
    if (!same) {
        platformDeleteFile(folders.database, snapshotTemporaryName, unlinked);
    }
    return same;
}

}  // namespace

// The update as shipped, under the snapshot's temporary name, made before the merge writes
// anything: a second name of the download where the volume allows it (no second copy), a copy
// of the download otherwise (the run's own copy is open to no one else, on Windows not even for
// reading). It takes the snapshot's name only once the swap is done (takeSnapshotName), so a
// run that fails leaves the earlier snapshot as it was. The
// snapshot is a convenience for the player: its failure does not stop the update.
bool makeSnapshot(const RunFolders& folders, std::FILE* download) {
    if (linkSnapshot(folders, download)) {
        return true;
    }
    Failure noSnapshot;
    if (!platformCopyFileFollowing(folders.working, databaseFileName, folders.database,
                                   snapshotTemporaryName, false, noSnapshot)) {
        logLine(
            "The snapshot of the update could not be made (the update goes on, and an "
            "earlier snapshot stays as it is): %s.",
            failureText(noSnapshot));
        return false;
    }
    return true;
}

void discardRunFiles(const UpdatePaths& paths, const RunFolders& folders, const SwapPlan& plan) {
    discardOwn(folders, mergedFileName, paths.mergedPath);
    if (plan.snapshotMade) {
        discardOwn(folders, snapshotTemporaryName, paths.snapshotTemporaryPath);
    }
}

bool sameEntry(const PlatformEntry& first, const PlatformEntry& second) {
    return first.kind == PlatformEntryKind::File && second.kind == PlatformEntryKind::File &&
           first.volume == second.volume && first.file == second.file &&
           first.size == second.size && first.lastWrite == second.lastWrite;
}

void logDatabaseChanged() {
    logFailure("The database changed during the update: close the game and run the update again.");
}

RunEnd swapIntoDatabaseFolder(const UpdatePaths& paths, const RunFolders& folders,
                              const SwapPlan& plan) {
    // The game may have been started during the merge.
    if (!databaseIsFree(paths, folders)) {  // the held database
        discardRunFiles(paths, folders, plan);
        return runFailed;
    }
    if (!backUpInstalled(paths, folders)) {
        discardRunFiles(paths, folders, plan);
        return runFailed;
    }
    if (!backupIsTheFileMerged(paths, folders, plan)) {
        discardRunFiles(paths, folders, plan);
        return runFailed;
    }
    return moveMergedUpdateIn(paths, folders, plan);
}
