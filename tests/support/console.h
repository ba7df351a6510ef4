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

#endif
