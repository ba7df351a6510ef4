// The update sequence: first install, overwrite or merge, then the swap with its backup.
//
// Before any way installs anything the update is judged, so that nothing a player can set up
// loses or corrupts the database: a damaged update (cut short, or with a table inside the
// header) is never installed; an update that is the installed file itself (copied into the db
// folder, a hard link, the db folder reached through a link) is never merged into itself; and
// the merge way, which moves the update's own name into the db folder, moves only a regular
// file, never a link. Every refusal and every failed step is logged with its cause, and the
// decisions made on a failure go by its kind: only a database that is not found is a first
// install, and only a backup name that is taken is a stale backup in the way.
//
// The sequence: recover what an interrupted swap left, choose the way by the installed
// database, judge the update, install. Whatever the run opened is held in one OpenedFiles and
// released by releaseOpened on every path; for the merge that release is the durable close
// of the written update, checked before the swap.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/driver.h"
#include "install/installation.h"
#include "rosterdb/rosterdb.h"
#include "runlog/runlog.h"

namespace {

constexpr char databaseFolderName[] = "db\\";
constexpr char databaseFileName[] = "vntq7000.dbf";
constexpr char backupFileName[] = "_vntq7000.dbf";
constexpr char snapshotFileName[] = "lastupdateq7000.dbf";
// The run's own files in the db folder: the new snapshot until the swap is done, and the copy of
// the snapshot that proves a leftover backup to be a finished swap's old side. Fixed names, so
// the next run removes what a killed run left of them.
constexpr char snapshotTemporaryName[] = "lastupdateq7000.new";
constexpr char proofFileName[] = "_vntq7000.proof";

// The lookup's limit on the game directory is what the longest of these paths leaves.
static_assert(gameDirectoryMaxLength + (sizeof databaseFolderName - 1) + sizeof snapshotFileName ==
                  platformPathSize,
              "the game directory's limit leaves room for the snapshot's path and its NUL");
static_assert(sizeof snapshotTemporaryName <= sizeof snapshotFileName &&
                  sizeof proofFileName <= sizeof snapshotFileName,
              "the run's own files fit where the snapshot's path fits");

// Whether the backup beside the installed database is the old side of a swap an earlier run
// finished but was stopped before it deleted the backup: carrying the backup's records into the
// snapshot (the update as shipped, which takes its name right after the swap) gives exactly the
// installed database. Proven on a copy of the snapshot of the run's own in the db folder, which
// goes again; nothing of the player's is written. False when it is not, or cannot be told; the
// log then says why.
bool backupIsFinishedSwapsOldSide(const UpdatePaths& paths);

// Removes the backup when backupIsFinishedSwapsOldSide proves it to be a finished swap's old
// side, and logs it. True when it was removed; a backup that is anything else stays.
bool removeFinishedSwapsBackup(const UpdatePaths& paths);

enum class Way {
    FirstInstall,
    Overwrite,
    Merge,
};

// What the run has opened, released in one place (releaseOpened) whichever way it ends.
struct OpenedFiles {
    std::FILE* installed = nullptr;
    RosterHeader* installedHeader = nullptr;  // only while the merge way is still open to it
    std::FILE* update = nullptr;
    RosterHeader* updateHeader = nullptr;
    bool updateWritable = false;  // opened for the merge to write into
};

bool joinPath(char* out, const char* head, const char* tail) {
    int written = std::snprintf(out, platformPathSize, "%s%s", head, tail);
    return written >= 0 && static_cast<std::size_t>(written) < platformPathSize;
}

void logStepFailed(const char* step, const Failure& failure) {
    logFailure("%s failed: %s.", step, failureText(failure));
}

// Closes a stream we wrote to, with its data on disk. Every step is checked: a full disk shows
// up only here, and a database that did not reach the disk must not be installed.
bool closeDurably(std::FILE* stream, const char* path, Failure& failure) {
    bool synced = platformSyncStream(stream, failure);
    errno = 0;
    bool closed = std::fclose(stream) == 0;
    if (!closed && synced) {
        int error = errno;
        setFailure(failure, FailureKind::Other, static_cast<unsigned long>(error),
                   "unable to close '%s': %s", platformPathText(path).text,
                   error != 0 ? std::strerror(error) : "the C library gave no reason");
    }
    return synced && closed;
}

// Releases everything the run opened, and ends with the update: when it was opened for the
// merge to write, it is closed durably, and false (with the cause in `failure`) says that what
// was written may not be on disk. A stream only read loses nothing at its close.
bool releaseOpened(OpenedFiles& opened, const UpdatePaths& paths, Failure& failure) {
    releaseRosterHeader(opened.installedHeader);
    releaseRosterHeader(opened.updateHeader);
    if (opened.installed != nullptr) {
        std::fclose(opened.installed);
    }
    bool written = true;
    if (opened.update != nullptr && opened.updateWritable) {
        written = closeDurably(opened.update, paths.updatePath, failure);
    } else if (opened.update != nullptr) {
        std::fclose(opened.update);
    }
    opened = OpenedFiles{};
    return written;
}

// A sync of the database folder makes its renames survive a power cut; one that fails undoes
// none of them, so the run goes on and the log says so.
void syncDatabaseFolder(const UpdatePaths& paths) {
    Failure unsynced;
    if (!platformSyncDirectory(paths.databaseDirectory, unsynced)) {
        logLine("The database folder could not be synced (the update goes on): %s.",
                failureText(unsynced));
    }
}

// ---- The run's own files in the db folder: the snapshot under its temporary name, and the ----
// ---- proof that a leftover backup is the old side of a finished swap -----------------------

// The update as shipped, copied under the snapshot's temporary name before the merge writes
// anything. It takes the snapshot's name only once the swap is done (takeSnapshotName), so a
// run that fails leaves the earlier snapshot as it was. The snapshot is a convenience for the
// player: its failure does not stop the update.
void makeSnapshot(const UpdatePaths& paths) {
    Failure noSnapshot;
    if (!platformCopyFile(paths.updatePath, paths.snapshotTemporaryPath, false, noSnapshot)) {
        logLine(
            "The snapshot of the update could not be made (the update goes on, and an "
            "earlier snapshot stays as it is): %s.",
            failureText(noSnapshot));
    }
}

// Right after the swap: the snapshot of the update now installed replaces any earlier one.
void takeSnapshotName(const UpdatePaths& paths) {
    Failure unrenamed;
    if (platformReplaceFile(paths.snapshotTemporaryPath, paths.snapshotPath, unrenamed)) {
        return;
    }
    if (unrenamed.kind == FailureKind::NotFound) {
        return;  // none was made; makeSnapshot has said why
    }
    logLine("The snapshot could not take the name '%s' (the update goes on): %s.",
            platformPathText(paths.snapshotPath).text, failureText(unrenamed));
    Failure undeleted;
    platformDeleteFile(paths.snapshotTemporaryPath, undeleted);  // left, the next run removes it
}

// A run that fails before the swap is done leaves the db folder as it was: the new snapshot
// goes again.
void discardSnapshot(const UpdatePaths& paths) {
    const char* temporary = paths.snapshotTemporaryPath;
    bool there = false;
    Failure failure;
    if (!platformLookUpFile(temporary, there, failure) || !there) {
        return;
    }
    if (!platformDeleteFile(temporary, failure)) {
        logLine("The new snapshot '%s' could not be removed (the next run removes it): %s.",
                platformPathText(temporary).text, failureText(failure));
    }
}

// Whether two files hold the same bytes. False when that could not be told.
bool sameContents(const char* first, const char* second, bool& same, Failure& failure) {
    static unsigned char one[1 << 16];
    static unsigned char other[1 << 16];
    std::FILE* a = platformOpenStream(first, "rb", failure);
    if (a == nullptr) {
        return false;
    }
    std::FILE* b = platformOpenStream(second, "rb", failure);
    if (b == nullptr) {
        std::fclose(a);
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
                   platformPathText(first).text, platformPathText(second).text);
    }
    std::fclose(a);
    std::fclose(b);
    return told;
}

