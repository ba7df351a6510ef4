// Test helpers for the Linux layer's Wine registry: a temporary Wine prefix holding a
// system.reg shaped like the files Wine writes, and scoped changes to the environment.
// POSIX only.
#ifndef ROSTERUPDATE_TESTS_SUPPORT_WINE_PREFIX_H
#define ROSTERUPDATE_TESTS_SUPPORT_WINE_PREFIX_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

// Which "#arch=" line the file has.
enum class WineArch {
    Win64,  // "#arch=win64": the game's key is under Software\Wow6432Node
    Win32,  // "#arch=win32"
    None,   // no arch line, as older prefixes: read as 32-bit
};

// The game's key as a section header in the view `arch` implies, backslashes doubled:
// "[Software\\\\Wow6432Node\\\\Zarquell\\\\Vintrel] 1766400000" for Win64.
std::string gameKeySection(WineArch arch);

// A whole system.reg as Wine writes it: the signature and root lines, the arch line, keys of
// Wine's own before the game's key (among them one named like it, "...\\VintrelTools"), the
// game's key with a "#time=" line and the given value lines (each a whole line such as
// "\"Language\"=\"German\""), and more keys after it. Without `gameValues` the game's key is
// left out altogether.
std::string wineSystemReg(WineArch arch, const std::optional<std::vector<std::string>>& gameValues);

// The value line "\"name\"=\"value\"" with `value` escaped as Wine escapes it (backslashes and
// quotes doubled with a backslash; bytes at or above 0x80 are passed as they are).
std::string stringValueLine(const std::string& name, const std::string& value);

// The same line as Wine writes it: every character outside ASCII as "\x" and its UTF-16 units
// in hex ("\x010d" for "č", four digits when a hex digit follows), `value` read as UTF-8.
std::string wineStringValueLine(const std::string& name, const std::string& value);

// A fresh, empty folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const char* stem = "rosterupdate-test");
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    // The folder's absolute path; empty when it could not be made.
    const std::string& path() const {
        return path_;
    }

private:
    std::string path_;
};

// A temporary folder used as a Wine prefix: system.reg is written into it on request.
class TemporaryWinePrefix : public TemporaryFolder {
public:
    TemporaryWinePrefix() : TemporaryFolder("rosterupdate-prefix") {}

    // Writes `contents` as <prefix>/system.reg. False on failure.
    bool writeSystemReg(const std::string& contents) const;
};

// Writes `contents` to `path`, replacing the file. False on failure.
bool writeTextFile(const std::string& path, const std::string& contents);

// Reads the whole file; empty when it cannot be read.
std::string readTextFile(const std::string& path);

// Sets and removes environment variables of this process, and puts every one back as it was
// when the object goes.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

#endif
