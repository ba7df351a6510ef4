// The run log on Linux, and failures echoed on standard error.
//
// The log is "rosterupdate.log" in the working folder, created 0644 like any file the player
// makes there. When that folder cannot take it, it goes to $TMPDIR (else /tmp), created 0600:
// anybody can make names there, so a log that is a link, not a regular file, or not this
// user's is refused rather than written through (O_NOFOLLOW, then fstat of what was opened).
// A working folder that other users can write in (a shared download folder, /tmp itself) gets
// the same rules: a log planted there by another user would show them the player's paths and
// let them put lines into the report the player reads.
// A run as root writes no log into a folder that is not root's (the player could not use it):
// its log then goes into root's home as the account list gives it, never the $HOME or $TMPDIR
// that sudo -E keeps as the player's; a run through sudo also says to run it as the player.
// When neither folder takes it, standard error names both paths and why each failed.
// Appending within logMaxSize writes at the end; past it, the runs that stay and the new one
// go to a temporary file that is renamed over the log, so the log is whole at every moment.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codepage/codepage.h"
#include "descriptors.h"
#include "owners.h"
#include "paths.h"
#include "platform/platform.h"
#include "runlog/runlog.h"

namespace {

constexpr const char* logName = "rosterupdate.log";

bool readAll(int descriptor, char* data, std::size_t length, off_t offset) {
    while (length > 0) {
        ssize_t got = retryInterrupted([&] { return pread(descriptor, data, length, offset); });
        if (got <= 0) {
            if (got == 0) {
                errno = EIO;  // shorter than fstat said: changed under us
            }
            return false;
        }
        data += got;
        length -= static_cast<std::size_t>(got);
        offset += got;
    }
    return true;
}

void failOn(Failure& failure, const char* action, const char* path) {
    setSystemFailure(failure, errno, "unable to %s '%s'", action, path);
}

// The log's folder and its path in that folder.
struct LogPlace {
    char folder[hostPathSize];
    char path[hostPathSize];
    bool shared;  // others can make names in the folder: $TMPDIR, or a shared working folder
};

// Writes the kept part of the old log and the new report to a temporary beside the log, with
// the old log's permissions, and renames it over the log.
bool replaceLog(const LogPlace& place, const struct stat& old, const char* kept,
                std::size_t keptLength, const char* report, std::size_t length, Failure& failure) {
    char temporary[hostPathSize];
    int written =
        std::snprintf(temporary, sizeof temporary, "%s/.%s.XXXXXX.tmp", place.folder, logName);
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof temporary) {
        errno = ENAMETOOLONG;
        failOn(failure, "name a temporary file in", place.folder);
        return false;
    }
    int output = mkostemps(temporary, 4, O_CLOEXEC);  // 4: ".tmp" after the X's
    if (output < 0) {
        failOn(failure, "create a temporary file in", place.folder);
        return false;
    }
    bool done = fchmod(output, old.st_mode & 0777) == 0;
    if (!done) {
        failOn(failure, "set the permissions of", temporary);
    }
    if (done && !(writeAll(output, kept, keptLength) && writeAll(output, report, length))) {
        failOn(failure, "write", temporary);
        done = false;
    }
    if (done && retryInterrupted([&] { return fsync(output); }) != 0) {
        failOn(failure, "sync", temporary);
        done = false;
    }
    if (close(output) != 0 && done) {
        failOn(failure, "close", temporary);
        done = false;
    }
    if (done && std::rename(temporary, place.path) != 0) {
        failOn(failure, "replace", place.path);
        done = false;
    }
    if (!done) {
        unlink(temporary);
    }
    return done;
}