// The proof itself, with the backup open and its header read: the snapshot copied to the
// proof's own name, the backup's records carried into that copy as the merge carries them, and
// the result compared with the installed database. Only the copy is written, and it goes again
// whatever the answer. True when they are the same; otherwise `why` says what was found.
bool carriedIntoSnapshotIsInstalled(const UpdatePaths& paths, const char* snapshot,
                                    std::FILE* backup, const RosterHeader* backupHeader,
                                    Failure& why) {
    const char* proofPath = paths.proofPath;
    if (!platformCopyFile(snapshot, proofPath, false, why)) {
        return false;
    }
    bool same = false;
    std::FILE* proof = platformOpenStream(proofPath, "r+b", why);
    if (proof != nullptr) {
        RosterHeader* proofHeader = readRosterHeader(proof, why);
        bool carried = proofHeader != nullptr &&
                       carryOver(backup, backupHeader, proof, proofHeader, nullptr, why);
        releaseRosterHeader(proofHeader);
        bool closed = closeDurably(proof, proofPath, why);
        if (carried && closed && sameContents(proofPath, paths.installedPath, same, why) && !same) {
            setFailure(why, FailureKind::Other, 0,
                       "carrying its records into the snapshot '%s' does not give the installed "
                       "database",
                       platformPathText(snapshot).text);
        }
    }
    Failure undeleted;
    if (!platformDeleteFile(proofPath, undeleted)) {
        logLine("The copy '%s' made to compare the backup could not be removed: %s.",
                platformPathText(proofPath).text, failureText(undeleted));
    }
    return same;
}

// Whether carrying the backup's records into `snapshot` gives the installed database exactly.
// False, with the reason in `why`, when it does not or cannot be told.
bool backupProvenBy(const UpdatePaths& paths, const char* snapshot, Failure& why) {
    // Without the snapshot of the update the installed database came from there is nothing to
    // prove it by.
    bool snapshotThere = false;
    if (!platformLookUpFile(snapshot, snapshotThere, why)) {
        return false;
    }
    if (!snapshotThere) {
        setFailure(why, FailureKind::NotFound, 0, "there is no snapshot '%s' to prove it by",
                   platformPathText(snapshot).text);
        return false;
    }
    bool proven = false;
    std::FILE* backup = platformOpenStream(paths.backupPath, "rb", why);
    RosterHeader* backupHeader = backup != nullptr ? readRosterHeader(backup, why) : nullptr;
    if (backupHeader != nullptr && backupHeader->headerFlags != 0) {
        // A swap follows only a merge, and only a database with headerFlags 0 is merged.
        setFailure(why, FailureKind::Other, 0, "its headerFlags is %u",
                   static_cast<unsigned>(backupHeader->headerFlags));
    } else if (backupHeader != nullptr) {
        proven = carriedIntoSnapshotIsInstalled(paths, snapshot, backup, backupHeader, why);
    }
    releaseRosterHeader(backupHeader);
    if (backup != nullptr) {
        std::fclose(backup);
    }
    return proven;
}

