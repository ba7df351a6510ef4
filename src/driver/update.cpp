#include <cstdio>

#include "driver/driver.h"
#include "rosterdb/rosterdb.h"

namespace {

constexpr const char* databaseFolderName = "db\\";
constexpr const char* databaseFileName = "vntq7000.dbf";
constexpr const char* backupFileName = "_vntq7000.dbf";
constexpr const char* snapshotFileName = "lastupdateq7000.dbf";

bool joinPath(char* out, const char* head, const char* tail) {
    int written = std::snprintf(out, platformPathSize, "%s%s", head, tail);
    return written >= 0 && static_cast<std::size_t>(written) < platformPathSize;
}

int finish(MessageId message, Language language, int status) {
    showMessage(message, language);
    return status;
}

// Closes a stream we wrote to, with its data on disk. Every step is checked: a full disk shows
// up only here, and a database that did not reach the disk must not be installed.
bool closeDurably(std::FILE* stream) {
    bool synced = platformSyncStream(stream);
    bool closed = std::fclose(stream) == 0;
    return synced && closed;
}

// The merge way, from the open installed database on. Returns the exit status.
int mergeAndSwap(Language language, const UpdatePaths& paths, std::FILE* installed,
                 RosterHeader* installedHeader) {
    std::FILE* update = platformOpenStream(paths.updatePath, "r+b");
    if (update == nullptr) {
        releaseRosterHeader(installedHeader);
        std::fclose(installed);
        return finish(CopyFailed, language, -1);
    }
    RosterHeader* updateHeader = readRosterHeader(update);
    if (updateHeader == nullptr || updateHeader->headerFlags != 0) {
        releaseRosterHeader(updateHeader);
        releaseRosterHeader(installedHeader);
        std::fclose(update);
        std::fclose(installed);
        return finish(CopyFailed, language, -1);
    }

    // Before anything is written to the update: the snapshot keeps it as shipped. It is a
    // convenience for the player, so its failure does not stop the update.
    platformCopyFile(paths.updatePath, paths.snapshotPath, false);

    bool merged = carryOver(installed, installedHeader, update, updateHeader);

    releaseRosterHeader(installedHeader);
    std::fclose(installed);
    releaseRosterHeader(updateHeader);
    bool written = closeDurably(update);
    if (!merged || !written) {
        return finish(CopyFailed, language, -1);
    }

    // A backup that is already there may hold the only good copy of the player's data: the
    // rename refuses to replace it, and the update stops here.
    if (!platformRenameFile(paths.installedPath, paths.backupPath)) {
        return finish(CopyFailed, language, -1);
    }
    if (!platformRenameFile(paths.updatePath, paths.installedPath)) {
        platformRenameFile(paths.backupPath, paths.installedPath);
        platformSyncDirectory(paths.databaseDirectory);
        // The old database is back in place; the update did not happen.
        return finish(CopyFailed, language, -1);
    }
    platformSyncDirectory(paths.databaseDirectory);
    platformDeleteFile(paths.backupPath);
    platformSyncDirectory(paths.databaseDirectory);
    return finish(UpdateSucceeded, language, 0);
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
        return finish(CopyFailed, language, -1);
    }

    // A run that stopped between the swap's two renames left the player's database under the
    // backup name only. Put it back first, so that this run merges it instead of installing
    // the update over nothing.
    if (!platformFileExists(paths.installedPath) && platformFileExists(paths.backupPath)) {
        if (!platformRenameFile(paths.backupPath, paths.installedPath)) {
            return finish(CopyFailed, language, -1);
        }
        platformSyncDirectory(paths.databaseDirectory);
    }

    std::FILE* installed = platformOpenStream(paths.installedPath, "rb");
    if (installed == nullptr) {
        // First install. failIfExists: a database that is there but cannot be read is never
        // replaced by a copy.
        bool copied = platformCopyFile(paths.updatePath, paths.installedPath, true);
        return finish(copied ? UpdateSucceeded : CopyFailed, language, copied ? 0 : -1);
    }

    RosterHeader* installedHeader = readRosterHeader(installed);
    if (installedHeader == nullptr && std::ferror(installed) != 0) {
        // The player's database could not be read, which says nothing about what it holds:
        // overwriting it as unusable would throw the player's records away.
        std::fclose(installed);
        return finish(CopyFailed, language, -1);
    }
    if (installedHeader == nullptr || installedHeader->headerFlags != 0) {
        // The installed database cannot take part in a merge: it is overwritten as shipped.
        releaseRosterHeader(installedHeader);
        std::fclose(installed);
        bool copied = platformCopyFile(paths.updatePath, paths.installedPath, false);
        return finish(copied ? UpdateSucceeded : CopyFailed, language, copied ? 0 : -1);
    }
    return mergeAndSwap(language, paths, installed, installedHeader);
}
