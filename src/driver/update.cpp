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

// The lookup's limit on the game directory is what the longest of these paths leaves.
static_assert(gameDirectoryMaxLength + (sizeof databaseFolderName - 1) + sizeof snapshotFileName ==
                  platformPathSize,
              "the game directory's limit leaves room for the snapshot's path and its NUL");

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
                   "unable to close '%s': %s", asUtf8(path).text,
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
               asUtf8(paths.installedPath).text, closeTheGame);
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
                   asUtf8(paths.installedPath).text, writer.name, writer.id, closeTheGame);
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

// A backup beside the installed database stops the swap, which never replaces it. Here it only
// says so.
bool leftoverBackupBlocks(const UpdatePaths& paths) {
    // A finished swap's old side is removed here (see the proof of a finished swap's backup).
    logFailure(backupInTheWayText, asUtf8(paths.backupPath).text, asUtf8(paths.installedPath).text);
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
    logLine("The update was copied to '%s'.", asUtf8(paths.installedPath).text);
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

    // Before anything is written to the update: the snapshot keeps it as shipped. It is a
    // convenience for the player, so its failure does not stop the update.
    Failure noSnapshot;
    if (!platformCopyFile(paths.updatePath, paths.snapshotPath, false, noSnapshot)) {
        logLine("The snapshot of the update could not be made (the update goes on): %s.",
                failureText(noSnapshot));
    }

    CarryOverReport report;
    if (!carryOver(opened.installed, opened.installedHeader, opened.update, opened.updateHeader,
                   &report, failure)) {
        logFailure("Carrying the player's records over failed: %s.", failureText(failure));
        return false;
    }
    logCarried(report);
    return true;
}

// Swaps the merged update, closed and on disk, into the db folder: the installed database to
// the backup name, the update to the installed name, and only then the backup deleted. Returns
// the exit status.
int swapIntoDatabaseFolder(Language language, const UpdatePaths& paths) {
    // The game may have been started during the merge.
    if (!databaseIsFree(paths)) {  // the held database
        return endRun(CopyFailed, language, -1);
    }
    // A backup that is already there may hold the only good copy of the player's data: the
    // rename refuses to replace it, and the update stops here.
    Failure unrenamed;
    if (!platformRenameFile(paths.installedPath, paths.backupPath, unrenamed)) {
        if (unrenamed.kind == FailureKind::AlreadyExists) {
            logFailure(backupInTheWayText, asUtf8(paths.backupPath).text,
                       asUtf8(paths.installedPath).text);
        } else {
            logStepFailed("Renaming the installed database to the backup name", unrenamed);
            logIfHeld(paths, unrenamed);  // the held database
        }
        return endRun(CopyFailed, language, -1);
    }
    Failure unmoved;
    if (!platformRenameFile(paths.updatePath, paths.installedPath, unmoved)) {
        logStepFailed("Moving the merged update into the database folder", unmoved);
        Failure notBack;
        if (!platformRenameFile(paths.backupPath, paths.installedPath, notBack)) {
            logStepFailed("Putting the installed database back from its backup", notBack);
        } else {
            logLine("The installed database was put back from its backup.");
        }
        syncDatabaseFolder(paths);
        // The old database is back in place; the update did not happen.
        return endRun(CopyFailed, language, -1);
    }
    syncDatabaseFolder(paths);
    // The backup goes only once the installed name holds the new database as a file of its own.
    bool installedThere = false;
    Failure unlooked;
    if (!platformLookUpFile(paths.installedPath, installedThere, unlooked)) {
        logFailure("Looking at the merged update under '%s' failed: %s; the backup '%s' is kept.",
                   asUtf8(paths.installedPath).text, failureText(unlooked),
                   asUtf8(paths.backupPath).text);
        return endRun(CopyFailed, language, -1);
    }
    if (!installedThere || platformIsLink(paths.installedPath)) {
        logFailure(
            "'%s' does not hold the merged update as a regular file; the backup '%s' "
            "is kept.",
            asUtf8(paths.installedPath).text, asUtf8(paths.backupPath).text);
        return endRun(CopyFailed, language, -1);
    }
    Failure undeleted;
    if (!platformDeleteFile(paths.backupPath, undeleted)) {
        logLine("The backup could not be deleted: %s.", failureText(undeleted));
    }
    syncDatabaseFolder(paths);
    logLine("The merged update is installed as '%s'.", asUtf8(paths.installedPath).text);
    return endRun(UpdateSucceeded, language, 0);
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
        return endRun(CopyFailed, language, -1);
    }
    return swapIntoDatabaseFolder(language, paths);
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
        asUtf8(paths.installedPath).text);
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
                   asUtf8(paths.installedPath).text, failureText(unread));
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
        if (opened.updateWritable) {
            logIfDownloadReadOnly(unopened);  // the read-only download
        }
        return false;
    }
    return true;
}

// Judges the open update before any way installs it: it must be whole, must not be the
// installed database itself, and for the merge, which moves its name, must not be a link.
bool updateIsInstallable(const UpdatePaths& paths, Way way, const OpenedFiles& opened) {
    if (way == Way::Merge && platformIsLink(paths.updatePath)) {
        // A link would be moved into the db folder, not the database it points at.
        logFailure("The update '%s' is a symbolic link; only a regular file is installed.",
                   asUtf8(paths.updatePath).text);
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
            asUtf8(paths.updatePath).text, asUtf8(paths.installedPath).text);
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
            logLine("The elevated run ended with exit status %d.", elevatedStatus);
            writeRunLog();
            status = elevatedStatus;
            return false;
        case PlatformElevation::Declined:
            logFailure(
                "The database folder '%s' needs administrator rights, which were "
                "declined (%s).",
                asUtf8(paths.databaseDirectory).text, failureText(refused));
            status = endRun(CopyFailed, language, -1);
            return false;
        case PlatformElevation::NotNeeded:
            break;
    }
    return true;
}

}  // namespace

bool buildUpdatePaths(const char* gameDirectory, UpdatePaths& paths) {
    return joinPath(paths.databaseDirectory, gameDirectory, databaseFolderName) &&
           joinPath(paths.installedPath, paths.databaseDirectory, databaseFileName) &&
           joinPath(paths.updatePath, "", databaseFileName) &&
           joinPath(paths.backupPath, paths.databaseDirectory, backupFileName) &&
           joinPath(paths.snapshotPath, paths.databaseDirectory, snapshotFileName);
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
    if (!recoverInterruptedSwap(paths)) {
        return endRun(CopyFailed, language, -1);
    }
    if (guard == Guard::Held) {
        platformRemoveLeftovers(paths.databaseDirectory);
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