// A run stopped between its swap and the snapshot's rename leaves the new snapshot under its
// temporary name beside the installed database and the backup. When it proves the backup, it
// is the snapshot of the installed update, and takes the snapshot's name now, so that the proof
// finds it. True when it did.
bool finishEarlierSnapshot(const UpdatePaths& paths, const char* temporary) {
    bool installedThere = false;
    bool backupThere = false;
    Failure why;
    if (!platformLookUpFile(paths.installedPath, installedThere, why) || !installedThere ||
        !platformLookUpFile(paths.backupPath, backupThere, why) || !backupThere ||
        !backupProvenBy(paths, temporary, why) ||
        !platformReplaceFile(temporary, paths.snapshotPath, why)) {
        return false;
    }
    syncDatabaseFolder(paths);
    logLine(
        "An earlier run was stopped right after its swap: its snapshot of the installed update, "
        "'%s', took the name '%s'.",
        platformPathText(temporary).text, platformPathText(paths.snapshotPath).text);
    return true;
}

// Removes the snapshot's temporary and the proof's copy a killed run left, unless the snapshot's
// is finished instead (finishEarlierSnapshot). Only a regular file under our own name goes: a
// link of that name stays, and is never followed.
void removeOwnLeftovers(const UpdatePaths& paths) {
    const char* const ownPaths[] = {paths.snapshotTemporaryPath, paths.proofPath};
    for (const char* path : ownPaths) {
        bool there = false;
        bool link = true;
        Failure unlooked;
        // Only a file of ours goes: never a link (Wine would remove what it leads to), nor a
        // name that could not be judged.
        if (!platformLookUpFile(path, there, unlooked) || !there ||
            !platformLookUpLink(path, link, unlooked) || link) {
            continue;
        }
        if (path == paths.snapshotTemporaryPath && finishEarlierSnapshot(paths, path)) {
            continue;
        }
        Failure undeleted;
        if (platformDeleteFile(path, undeleted)) {
            logLine("A temporary file left by an earlier run, '%s', was removed.",
                    platformPathText(path).text);
        } else {
            logLine("A temporary file left by an earlier run, '%s', could not be removed: %s.",
                    platformPathText(path).text, failureText(undeleted));
        }
    }
}

// A game's db folder as the working folder: its vntq7000.dbf is that game's live database, not
// an update, and the merge would move it out of its installation. Every db folder an update has
// run in holds the snapshot or the backup name. A fresh installation's db folder holds neither
// yet and cannot be told from an update's folder by its names.
bool workingFolderIsADatabaseFolder() {
    const char* const names[] = {snapshotFileName, backupFileName};
    for (const char* name : names) {
        bool there = false;
        Failure unlooked;
        if (!platformLookUpFile(name, there, unlooked)) {
            logStepFailed("Looking for a game's database files in the working folder", unlooked);
            return true;
        }
        if (there) {
            logFailure(
                "The working folder holds '%s', so it is a game's database folder, and its "
                "vntq7000.dbf is that game's database, not an update: nothing was changed. "
                "Unpack the update into a folder of its own and run it there.",
                name);
            return true;
        }
    }
    return false;
}

// With no update to install: a leftover backup that is the old side of a finished swap means
// that the update an earlier run installed is in place. Nothing is changed.
void tellAnEarlierUpdateInstalled(const UpdatePaths& paths) {
    bool installedThere = false;
    bool backupThere = false;
    Failure unlooked;
    if (!platformLookUpFile(paths.installedPath, installedThere, unlooked) || !installedThere ||
        !platformLookUpFile(paths.backupPath, backupThere, unlooked) || !backupThere ||
        !backupIsFinishedSwapsOldSide(paths)) {
        return;
    }
    logFailure(
        "The update an earlier run installed is already in place as '%s': that run was stopped "
        "before it could delete its backup '%s', the database as it was before. There is no "
        "update here to install; the next update removes the backup.",
        platformPathText(paths.installedPath).text, platformPathText(paths.backupPath).text);
}

// ---- One run at a time, and refusals made before anything is written --------------------------

// The run's lock on its database folder: taken once the run knows it goes on in this process,
// let go by endRun before its box (releaseRunLock), so that a run waiting for it never waits for
// a player to close a box.
PlatformFolderLock* runLock = nullptr;

// Long enough for a run started by the same double click to finish; short enough that a player
// who started two updates at once is told soon.
constexpr int lockWaitMilliseconds = 3000;

enum class Guard {
    Held,       // this run alone works in the database folder
    Unguarded,  // the lock could not be made here: the run goes on without it
    Busy,       // another run holds it: this run stops
};

// Takes the database folder's lock, waiting a while for another run to let go. A lock that
// cannot be made at all (a file system without locks, a folder that is not there) says nothing
// about another run: the run goes on, as safe as every step of it is on its own (no rename ever
// replaces a file), but leaves other runs' temporaries alone.
Guard guardDatabaseFolder(const UpdatePaths& paths) {
    Failure untaken;
    runLock = platformLockFolder(paths.databaseDirectory, lockWaitMilliseconds, untaken);
    if (runLock != nullptr) {
        return Guard::Held;
    }
    if (untaken.kind == FailureKind::InUse) {
        logFailure(
            "Another update of this game is running (%s): nothing was changed. Let it finish, "
            "then run this update again if it is still needed.",
            failureText(untaken));
        return Guard::Busy;
    }
    logLine(
        "The database folder could not be locked against another update (the update goes on, "
        "and leaves temporary files of other runs alone): %s.",
        failureText(untaken));
    return Guard::Unguarded;
}

constexpr char closeTheGame[] = "close the game and run the update again";

