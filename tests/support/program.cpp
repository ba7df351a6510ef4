#include "support/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace {

std::vector<std::string> buildEnvironment(const ProgramOptions& options) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    for (const auto& [name, value] : options.environment) {
        std::string prefix = name + "=";
        std::vector<std::string> kept;
        for (std::string& entry : entries) {
            if (entry.compare(0, prefix.size(), prefix) != 0) {
                kept.push_back(std::move(entry));
            }
        }
        entries = std::move(kept);
        if (value) {
            entries.push_back(prefix + *value);
        }
    }
    return entries;
}

// The program's path: as given when it holds a slash, else the first executable of that name
// on the PATH of the environment it will get.
std::string resolve(const std::string& program, const std::vector<std::string>& environment) {
    if (program.find('/') != std::string::npos) {
        return program;
    }
    std::string searchPath = "/usr/local/bin:/usr/bin:/bin";
    for (const std::string& entry : environment) {
        if (entry.compare(0, 5, "PATH=") == 0) {
            searchPath = entry.substr(5);
        }
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t stop = searchPath.find(':', start);
        std::string folder = searchPath.substr(start, stop - start);
        std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (stop == std::string::npos) {
            return program;  // execve fails, and says so
        }
        start = stop + 1;
    }
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

void closeIfOpen(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

std::pair<std::string, std::optional<std::string>> unsetVariable(const std::string& name) {
    return {name, std::nullopt};
}

std::string describe(const ProgramResult& result) {
    if (!result.started) {
        return "not started: " + result.failure;
    }
    if (result.timedOut) {
        return "timed out";
    }
    if (result.exited) {
        return "exit " + std::to_string(result.exitStatus);
    }
    return "signal " + std::to_string(result.termSignal);
}

ProgramResult runProgram(const std::string& program, const ProgramOptions& options) {
    ProgramResult result;
    std::vector<std::string> environment = buildEnvironment(options);
    std::string path = resolve(program, environment);
    std::vector<std::string> arguments = {program};
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv = pointers(arguments);
    std::vector<char*> envp = pointers(environment);

    int input = ::open(options.standardInput.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0) {
        result.failure = "cannot open " + options.standardInput + ": " + std::strerror(errno);
        return result;
    }
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    int failPipe[2] = {-1, -1};  // the child writes errno here when it cannot exec
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 ||
        ::pipe2(failPipe, O_CLOEXEC) != 0) {
        result.failure = std::string("pipe: ") + std::strerror(errno);
        for (int* fds : {outPipe, errPipe, failPipe}) {
            closeIfOpen(fds[0]);
            closeIfOpen(fds[1]);
        }
        ::close(input);
        return result;
    }

    // A pipe nobody reads, for a closed standard output or error: its reading end goes now.
    int deadPipe[2] = {-1, -1};
    if ((options.closedStandardOutput || options.closedStandardError) &&
        ::pipe2(deadPipe, O_CLOEXEC) == 0) {
        closeIfOpen(deadPipe[0]);
    }
    int outTarget = options.closedStandardOutput && deadPipe[1] >= 0 ? deadPipe[1] : outPipe[1];
    int errTarget = options.closedStandardError && deadPipe[1] >= 0 ? deadPipe[1] : errPipe[1];

    pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        ::dup2(input, STDIN_FILENO);
        ::dup2(outTarget, STDOUT_FILENO);
        ::dup2(errTarget, STDERR_FILENO);
        int error = 0;
        if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) {
            error = errno;
        } else {
            ::execve(path.c_str(), argv.data(), envp.data());
            error = errno;
        }
        ssize_t ignored = ::write(failPipe[1], &error, sizeof error);
        (void)ignored;
        ::_exit(127);
    }
    ::close(input);
    closeIfOpen(deadPipe[1]);
    closeIfOpen(outPipe[1]);
    closeIfOpen(errPipe[1]);
    closeIfOpen(failPipe[1]);
    if (child < 0) {
        result.failure = std::string("fork: ") + std::strerror(errno);
        closeIfOpen(outPipe[0]);
        closeIfOpen(errPipe[0]);
        closeIfOpen(failPipe[0]);
        return result;
    }

    int childError = 0;
    ssize_t got;
    do {
        got = ::read(failPipe[0], &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    closeIfOpen(failPipe[0]);
    result.started = got != static_cast<ssize_t>(sizeof childError);
    if (!result.started) {
        result.failure = path + ": " + std::strerror(childError);
    }

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    int fds[2] = {outPipe[0], errPipe[0]};
    std::string* sinks[2] = {&result.out, &result.err};
    while (fds[0] >= 0 || fds[1] >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            result.timedOut = true;
            ::kill(child, SIGKILL);
            break;
        }
        pollfd polled[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        int ready = ::poll(polled, 2, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            result.failure = std::string("poll: ") + std::strerror(errno);
            ::kill(child, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0 || (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            char chunk[4096];
            ssize_t n = ::read(fds[i], chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                closeIfOpen(fds[i]);
            }
        }
    }
    closeIfOpen(fds[0]);
    closeIfOpen(fds[1]);

    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(child, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done == child) {
        if (WIFEXITED(status)) {
            result.exited = true;
            result.exitStatus = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            result.termSignal = WTERMSIG(status);
        }
    }
    return result;
}
