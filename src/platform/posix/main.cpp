// Start-up on Linux: a process gets an argument vector, not the raw command line, so the tail
// is rebuilt by joining the arguments with single blanks, which comes closest to what Windows
// hands a program.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/driver.h"

int main(int argc, char** argv) {
    // A tail longer than this would be cut to the version's 63 characters anyway.
    char tail[1024] = "";
    std::size_t used = 0;
    for (int i = 1; i < argc; ++i) {
        const char* parts[2] = {i > 1 ? " " : "", argv[i]};
        for (const char* part : parts) {
            std::size_t length = std::strlen(part);
            if (used + length >= sizeof tail) {
                length = sizeof tail - 1 - used;
            }
            std::memcpy(tail + used, part, length);
            used += length;
        }
    }
    tail[used] = '\0';
    int status = rosterUpdateMain(tail);
    // exit() flushes every stream still open, as the Windows start-up does.
    std::exit(status);
}
