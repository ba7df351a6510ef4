// Runs a program as a user would start it, for tests of the built executables: arguments,
// environment changes and working folder in; standard output, standard error and the way it
// ended out. Standard input is /dev/null unless told otherwise, so nothing waits for a user.
// POSIX only.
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
};

struct ProgramResult {
    bool started = false;  // false: it could not be started at all (see `failure`)
    bool exited = false;   // it ended by exiting; then exitStatus holds the status (0-255)
    int exitStatus = -1;
    int termSignal = 0;  // the signal that ended it, when it did not exit
    bool timedOut = false;
    std::string out;      // everything it wrote to standard output
    std::string err;      // everything it wrote to standard error
    std::string failure;  // why it could not be started or waited for
};

// Starts `program` (a path, or a name looked up on the PATH of its environment) and waits for
// it to end.
ProgramResult runProgram(const std::string& program, const ProgramOptions& options = {});

// Convenience for ProgramOptions::environment: {"NAME", "value"} sets, unsetVariable removes.
std::pair<std::string, std::optional<std::string>> unsetVariable(const std::string& name);

// A description of how it ended, for failure messages: "exit 255", "signal 9", "timed out".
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
