// Stand-in until the log's own change lands: the echo that logFailure needs, and no log file.
#include <unistd.h>

#include <cstring>

#include "platform/platform.h"

void platformEchoFailure(const char* text) {
    // One write, errors ignored: a closed stderr must not change the run's outcome.
    char line[4096] = "rosterupdate: ";
    std::size_t used = std::strlen(line);
    std::size_t length = std::strlen(text);
    if (length > sizeof line - used - 1) {
        length = sizeof line - used - 1;
    }
    std::memcpy(line + used, text, length);
    used += length;
    line[used++] = '\n';
    ssize_t ignored = write(STDERR_FILENO, line, used);
    (void)ignored;
}

bool platformWriteLog(const char* report, std::size_t length) {
    // Not written here yet: the log file is the log's own change.
    (void)report;
    (void)length;
    return false;
}
