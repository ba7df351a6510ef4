// Start-up on Linux: a process gets an argument vector, not the raw command line, so the tail
// is rebuilt by joining the arguments with single blanks, which comes closest to what Windows
// hands a program. The arguments are UTF-8; the program's texts are Windows-1252, so the tail
// is converted ("1.5-bêta" shows as typed).
//
// A process whose effective user or group differs from the real one (a setuid or setgid
// install) refuses to run at all. Root with a player's environment (sudo -E) is not such a
// process; the judgement of the Wine prefix (prefix.h) refuses a prefix that is not root's.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codepage/codepage.h"
#include "driver/driver.h"

#ifndef ROSTERUPDATE_VERSION
#error "ROSTERUPDATE_VERSION must give the program's version"
#endif

namespace {

// For --help and -h: what the program does and how it is run on Linux. The usage box's text is
// not repeated: it is worded for a player who started the program wrongly. The examples use the
// folder the release tarball unpacks to.
void printHelp() {
    std::printf(
        "rosterupdate installs a Vintrel roster update into the game.\n"
        "Usage: rosterupdate VERSION\n"
        "Run it from the folder that holds the update, with the update's version, for example:\n"
        "    cd ~/Downloads/roster-1.5 && ~/rosterupdate-" ROSTERUPDATE_VERSION
        "/bin/rosterupdate 1.5\n"
        "It finds the game's Wine prefix in ~/.wine and among those of Steam, Lutris, Bottles,\n"
        "Heroic and PlayOnLinux. When the game is in another prefix, or in several, name the\n"
        "one to update with WINEPREFIX:\n"
        "    cd ~/Downloads/roster-1.5 && WINEPREFIX=~/.wine ~/rosterupdate-" ROSTERUPDATE_VERSION
        "/bin/rosterupdate 1.5\n"
        "rosterupdate --version prints the program's version.\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Installed setuid or setgid, the program would work with rights its caller does not have,
    // in folders the caller's environment names: it refuses before it does anything.
    if (geteuid() != getuid() || getegid() != getgid()) {
        std::fprintf(stderr,
                     "rosterupdate: the program runs with another effective user or group than "
                     "the real one (setuid or setgid), which it refuses: install it without the "
                     "setuid and setgid bits\n");
        std::exit(-1);
    }
    // Output piped into a command that has already ended must not kill the program after its
    // work is done: a write to a closed pipe fails instead, and output errors are ignored.
    signal(SIGPIPE, SIG_IGN);
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        printHelp();
        std::exit(0);
    }
    // On Windows the whole tail is the version text; on Linux --version asks for the program's.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("rosterupdate %s\n", ROSTERUPDATE_VERSION);
        std::exit(0);
    }
    // A tail longer than this would be cut to the version's 63 characters anyway.
    char tail[1024] = "";
    std::size_t used = 0;
    for (int i = 1; i < argc; ++i) {
        const char* parts[2] = {i > 1 ? " " : "", argv[i]};
        for (const char* part : parts) {
            std::size_t length = std::strlen(part);
            if (used + length >= sizeof tail) {
                length = sizeof tail - 1 - used;
            }
            std::memcpy(tail + used, part, length);
            used += length;
        }
    }
    tail[used] = '\0';
    char converted[sizeof tail];
    utf8ToWindows1252(tail, converted, sizeof converted);
    int status = rosterUpdateMain(converted);
    // exit() flushes every stream still open, as the Windows start-up does.
    std::exit(status);
}