// Appends the report to the log at `place`, trimming the oldest runs when it would grow past
// logMaxSize. False, with the log as it was, when it cannot.
bool writeLogAt(const LogPlace& place, const char* report, std::size_t length, Failure& failure) {
    constexpr int access = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    bool created = false;
    int descriptor = retryInterrupted([&] { return open(place.path, access); });
    if (descriptor < 0 && errno == ENOENT) {
        // Made here, so that a log that cannot be written is not left behind empty.
        descriptor = retryInterrupted([&] {
            return open(place.path, access | O_CREAT | O_EXCL, place.shared ? 0600 : 0644);
        });
        created = descriptor >= 0;
    }
    if (descriptor < 0) {
        failOn(failure, "open the log", place.path);
        return false;
    }
    struct stat status;
    if (fstat(descriptor, &status) != 0) {
        failOn(failure, "open the log", place.path);
        close(descriptor);
        return false;
    }
    // In a folder every user shares, a second name would be another user's hard link to a file
    // of ours, which the log must not be written into.
    if (!S_ISREG(status.st_mode) ||
        (place.shared && (status.st_uid != geteuid() || status.st_nlink != 1))) {
        setFailure(failure, FailureKind::AccessDenied, 0,
                   "unable to use the log '%s': not a regular file of this user", place.path);
        close(descriptor);
        return false;
    }

    std::size_t size = static_cast<std::size_t>(status.st_size);
    bool done = false;
    if (size + length <= logMaxSize) {
        done = writeAll(descriptor, report, length);
        if (!done) {
            failOn(failure, "write the log", place.path);
            // A run half appended would read as the start of a new one: take it back.
            if (ftruncate(descriptor, status.st_size) != 0) {
                failOn(failure, "take back a partial write to the log", place.path);
            }
        }
    } else {
        // Only the tail that may stay is read, from one byte before the first byte that must
        // go: logKeepFrom sees whether a run starts there, and with that base its limit is
        // still logMaxSize.
        std::size_t base = length > logMaxSize ? size : size + length - logMaxSize - 1;
        std::size_t tailLength = size - base;
        char* tail = static_cast<char*>(std::malloc(tailLength + 1));
        if (tail == nullptr) {
            errno = ENOMEM;
            failOn(failure, "read the log", place.path);
        } else if (!readAll(descriptor, tail, tailLength, static_cast<off_t>(base))) {
            failOn(failure, "read the log", place.path);
        } else {
            std::size_t keep = logKeepFrom(tail, tailLength, length, logMaxSize);
            done =
                replaceLog(place, status, tail + keep, tailLength - keep, report, length, failure);
        }
        std::free(tail);
    }
    close(descriptor);
    if (!done && created) {
        unlink(place.path);
    }
    return done;
}

// The reason in a recorded cause "unable to ... 'PATH': REASON", or the whole cause when it
// does not name `path` so (a temporary's failure names the temporary). The cause holds the path
// as given; its controls are replaced only when the line is shown.
const char* reasonIn(const char* failure, const char* path) {
    char named[hostPathSize + 8];
    int length = std::snprintf(named, sizeof named, "'%s': ", path);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof named) {
        return failure;
    }
    const char* found = std::strstr(failure, named);
    return found != nullptr ? found + length : failure;
}

// One of the lines that say the report was dropped: a log refused in both places would
// otherwise leave the player with no word of it. `after` follows the quoted path.
void echoUnwritten(const char* path, const char* after, const char* reason) {
    char line[failureTextSize + hostPathSize + 64];
    std::snprintf(line, sizeof line, "unable to write the log '%s'%s: %s", path, after,
                  reason[0] != '\0' ? reason : "the system gave no reason");
    platformEchoFailure(line);
}

// Says where the log was tried and why neither place took it; `hereReason` is the working
// folder's, `sharedFailure` the temporary folder's cause.
void echoNoLog(const char* hereReason, const char* sharedPath, const char* sharedFailure) {
    char shared[failureTextSize];
    std::snprintf(shared, sizeof shared, "%s", reasonIn(sharedFailure, sharedPath));
    char folder[hostPathSize];
    char here[hostPathSize + 32];
    if (getcwd(folder, sizeof folder) != nullptr) {
        std::snprintf(here, sizeof here, "%s/%s", folder, logName);
        echoUnwritten(here, "", hereReason);
    } else {
        echoUnwritten(logName, " in the working folder", hereReason);  // gone: it has no name
    }
    echoUnwritten(sharedPath, "", shared);
}

// Whether another user can make names in the working folder: a folder that is not this user's,
// that anyone may write (sticky or not), that a group other than the user's private one may
// write, or that its access list lets another user or group write. A folder that cannot be
// looked at counts as shared.
bool workingFolderIsShared() {
    struct stat folder;
    if (stat(".", &folder) != 0) {
        return true;
    }
    uid_t user = geteuid();
    return folder.st_uid != user ||
           othersMayWrite(otherWritersOfPath(".", folder), folder.st_gid, user);
}

}  // namespace

namespace {

// Where the log goes when the working folder does not take it: for a player the temporary
// folder ($TMPDIR, else /tmp); for root its own home as the account list gives it, since sudo -E
// keeps the player's $TMPDIR and $HOME. False when there is no such folder, or it does not fit.
bool fallbackFolder(char* out, std::size_t size) {
    if (geteuid() == 0) {
        return accountHome(0, out, size);
    }
    const char* temporaryFolder = std::getenv("TMPDIR");
    if (temporaryFolder == nullptr || temporaryFolder[0] == '\0') {
        temporaryFolder = "/tmp";
    }
    int written = std::snprintf(out, size, "%s", temporaryFolder);
    return written >= 0 && static_cast<std::size_t>(written) < size;
}

// Whether the working folder is root's, for a run as root: a file root makes in another user's
// folder is one that user cannot use (the player's next run would find a log of root's there).
bool workingFolderIsRoots() {
    struct stat folder;
    return stat(".", &folder) == 0 && folder.st_uid == 0;
}

}  // namespace

