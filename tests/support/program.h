// Runs a program as a user would start it, for tests of the built executables: arguments,
// environment changes and working folder in; standard output, standard error and the way it
// ended out. Standard input is /dev/null unless told otherwise, so nothing waits for a user.
// A run as root gets a home for root of its own (see ProgramOptions::rootHome): a run of the
// program whose working folder takes no log writes it into root's home, which must never be
// the machine's own. POSIX only.
#ifndef ROSTERUPDATE_TESTS_SUPPORT_PROGRAM_H
#define ROSTERUPDATE_TESTS_SUPPORT_PROGRAM_H

#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

struct ProgramOptions {
    // argv[1] on; argv[0] is the program's path.
    std::vector<std::string> arguments;
    // Applied in order to a copy of this process's environment: a value sets the variable, no
    // value removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    // Start the program in this folder; empty: this process's working folder.
    std::string workingDirectory;
    // The file the program reads as standard input.
    std::string standardInput = "/dev/null";
    // Standard output or error a pipe whose reading end is already closed, as when the output
    // is piped into a command that has ended: every write to it fails (or raises SIGPIPE).
    bool closedStandardOutput = false;
    bool closedStandardError = false;
    // Killed (SIGKILL) when it runs longer than this.
    int timeoutSeconds = 60;
    // For a run as root: the folder that stands in for root's home (the one the account list
    // gives) during the run. Where the machine gives a mount namespace, the run gets one of its
    // own with this folder bound over root's home; where it does not, or root's home holds the
    // run's own files, what the run made of the log (rosterupdate.log and its temporaries) in
    // the real home is moved here and the home is put back as it was, one such run at a time.
    // Either way the folder then holds what the run wrote into root's home. Empty: a folder of
    // the runner's own, removed after the run. Not used for a run as another user.
    std::string rootHome;
};

struct ProgramResult {
    bool started = false;  // false: it could not be started at all (see `failure`)
    bool exited = false;   // it ended by exiting; then exitStatus holds the status (0-255)
    int exitStatus = -1;
    int termSignal = 0;  // the signal that ended it, when it did not exit
    bool timedOut = false;
    std::string out;      // everything it wrote to standard output
    std::string err;      // everything it wrote to standard error
    std::string failure;  // why it could not be started or waited for, or root's home put back
};

// Starts `program` (a path, or a name looked up on the PATH of its environment) and waits for
// it to end.
ProgramResult runProgram(const std::string& program, const ProgramOptions& options = {});

// Root's home as the account list gives it (getpwuid(0)), the folder a run as root names for
// its log; empty when the list gives none.
std::string accountRootHome();

// Convenience for ProgramOptions::environment: {"NAME", "value"} sets, unsetVariable removes.
std::pair<std::string, std::optional<std::string>> unsetVariable(const std::string& name);

// A description of how it ended, for failure messages: "exit 255", "signal 9", "timed out",
// with the runner's failure after a run that went ("exit 0 (cannot put back ...)").
std::string describe(const ProgramResult& result);

// Runs `body` in a forked child, for a fault that must not outlast the check (a file size limit,
// a filtered system call): the child exits with body()'s result, its number of failed checks.
// -1 when the child could not be started or did not exit.
template <typename Body>
int failedChecksInChild(Body body) {
    pid_t child = fork();
    if (child == 0) {
        _exit(body());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

#endif
