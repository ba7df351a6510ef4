// What an earlier run left: the player's database under the backup name only (a swap stopped
// between its renames), temporaries of a killed run, and a backup beside the installed database,
// which stays unless it is proven to be the old side of a swap an earlier run finished.
//
// The proof: carrying the backup's records into the snapshot (the update as shipped, which takes
// its name right after the swap) gives exactly the installed database. It is made on a copy of
// the snapshot of the run's own in the db folder, which goes again; nothing of the player's is
// written.
#include <cstdio>
#include <cstring>

#include "driver/internal.h"
#include "rosterdb/rosterdb.h"
#include "runlog/runlog.h"

namespace {

constexpr char backupInTheWayText[] =
    "A backup '%s' from an earlier run is in the way, and may hold the only good copy of the "
    "player's records: compare it with '%s' (rosterdb diff), keep the right one under the name "
    "vntq7000.dbf, delete the other, and run the update again.";

// ---- The finished-swap proof -----------------------------------------------------------------

// Whether the proof's copy, open as `a`, holds the same bytes as the installed database. False
// when that could not be told.
bool proofIsInstalled(const UpdatePaths& paths, const RunFolders& folders, std::FILE* a, bool& same,
                      Failure& failure) {
    static unsigned char one[1 << 16];
    static unsigned char other[1 << 16];
    if (std::fflush(a) != 0 || std::fseek(a, 0, SEEK_SET) != 0) {
        setFailure(failure, FailureKind::Other, 0, "unable to write the copy '%s' to compare it",
                   platformPathText(paths.proofPath).text);
        return false;
    }
    std::FILE* b = platformOpenStream(folders.database, databaseFileName, "rb", failure);
    if (b == nullptr) {
        return false;
    }
    same = true;
    for (;;) {
        std::size_t gotOne = std::fread(one, 1, sizeof one, a);
        std::size_t gotOther = std::fread(other, 1, sizeof other, b);
        if (gotOne != gotOther || std::memcmp(one, other, gotOne) != 0) {
            same = false;
        }
        if (!same || gotOne < sizeof one) {
            break;
        }
    }
    bool told = std::ferror(a) == 0 && std::ferror(b) == 0;
    if (!told) {
        setFailure(failure, FailureKind::Other, 0, "unable to read '%s' and '%s' to compare them",
                   platformPathText(paths.proofPath).text,
                   platformPathText(paths.installedPath).text);
    }
    std::fclose(b);
    return told;
}

// The proof itself, with the backup open and its header read: the snapshot copied to the
// proof's own name, the backup's records carried into that copy as the merge carries them, and
// the result compared with the installed database. Only the copy is written, and it goes again
// whatever the answer. True when they are the same; otherwise `why` says what was found.
bool carriedIntoSnapshotIsInstalled(const UpdatePaths& paths, const RunFolders& folders,
                                    const DatabaseFile& snapshot, std::FILE* backup,
                                    const RosterHeader* backupHeader, Failure& why) {
    const char* proofPath = paths.proofPath;
    // Written and read through the copy's own stream: never opened again by its name.
    std::FILE* proof = platformCopyFileOpen(folders.database, snapshot.name, folders.database,
                                            proofFileName, false, why);
    if (proof == nullptr) {
        return false;
    }
    bool same = false;
    RosterHeader* proofHeader = readRosterHeader(proof, why);
    bool carried =
        proofHeader != nullptr && carryOver(backup, backupHeader, proof, proofHeader, nullptr, why);
    releaseRosterHeader(proofHeader);
    if (carried && proofIsInstalled(paths, folders, proof, same, why) && !same) {
        setFailure(why, FailureKind::Other, 0,
                   "carrying its records into the snapshot '%s' does not give the installed "
                   "database",
                   platformPathText(snapshot.path).text);
    }
    std::fclose(proof);
    Failure undeleted;
    if (!platformDeleteFile(folders.database, proofFileName, undeleted)) {
        logLine("The copy '%s' made to compare the backup could not be removed: %s.",
                platformPathText(proofPath).text, failureText(undeleted));
    }
    return same;
}

// Whether the backup beside the installed database is the old side of a swap an earlier run
// finished but was stopped before it deleted the backup. False when it is not, or cannot be
// told; the log then says why.
bool backupIsFinishedSwapsOldSide(const UpdatePaths& paths, const RunFolders& folders) {
    Failure why;
    if (backupProvenBy(paths, folders, DatabaseFile{snapshotFileName, paths.snapshotPath}, why)) {
        return true;
    }
    logLine(
        "The backup '%s' is not provably the database as it was before the installed "
        "update: %s.",
        platformPathText(paths.backupPath).text, failureText(why));
    return false;
}

// ---- Leftovers -------------------------------------------------------------------------------

// A run stopped between its swap and the snapshot's rename leaves the new snapshot under its
// temporary name beside the installed database and the backup. When it proves the backup, it
// is the snapshot of the installed update, and takes the snapshot's name now, so that the proof
// finds it. True when it did.
bool finishEarlierSnapshot(const UpdatePaths& paths, const RunFolders& folders) {
    DatabaseNames names;
    Failure why;
    if (!lookAtDatabase(folders, DatabaseLook::BothThere, names, why) || !names.installedThere ||
        !names.backupThere ||
        !backupProvenBy(paths, folders,
                        DatabaseFile{snapshotTemporaryName, paths.snapshotTemporaryPath}, why) ||
        !platformReplaceFile(folders.database, snapshotTemporaryName, snapshotFileName, why)) {
        return false;
    }
    syncDatabaseFolder(folders);
    logLine(
        "An earlier run was stopped right after its swap: its snapshot of the installed update, "
        "'%s', took the name '%s'.",
        platformPathText(paths.snapshotTemporaryPath).text,
        platformPathText(paths.snapshotPath).text);
    return true;
}

// Removes the snapshot's temporary, the proof's copy and the merged copy a killed run left, unless
// the snapshot's is finished instead (finishEarlierSnapshot). Only a regular file under our own
// name goes: a link of that name stays, and is never followed.
void removeOwnLeftovers(const UpdatePaths& paths, const RunFolders& folders) {
    const DatabaseFile ownFiles[] = {{snapshotTemporaryName, paths.snapshotTemporaryPath},
                                     {proofFileName, paths.proofPath},
                                     {mergedFileName, paths.mergedPath}};
    for (const DatabaseFile& own : ownFiles) {
        const char* path = own.path;
        bool there = false;
        Failure unlooked;
        // Only a file of ours goes: never a link, nor a name that could not be judged.
        if (!holdsFile(folders.database, own.name, there, unlooked) || !there) {
            continue;
        }
        if (own.name == snapshotTemporaryName && finishEarlierSnapshot(paths, folders)) {
            continue;
        }
        Failure undeleted;
        if (platformDeleteFile(folders.database, own.name, undeleted)) {
            logLine("A temporary file left by an earlier run, '%s', was removed.",
                    platformPathText(path).text);
        } else {
            logLine("A temporary file left by an earlier run, '%s', could not be removed: %s.",
                    platformPathText(path).text, failureText(undeleted));
        }
    }
}

}  // namespace

