// Administrator rights only when the database folder needs them.
//
// The program asks for no rights up front (asInvoker). A game installed where its user may
// write is updated with the user's own rights. When the folder refuses the user (a game under
// Program Files), the program starts itself again through the consent prompt and waits for
// that run, which does the update and shows its box; this process only hands its exit status
// on. An elevated process never starts another, so there is at most one prompt.
#include "elevation.h"

#include <shellapi.h>
#include <windows.h>

#include <cwchar>

#include "runlog/runlog.h"
#include "win32util.h"

namespace {

const char* rememberedTail = "";

}  // namespace

void rememberCommandLineTail(const char* tail) {
    rememberedTail = tail != nullptr ? tail : "";
}

bool elevatedRunCalledFor(DWORD writeCheckError, bool isElevated) {
    return writeCheckError == ERROR_ACCESS_DENIED && !isElevated;
}

PlatformElevation elevationDecision(DWORD writeCheckError, bool isElevated,
                                    DWORD shellExecuteError) {
    if (!elevatedRunCalledFor(writeCheckError, isElevated)) {
        return PlatformElevation::NotNeeded;
    }
    if (shellExecuteError == ERROR_SUCCESS) {
        return PlatformElevation::Ran;
    }
    if (shellExecuteError == ERROR_CANCELLED) {
        return PlatformElevation::Declined;
    }
    // Not started (no shell, policy): this run goes on, and its copy tells the failure.
    return PlatformElevation::NotNeeded;
}

DWORD folderWriteCheck(const char* directory) {
    wchar_t wide[widePathSize];
    wchar_t full[widePathSize];
    wchar_t folder[widePathSize];
    // "<directory>\x": the folder part of a name inside it.
    if (!ansiToWide(directory, wide, widePathSize - 3)) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    std::size_t length = std::wcslen(wide);
    if (length > 0 && wide[length - 1] != L'\\' && wide[length - 1] != L'/') {
        std::wcscat(wide, L"\\");
    }
    std::wcscat(wide, L"x");
    if (!splitFullPath(wide, full, folder)) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    wchar_t name[widePathSize];
    DWORD error = ERROR_SUCCESS;
    HANDLE probe = createTemporary(folder, FILE_FLAG_DELETE_ON_CLOSE, name, error);
    if (probe == INVALID_HANDLE_VALUE) {
        return error;
    }
    CloseHandle(probe);
    return ERROR_SUCCESS;
}

bool processIsElevated() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return true;
    }
    TOKEN_ELEVATION elevation;
    DWORD size = 0;
    bool known = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
    CloseHandle(token);
    return !known || elevation.TokenIsElevated != 0;
}

PlatformElevation runElevated(const wchar_t* program, const char* tail, int& status,
                              Failure& failure) {
    wchar_t parameters[32768];
    wchar_t directory[widePathSize];
    if (!ansiToWide(tail, parameters, sizeof parameters / sizeof parameters[0])) {
        parameters[0] = L'\0';
    }
    DWORD directoryLength = GetCurrentDirectoryW(static_cast<DWORD>(widePathSize), directory);
    if (directoryLength == 0 || directoryLength >= widePathSize) {
        logLine("No elevated run could be started: the working folder's name is too long.");
        return PlatformElevation::NotNeeded;
    }
    // The shell may use COM for the prompt; a thread that has it already keeps it as it is.
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOW info;
    ZeroMemory(&info, sizeof info);
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = program;
    info.lpParameters = parameters;
    info.lpDirectory = directory;
    info.nShow = SW_SHOWNORMAL;
    DWORD error = ShellExecuteExW(&info) ? ERROR_SUCCESS : GetLastError();
    if (SUCCEEDED(com)) {
        CoUninitialize();
    }
    PlatformElevation outcome = elevationDecision(ERROR_ACCESS_DENIED, false, error);
    if (outcome == PlatformElevation::Declined) {
        setSystemFailure(failure, error, "unable to start '%s' with administrator rights",
                         wideAsUtf8(program).text);
        return outcome;  // the driver says so
    }
    if (outcome != PlatformElevation::Ran) {
        char reason[512];
        systemErrorText(error, reason, sizeof reason);
        logLine(
            "No elevated run of '%s' could be started (%s): this run goes on with the "
            "user's rights.",
            wideAsUtf8(program).text, reason);
        return outcome;
    }
    if (info.hProcess == nullptr) {
        // Started, but not as a process of its own to wait for: its outcome is unknown.
        logLine(
            "The elevated run started without a process to wait for: its outcome is "
            "unknown.");
        status = -1;
        return PlatformElevation::Ran;
    }
    DWORD exitCode = 0;
    if (WaitForSingleObject(info.hProcess, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(info.hProcess, &exitCode)) {
        exitCode = 0xFFFFFFFFu;
    }
    CloseHandle(info.hProcess);
    status = static_cast<int>(exitCode);
    return PlatformElevation::Ran;
}

PlatformElevation platformElevateIfNeeded(const char* databaseDirectory, int& status,
                                          Failure& failure) {
    if (databaseDirectory == nullptr) {
        return PlatformElevation::NotNeeded;
    }
    DWORD writeError = folderWriteCheck(databaseDirectory);
    if (!elevatedRunCalledFor(writeError, processIsElevated())) {
        return PlatformElevation::NotNeeded;
    }
    wchar_t program[widePathSize];
    DWORD length = GetModuleFileNameW(nullptr, program, static_cast<DWORD>(widePathSize));
    if (length == 0 || length >= widePathSize) {
        logLine("No elevated run could be started: the program's own name is too long.");
        return PlatformElevation::NotNeeded;
    }
    logLine(
        "The database folder '%s' cannot be written with the user's rights: the program "
        "starts again with administrator rights.",
        ansiAsUtf8(databaseDirectory).text);
    return runElevated(program, rememberedTail, status, failure);
}
