// A scratch installation for the tests that run the built program as a player runs it: a Wine
// prefix whose registry names the game, the game's db folder, and a working folder for the
// update. The including test program defines ROSTERUPDATE_PROGRAM (the built rosterupdate) and
// ROSTERUPDATE_SCRATCH (a folder for scratch installations, on a filesystem with immutable
// flags). POSIX only.
#ifndef ROSTERUPDATE_TESTS_SUPPORT_INSTALLATION_H
#define ROSTERUPDATE_TESTS_SUPPORT_INSTALLATION_H

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/program.h"
#include "support/scratch_drive.h"
#include "support/wine_prefix.h"

#ifndef ROSTERUPDATE_PROGRAM
#error "ROSTERUPDATE_PROGRAM must name the built program"
#endif
#ifndef ROSTERUPDATE_SCRATCH
#error "ROSTERUPDATE_SCRATCH must name a folder for scratch installations"
#endif

// A scratch installation of its own for one case: <root>/prefix with drive C: and system.reg,
// the game at C:\Games\Vintrel with its db folder, and a working folder (under `workBase`).
// The registry may name the game's folder in another spelling (`gameDirectory`, written as Wine
// writes it), and the folder may have another name (`gameFolder`, UTF-8). Everything goes,
// immutable flags first, when it does, however the case ended.
class Installation {
public:
    explicit Installation(const std::string& language = "English",
                          const std::string& workBase = ROSTERUPDATE_SCRATCH,
                          const std::string& gameDirectory = "C:\\Games\\Vintrel",
                          const std::string& gameFolder = "Vintrel")
        : gameFolder_(gameFolder) {
        root_ = makeScratchFolder(ROSTERUPDATE_SCRATCH, "update");
        work_ = makeScratchFolder(workBase, "update-work");
        if (root_.empty() || work_.empty() || !makePrefix(root_)) {
            return;
        }
        std::error_code error;
        std::filesystem::create_directories(db(), error);
        std::vector<std::string> values = {stringValueLine("Language", language),
                                           wineStringValueLine("Game Directory", gameDirectory)};
        std::filesystem::create_directories(temporaryFolder(), error);
        std::filesystem::create_directories(rootHome(), error);
        ready_ =
            !error && ::chmod(rootHome().c_str(), 0700) == 0 &&
            writeTextFile(root_ + "/prefix/system.reg", wineSystemReg(WineArch::Win64, values));
    }
    ~Installation() {
        removeScratch(work_);
        removeScratch(root_);
    }
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    bool ready() const {
        return ready_;
    }
    std::string game() const {
        return root_ + "/prefix/drive_c/Games/" + gameFolder_;
    }
    std::string db() const {
        return game() + "/db";
    }
    std::string installed() const {
        return db() + "/vntq7000.dbf";
    }
    std::string backup() const {
        return db() + "/_vntq7000.dbf";
    }
    std::string snapshot() const {
        return db() + "/lastupdateq7000.dbf";
    }
    const std::string& work() const {
        return work_;
    }
    std::string update() const {
        return work_ + "/vntq7000.dbf";
    }
    std::string prefix() const {
        return root_ + "/prefix";
    }
    // The program's TMPDIR, where a player's log goes when the working folder takes none.
    std::string temporaryFolder() const {
        return root_ + "/tmp";
    }
    // What stands in for root's home in a run as root (ProgramOptions::rootHome), where root's
    // log goes when the working folder takes none, or is not root's.
    std::string rootHome() const {
        return root_ + "/root-home";
    }
    // Where the log goes when the working folder takes none: root's home for a run as root,
    // TMPDIR for a player's.
    std::string fallbackFolder() const {
        return ::geteuid() == 0 ? rootHome() : temporaryFolder();
    }
    // The working folder's files, its log left out.
    std::vector<std::string> workFiles() const {
        std::vector<std::string> names = listFolder(work_);
        names.erase(std::remove(names.begin(), names.end(), "rosterupdate.log"), names.end());
        return names;
    }
    // The log of the runs so far: in the working folder, or where the log goes when that takes
    // none (fallbackFolder()).
    std::string log() const {
        std::string inWork = readFile(work_ + "/rosterupdate.log");
        return inWork != "<missing>" ? inWork : readFile(fallbackFolder() + "/rosterupdate.log");
    }

    // Host paths as the program shows them: through the drive's link.
    std::string mappedInstalled() const {
        return root_ + "/prefix/dosdevices/c:/Games/" + gameFolder_ + "/db/vntq7000.dbf";
    }
    // The same as the program gives it to the kernel: through the descriptor it holds on the
    // prefix's dosdevices (`devices`, "/proc/self/fd/N").
    std::string heldInstalled(const std::string& devices) const {
        return devices + "/c:/Games/" + gameFolder_ + "/db/vntq7000.dbf";
    }
    std::string heldBackup(const std::string& devices) const {
        return devices + "/c:/Games/" + gameFolder_ + "/db/_vntq7000.dbf";
    }

    ProgramResult run() const {
        return runIn(work_);
    }
    ProgramResult runIn(const std::string& folder, bool closedStandardError = false) const {
        ProgramOptions options = playerRun(folder);
        options.closedStandardError = closedStandardError;
        return runProgram(ROSTERUPDATE_PROGRAM, options);
    }
    // The run with more variables in its environment.
    ProgramResult runWith(
        const std::vector<std::pair<std::string, std::optional<std::string>>>& variables) const {
        ProgramOptions options = playerRun(work_);
        options.environment.insert(options.environment.end(), variables.begin(), variables.end());
        return runProgram(ROSTERUPDATE_PROGRAM, options);
    }
    // The run in the player's locale (LC_ALL).
    ProgramResult runInLocale(const std::string& locale) const {
        ProgramOptions options = playerRun(work_);
        options.environment.push_back({"LC_ALL", locale});
        return runProgram(ROSTERUPDATE_PROGRAM, options);
    }
    // The run under strace with `straceOptions`, its trace written to `traceFile`.
    ProgramResult runTraced(const std::vector<std::string>& straceOptions,
                            const std::string& traceFile) const {
        ProgramOptions options = playerRun(work_);
        options.arguments = {"-f", "-qq", "-o", traceFile};
        options.arguments.insert(options.arguments.end(), straceOptions.begin(),
                                 straceOptions.end());
        options.arguments.insert(options.arguments.end(), {"--", ROSTERUPDATE_PROGRAM, "1.5"});
        // LeakSanitizer stops threads with ptrace, which fails under strace.
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        options.environment.push_back(
            {"ASAN_OPTIONS",
             std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0"});
        return runProgram("strace", options);
    }

private:
    ProgramOptions playerRun(const std::string& folder) const {
        ProgramOptions options;
        options.arguments = {"1.5"};
        options.environment = {unsetVariable("DISPLAY"),
                               unsetVariable("WAYLAND_DISPLAY"),
                               {"WINEPREFIX", root_ + "/prefix"},
                               {"TMPDIR", temporaryFolder()}};
        options.workingDirectory = folder;
        options.timeoutSeconds = 30;  // a run takes well under a second; a hang shows as a failure
        options.rootHome = rootHome();
        return options;
    }

    std::string gameFolder_;
    std::string root_;
    std::string work_;
    bool ready_ = false;
};

#endif
