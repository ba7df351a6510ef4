// Test helper: stands in for the program in an elevated run. Writes "record.txt" in its
// working folder (the command-line tail on the first line, the working folder on the second)
// and exits with the number the tail starts with, -1 included.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "commandline.h"

int main() {
    const char* tail = commandLineTail(GetCommandLineA(), nullptr);
    char folder[MAX_PATH];
    if (GetCurrentDirectoryA(sizeof folder, folder) == 0) {
        return 100;
    }
    std::FILE* record = std::fopen("record.txt", "wb");
    if (record == nullptr) {
        return 101;
    }
    std::fprintf(record, "%s\n%s\n", tail, folder);
    if (std::fclose(record) != 0) {
        return 102;
    }
    ExitProcess(static_cast<UINT>(std::strtol(tail, nullptr, 10)));
}
