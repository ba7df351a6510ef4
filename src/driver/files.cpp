// Small steps on the run's files that every part of the update takes: a look at the player's
// database's two names, the durable close of a written stream, the database folder's sync, and
// the log line of a failed step.
#include <cerrno>
#include <cstring>

#include "driver/internal.h"
#include "runlog/runlog.h"

void logStepFailed(const char* step, const Failure& failure) {
    logFailure("%s failed: %s.", step, failureText(failure));
}

// Every step is checked: a full disk shows up only here, and a database that did not reach the
// disk must not be installed.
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

// A sync of the database folder makes its renames survive a power cut; one that fails undoes
// none of them, so the run goes on and the log says so.
void syncDatabaseFolder(const RunFolders& folders) {
    Failure unsynced;
    if (!platformSyncFolder(folders.database, unsynced)) {
        logLine("The database folder could not be synced (the update goes on): %s.",
                failureText(unsynced));
    }
}

bool holdsFile(PlatformFolder* folder, const char* name, bool& there, Failure& failure) {
    PlatformEntry entry;
    if (!platformLookUp(folder, name, entry, failure)) {
        return false;
    }
    there = entry.kind == PlatformEntryKind::File;
    return true;
}

bool lookAtDatabase(const RunFolders& folders, DatabaseLook look, DatabaseNames& names,
                    Failure& failure) {
    if (look != DatabaseLook::Backup) {
        if (!holdsFile(folders.database, databaseFileName, names.installedThere, failure)) {
            return false;
        }
        bool backupAsked =
            look == DatabaseLook::BothThere ? names.installedThere : !names.installedThere;
        if (!backupAsked) {
            return true;
        }
    }
    return holdsFile(folders.database, backupFileName, names.backupThere, failure);
}
