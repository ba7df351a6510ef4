// Test helpers for code that writes to this process's standard error or reads its standard
// input (the Linux message box). POSIX only.
#ifndef ROSTERUPDATE_TESTS_SUPPORT_CONSOLE_H
#define ROSTERUPDATE_TESTS_SUPPORT_CONSOLE_H

#include <string>

// Sends everything written to file descriptor 2 (stderr, std::cerr, children that inherit it)
// to a temporary file from construction until take(), which gives the bytes and restores the
// descriptor (as the destructor does when take() was not called).
class CapturedStderr {
public:
    CapturedStderr();
    ~CapturedStderr();
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;

    std::string take();

private:
    int saved_ = -1;
    int file_ = -1;
};

// Points file descriptor 0 at /dev/null while it lives, so nothing under test waits for a
// user at a terminal, and puts the old standard input back afterwards.
class StdinFromDevNull {
public:
    StdinFromDevNull();
    ~StdinFromDevNull();
    StdinFromDevNull(const StdinFromDevNull&) = delete;
    StdinFromDevNull& operator=(const StdinFromDevNull&) = delete;

private:
    int saved_ = -1;
};

// Points file descriptor 0 at `path` while it lives (a terminal's, say), and puts the old
// standard input back afterwards.
class StdinFrom {
public:
    explicit StdinFrom(const std::string& path);
    ~StdinFrom();
    StdinFrom(const StdinFrom&) = delete;
    StdinFrom& operator=(const StdinFrom&) = delete;

private:
    int saved_ = -1;
};

// A pseudo-terminal, for code that acts otherwise when a user sits at a terminal (the Linux
// box waits for Enter there): terminalPath() is the terminal a program reads as its standard
// input, and type() puts keys into it as a user would. Never the test's controlling terminal.
class PseudoTerminal {
public:
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // False when no pseudo-terminal could be made.
    bool ready() const {
        return !path_.empty();
    }
    const std::string& terminalPath() const {
        return path_;
    }
    bool type(const std::string& keys);

private:
    int master_ = -1;
    int terminal_ = -1;  // held open so that what is typed waits for its reader
    std::string path_;
};

#endif