// The player's words for a database another program holds: the sharing violation of a rename
// or an open says as much on Windows.
void logHeldByAnotherProgram(const UpdatePaths& paths) {
    logFailure("Another program (the game?) has the installed database '%s' open: %s.",
               platformPathText(paths.installedPath).text, closeTheGame);
}

void logIfHeld(const UpdatePaths& paths, const Failure& failure) {
    if (failure.kind == FailureKind::InUse) {
        logHeldByAnotherProgram(paths);
    }
}

// Refuses an installed database that another program holds open: a game still running writes
// its next save into the file the swap has renamed away, and that save is lost (Linux), or the
// swap's rename fails (Windows). The cheap check first; the look through the player's processes
// only to name the one that writes it. Readers, such as a file indexer, are no reason to stop.
bool databaseIsFree(const UpdatePaths& paths) {
    bool held = false;
    Failure untold;
    bool told = platformCheckHeld(paths.installedPath, held, untold);
    if (told && !held) {
        return true;
    }
    bool found = false;
    PlatformProcess writer;
    Failure unfound;
    if (!platformFindWriter(paths.installedPath, found, writer, unfound)) {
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
    if (platformCheckHeld(paths.installedPath, held, untold) && !held) {
        return true;
    }
    logHeldByAnotherProgram(paths);
    return false;
}

// The merge writes the player's records into the update where it lies, then moves it: the
// update must be a file the player can write, in a folder the player can write.
void logIfDownloadReadOnly(const Failure& failure) {
    if (failure.kind == FailureKind::ReadOnly || failure.kind == FailureKind::AccessDenied) {
        logFailure(
            "The update must be in a folder the player can write: the merge writes the "
            "player's records into it where it lies. Copy the update's files into such a "
            "folder (not a CD, a read-only share or a locked download folder) and run the "
            "update there.");
    }
}

constexpr char backupInTheWayText[] =
    "A backup '%s' from an earlier run is in the way, and may hold the only good copy of the "
    "player's records: compare it with '%s' (rosterdb diff), keep the right one under the name "
    "vntq7000.dbf, delete the other, and run the update again.";

// A backup beside the installed database stops the swap, which never replaces it, unless it is
// provably the old side of a swap an earlier run finished: then it is removed and the run goes on.
bool leftoverBackupBlocks(const UpdatePaths& paths) {
    if (removeFinishedSwapsBackup(paths)) {
        return false;  // the old side of a swap an earlier run finished: it went
    }
    logFailure(backupInTheWayText, platformPathText(paths.backupPath).text,
               platformPathText(paths.installedPath).text);
    return true;
}

// Everything that would stop the swap and can be known before the merge writes the player's
// records into the update: refused here, the update stays as shipped and the database folder as
// it was (no snapshot either).
bool swapCanGoAhead(const UpdatePaths& paths) {
    Failure unprobed;
    if (!platformProbeFolderOf(paths.installedPath, unprobed)) {
        logStepFailed("Making a file in the database folder", unprobed);
        return false;
    }
    if (!platformProbeFolderOf(paths.updatePath, unprobed)) {
        logStepFailed("Making a file in the update's folder", unprobed);
        logIfDownloadReadOnly(unprobed);
        return false;
    }
    bool backupThere = false;
    Failure unlooked;
    if (!platformLookUpFile(paths.backupPath, backupThere, unlooked)) {
        logStepFailed("Looking for a backup an earlier run left", unlooked);
        return false;
    }
    return !backupThere || !leftoverBackupBlocks(paths);
}

// The copy of the first install and of the overwrite, with its outcome. A first install never
// replaces: a database that is there but could not be read is not overwritten by a copy.
int copyWay(Language language, const UpdatePaths& paths, bool replace) {
    Failure uncopied;
    if (!platformCopyFile(paths.updatePath, paths.installedPath, !replace, uncopied)) {
        logStepFailed(replace ? "Copying the update over the installed database"
                              : "Copying the update into the database folder",
                      uncopied);
        logIfHeld(paths, uncopied);  // the held database
        return endRun(CopyFailed, language, -1);
    }
    logLine("The update was copied to '%s'.", platformPathText(paths.installedPath).text);
    return endRun(UpdateSucceeded, language, 0);
}

void logCarried(const CarryOverReport& report) {
    char line[1024] = "";
    std::size_t used = 0;
    for (int i = 0; i < report.count; ++i) {
        const CarriedRange& range = report.ranges[i];
        int written = std::snprintf(line + used, sizeof line - used, "%stable %d records %d to %d",
                                    i == 0 ? "" : "; ", static_cast<int>(range.table),
                                    static_cast<int>(range.first),
                                    static_cast<int>(range.first + range.count - 1));
        if (written < 0 || static_cast<std::size_t>(written) >= sizeof line - used) {
            break;
        }
        used += static_cast<std::size_t>(written);
    }
    if (report.count == 0) {
        logLine("The installed database holds none of the records that are carried over.");
    } else {
        logLine("Carried over from the installed database: %s.", line);
    }
}

// Carries the player's records from the open installed database into the open update, after
// the snapshot has kept the update as shipped. False when the update cannot be merged or the
// carry-over failed (its cause in `failure`); what was written stays in the update's stream
// either way.
bool mergeIntoUpdate(const UpdatePaths& paths, OpenedFiles& opened, Failure& failure) {
    opened.updateHeader = readRosterHeader(opened.update, failure);
    if (opened.updateHeader == nullptr) {
        logFailure("The update's header could not be read: %s.", failureText(failure));
        return false;
    }
    if (opened.updateHeader->headerFlags != 0) {
        logFailure("The update's headerFlags is %u: it cannot be merged.",
                   static_cast<unsigned>(opened.updateHeader->headerFlags));
        return false;
    }
    // Judged before the snapshot and the merge write anything, so a refused update stays as
    // shipped; the copy ways do not need it.
    if (!checkMergeNeeds(opened.update, opened.updateHeader, failure)) {
        logFailure("The update cannot be merged and is not installed: %s.", failureText(failure));
        return false;
    }

    // Before anything is written to the update: the snapshot keeps it as shipped.
    makeSnapshot(paths);

    CarryOverReport report;
    if (!carryOver(opened.installed, opened.installedHeader, opened.update, opened.updateHeader,
                   &report, failure)) {
        logFailure("Carrying the player's records over failed: %s.", failureText(failure));
        return false;
    }
    logCarried(report);
    return true;
}

// Where the player's database is after a rename of the swap that reported a failure.
enum class PutBack {
    NotNeeded,  // a file is under the installed name: nothing was put back
    Done,       // it was under the backup name only, and is under its own name again
    Failed,     // it is under the backup name only: the next run's recovery puts it back
    Neither,    // neither name holds a file
    Untold,     // the names could not be looked at (logged)
};

// A rename may report a failure after it happened (Wine resolves the new name once the file
// has it, and a failure there fails the call), so after a failed rename of the swap the names
// on disk say where the player's database is, never the report. When it is under the backup
// name only, it goes back under its own by the rename the recovery makes, which replaces
// nothing; a rename back that reports a failure is looked at the same way, and tried once more.
PutBack putBackFromBackup(const UpdatePaths& paths) {
    bool renamed = false;
    for (int attempt = 0;; ++attempt) {
        bool installedThere = false;
        bool backupThere = false;
        Failure unlooked;
        if (!platformLookUpFile(paths.installedPath, installedThere, unlooked) ||
            (!installedThere && !platformLookUpFile(paths.backupPath, backupThere, unlooked))) {
            logStepFailed("Looking for the installed database after the failed rename", unlooked);
            return PutBack::Untold;
        }
        if (installedThere) {
            return renamed ? PutBack::Done : PutBack::NotNeeded;
        }
        if (!backupThere) {
            return PutBack::Neither;
        }
        if (attempt == 2) {
            return PutBack::Failed;
        }
        renamed = true;
        Failure notBack;
        if (platformRenameFile(paths.backupPath, paths.installedPath, notBack)) {
            return PutBack::Done;
        }
        logStepFailed("Putting the installed database back from its backup", notBack);
    }
}

// What the log says of where putBackFromBackup found the player's database.
void logPutBack(const UpdatePaths& paths, PutBack putBack) {
    switch (putBack) {
        case PutBack::NotNeeded:
            break;
        case PutBack::Done:
            syncDatabaseFolder(paths);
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
bool mergedUpdateIsInPlace(const UpdatePaths& paths) {
    Failure why;
    if (backupProvenBy(paths, paths.snapshotTemporaryPath, why)) {
        return true;
    }
    logFailure(
        "'%s' holds a file that is not provably the merged update (%s): the player's database is "
        "kept as the backup '%s'.",
        platformPathText(paths.installedPath).text, failureText(why),
        platformPathText(paths.backupPath).text);
    return false;
}

// The swap's end, with the merged update under the installed name: the new snapshot takes its
// name, and the backup goes. Returns the exit status.
int finishSwap(Language language, const UpdatePaths& paths) {
    // Before the backup goes: a run killed from here on leaves the snapshot that proves the
    // backup to be this swap's old side.
    takeSnapshotName(paths);
    syncDatabaseFolder(paths);
    // The backup goes only once the installed name holds the new database as a file of its own.
    bool installedThere = false;
    bool linked = false;
    Failure unlooked;
    if (!platformLookUpFile(paths.installedPath, installedThere, unlooked) ||
        !platformLookUpLink(paths.installedPath, linked, unlooked)) {
        logFailure("Looking at the merged update under '%s' failed: %s; the backup '%s' is kept.",
                   platformPathText(paths.installedPath).text, failureText(unlooked),
                   platformPathText(paths.backupPath).text);
        return endRun(CopyFailed, language, -1);
    }
    if (!installedThere || linked) {
        logFailure(
            "'%s' does not hold the merged update as a regular file; the backup '%s' "
            "is kept.",
            platformPathText(paths.installedPath).text, platformPathText(paths.backupPath).text);
        return endRun(CopyFailed, language, -1);
    }
    Failure undeleted;
    if (!platformDeleteFile(paths.backupPath, undeleted)) {
        logLine("The backup could not be deleted: %s.", failureText(undeleted));
    }
    syncDatabaseFolder(paths);
    logLine("The merged update is installed as '%s'.", platformPathText(paths.installedPath).text);
    return endRun(UpdateSucceeded, language, 0);
}

// Swaps the merged update, closed and on disk, into the db folder: the installed database to
// the backup name, the update to the installed name, and only then the backup deleted. Every
// rename that fails ends with the player's database under its own name where it can be, or the
// merged update there, proven. Returns the exit status.
int swapIntoDatabaseFolder(Language language, const UpdatePaths& paths) {
    // The game may have been started during the merge.
    if (!databaseIsFree(paths)) {  // the held database
        return endRun(CopyFailed, language, -1);
    }
    // A backup that is already there may hold the only good copy of the player's data: the
    // rename refuses to replace it, and the update stops here, unless it is provably the old
    // side of a swap an earlier run finished.
    Failure unrenamed;
    bool backedUp = platformRenameFile(paths.installedPath, paths.backupPath, unrenamed);
    if (!backedUp && unrenamed.kind == FailureKind::AlreadyExists &&
        removeFinishedSwapsBackup(paths)) {
        unrenamed = Failure{};
        backedUp = platformRenameFile(paths.installedPath, paths.backupPath, unrenamed);
    }
    if (!backedUp) {
        if (unrenamed.kind == FailureKind::AlreadyExists) {
            logFailure(backupInTheWayText, platformPathText(paths.backupPath).text,
                       platformPathText(paths.installedPath).text);
        } else {
            logStepFailed("Renaming the installed database to the backup name", unrenamed);
            logIfHeld(paths, unrenamed);  // the held database
            // The backup name was free, so only this rename can have put the database there.
            PutBack putBack = putBackFromBackup(paths);
            if (putBack == PutBack::Done) {
                logLine(
                    "The installed database had been renamed to the backup name all the "
                    "same.");
            }
            logPutBack(paths, putBack);
        }
        discardSnapshot(paths);
        return endRun(CopyFailed, language, -1);
    }
    Failure unmoved;
    if (!platformRenameFile(paths.updatePath, paths.installedPath, unmoved)) {
        logStepFailed("Moving the merged update into the database folder", unmoved);
        PutBack putBack = putBackFromBackup(paths);
        // A file under the installed name, which this run freed: the move happened after all.
        if (putBack == PutBack::NotNeeded && mergedUpdateIsInPlace(paths)) {
            logLine("The merged update is under '%s' all the same: the update goes on.",
                    platformPathText(paths.installedPath).text);
            return finishSwap(language, paths);
        }
        logPutBack(paths, putBack);
        discardSnapshot(paths);
        syncDatabaseFolder(paths);
        return endRun(CopyFailed, language, -1);
    }
    return finishSwap(language, paths);
}

// The merge way, from the open installed database and the judged update on: merge, release
// (the update durably closed), swap. Returns the exit status.
int mergeWay(Language language, const UpdatePaths& paths, OpenedFiles& opened) {
    if (!swapCanGoAhead(paths)) {  // refusals known before the merge
        Failure unclosed;          // nothing was written to the update yet
        releaseOpened(opened, paths, unclosed);
        return endRun(CopyFailed, language, -1);
    }
    Failure unmerged;
    bool merged = mergeIntoUpdate(paths, opened, unmerged);
    logIfDownloadReadOnly(unmerged);  // the read-only download
    Failure unwritten;
    bool written = releaseOpened(opened, paths, unwritten);
    if (!written) {
        logStepFailed("Writing the merged update to disk", unwritten);
        logIfDownloadReadOnly(unwritten);  // the read-only download
    }
    if (!merged || !written) {
        discardSnapshot(paths);
        return endRun(CopyFailed, language, -1);
    }
    return swapIntoDatabaseFolder(language, paths);
}

// ---- The run's names -------------------------------------------------------------------------
//
// Under Wine a rename or delete acts on what a link leads to, not on the link: a link under one
// of the run's names would carry the player's file out of the folder it is kept in, or delete
// it as the backup. And a case-sensitive Linux folder can hold one name in two spellings; Wine
// and the path mapping take the exact one first and the other once it is gone, so after the
// swap's first rename the same name leads to another file. Both are refused before anything
// changes.

// True when `name` is spelled one way at most in `directory` ("" for the working folder);
// false, logged, when it has more spellings or they could not be counted.
bool hasOneSpelling(const char* directory, const char* name) {
    int count = 0;
    Failure unlisted;
    if (!platformCountSpellings(directory, name, count, unlisted)) {
        logStepFailed("Looking for the update's names in other upper and lower case", unlisted);
        return false;
    }
    if (count > 1) {
        bool inWorkingFolder = directory[0] == '\0';
        logFailure(
            "The %s%s%s holds %d files named %s in different upper and lower case (a "
            "case-sensitive folder): the name leads to one or another of them as the update "
            "renames them, so nothing was changed. Keep the right one under the name %s, move "
            "the others out of the folder, and run the update again.",
            inWorkingFolder ? "working folder" : "database folder '",
            inWorkingFolder ? "" : platformPathText(directory).text, inWorkingFolder ? "" : "'",
            count, name, name);
        return false;
    }
    return true;
}

// True when `path` is no link; false, logged with what the player can do (`advice`), when it is
// one or could not be told.
bool isNoLink(const char* path, const char* role, const char* advice) {
    bool isLink = false;
    Failure untold;
    if (!platformLookUpLink(path, isLink, untold)) {
        logFailure("Telling whether %s '%s' is a link failed: %s.", role,
                   platformPathText(path).text, failureText(untold));
        return false;
    }
    if (isLink) {
        logFailure(
            "'%s' (%s) is a link, not a file of its own: the update renames, replaces and "
            "deletes no link, so nothing was changed. %s, and run the update again.",
            platformPathText(path).text, role, advice);
        return false;
    }
    return true;
}

// The names the run renames, replaces or deletes in the database folder: each spelled one way,
// and none a link.
bool databaseNamesAreSafe(const UpdatePaths& paths) {
    struct RunName {
        const char* name;
        const char* path;
        const char* role;
        const char* advice;
    };
    const RunName names[] = {
        {databaseFileName, paths.installedPath, "the installed database",
         "Put a copy of the file it leads to in its place (the file itself stays where it is)"},
        {backupFileName, paths.backupPath, "the backup name",
         "Remove the link (the file it leads to stays)"},
        {snapshotFileName, paths.snapshotPath, "the snapshot name",
         "Remove the link (the file it leads to stays)"},
    };
    for (const RunName& runName : names) {
        if (!hasOneSpelling(paths.databaseDirectory, runName.name) ||
            !isNoLink(runName.path, runName.role, runName.advice)) {
            return false;
        }
    }
    return true;
}

// Puts back the player's database when an earlier run stopped between the swap's two renames
// and left it under the backup name only. False when that was needed and failed, or when it
// could not be told whether it was needed: a read error taken for "no backup" would install the
// update as a first install while the player's records sit in the backup.
bool recoverInterruptedSwap(const UpdatePaths& paths) {
    bool installedThere = false;
    bool backupThere = false;
    Failure unlooked;
    if (!platformLookUpFile(paths.installedPath, installedThere, unlooked) ||
        (!installedThere && !platformLookUpFile(paths.backupPath, backupThere, unlooked))) {
        logStepFailed("Looking for the database an earlier run may have left under the backup name",
                      unlooked);
        return false;
    }
    if (installedThere || !backupThere) {
        return true;
    }
    Failure notBack;
    if (!platformRenameFile(paths.backupPath, paths.installedPath, notBack)) {
        logStepFailed("Putting back the database an earlier run left under the backup name",
                      notBack);
        return false;
    }
    syncDatabaseFolder(paths);
    logLine(
        "An earlier run had left the player's database under the backup name; it was put "
        "back as '%s'.",
        platformPathText(paths.installedPath).text);
    return true;
}

// Opens the installed database and chooses the way by what it holds: no database, one that
// cannot be merged, or one that can (then it stays open with its header). False when the run
// must stop: a database that is there but cannot be opened or read says nothing about what it
// holds, and is neither overwritten nor taken for none.
bool chooseWay(const UpdatePaths& paths, OpenedFiles& opened, Way& way) {
    Failure unopened;
    opened.installed = platformOpenStream(paths.installedPath, "rb", unopened);
    if (opened.installed == nullptr) {
        if (unopened.kind != FailureKind::NotFound) {
            logStepFailed("Opening the installed database", unopened);
            logIfHeld(paths, unopened);  // the held database
            return false;
        }
        way = Way::FirstInstall;
        logLine(
            "There is no installed database to merge (%s): the update is copied in as a "
            "first install.",
            failureText(unopened));
        return true;
    }
    Failure unread;
    opened.installedHeader = readRosterHeader(opened.installed, unread);
    if (opened.installedHeader == nullptr && std::ferror(opened.installed) != 0) {
        // Overwriting a database that could not be read would throw the player's records away.
        logFailure("Reading the installed database '%s' failed: %s.",
                   platformPathText(paths.installedPath).text, failureText(unread));
        return false;
    }
    if (opened.installedHeader == nullptr) {
        way = Way::Overwrite;
        logLine("The installed database cannot be merged (%s): it is overwritten by the update.",
                failureText(unread));
    } else if (opened.installedHeader->headerFlags != 0) {
        way = Way::Overwrite;
        logLine(
            "The installed database's headerFlags is %u, so it cannot be merged: it is "
            "overwritten by the update.",
            static_cast<unsigned>(opened.installedHeader->headerFlags));
        releaseRosterHeader(opened.installedHeader);
        opened.installedHeader = nullptr;
    } else {
        way = Way::Merge;
        logLine("The installed database can be merged: the player's records are carried over.");
    }
    return true;
}

// Opens the update, for writing only where the merge writes it.
bool openUpdate(const UpdatePaths& paths, Way way, OpenedFiles& opened) {
    Failure unopened;
    opened.updateWritable = way == Way::Merge;
    opened.update =
        platformOpenStream(paths.updatePath, opened.updateWritable ? "r+b" : "rb", unopened);
    if (opened.update == nullptr) {
        logStepFailed("Opening the update", unopened);
        if (unopened.kind == FailureKind::NotFound) {
            tellAnEarlierUpdateInstalled(paths);
        }
        if (opened.updateWritable) {
            logIfDownloadReadOnly(unopened);  // the read-only download
        }
        return false;
    }
    return true;
}

// The merge moves the update's own name into the db folder: it must lead to the one file that
// was merged, and must not be a link, which would be moved instead of the database it points at.
bool updateNameIsSafe(const UpdatePaths& paths) {
    if (!hasOneSpelling("", databaseFileName)) {
        return false;
    }
    bool isLink = false;
    Failure untold;
    if (!platformLookUpLink(paths.updatePath, isLink, untold)) {
        logStepFailed("Telling whether the update is a link", untold);
        return false;
    }
    if (isLink) {
        logFailure("The update '%s' is a symbolic link; only a regular file is installed.",
                   platformPathText(paths.updatePath).text);
        return false;
    }
    return true;
}

// Judges the open update before any way installs it: it must be whole, must not be the
// installed database itself, and for the merge, which moves its name, must not be a link.
bool updateIsInstallable(const UpdatePaths& paths, Way way, const OpenedFiles& opened) {
    if (way == Way::Merge && !updateNameIsSafe(paths)) {
        return false;
    }
    Failure damage;
    if (!checkRosterUpdate(opened.update, damage)) {
        logFailure("The update is damaged and is not installed: %s.", failureText(damage));
        return false;
    }
    if (opened.installed == nullptr) {
        return true;
    }
    bool same = false;
    Failure untold;
    if (!platformSameFile(opened.installed, opened.update, same, untold)) {
        logStepFailed("Telling the update and the installed database apart", untold);
        return false;
    }
    if (same) {
        logFailure(
            "The update is the installed database itself ('%s' and '%s' are one file): "
            "nothing was changed. Unpack the update into a folder of its own and run it "
            "there.",
            platformPathText(paths.updatePath).text, platformPathText(paths.installedPath).text);
        return false;
    }
    return true;
}

// Hands a database folder that needs administrator rights to an elevated run, which tells its
// own outcome. True when this run goes on; otherwise `status` is the run's exit status.
bool goOnHere(Language language, const UpdatePaths& paths, int& status) {
    int elevatedStatus = -1;
    Failure refused;
    switch (platformElevateIfNeeded(paths.databaseDirectory, elevatedStatus, refused)) {
        case PlatformElevation::Ran:
            if (elevatedStatus == 0 || elevatedStatus == -1) {
                // The elevated run showed its own box.
                logLine("The elevated run ended with exit status %d.", elevatedStatus);
                writeRunLog();
                status = elevatedStatus;
                return false;
            }
            // A run that crashed or was killed showed no box and may have stopped anywhere:
            // the player learns it here, and the status says it failed.
            logFailure(
                "The elevated run ended without finishing (exit status 0x%08lX); the "
                "database folder '%s' may not hold the update.",
                static_cast<unsigned long>(static_cast<unsigned int>(elevatedStatus)),
                platformPathText(paths.databaseDirectory).text);
            status = endRun(CopyFailed, language, -1);
            return false;
        case PlatformElevation::Declined:
            logFailure(
                "The database folder '%s' needs administrator rights, which this run did not "
                "get: %s.",
                platformPathText(paths.databaseDirectory).text, failureText(refused));
            status = endRun(CopyFailed, language, -1);
            return false;
        case PlatformElevation::NotNeeded:
            break;
    }
    return true;
}

bool backupIsFinishedSwapsOldSide(const UpdatePaths& paths) {
    Failure why;
    if (backupProvenBy(paths, paths.snapshotPath, why)) {
        return true;
    }
    logLine(
        "The backup '%s' is not provably the database as it was before the installed "
        "update: %s.",
        platformPathText(paths.backupPath).text, failureText(why));
    return false;
}

bool removeFinishedSwapsBackup(const UpdatePaths& paths) {
    if (!backupIsFinishedSwapsOldSide(paths)) {
        return false;
    }
    Failure undeleted;
    if (!platformDeleteFile(paths.backupPath, undeleted)) {
        logStepFailed("Removing the backup of an update that is installed", undeleted);
        return false;
    }
    syncDatabaseFolder(paths);
    logLine(
        "The backup '%s' was the database as it was before the installed update (an earlier "
        "run was stopped before it could delete it: carrying its records into the snapshot "
        "gives the installed database exactly). It was removed, and the update goes on.",
        platformPathText(paths.backupPath).text);
    return true;
}

}  // namespace

bool buildUpdatePaths(const char* gameDirectory, UpdatePaths& paths) {
    return joinPath(paths.databaseDirectory, gameDirectory, databaseFolderName) &&
           joinPath(paths.installedPath, paths.databaseDirectory, databaseFileName) &&
           joinPath(paths.updatePath, "", databaseFileName) &&
           joinPath(paths.backupPath, paths.databaseDirectory, backupFileName) &&
           joinPath(paths.snapshotPath, paths.databaseDirectory, snapshotFileName) &&
           joinPath(paths.snapshotTemporaryPath, paths.databaseDirectory, snapshotTemporaryName) &&
           joinPath(paths.proofPath, paths.databaseDirectory, proofFileName);
}

void releaseRunLock() {
    platformUnlockFolder(runLock);
    runLock = nullptr;
}

int runUpdate(Language language, const char* gameDirectory) {
    UpdatePaths paths;
    if (gameDirectory == nullptr || !buildUpdatePaths(gameDirectory, paths)) {
        logFailure("The game directory is too long for the database's paths.");
        return endRun(CopyFailed, language, -1);
    }
    // Before anything at all: another installation's db folder is no update's folder.
    if (workingFolderIsADatabaseFolder()) {
        return endRun(CopyFailed, language, -1);
    }
    // Before anything is written in the database folder.
    int status = -1;
    if (!goOnHere(language, paths, status)) {
        return status;
    }
    // One run at a time from here on; endRun lets go of the lock before the box.
    Guard guard = guardDatabaseFolder(paths);
    if (guard == Guard::Busy) {
        return endRun(CopyFailed, language, -1);
    }
    // The run's names in the database folder, before the recovery renames any of them.
    if (!databaseNamesAreSafe(paths)) {
        return endRun(CopyFailed, language, -1);
    }
    if (!recoverInterruptedSwap(paths)) {
        return endRun(CopyFailed, language, -1);
    }
    // Other runs' temporaries are left alone unless this run holds the lock.
    if (guard == Guard::Held) {
        platformRemoveLeftovers(paths.databaseDirectory);
        // The update's folder holds the probe's temporary of a run killed while it had one.
        platformRemoveLeftovers(".");
        removeOwnLeftovers(paths);
    }
    // Before this run opens it: its own stream would count as a holder on Windows.
    if (!databaseIsFree(paths)) {  // the held database
        return endRun(CopyFailed, language, -1);
    }

    OpenedFiles opened;
    Way way = Way::Merge;
    bool installable = chooseWay(paths, opened, way) && openUpdate(paths, way, opened) &&
                       updateIsInstallable(paths, way, opened);
    if (installable && way == Way::Merge) {
        return mergeWay(language, paths, opened);
    }
    Failure unclosed;  // nothing was written to the update on these ways
    releaseOpened(opened, paths, unclosed);
    if (!installable) {
        return endRun(CopyFailed, language, -1);
    }
    return copyWay(language, paths, way == Way::Overwrite);
}
