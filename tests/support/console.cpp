#include "support/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

CapturedStderr::CapturedStderr() {
    std::fflush(stderr);
    std::FILE* file = std::tmpfile();
    if (file == nullptr) {
        return;
    }
    file_ = ::dup(::fileno(file));
    std::fclose(file);  // the duplicate keeps the unlinked file alive
    saved_ = ::dup(STDERR_FILENO);
    if (file_ < 0 || saved_ < 0 || ::dup2(file_, STDERR_FILENO) < 0) {
        std::abort();  // a test that cannot capture would write into the real stderr
    }
}

CapturedStderr::~CapturedStderr() {
    take();
}

std::string CapturedStderr::take() {
    if (saved_ < 0) {
        return std::string();
    }
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
    std::string bytes;
    char chunk[4096];
    ::lseek(file_, 0, SEEK_SET);
    for (;;) {
        ssize_t got = ::read(file_, chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(file_);
    file_ = -1;
    return bytes;
}

StdinFromDevNull::StdinFromDevNull() {
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    saved_ = ::dup(STDIN_FILENO);
    if (null < 0 || ::dup2(null, STDIN_FILENO) < 0) {
        std::abort();
    }
    ::close(null);
    std::clearerr(stdin);
}

StdinFromDevNull::~StdinFromDevNull() {
    if (saved_ >= 0) {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
        std::clearerr(stdin);
    }
}

StdinFrom::StdinFrom(const std::string& path) {
    int file = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    saved_ = ::dup(STDIN_FILENO);
    if (file < 0 || ::dup2(file, STDIN_FILENO) < 0) {
        std::abort();  // a test reading the real standard input could wait for ever
    }
    ::close(file);
    std::clearerr(stdin);
}

StdinFrom::~StdinFrom() {
    if (saved_ >= 0) {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
        std::clearerr(stdin);
    }
}

PseudoTerminal::PseudoTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        return;
    }
    const char* name = ::ptsname(master_);
    if (name == nullptr) {
        return;
    }
    terminal_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_ >= 0) {
        path_ = name;
    }
}

PseudoTerminal::~PseudoTerminal() {
    if (terminal_ >= 0) {
        ::close(terminal_);
    }
    if (master_ >= 0) {
        ::close(master_);
    }
}

bool PseudoTerminal::type(const std::string& keys) {
    return ready() &&
           ::write(master_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
}
