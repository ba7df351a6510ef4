// Test helper: holds a file open the way another program might, until its standard input ends.
// Prints "held" once it has it. By default it reads, sharing reading and writing but not
// deleting or renaming; with "writer" it writes, as a game saving would, and shares everything,
// deletion too.
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    bool writer = argc == 3 && std::strcmp(argv[2], "writer") == 0;
    if (argc != 2 && !writer) {
        std::fprintf(stderr, "usage: holdopen FILE [writer]\n");
        return 2;
    }
    HANDLE file = writer ? CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
                         : CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "holdopen: cannot open %s (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    CloseHandle(file);
    return 0;
}
