// Start-up of the Windows program.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commandline.h"
#include "driver/driver.h"
#include "elevation.h"

namespace {

using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);

// The program is started from a download folder, where a DLL planted beside it must never be
// loaded: from here on, DLLs come from System32 only. SetDefaultDllDirectories is missing on
// Vista and on Windows 7 without KB2533623, so it is looked up rather than imported (an import
// would keep the program from starting there); without it, the working folder at least is
// taken out of the search, but the program's own folder stays in it. True when DLLs come from
// System32 only.
bool restrictDllSearch() {
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    FARPROC address =
        kernel != nullptr ? GetProcAddress(kernel, "SetDefaultDllDirectories") : nullptr;
    if (address != nullptr) {
        SetDefaultDllDirectoriesFunction setDefaultDllDirectories;
        static_assert(sizeof setDefaultDllDirectories == sizeof address, "function pointers");
        std::memcpy(&setDefaultDllDirectories, &address, sizeof address);
        if (setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
            return true;
        }
    }
    SetDllDirectoryA("");
    return false;
}

bool isLeadByte(unsigned char byte) {
    return IsDBCSLeadByte(byte) != 0;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    // With the program's own folder still in the search, no elevated run is started.
    rememberSafeDllSearch(restrictDllSearch());
    // The tail is taken from the process's own command line by the rule Windows programs have
    // always used; the runtime's lpCmdLine skips the name by a rule of its own, which differs
    // for names with quotes inside them.
    const char* tail = commandLineTail(GetCommandLineA(), isLeadByte);
    // An elevated run, if one is needed, gets the same tail.
    rememberCommandLineTail(tail);
    int status = rosterUpdateMain(tail);
    // exit() flushes every stream still open; the status goes out unchanged (-1 is 0xFFFFFFFF).
    std::exit(status);
}
