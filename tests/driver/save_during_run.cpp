// Loaded into the program under test (LD_PRELOAD) to make, at the one moment that matters, what
// only another program or the system can make happen during a run.
//
// A game that saves just before the program renames the installed database to the backup
// name; ROSTERUPDATE_TEST_SAVE says how the game saves:
//   "rename"   writes a new file and renames it over the database, as many games and sync
//              clients do;
//   "in-place" appends to the database through its own name;
//   "twice"    saves by rename before that rename and again right after it, so that the
//              installed name holds a file again when the program would undo the rename.
// The save's bytes are ROSTERUPDATE_TEST_SAVE_BYTES. Only the first such rename is played with.
//
// A game started during the merge (ROSTERUPDATE_TEST_GAME_STARTS set): when the snapshot gets its
// name, a child process opens the installed database for writing and keeps it open until the
// program ends.
//
// A move of the merged copy to the installed name that reports a failure (Wine resolves the new
// name after the file has it, and a failure there fails the call): ROSTERUPDATE_TEST_MOVE is
//   "happened"   the rename is made, and reported as failed;
//   "other-file" another file takes the installed name instead, and the rename fails;
//   "link"       a link takes the installed name instead, and the rename fails.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool played = false;

using SyscallFunction = long (*)(long, ...);

bool writeAll(int descriptor, const char* bytes) {
    std::size_t length = std::strlen(bytes);
    return write(descriptor, bytes, length) == static_cast<ssize_t>(length);
}

// A new file under a name of its own, then renamed over the database.
void saveByRename(int folder) {
    int file = openat(folder, "save.tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) {
        std::abort();
    }
    if (!writeAll(file, std::getenv("ROSTERUPDATE_TEST_SAVE_BYTES")) || fsync(file) != 0 ||
        close(file) != 0 || renameat(folder, "save.tmp", folder, "vntq7000.dbf") != 0) {
        std::abort();
    }
}

void saveInPlace(int folder) {
    int file = openat(folder, "vntq7000.dbf", O_WRONLY | O_APPEND | O_CLOEXEC);
    if (file < 0 || !writeAll(file, std::getenv("ROSTERUPDATE_TEST_SAVE_BYTES")) ||
        close(file) != 0) {
        std::abort();
    }
}

// The failed move: what takes the installed name, if anything, before the failure is reported.
long failMove(const char* mode, int folder, SyscallFunction next, const long* a) {
    if (std::strcmp(mode, "happened") == 0) {
        next(SYS_renameat2, a[0], a[1], a[2], a[3], a[4], a[5]);
    } else if (std::strcmp(mode, "other-file") == 0) {
        int file = openat(folder, "vntq7000.dbf", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (file < 0 || !writeAll(file, "another file") || close(file) != 0) {
            std::abort();
        }
    } else if (symlinkat("vntq7000.new", folder, "vntq7000.dbf") != 0) {
        std::abort();
    }
    errno = EIO;
    return -1;
}

// The game, started during the merge: it holds the installed database open for writing, in a
// process of its own, until the program under test ends.
void startTheGame(int folder) {
    int opened[2];
    if (pipe(opened) != 0) {
        std::abort();
    }
    const pid_t program = getpid();
    pid_t game = fork();
    if (game < 0) {
        std::abort();
    }
    if (game == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != program) {
            _exit(1);  // the program ended before the signal was asked for
        }
        int file = openat(folder, "vntq7000.dbf", O_WRONLY | O_APPEND | O_CLOEXEC);
        char said = file >= 0 ? 'y' : 'n';
        if (write(opened[1], &said, 1) != 1 || file < 0) {
            _exit(1);
        }
        pause();
        _exit(0);
    }
    // The program's next look must find it holding the file.
    close(opened[1]);
    char said = 'n';
    if (read(opened[0], &said, 1) != 1 || said != 'y') {
        std::abort();
    }
    close(opened[0]);
}

}  // namespace

extern "C" long syscall(long number, ...) {
    va_list arguments;
    va_start(arguments, number);
    long a[6];
    for (long& argument : a) {
        argument = va_arg(arguments, long);
    }
    va_end(arguments);
    static SyscallFunction next = reinterpret_cast<SyscallFunction>(dlsym(RTLD_NEXT, "syscall"));
    const char* move = std::getenv("ROSTERUPDATE_TEST_MOVE");
    if (number == SYS_renameat2 && move != nullptr &&
        std::strcmp(reinterpret_cast<const char*>(a[1]), "vntq7000.new") == 0 &&
        std::strcmp(reinterpret_cast<const char*>(a[3]), "vntq7000.dbf") == 0) {
        return failMove(move, static_cast<int>(a[2]), next, a);
    }
    const char* mode = std::getenv("ROSTERUPDATE_TEST_SAVE");
    bool backup = number == SYS_renameat2 && !played && mode != nullptr &&
                  std::strcmp(reinterpret_cast<const char*>(a[1]), "vntq7000.dbf") == 0 &&
                  std::strcmp(reinterpret_cast<const char*>(a[3]), "_vntq7000.dbf") == 0;
    if (!backup) {
        return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    }
    played = true;
    const int folder = static_cast<int>(a[0]);
    if (std::strcmp(mode, "in-place") == 0) {
        saveInPlace(folder);
    } else {
        saveByRename(folder);
    }
    long result = next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    if (std::strcmp(mode, "twice") == 0) {
        saveByRename(folder);
    }
    return result;
}

using LinkatFunction = int (*)(int, const char*, int, const char*, int);

extern "C" int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
    static LinkatFunction next = reinterpret_cast<LinkatFunction>(dlsym(RTLD_NEXT, "linkat"));
    int result = next(fromFolder, from, toFolder, to, flags);
    if (result == 0 && std::getenv("ROSTERUPDATE_TEST_GAME_STARTS") != nullptr &&
        std::strcmp(to, "lastupdateq7000.new") == 0) {
        startTheGame(toFolder);
    }
    return result;
}
