// Test helper: takes a folder's lock the way another run of the update would, waiting up to WAIT
// milliseconds. Prints "held" once it has it and keeps it until its standard input ends, or
// prints "not taken: in use" (another run has it) or "not taken: TEXT" and ends.
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: holdlock FOLDER WAIT\n");
        return 2;
    }
    Failure failure;
    PlatformFolder* folder = platformOpenFolder(argv[1], failure);
    PlatformFolderLock* lock =
        folder != nullptr ? platformLockFolder(folder, std::atoi(argv[2]), failure) : nullptr;
    platformCloseFolder(folder);
    if (lock == nullptr) {
        std::printf("not taken: %s\n",
                    failure.kind == FailureKind::InUse ? "in use" : failureText(failure));
        std::fflush(stdout);
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    platformUnlockFolder(lock);
    return 0;
}
