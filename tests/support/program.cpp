#include "support/program.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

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

// ---- root's home for a run as root -----------------------------------------------------------

// How a run as root is kept out of the machine's own home for root.
enum class RootHomeWay {
    Mount,    // a mount namespace of the run's own, the stand-in bound over root's home
    Collect,  // the run's log files moved out of the real home after the run
};

constexpr const char* logName = "rosterupdate.log";

// The program's log or one of its temporaries (".rosterupdate.log.XXXXXX.tmp"): the only names
// taken out of the real home, so that nothing else there is ever moved.
bool isLogFile(const std::string& name) {
    const std::string temporary = std::string(".") + logName + ".";
    return name == logName || (name.size() > temporary.size() + 4 &&
                               name.compare(0, temporary.size(), temporary) == 0 &&
                               name.compare(name.size() - 4, 4, ".tmp") == 0);
}

std::string canonical(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

bool isInside(const std::string& path, const std::string& folder) {
    return path == folder || folder == "/" ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
            path[folder.size()] == '/');
}

// Whether this machine gives a process a mount namespace of its own (a container without the
// capability does not). Tried once, in a child.
bool mountNamespaceWorks() {
    static int known = -1;
    if (known < 0) {
        pid_t child = ::fork();
        if (child == 0) {
            bool works = ::unshare(CLONE_NEWNS) == 0 &&
                         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
            ::_exit(works ? 0 : 1);
        }
        int status = 0;
        known = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                WEXITSTATUS(status) == 0;
    }
    return known == 1;
}

bool readWhole(const std::string& path, std::string& contents, struct stat& status) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    contents.clear();
    bool done = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    char chunk[65536];
    ssize_t got = 0;
    while (done && (got = ::read(fd, chunk, sizeof chunk)) > 0) {
        contents.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return done && got == 0;
}

bool writeWhole(int fd, const std::string& contents) {
    std::size_t at = 0;
    while (at < contents.size()) {
        ssize_t put = ::write(fd, contents.data() + at, contents.size() - at);
        if (put <= 0) {
            return false;
        }
        at += static_cast<std::size_t>(put);
    }
    return true;
}

std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* listing = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(listing)) {
            names.insert(entry->d_name);
        }
        ::closedir(listing);
    }
    return names;
}

// The real home of root while a run that could not have a home of its own writes there: held
// (a lock on the folder, which the program never takes) from before the run until its files are
// moved out, so that one run's log is never taken for another's.
struct RealRootHome {
    std::string folder;
    int lock = -1;
    std::set<std::string> namesBefore;
    bool hadLog = false;
    std::string logBefore;
};

bool holdRealRootHome(RealRootHome& home, const std::string& folder) {
    home.folder = folder;
    home.lock = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home.lock < 0 || ::flock(home.lock, LOCK_EX) != 0) {
        closeIfOpen(home.lock);
        return false;
    }
    home.namesBefore = namesIn(folder);
    struct stat status;
    home.hadLog = readWhole(folder + "/" + logName, home.logBefore, status);
    return true;
}

