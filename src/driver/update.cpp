// The update sequence: first install, overwrite or merge, then the swap with its backup.
//
// Before any way installs anything the update is judged, so that nothing a player can set up
// loses or corrupts the database: a damaged update (cut short, or with a table inside the
// header) is never installed; an update that is the installed file itself (copied into the db
// folder, a hard link, the db folder reached through a link) is never merged into itself; and
// the merge way, which moves the update's own name into the db folder, moves only a regular
// file, never a link. Every refusal and every failed step is logged with its cause.
#include <cstdio>
#include <cstring>

#include "driver/driver.h"
#include "install/installation.h"
#include "runlog/runlog.h"
#include "rosterdb/rosterdb.h"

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

bool joinPath(char* out, const char* head, const char* tail) {
    int written = std::snprintf(out, platformPathSize, "%s%s", head, tail);
    return written >= 0 && static_cast<std::size_t>(written) < platformPathSize;
}

void logStepFailed(const char* step) {
    logFailure("%s failed: %s.", step, lastFailureText());
}

// Closes a stream we wrote to, with its data on disk. Every step is checked: a full disk shows
// up only here, and a database that did not reach the disk must not be installed.
bool closeDurably(std::FILE* stream) {
    bool synced = platformSyncStream(stream);
    bool closed = std::fclose(stream) == 0;
    return synced && closed;
}