bool platformWriteLog(const char* report, std::size_t length, Failure& failure) {
    if (report == nullptr) {
        setSystemFailure(failure, EINVAL, "unable to write the log without a report");
        return false;
    }
    const bool root = geteuid() == 0;
    const char* sudoUser = std::getenv("SUDO_USER");
    if (root && sudoUser != nullptr && sudoUser[0] != '\0') {
        char advice[512];
        std::snprintf(advice, sizeof advice,
                      "this run was started as root through sudo: run it as %s, without sudo, so "
                      "that the game's files stay %s's",
                      sudoUser, sudoUser);
        platformEchoFailure(advice);
    }
    LogPlace here = {".", "", workingFolderIsShared()};
    std::snprintf(here.path, sizeof here.path, "%s", logName);
    char hereReason[failureTextSize];
    if (root && !workingFolderIsRoots()) {
        std::snprintf(hereReason, sizeof hereReason,
                      "a run as root writes no file into a folder that is not root's");
    } else if (writeLogAt(here, report, length, failure)) {
        return true;
    } else {
        std::snprintf(hereReason, sizeof hereReason, "%s", reasonIn(failure.text, here.path));
    }

    char folder[hostPathSize];
    if (!fallbackFolder(folder, sizeof folder)) {
        setFailure(failure, FailureKind::NotFound, 0,
                   "unable to place the log: the account list gives root no home");
        echoNoLog(hereReason, "~root/rosterupdate.log", failure.text);
        return false;
    }
    LogPlace shared = {"", "", true};
    int folderLength = std::snprintf(shared.folder, sizeof shared.folder, "%s", folder);
    int pathLength = std::snprintf(shared.path, sizeof shared.path, "%s/%s", folder, logName);
    if (folderLength < 0 || static_cast<std::size_t>(folderLength) >= sizeof shared.folder ||
        pathLength < 0 || static_cast<std::size_t>(pathLength) >= sizeof shared.path) {
        setSystemFailure(failure, ENAMETOOLONG, "unable to place the log in '%s'", folder);
        char tooLong[hostPathSize + 32];
        std::snprintf(tooLong, sizeof tooLong, "%s/%s", folder, logName);
        echoNoLog(hereReason, tooLong, failure.text);
        return false;
    }
    if (!writeLogAt(shared, report, length, failure)) {
        echoNoLog(hereReason, shared.path, failure.text);
        return false;
    }
    char where[hostPathSize + 32];
    std::snprintf(where, sizeof where, "the log is in %s", shared.path);
    platformEchoFailure(where);
    return true;
}

LogText platformPathText(const char* path) {
    // The layer's paths are UTF-8 already: copied as they are, cut before a character that
    // does not fit whole (a continuation byte is 10xxxxxx).
    LogText shown;
    std::size_t length = path != nullptr ? std::strlen(path) : 0;
    if (length >= sizeof shown.text) {
        length = sizeof shown.text - 1;
        while (length > 0 && (static_cast<unsigned char>(path[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    if (length > 0) {
        std::memcpy(shown.text, path, length);
    }
    shown.text[length] = '\0';
    return shown;
}

void platformEchoFailure(const char* text) {
    // The report's lines have no control character already; a path from the environment
    // ($TMPDIR, the working folder's name) is held to the same rule here.
    char shown[failureTextSize + 1024];
    // A longer text is cut: the line is only shown.
    const char* given = text != nullptr ? text : "";
    std::size_t kept = std::min(std::strlen(given), sizeof shown - 1);
    std::memcpy(shown, given, kept);
    shown[kept] = '\0';
    replaceControlsInUtf8(shown);
    // One write, so that the line never interleaves with another process's output.
    char line[sizeof shown + 32];
    int length = std::snprintf(line, sizeof line, "rosterupdate: %s\n", shown);
    if (length < 0) {
        return;
    }
    std::size_t size = static_cast<std::size_t>(length);
    if (size >= sizeof line) {
        size = sizeof line - 1;
        line[size - 1] = '\n';  // a cut line still ends as one
    }
    int saved = errno;  // a closed or broken standard error changes nothing for the caller
    ssize_t ignored = write(STDERR_FILENO, line, size);
    static_cast<void>(ignored);
    errno = saved;
}