bool backupProvenBy(const UpdatePaths& paths, const RunFolders& folders,
                    const DatabaseFile& snapshot, Failure& why) {
    // Without the snapshot of the update the installed database came from there is nothing to
    // prove it by.
    bool snapshotThere = false;
    if (!holdsFile(folders.database, snapshot.name, snapshotThere, why)) {
        return false;
    }
    if (!snapshotThere) {
        setFailure(why, FailureKind::NotFound, 0, "there is no snapshot '%s' to prove it by",
                   platformPathText(snapshot.path).text);
        return false;
    }
    bool proven = false;
    std::FILE* backup = platformOpenStream(folders.database, backupFileName, "rb", why);
    RosterHeader* backupHeader = backup != nullptr ? readRosterHeader(backup, why) : nullptr;
    if (backupHeader != nullptr && backupHeader->headerFlags != 0) {
        // A swap follows only a merge, and only a database with headerFlags 0 is merged.
        setFailure(why, FailureKind::Other, 0, "its headerFlags is %u",
                   static_cast<unsigned>(backupHeader->headerFlags));
    } else if (backupHeader != nullptr) {
        proven =
            carriedIntoSnapshotIsInstalled(paths, folders, snapshot, backup, backupHeader, why);
    }
    releaseRosterHeader(backupHeader);
    if (backup != nullptr) {
        std::fclose(backup);
    }
    return proven;
}