// The copy of the first install and of the overwrite, with its outcome. A first install never
// replaces: a database that is there but could not be read is not overwritten by a copy.
int copyWay(Language language, const UpdatePaths& paths, bool replace) {
    platformClearFailure();
    if (!platformCopyFile(paths.updatePath, paths.installedPath, !replace)) {
        logStepFailed(replace ? "Copying the update over the installed database"
                              : "Copying the update into the database folder");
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

// The merge way, from the open installed database and the checked update on. Returns the exit
// status.
int mergeAndSwap(Language language, const UpdatePaths& paths, std::FILE* installed,
                 RosterHeader* installedHeader, std::FILE* update) {
    Failure failure;
    RosterHeader* updateHeader = readRosterHeader(update, failure);
    if (updateHeader == nullptr || updateHeader->headerFlags != 0) {
        if (updateHeader == nullptr) {
            logFailure("The update's header could not be read: %s.", failureText(failure));
        } else {
            logFailure("The update's headerFlags is %u: it cannot be merged.",
                       static_cast<unsigned>(updateHeader->headerFlags));
        }
        releaseRosterHeader(updateHeader);
        releaseRosterHeader(installedHeader);
        std::fclose(update);
        std::fclose(installed);
        return endRun(CopyFailed, language, -1);
    }
    // Judged before the snapshot and the merge write anything, so a refused update stays as
    // shipped; the copy ways do not need it.
    if (!checkMergeNeeds(update, updateHeader, failure)) {
        logFailure("The update cannot be merged and is not installed: %s.", failureText(failure));
        releaseRosterHeader(updateHeader);
        releaseRosterHeader(installedHeader);
        std::fclose(update);
        std::fclose(installed);
        return endRun(CopyFailed, language, -1);
    }

    // Before anything is written to the update: the snapshot keeps it as shipped. It is a
    // convenience for the player, so its failure does not stop the update.
    platformClearFailure();
    if (!platformCopyFile(paths.updatePath, paths.snapshotPath, false)) {
        logLine("The snapshot of the update could not be made (the update goes on): %s.",
                lastFailureText());
    }

    CarryOverReport report;
    bool merged = carryOver(installed, installedHeader, update, updateHeader, &report, failure);
    if (!merged) {
        logFailure("Carrying the player's records over failed: %s.", failureText(failure));
    } else {
        logCarried(report);
    }

    releaseRosterHeader(installedHeader);
    std::fclose(installed);
    releaseRosterHeader(updateHeader);
    platformClearFailure();
    bool written = closeDurably(update);
    if (!written) {
        logStepFailed("Writing the merged update to disk");
    }
    if (!merged || !written) {
        return endRun(CopyFailed, language, -1);
    }

    // A backup that is already there may hold the only good copy of the player's data: the
    // rename refuses to replace it, and the update stops here.
    platformClearFailure();
    if (!platformRenameFile(paths.installedPath, paths.backupPath)) {
        if (platformFileExists(paths.backupPath)) {
            logFailure(
                "A backup '%s' from an earlier run is in the way, and may hold the only "
                "good copy of the player's records: compare it with '%s' "
                "(rosterdb diff), keep the right one under the name vntq7000.dbf, "
                "delete the other, and run the update again.",
                asUtf8(paths.backupPath).text, asUtf8(paths.installedPath).text);
        } else {
            logStepFailed("Renaming the installed database to the backup name");
        }
        return endRun(CopyFailed, language, -1);
    }
    platformClearFailure();
    if (!platformRenameFile(paths.updatePath, paths.installedPath)) {
        logStepFailed("Moving the merged update into the database folder");
        platformClearFailure();
        if (!platformRenameFile(paths.backupPath, paths.installedPath)) {
            logStepFailed("Putting the installed database back from its backup");
        } else {
            logLine("The installed database was put back from its backup.");
        }
        platformSyncDirectory(paths.databaseDirectory);
        // The old database is back in place; the update did not happen.
        return endRun(CopyFailed, language, -1);
    }
    platformSyncDirectory(paths.databaseDirectory);
    // The backup goes only once the installed name holds the new database as a file of its own.
    if (platformIsLink(paths.installedPath) || !platformFileExists(paths.installedPath)) {
        logFailure(
            "'%s' does not hold the merged update as a regular file; the backup '%s' "
            "is kept.",
            asUtf8(paths.installedPath).text, asUtf8(paths.backupPath).text);
        return endRun(CopyFailed, language, -1);
    }
    platformClearFailure();
    if (!platformDeleteFile(paths.backupPath)) {
        logLine("The backup could not be deleted: %s.", lastFailureText());
    }
    platformSyncDirectory(paths.databaseDirectory);
    logLine("The merged update is installed as '%s'.", asUtf8(paths.installedPath).text);
    return endRun(UpdateSucceeded, language, 0);
}

// Puts back the player's database when an earlier run stopped between the swap's two renames
// and left it under the backup name only. False when that was needed and failed, or when it
// could not be told whether it was needed: a read error taken for "no backup" would install the
// update as a first install while the player's records sit in the backup.
bool recoverInterruptedSwap(const UpdatePaths& paths) {
    bool installedThere = false;
    bool backupThere = false;
    platformClearFailure();
    if (!platformLookUpFile(paths.installedPath, installedThere) ||
        (!installedThere && !platformLookUpFile(paths.backupPath, backupThere))) {
        logStepFailed(
            "Looking for the database an earlier run may have left under the backup name");
        return false;
    }
    if (installedThere || !backupThere) {
        return true;
    }
    platformClearFailure();
    if (!platformRenameFile(paths.backupPath, paths.installedPath)) {
        logStepFailed("Putting back the database an earlier run left under the backup name");
        return false;
    }
    platformSyncDirectory(paths.databaseDirectory);
    logLine(
        "An earlier run had left the player's database under the backup name; it was put "
        "back as '%s'.",
        asUtf8(paths.installedPath).text);
    return true;
}

// Opens the installed database and chooses the way by what it holds: no database, one that
// cannot be merged, or one that can (then its header is handed back). False when the run must
// stop: a read error says nothing about what the database holds.
bool chooseWay(const UpdatePaths& paths, std::FILE*& installed, RosterHeader*& installedHeader,
               Way& way) {
    installedHeader = nullptr;
    platformClearFailure();
    installed = platformOpenStream(paths.installedPath, "rb");
    if (installed == nullptr) {
        way = Way::FirstInstall;
        logLine(
            "There is no installed database to merge (%s): the update is copied in as a "
            "first install.",
            lastFailureText());
        return true;
    }
    Failure failure;
    installedHeader = readRosterHeader(installed, failure);
    if (installedHeader == nullptr && std::ferror(installed) != 0) {
        // Overwriting a database that could not be read would throw the player's records away.
        logFailure("Reading the installed database '%s' failed: %s.",
                   asUtf8(paths.installedPath).text, failureText(failure));
        std::fclose(installed);
        installed = nullptr;
        return false;
    }
    if (installedHeader == nullptr) {
        way = Way::Overwrite;
        logLine("The installed database cannot be merged (%s): it is overwritten by the update.",
                failureText(failure));
    } else if (installedHeader->headerFlags != 0) {
        way = Way::Overwrite;
        logLine(
            "The installed database's headerFlags is %u, so it cannot be merged: it is "
            "overwritten by the update.",
            static_cast<unsigned>(installedHeader->headerFlags));
        releaseRosterHeader(installedHeader);
        installedHeader = nullptr;
    } else {
        way = Way::Merge;
        logLine("The installed database can be merged: the player's records are carried over.");
    }
    return true;
}

// Judges the open update before any way installs it: it must be whole, must not be the
// installed database itself, and for the merge, which moves its name, must not be a link.
bool updateIsInstallable(const UpdatePaths& paths, Way way, std::FILE* installed,
                         std::FILE* update) {
    if (way == Way::Merge && platformIsLink(paths.updatePath)) {
        // A link would be moved into the db folder, not the database it points at.
        logFailure("The update '%s' is a symbolic link; only a regular file is installed.",
                   asUtf8(paths.updatePath).text);
        return false;
    }
    Failure failure;
    if (!checkRosterUpdate(update, failure)) {
        logFailure("The update is damaged and is not installed: %s.", failureText(failure));
        return false;
    }
    if (installed == nullptr) {
        return true;
    }
    bool same = false;
    platformClearFailure();
    if (!platformSameFile(installed, update, same)) {
        logStepFailed("Telling the update and the installed database apart");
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

}  // namespace

bool buildUpdatePaths(const char* gameDirectory, UpdatePaths& paths) {
    return joinPath(paths.databaseDirectory, gameDirectory, databaseFolderName) &&
           joinPath(paths.installedPath, paths.databaseDirectory, databaseFileName) &&
           joinPath(paths.updatePath, "", databaseFileName) &&
           joinPath(paths.backupPath, paths.databaseDirectory, backupFileName) &&
           joinPath(paths.snapshotPath, paths.databaseDirectory, snapshotFileName);
}

int runUpdate(Language language, const char* gameDirectory) {
    UpdatePaths paths;
    if (gameDirectory == nullptr || !buildUpdatePaths(gameDirectory, paths)) {
        logFailure("The game directory is too long for the database's paths.");
        return endRun(CopyFailed, language, -1);
    }

    // Before anything is written in the database folder: on Windows, a folder that needs
    // administrator rights is handed to an elevated run of the program, which tells its own
    // outcome.
    int elevatedStatus = -1;
    switch (platformElevateIfNeeded(paths.databaseDirectory, elevatedStatus)) {
        case PlatformElevation::Ran:
            logLine("The elevated run ended with exit status %d.", elevatedStatus);
            writeRunLog();
            return elevatedStatus;
        case PlatformElevation::Declined:
            logFailure(
                "The database folder '%s' needs administrator rights, which were "
                "declined.",
                asUtf8(paths.databaseDirectory).text);
            return endRun(CopyFailed, language, -1);
        case PlatformElevation::NotNeeded:
            break;
    }

    if (!recoverInterruptedSwap(paths)) {
        return endRun(CopyFailed, language, -1);
    }
    platformRemoveLeftovers(paths.databaseDirectory);

    std::FILE* installed = nullptr;
    RosterHeader* installedHeader = nullptr;
    Way way = Way::Merge;
    if (!chooseWay(paths, installed, installedHeader, way)) {
        return endRun(CopyFailed, language, -1);
    }

    // The update is opened for writing only where the merge writes it.
    platformClearFailure();
    std::FILE* update = platformOpenStream(paths.updatePath, way == Way::Merge ? "r+b" : "rb");
    bool usable = update != nullptr;
    if (!usable) {
        logStepFailed("Opening the update");
    }
    usable = usable && updateIsInstallable(paths, way, installed, update);
    if (!usable || way != Way::Merge) {
        releaseRosterHeader(installedHeader);
        if (update != nullptr) {
            std::fclose(update);
        }
        if (installed != nullptr) {
            std::fclose(installed);
        }
        if (!usable) {
            return endRun(CopyFailed, language, -1);
        }
        return copyWay(language, paths, way == Way::Overwrite);
    }
    return mergeAndSwap(language, paths, installed, installedHeader, update);
}
