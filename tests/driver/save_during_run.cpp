// Loaded into the program under test (LD_PRELOAD) to play a game that saves while the update
// runs, at the one moment that matters: just before the program renames the installed database
// to the backup name. ROSTERUPDATE_TEST_SAVE says how the game saves:
//   "rename"   writes a new file and renames it over the database, as many games and sync
//              clients do;
//   "in-place" appends to the database through its own name;
//   "twice"    saves by rename before that rename and again right after it, so that the
//              installed name holds a file again when the program would undo the rename.
// The save's bytes are ROSTERUPDATE_TEST_SAVE_BYTES. Only the first such rename is played with.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool played = false;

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

using SyscallFunction = long (*)(long, ...);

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