bool removeFinishedSwapsBackup(const UpdatePaths& paths, const RunFolders& folders) {
    if (!backupIsFinishedSwapsOldSide(paths, folders)) {
        return false;
    }
    Failure undeleted;
    if (!platformDeleteFile(folders.database, backupFileName, undeleted)) {
        logStepFailed("Removing the backup of an update that is installed", undeleted);
        return false;
    }
    syncDatabaseFolder(folders);
    logLine(
        "The backup '%s' was the database as it was before the installed update (an earlier "
        "run was stopped before it could delete it: carrying its records into the snapshot "
        "gives the installed database exactly). It was removed, and the update goes on.",
        platformPathText(paths.backupPath).text);
    return true;
}

// A read error taken for "no backup" would install the update as a first install while the
// player's records sit in the backup: a look that fails stops the run.
bool recoverInterruptedSwap(const UpdatePaths& paths, const RunFolders& folders) {
    DatabaseNames names;
    Failure unlooked;
    if (!lookAtDatabase(folders, DatabaseLook::WhereItIs, names, unlooked)) {
        logStepFailed("Looking for the database an earlier run may have left under the backup name",
                      unlooked);
        return false;
    }
    if (names.installedThere || !names.backupThere) {
        return true;
    }
    Failure notBack;
    if (!platformRenameFile(folders.database, backupFileName, folders.database, databaseFileName,
                            notBack)) {
        logStepFailed("Putting back the database an earlier run left under the backup name",
                      notBack);
        return false;
    }
    syncDatabaseFolder(folders);
    logLine(
        "An earlier run had left the player's database under the backup name; it was put "
        "back as '%s'.",
        platformPathText(paths.installedPath).text);
    return true;
}

void removeLeftovers(const UpdatePaths& paths, const RunFolders& folders) {
    platformRemoveLeftovers(folders.database);
    // The update's folder holds the probe's temporary of a run killed while it had one.
    platformRemoveLeftovers(folders.working);
    removeOwnLeftovers(paths, folders);
}

// With no update in the working folder: a successful update takes it into the game's db folder
// (as the snapshot), so a run just after one finds none. A leftover backup that is the old side
// of a finished swap means that the update an earlier run installed is in place. Nothing is
// changed.
void tellAnEarlierUpdateInstalled(const UpdatePaths& paths, const RunFolders& folders) {
    logFailure(
        "There is no update '%s' in this folder: a successful update takes it into the game's "
        "database folder (as its snapshot '%s'), so there is nothing left to install here. To "
        "install an update again, unpack it here again.",
        platformPathText(paths.updatePath).text, platformPathText(paths.snapshotPath).text);
    DatabaseNames names;
    Failure unlooked;
    if (!lookAtDatabase(folders, DatabaseLook::BothThere, names, unlooked) ||
        !names.installedThere || !names.backupThere ||
        !backupIsFinishedSwapsOldSide(paths, folders)) {
        return;
    }
    logFailure(
        "The update an earlier run installed is already in place as '%s': that run was stopped "
        "before it could delete its backup '%s', the database as it was before. There is no "
        "update here to install; the next update removes the backup.",
        platformPathText(paths.installedPath).text, platformPathText(paths.backupPath).text);
}

void logBackupInTheWay(const UpdatePaths& paths) {
    logFailure(backupInTheWayText, platformPathText(paths.backupPath).text,
               platformPathText(paths.installedPath).text);
}

// The swap never replaces a backup, so one beside the installed database stops it, unless it is
// provably the old side of a swap an earlier run finished: then it is removed and the run goes
// on.
bool leftoverBackupBlocks(const UpdatePaths& paths, const RunFolders& folders) {
    if (removeFinishedSwapsBackup(paths, folders)) {
        return false;  // the old side of a swap an earlier run finished: it went
    }
    logBackupInTheWay(paths);
    return true;
}
