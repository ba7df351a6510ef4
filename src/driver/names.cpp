// The run's names: the files it works on in the db folder and the working folder, their paths,
// and the judgements of those names made before anything changes.
//
// Under Wine a rename or delete acts on what a link leads to, not on the link: a link under one
// of the run's names would carry the player's file out of the folder it is kept in, or delete
// it as the backup. And a case-sensitive Linux folder can hold one name in two spellings; Wine
// and the path mapping take the exact one first and the other once it is gone, so after the
// swap's first rename the same name leads to another file. Both are refused before anything
// changes.
#include <cstdio>

#include "driver/internal.h"
#include "install/installation.h"
#include "runlog/runlog.h"

namespace {

constexpr char databaseFolderName[] = "db\\";

// The lookup's limit on the game directory is what the longest of these paths leaves.
static_assert(gameDirectoryMaxLength + (sizeof databaseFolderName - 1) + sizeof snapshotFileName ==
                  platformPathSize,
              "the game directory's limit leaves room for the snapshot's path and its NUL");
static_assert(sizeof snapshotTemporaryName <= sizeof snapshotFileName &&
                  sizeof proofFileName <= sizeof snapshotFileName &&
                  sizeof mergedFileName <= sizeof snapshotFileName &&
                  sizeof platformLockFileName <= sizeof snapshotFileName,
              "the run's own files fit where the snapshot's path fits");

bool joinPath(char* out, const char* head, const char* tail) {
    int written = std::snprintf(out, platformPathSize, "%s%s", head, tail);
    return written >= 0 && static_cast<std::size_t>(written) < platformPathSize;
}

// True when `name` is spelled one way at most in `folder`; false, logged, when it has more
// spellings or they could not be counted.
bool hasOneSpelling(PlatformFolder* folder, const char* name) {
    int count = 0;
    Failure unlisted;
    if (!platformCountSpellings(folder, name, count, unlisted)) {
        logStepFailed("Looking for the update's names in other upper and lower case", unlisted);
        return false;
    }
    if (count > 1) {
        const char* directory = platformFolderPath(folder);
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

// Whether `name` in `folder` is itself a link, whatever it leads to. False, with the cause, when
// that could not be told.
bool isALink(PlatformFolder* folder, const char* name, bool& isLink, Failure& failure) {
    PlatformEntry entry;
    if (!platformLookUp(folder, name, entry, failure)) {
        return false;
    }
    isLink = entry.kind == PlatformEntryKind::Link;
    return true;
}

// True when `name` in the database folder (`path` for texts) is no link; false, logged with what
// the player can do (`advice`), when it is one or could not be told.
bool isNoLink(PlatformFolder* database, const char* name, const char* path, const char* role,
              const char* advice) {
    bool isLink = false;
    Failure untold;
    if (!isALink(database, name, isLink, untold)) {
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

}  // namespace

bool buildUpdatePaths(const char* gameDirectory, UpdatePaths& paths) {
    return joinPath(paths.databaseDirectory, gameDirectory, databaseFolderName) &&
           joinPath(paths.installedPath, paths.databaseDirectory, databaseFileName) &&
           joinPath(paths.updatePath, "", databaseFileName) &&
           joinPath(paths.backupPath, paths.databaseDirectory, backupFileName) &&
           joinPath(paths.snapshotPath, paths.databaseDirectory, snapshotFileName) &&
           joinPath(paths.snapshotTemporaryPath, paths.databaseDirectory, snapshotTemporaryName) &&
           joinPath(paths.proofPath, paths.databaseDirectory, proofFileName) &&
           joinPath(paths.mergedPath, paths.databaseDirectory, mergedFileName);
}

bool openWorkingFolder(RunFolders& folders) {
    Failure unopened;
    folders.working = platformOpenFolder("", unopened);
    if (folders.working == nullptr) {
        logStepFailed("Opening the working folder", unopened);
        return false;
    }
    return true;
}

// Nothing is made: a game whose db folder is not there has no database for a first install to
// go beside either.
bool openDatabaseFolder(const UpdatePaths& paths, RunFolders& folders) {
    Failure unopened;
    folders.database = platformOpenFolder(paths.databaseDirectory, unopened);
    if (folders.database == nullptr) {
        logStepFailed("Opening the database folder", unopened);
        return false;
    }
    return true;
}

// A game's db folder as the working folder: its vntq7000.dbf is that game's live database, not
// an update, and the merge's success would remove it from its installation. Every db folder an
// update has run in holds the snapshot or the backup name. A fresh installation's db folder holds
// neither yet and cannot be told from an update's folder by its names. A link under one of those
// names counts as well: it may lead to the file.
bool workingFolderIsADatabaseFolder(const RunFolders& folders) {
    const char* const names[] = {snapshotFileName, backupFileName};
    for (const char* name : names) {
        PlatformEntry entry;
        Failure unlooked;
        if (!platformLookUp(folders.working, name, entry, unlooked)) {
            logStepFailed("Looking for a game's database files in the working folder", unlooked);
            return true;
        }
        if (entry.kind == PlatformEntryKind::File || entry.kind == PlatformEntryKind::Link) {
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

bool databaseNamesAreSafe(const UpdatePaths& paths, const RunFolders& folders) {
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
        if (!hasOneSpelling(folders.database, runName.name) ||
            !isNoLink(folders.database, runName.name, runName.path, runName.role, runName.advice)) {
            return false;
        }
    }
    return true;
}

// The merge's success removes the update's name from the working folder: it must lead to the
// one file that was merged. (A link there goes itself; what it leads to stays.)
bool updateNameIsSafe(const UpdatePaths&, const RunFolders& folders) {
    return hasOneSpelling(folders.working, databaseFileName);
}

// Every run opens the lock file by its name without following a link there: under a link, a
// folder or a FIFO no run ever holds the lock.
bool lockNameIsSafe(const RunFolders& folders) {
    PlatformEntry entry;
    Failure unlooked;
    if (!platformLookUp(folders.database, platformLockFileName, entry, unlooked) ||
        entry.kind == PlatformEntryKind::None || entry.kind == PlatformEntryKind::File) {
        return true;  // what kept the lock from being taken says the rest
    }
    char path[platformPathSize];
    if (!joinPath(path, platformFolderPath(folders.database), platformLockFileName)) {
        path[0] = '\0';
    }
    const char* what = "neither a file nor a folder";
    const char* advice = "Remove it";
    if (entry.kind == PlatformEntryKind::Link) {
        what = "a link";
        advice = "Remove the link (the file it leads to stays)";
    } else if (entry.kind == PlatformEntryKind::Folder) {
        what = "a folder";
        advice = "Move the folder out of the database folder";
    }
    logFailure(
        "'%s' (the lock file that keeps two updates apart) is %s, not a file of its own: no "
        "update can take the lock by it, so nothing was changed. %s, and run the update again.",
        platformPathText(path).text, what, advice);
    return false;
}