// Moves what the run added to its log files in the real home into `standIn`, puts the log that
// was there back as it was, and lets the home go. False, with `failure`, when it could not.
bool releaseRealRootHome(RealRootHome& home, const std::string& standIn, std::string& failure) {
    for (const std::string& name : namesIn(home.folder)) {
        const bool before = home.namesBefore.count(name) != 0;
        if (!isLogFile(name) || (before && name != logName)) {
            continue;
        }
        const std::string real = home.folder + "/" + name;
        std::string now;
        struct stat status;
        if (!readWhole(real, now, status)) {
            failure = "cannot read " + real + ": " + std::strerror(errno);
            continue;
        }
        std::string added = now;
        if (before) {
            if (!home.hadLog || now == home.logBefore) {
                continue;  // not a log of the runs', or not written by this one
            }
            // Appended to, or trimmed and replaced: then all of it is this run's to see.
            if (now.compare(0, home.logBefore.size(), home.logBefore) == 0) {
                added = now.substr(home.logBefore.size());
            }
            int fd = ::open(real.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 || !writeWhole(fd, home.logBefore)) {
                failure = "cannot put back " + real + ": " + std::strerror(errno);
            }
            if (fd >= 0) {
                ::close(fd);
            }
        } else if (::unlink(real.c_str()) != 0) {
            failure = "cannot remove " + real + ": " + std::strerror(errno);
        }
        const std::string moved = standIn + "/" + name;
        int fd =
            ::open(moved.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        bool done = fd >= 0 && ::fchmod(fd, status.st_mode & 07777) == 0 && writeWhole(fd, added);
        if (!done) {
            failure = "cannot write " + moved + ": " + std::strerror(errno);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    closeIfOpen(home.lock);
    return failure.empty();
}

}  // namespace

std::string accountRootHome() {
    const passwd* account = ::getpwuid(0);
    return account != nullptr && account->pw_dir != nullptr && account->pw_dir[0] == '/'
               ? std::string(account->pw_dir)
               : std::string();
}

std::pair<std::string, std::optional<std::string>> unsetVariable(const std::string& name) {
    return {name, std::nullopt};
}

std::string describe(const ProgramResult& result) {
    if (!result.started) {
        return "not started: " + result.failure;
    }
    // A run that went, but whose runner failed after it (root's home not put back), says so.
    const std::string after = result.failure.empty() ? "" : " (" + result.failure + ")";
    if (result.timedOut) {
        return "timed out" + after;
    }
    if (result.exited) {
        return "exit " + std::to_string(result.exitStatus) + after;
    }
    return "signal " + std::to_string(result.termSignal) + after;
}

namespace {

// Starts the program and waits for it; with `bindFrom`, in a mount namespace of its own with
// that folder bound over `bindOver`.
ProgramResult startAndWait(const std::string& program, const std::string& path,
                           const ProgramOptions& options, std::vector<std::string>& environment,
                           const char* bindFrom, const char* bindOver) {
    ProgramResult result;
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
    int failPipe[2] = {-1, -1};  // the child writes its step and errno here when it cannot exec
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
        int report[2] = {0, 0};  // the step that failed (1: root's home), errno
        if (bindFrom != nullptr &&
            (::unshare(CLONE_NEWNS) != 0 ||
             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             ::mount(bindFrom, bindOver, nullptr, MS_BIND, nullptr) != 0)) {
            report[0] = 1;
            report[1] = errno;
        } else if (!options.workingDirectory.empty() &&
                   ::chdir(options.workingDirectory.c_str()) != 0) {
            report[1] = errno;
        } else {
            ::execve(path.c_str(), argv.data(), envp.data());
            report[1] = errno;
        }
        ssize_t ignored = ::write(failPipe[1], report, sizeof report);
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

    int childReport[2] = {0, 0};
    ssize_t got;
    do {
        got = ::read(failPipe[0], childReport, sizeof childReport);
    } while (got < 0 && errno == EINTR);
    closeIfOpen(failPipe[0]);
    result.started = got != static_cast<ssize_t>(sizeof childReport);
    if (!result.started) {
        result.failure = (childReport[0] == 1 ? std::string("binding ") + bindFrom + " over " +
                                                    bindOver + " in a mount namespace"
                                              : path) +
                         ": " + std::strerror(childReport[1]);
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

}  // namespace

ProgramResult runProgram(const std::string& program, const ProgramOptions& options) {
    std::vector<std::string> environment = buildEnvironment(options);
    std::string path = resolve(program, environment);
    const std::string realHome = ::geteuid() == 0 ? canonical(accountRootHome()) : std::string();
    if (realHome.empty()) {
        return startAndWait(program, path, options, environment, nullptr, nullptr);
    }

    ProgramResult result;
    std::string standIn = options.rootHome;
    const bool ownStandIn = standIn.empty();
    if (ownStandIn) {
        std::error_code error;
        std::string pattern =
            (std::filesystem::temp_directory_path(error) / "rosterupdate-root-home.XXXXXX")
                .string();
        if (error || ::mkdtemp(pattern.data()) == nullptr) {
            result.failure = "cannot make a home for root's run: " +
                             (error ? error.message() : std::string(std::strerror(errno)));
            return result;
        }
        standIn = pattern;
    }
    // Bound over root's home, the stand-in would hide any part of the run that lies in it.
    char here[PATH_MAX];
    const bool runTouchesHome =
        realHome == "/" || isInside(canonical(standIn), realHome) ||
        isInside(canonical(path), realHome) ||
        (::getcwd(here, sizeof here) != nullptr && isInside(canonical(here), realHome)) ||
        (!options.workingDirectory.empty() &&
         isInside(canonical(options.workingDirectory), realHome));
    const RootHomeWay way =
        !runTouchesHome && mountNamespaceWorks() ? RootHomeWay::Mount : RootHomeWay::Collect;

    if (way == RootHomeWay::Mount) {
        result =
            startAndWait(program, path, options, environment, standIn.c_str(), realHome.c_str());
    } else {
        RealRootHome held;
        if (!holdRealRootHome(held, realHome)) {
            result.failure = "cannot hold " + realHome + ": " + std::strerror(errno);
        } else {
            result = startAndWait(program, path, options, environment, nullptr, nullptr);
            std::string failure;
            if (!releaseRealRootHome(held, standIn, failure) && result.failure.empty()) {
                result.failure = failure;
            }
        }
    }
    if (ownStandIn) {
        std::error_code ignored;
        std::filesystem::remove_all(standIn, ignored);
    }
    return result;
}
