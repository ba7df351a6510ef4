// The update sequence: first install, overwrite or merge, then the swap with its backup.
//
// Before any way installs anything the update is judged, so that nothing a player can set up
// loses or corrupts the database: a damaged update (cut short, or with a table inside the
// header) is never installed; an update that is the installed file itself (copied into the db
// folder, a hard link, the db folder reached through a link) is never merged into itself. The
// download itself is only ever read: the merge writes into a copy of it in the db folder, made
// by the run, and the download's name goes only once that copy is installed. Every refusal and
// every failed step is logged with its cause, and the decisions made on a failure go by its kind:
// only a database that is not found is a first install, and only a backup name that is taken is a
// stale backup in the way.
//
// The sequence: recover what an interrupted swap left, choose the way by the installed
// database, judge the update, install. Whatever the run opened is held in one OpenedFiles and
// released by releaseOpened on every path; for the merge that release is the durable close
// of the merged copy, checked before the swap. Every step that ends the run returns how it
// ends, and runUpdate ends it in one place.
#include <cstdio>

#include "driver/internal.h"
#include "rosterdb/rosterdb.h"
#include "runlog/runlog.h"

namespace {

enum class Way {
    FirstInstall,
    Overwrite,
    Merge,
};

// What the run has opened, released in one place (releaseOpened) whichever way it ends.
struct OpenedFiles {
    std::FILE* installed = nullptr;
    RosterHeader* installedHeader = nullptr;  // only while the merge way is still open to it
    PlatformEntry installedEntry{};           // the installed database as the run opened it
    std::FILE* update = nullptr;              // the download, read only
    std::FILE* merged = nullptr;              // the run's copy of it in the db folder
    RosterHeader* mergedHeader = nullptr;
};

// Releases everything the run opened, and ends with the merged copy, which is closed durably:
// false (with the cause in `failure`) says that what was written may not be on disk. This is the
// merged copy's only sync and must come before its rename: a power cut after the swap would
// otherwise leave the installed name on a file whose blocks never reached the disk. A stream
// only read loses nothing at its close.
bool releaseOpened(OpenedFiles& opened, const UpdatePaths& paths, Failure& failure) {
    releaseRosterHeader(opened.installedHeader);
    releaseRosterHeader(opened.mergedHeader);
    if (opened.installed != nullptr) {
        std::fclose(opened.installed);
    }
    if (opened.update != nullptr) {
        std::fclose(opened.update);
    }
    bool written = true;
    if (opened.merged != nullptr) {
        written = closeDurably(opened.merged, paths.mergedPath, failure);
    }
    opened = OpenedFiles{};
    return written;
}

// The way for the open installed database, by its header: overwritten when it cannot be merged,
// merged (its header kept) when it can. False when it could not be read: overwriting it would
// throw the player's records away.
bool chooseWayByHeader(const UpdatePaths& paths, OpenedFiles& opened, Way& way) {
    Failure unread;
    opened.installedHeader = readRosterHeader(opened.installed, unread);
    if (opened.installedHeader == nullptr && std::ferror(opened.installed) != 0) {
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

// Opens the installed database and chooses the way by what it holds: no database, one that
// cannot be merged, or one that can (then it stays open with its header). False when the run
// must stop: a database that is there but cannot be opened or read says nothing about what it
// holds, and is neither overwritten nor taken for none.
bool chooseWay(const UpdatePaths& paths, const RunFolders& folders, OpenedFiles& opened, Way& way) {
    Failure unopened;
    // Looked at before and after the open: two looks that agree tie the stream to the file
    // under the name, which the swap later proves to be the one it backs up.
    PlatformEntry before{};
    if (!platformLookUp(folders.database, databaseFileName, before, unopened)) {
        logStepFailed("Looking at the installed database", unopened);
        return false;
    }
    opened.installed = platformOpenStream(folders.database, databaseFileName, "rb", unopened);
    if (opened.installed != nullptr) {
        if (!platformLookUp(folders.database, databaseFileName, opened.installedEntry, unopened)) {
            logStepFailed("Looking at the installed database", unopened);
            return false;
        }
        if (!sameEntry(before, opened.installedEntry)) {
            logDatabaseChanged();
            return false;
        }
        return chooseWayByHeader(paths, opened, way);
    }
    if (unopened.kind != FailureKind::NotFound) {
        logStepFailed("Opening the installed database", unopened);
        logIfHeld(paths, unopened);  // the held database
        return false;
    }
    way = Way::FirstInstall;
    logLine(
        "There is no installed database to merge (%s): the update is copied in as a first "
        "install.",
        failureText(unopened));
    return true;
}

// Opens the download for reading; a linked download is read from the file it leads to.
bool openUpdate(const UpdatePaths& paths, const RunFolders& folders, OpenedFiles& opened) {
    Failure unopened;
    opened.update = platformOpenStreamFollowing(folders.working, databaseFileName, unopened);
    if (opened.update == nullptr) {
        logStepFailed("Opening the update", unopened);
        if (unopened.kind == FailureKind::NotFound) {
            tellAnEarlierUpdateInstalled(paths, folders);
        }
        return false;
    }
    return true;
}

// Judges the open update before any way installs it: it must be whole, and must not be the
// installed database itself; for the merge, whose success removes the download's name, that
// name must lead to one file.
bool updateIsInstallable(const UpdatePaths& paths, const RunFolders& folders, Way way,
                         const OpenedFiles& opened) {
    if (way == Way::Merge && !updateNameIsSafe(paths, folders)) {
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

// The copy of the first install and of the overwrite. A first install never replaces: a
// database that is there but could not be read is not overwritten by a copy. An update that is
// a link in the download folder is copied from the file it leads to, which only is read.
RunEnd copyWay(const UpdatePaths& paths, const RunFolders& folders, bool replace) {
    Failure uncopied;
    if (!platformCopyFileFollowing(folders.working, databaseFileName, folders.database,
                                   databaseFileName, !replace, uncopied)) {
        logStepFailed(replace ? "Copying the update over the installed database"
                              : "Copying the update into the database folder",
                      uncopied);
        logIfHeld(paths, uncopied);  // the held database
        return runFailed;
    }
    logLine("The update was copied to '%s'.", platformPathText(paths.installedPath).text);
    return runSucceeded;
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

// The run's own copy of the download in the db folder, opened for the merge to write into.
// False, logged, when it could not be made or opened.
bool copyForMerge(const UpdatePaths&, const RunFolders& folders, OpenedFiles& opened) {
    Failure uncopied;
    opened.merged = platformCopyFileOpen(folders.working, databaseFileName, folders.database,
                                         mergedFileName, true, uncopied);
    if (opened.merged == nullptr) {
        logStepFailed("Copying the update into the database folder for the merge", uncopied);
        return false;
    }
    return true;
}

// Carries the player's records from the open installed database into the run's copy of the
// update, after the snapshot has kept the update as shipped. False when the update cannot be
// merged or the carry-over failed (its cause in `failure`).
bool mergeIntoCopy(const RunFolders& folders, OpenedFiles& opened, bool& snapshotMade,
                   Failure& failure) {
    opened.mergedHeader = readRosterHeader(opened.merged, failure);
    if (opened.mergedHeader == nullptr) {
        logFailure("The update's header could not be read: %s.", failureText(failure));
        return false;
    }
    if (opened.mergedHeader->headerFlags != 0) {
        logFailure("The update's headerFlags is %u: it cannot be merged.",
                   static_cast<unsigned>(opened.mergedHeader->headerFlags));
        return false;
    }
    // Judged before the merge writes anything; the copy ways do not need it.
    if (!checkMergeNeeds(opened.merged, opened.mergedHeader, failure)) {
        logFailure("The update cannot be merged and is not installed: %s.", failureText(failure));
        return false;
    }
    // Before anything is written to the copy: the snapshot keeps the update as shipped.
    snapshotMade = makeSnapshot(folders, opened.update);

    CarryOverReport report;
    if (!carryOver(opened.installed, opened.installedHeader, opened.merged, opened.mergedHeader,
                   &report, failure)) {
        logFailure("Carrying the player's records over failed: %s.", failureText(failure));
        return false;
    }
    logCarried(report);
    return true;
}

// The merge way, from the open installed database and the judged update on: copy, merge,
// release (the copy durably closed), swap. The download is only read.
RunEnd mergeWay(const UpdatePaths& paths, const RunFolders& folders, OpenedFiles& opened) {
    if (!swapCanGoAhead(paths, folders)) {  // refusals known before the merge
        Failure unclosed;
        releaseOpened(opened, paths, unclosed);
        return runFailed;
    }
    const PlatformEntry installedEntry = opened.installedEntry;  // the release forgets it
    bool snapshotMade = false;
    Failure unmerged;
    bool merged = copyForMerge(paths, folders, opened) &&
                  mergeIntoCopy(folders, opened, snapshotMade, unmerged);
    Failure unwritten;
    bool written = releaseOpened(opened, paths, unwritten);
    if (merged && !written) {
        logStepFailed("Writing the merged update to disk", unwritten);
    }
    const SwapPlan plan{snapshotMade, installedEntry};
    if (!merged || !written) {
        discardRunFiles(paths, folders, plan);
        return runFailed;
    }
    return swapIntoDatabaseFolder(paths, folders, plan);
}

// The way chosen by the installed database, the update opened and judged, and installed.
RunEnd installUpdate(const UpdatePaths& paths, const RunFolders& folders) {
    OpenedFiles opened;
    Way way = Way::Merge;
    bool installable = chooseWay(paths, folders, opened, way) &&
                       openUpdate(paths, folders, opened) &&
                       updateIsInstallable(paths, folders, way, opened);
    if (installable && way == Way::Merge) {
        return mergeWay(paths, folders, opened);
    }
    Failure unclosed;  // nothing was written to the update on these ways
    releaseOpened(opened, paths, unclosed);
    if (!installable) {
        return runFailed;
    }
    return copyWay(paths, folders, way == Way::Overwrite);
}

// The run from its paths on. The folders it opens are left in `folders` and the lock it takes
// on the database folder in `lock`, for the run's end to let go of before its box.
RunEnd updateSequence(const char* gameDirectory, RunFolders& folders, PlatformFolderLock*& lock) {
    UpdatePaths paths;
    if (gameDirectory == nullptr || !buildUpdatePaths(gameDirectory, paths)) {
        logFailure("The game directory is too long for the database's paths.");
        return runFailed;
    }
    // Before anything at all: another installation's db folder is no update's folder.
    if (!openWorkingFolder(folders) || workingFolderIsADatabaseFolder(folders)) {
        return runFailed;
    }
    // Before anything is written in the database folder.
    RunEnd handedOver = runFailed;
    if (!goOnHere(paths, handedOver)) {
        return handedOver;
    }
    // Held from here on: every later step works in this folder, whatever its path comes to lead
    // to. One run at a time from here on.
    if (!openDatabaseFolder(paths, folders)) {
        return runFailed;
    }
    Guard guard = guardDatabaseFolder(folders, lock);
    // The run's names in the database folder, before the recovery renames any of them.
    if (guard == Guard::Busy || !databaseNamesAreSafe(paths, folders) ||
        !recoverInterruptedSwap(paths, folders)) {
        return runFailed;
    }
    // Other runs' temporaries are left alone unless this run holds the lock.
    if (guard == Guard::Held) {
        removeLeftovers(paths, folders);
    }
    // Before this run opens it: its own stream would count as a holder on Windows.
    if (!databaseIsFree(paths, folders)) {  // the held database
        return runFailed;
    }
    return installUpdate(paths, folders);
}

}  // namespace

int runUpdate(Language language, const char* gameDirectory) {
    RunFolders folders;
    PlatformFolderLock* lock = nullptr;
    RunEnd end = updateSequence(gameDirectory, folders, lock);
    return endRun(end, language, lock, folders);
}
