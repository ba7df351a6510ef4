// Test helper: prints the ANSI code page of a program started as it was, so that a case can
// show which code page its run had.
#include <windows.h>

#include <cstdio>

int main() {
    std::printf("%u\n", GetACP());
    return 0;
}
