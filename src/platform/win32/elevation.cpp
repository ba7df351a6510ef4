// Administrator rights only when the database folder needs them.
//
// The program asks for no rights up front (asInvoker). A game installed where its user may
// write is updated with the user's own rights. When the folder refuses the user (a game under
// Program Files), the program starts itself again through the consent prompt and waits for
// that run, which does the update and shows its box; this process only hands its exit status
// on. An elevated process never starts another, so there is at most one prompt.
//
// An elevated run works with administrator rights on names a standard user may have set up:
// the download folder, and folders on the way to the game's db folder. So no elevated run is
// started where the program's own folder is still in the DLL search; every run whose token is
// elevated (started by this program or not) refuses a db folder reached through a link of the
// user's, or with a folder missing on the way, and holds the folders on the way open so that
// none can be swapped while it works; a working folder on a mapped drive, which the elevated
// process would not see, is handed over by its UNC name.
#include "elevation.h"

#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <windows.h>
#include <winnetwk.h>

#include <cwchar>

#include "guards.h"
#include "runlog/runlog.h"
#include "win32util.h"

namespace {

const char* rememberedTail = "";
bool safeDllSearch = false;

// The folders holdDatabaseFolders keeps open: a path of platformPathSize bytes has fewer.
constexpr std::size_t maxHeldFolders = platformPathSize / 2;
HANDLE heldFolders[maxHeldFolders];
std::size_t heldCount = 0;

// Where the path's own folders start: after "C:\", or after "\\server\share\" (and the same
// with "\\?\" and "\\?\UNC\" before them). 0 when the path has no root of either form.
std::size_t rootLength(const wchar_t* path) {
    const wchar_t* rest = path;
    bool unc = false;
    if (std::wcsncmp(rest, L"\\\\?\\UNC\\", 8) == 0) {
        rest += 8;
        unc = true;
    } else if (std::wcsncmp(rest, L"\\\\?\\", 4) == 0) {
        rest += 4;
    } else if (rest[0] == L'\\' && rest[1] == L'\\') {
        rest += 2;
        unc = true;
    }
    if (!unc) {
        bool drive =
            ((rest[0] >= L'A' && rest[0] <= L'Z') || (rest[0] >= L'a' && rest[0] <= L'z')) &&
            rest[1] == L':' && rest[2] == L'\\';
        return drive ? static_cast<std::size_t>(rest + 3 - path) : 0;
    }
    // server, then share
    for (int part = 0; part < 2; ++part) {
        const wchar_t* separator = std::wcschr(rest, L'\\');
        if (separator == nullptr || separator == rest) {
            return 0;
        }
        rest = separator + 1;
    }
    return static_cast<std::size_t>(rest - path);
}

// Opens one folder on the way to the database folder, itself and not what a link in its place
// leads to. Listing access makes the open count in the sharing checks, so that leaving out
// FILE_SHARE_DELETE keeps everybody from renaming or removing the folder while it is held.
HANDLE openFolderToHold(const wchar_t* folder) {
    return CreateFileW(folder, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Whether the folder open as `handle` (the name `folder` itself, not a link's target) is
// another one than its name says: its final path, left in `actual`, is not its parent's,
// followed through any link, and its own name. That is how a host link shows under Wine, which
// opens its target. False when it cannot be told, with GetLastError set.
bool leadsElsewhere(HANDLE handle, const wchar_t* folder, bool& elsewhere, wchar_t* actual) {
    const wchar_t* separator = std::wcsrchr(folder, L'\\');
    if (separator == nullptr || separator[1] == L'\0') {
        SetLastError(ERROR_BAD_PATHNAME);
        return false;
    }
    wchar_t parent[widePathSize];
    std::size_t parentLength = static_cast<std::size_t>(separator - folder);
    // The root keeps its backslash: "C:\".
    std::size_t kept =
        parentLength > 0 && folder[parentLength - 1] == L':' ? parentLength + 1 : parentLength;
    std::wmemcpy(parent, folder, kept);
    parent[kept] = L'\0';
    HANDLE parentHandle = CreateFileW(parent, FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    wchar_t parentFinal[widePathSize];
    bool known = parentHandle != INVALID_HANDLE_VALUE &&
                 finalPathOf(parentHandle, parentFinal, widePathSize);
    DWORD error = GetLastError();
    if (parentHandle != INVALID_HANDLE_VALUE) {
        CloseHandle(parentHandle);
    }
    if (!known || !finalPathOf(handle, actual, widePathSize)) {
        SetLastError(known ? GetLastError() : error);
        return false;
    }
    // The name in its long form: the final path never has a short (8.3) one.
    const wchar_t* name = separator + 1;
    wchar_t longPath[widePathSize];
    DWORD longLength = GetLongPathNameW(folder, longPath, static_cast<DWORD>(widePathSize));
    if (longLength > 0 && longLength < widePathSize) {
        const wchar_t* longSeparator = std::wcsrchr(longPath, L'\\');
        if (longSeparator != nullptr && longSeparator[1] != L'\0') {
            name = longSeparator + 1;
        }
    }
    std::size_t finalLength = std::wcslen(parentFinal);
    wchar_t expected[widePathSize];
    int written =
        std::swprintf(expected, widePathSize, L"%ls%ls%ls", parentFinal,
                      finalLength > 0 && parentFinal[finalLength - 1] == L'\\' ? L"" : L"\\", name);
    if (written < 0) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    elsewhere = !samePathIgnoringCase(actual, expected);
    return true;
}

// Whether this process runs under Wine: its ntdll, which a process always loads from the
// system, is Wine's. No file a user can place changes that answer on Windows.
bool runsUnderWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Whether `path` (a final path without its "\\?\") starts with a drive letter: "D:\".
bool startsWithADrive(const wchar_t* path) {
    return ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
           path[1] == L':' && path[2] == L'\\';
}

}  // namespace

void rememberCommandLineTail(const char* tail) {
    rememberedTail = tail != nullptr ? tail : "";
}

void rememberSafeDllSearch(bool set) {
    safeDllSearch = set;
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
    static wchar_t parameters[32768];
    wchar_t directory[widePathSize];
    if (!ansiToWide(tail, parameters, sizeof parameters / sizeof parameters[0])) {
        parameters[0] = L'\0';
    }
    DWORD directoryLength = GetCurrentDirectoryW(static_cast<DWORD>(widePathSize), directory);
    if (directoryLength == 0 || directoryLength >= widePathSize) {
        logLine("No elevated run could be started: the working folder's name is too long.");
        return PlatformElevation::NotNeeded;
    }
    // The elevated process does not see this user's mapped drives: it gets the share's name.
    wchar_t universal[widePathSize];
    if (universalPathOf(directory, universal, widePathSize)) {
        logLine("The working folder '%s' is on a network drive: the elevated run gets it as '%s'.",
                wideAsUtf8(directory).text, wideAsUtf8(universal).text);
        std::wcscpy(directory, universal);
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
    // Any elevated run, whoever started it: the folders it is to write in must be the ones they
    // seem. The token says so; nothing a user could make or leave out (a named object, an
    // argument) decides it.
    bool elevated = processIsElevated();
    if (elevated && !holdDatabaseFolders(databaseDirectory, failure)) {
        return PlatformElevation::Declined;
    }
    DWORD writeError = folderWriteCheck(databaseDirectory);
    if (!elevatedRunCalledFor(writeError, elevated)) {
        return PlatformElevation::NotNeeded;
    }
    if (!safeDllSearch) {
        setFailure(failure, FailureKind::Other, 0,
                   "unable to start the program with administrator rights: this system cannot "
                   "keep the program's own folder out of the DLL search (SetDefaultDllDirectories "
                   "is missing; Windows 7 needs update KB2533623), so a DLL planted beside it "
                   "could run with those rights");
        return PlatformElevation::Declined;
    }
    wchar_t program[widePathSize];
    DWORD length = GetModuleFileNameW(nullptr, program, static_cast<DWORD>(widePathSize));
    if (length == 0 || length >= widePathSize) {
        logLine("No elevated run could be started: the program's own name is too long.");
        return PlatformElevation::NotNeeded;
    }
    // The program sits on the working folder's drive, mapped as well.
    wchar_t universal[widePathSize];
    if (universalPathOf(program, universal, widePathSize)) {
        std::wcscpy(program, universal);
    }
    logLine(
        "The database folder '%s' cannot be written with the user's rights: the program "
        "starts again with administrator rights.",
        ansiAsUtf8(databaseDirectory).text);
    return runElevated(program, rememberedTail, status, failure);
}

// ---- The elevated run's folders ------------------------------------------------------------

OwnerKind ownerKindOf(PSID owner) {
    if (owner == nullptr || !IsValidSid(owner)) {
        return OwnerKind::Other;
    }
    if (IsWellKnownSid(owner, WinLocalSystemSid)) {
        return OwnerKind::System;
    }
    if (IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) {
        return OwnerKind::Administrators;
    }
    PSID installer = nullptr;
    bool isInstaller = false;
    if (ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                               &installer)) {
        isInstaller = EqualSid(owner, installer) != 0;
        LocalFree(installer);
    }
    return isInstaller ? OwnerKind::TrustedInstaller : OwnerKind::Other;
}

// Wine 8 cannot open a host symbolic link itself, nor tell who owns it on the host: what it
// shows of one is in elevation.h. Its elevation is no boundary either: every token says
// elevated, and a run has the host rights of the user who started it, elevated or not, so a
// host link takes it nowhere the same run could not go unelevated. So host links are used, as
// Wine uses them, so long as they lead to a folder on one of the prefix's drives (the run names
// its files by their folder's drive path; Wine gives a target outside every drive as
// "\\?\unix\..."). On Windows none of this can hold: ntdll is the system's, so underWine is
// false; and a name listed as a reparse point opens, with FILE_FLAG_OPEN_REPARSE_POINT, as that
// reparse point, which the walk holds without sharing deletion before it reads the name's
// attributes, so the name cannot be swapped in between.
bool isWineHostLink(const FolderOnTheWay& folder) {
    return folder.underWine && folder.nameAttributes != INVALID_FILE_ATTRIBUTES &&
           (folder.nameAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           (folder.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && folder.leadsElsewhere;
}

bool folderLinkRefused(const FolderOnTheWay& folder) {
    if (folder.owner != OwnerKind::Other) {
        return false;
    }
    // A reparse point that stands for another name is a link, under Wine as well (a later Wine
    // may make real ones).
    if (isNameSurrogateTag(folder.attributes, folder.reparseTag)) {
        return true;
    }
    return folder.leadsElsewhere && !(isWineHostLink(folder) && folder.targetOnADrive);
}

void releaseDatabaseFolders() {
    while (heldCount > 0) {
        CloseHandle(heldFolders[--heldCount]);
    }
}

bool holdDatabaseFolders(const char* databaseDirectory, Failure& failure) {
    wchar_t wide[widePathSize];
    wchar_t full[widePathSize];
    DWORD length = 0;
    if (databaseDirectory != nullptr && ansiToWide(databaseDirectory, wide, widePathSize)) {
        length = GetFullPathNameW(wide, static_cast<DWORD>(widePathSize), full, nullptr);
    }
    if (length == 0 || length >= widePathSize) {
        setFailure(failure, FailureKind::Other, 0,
                   "unable to check the folders of '%s': the name is not a folder's",
                   databaseDirectory != nullptr ? ansiAsUtf8(databaseDirectory).text : "");
        return false;
    }
    if (full[length - 1] != L'\\' && length + 1 < widePathSize) {
        full[length++] = L'\\';
        full[length] = L'\0';
    }
    releaseDatabaseFolders();
    const bool underWine = runsUnderWine();
    // Each folder from the top down, without its backslash: "C:\Games", "C:\Games\Vintrel"...
    for (std::size_t end = rootLength(full); end > 0 && end < length; ++end) {
        if (full[end] != L'\\') {
            continue;
        }
        wchar_t folder[widePathSize];
        std::wmemcpy(folder, full, end);
        folder[end] = L'\0';
        HANDLE handle = openFolderToHold(folder);
        if (handle == INVALID_HANDLE_VALUE) {
            // A missing folder too: nothing below it can be held, and whoever may make it could
            // make it a link once this walk has passed.
            DWORD error = GetLastError();
            releaseDatabaseFolders();
            setSystemFailure(failure, error, "unable to hold the folder '%s' for the elevated run",
                             wideAsUtf8(folder).text);
            return false;
        }
        FILE_ATTRIBUTE_TAG_INFO tag;
        wchar_t actual[widePathSize] = L"";
        FolderOnTheWay seen = {};
        bool read = GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
                    leadsElsewhere(handle, folder, seen.leadsElsewhere, actual);
        DWORD error = GetLastError();
        if (!read) {
            CloseHandle(handle);
            releaseDatabaseFolders();
            setSystemFailure(failure, error, "unable to check the folder '%s'",
                             wideAsUtf8(folder).text);
            return false;
        }
        seen.attributes = tag.FileAttributes;
        seen.reparseTag = tag.ReparseTag;
        seen.nameAttributes = GetFileAttributesW(folder);  // the name, now that it is held
        seen.targetOnADrive = startsWithADrive(actual);
        seen.underWine = underWine;
        seen.owner = OwnerKind::Other;  // an owner that cannot be read is nobody's own
        if (seen.leadsElsewhere || isNameSurrogateTag(seen.attributes, seen.reparseTag)) {
            PSID ownerSid = nullptr;
            PSECURITY_DESCRIPTOR descriptor = nullptr;
            if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &ownerSid,
                                nullptr, nullptr, nullptr, &descriptor) == ERROR_SUCCESS) {
                seen.owner = ownerKindOf(ownerSid);
                LocalFree(descriptor);
            }
        }
        if (folderLinkRefused(seen)) {
            CloseHandle(handle);
            releaseDatabaseFolders();
            if (isWineHostLink(seen)) {
                setFailure(failure, FailureKind::AccessDenied, 0,
                           "unable to use the folder '%s': it is a link of the host's to '%s', "
                           "outside every drive of this Wine prefix",
                           wideAsUtf8(folder).text, wideAsUtf8(actual).text);
            } else {
                setFailure(failure, FailureKind::AccessDenied, 0,
                           "unable to use the folder '%s' with administrator rights: it is a "
                           "link that neither the system nor the administrators made",
                           wideAsUtf8(folder).text);
            }
            return false;
        }
        if (heldCount == maxHeldFolders) {
            CloseHandle(handle);
            releaseDatabaseFolders();
            setFailure(failure, FailureKind::Other, 0,
                       "unable to check the folders of '%s': too many", wideAsUtf8(full).text);
            return false;
        }
        if (isWineHostLink(seen)) {
            logLine("The folder '%s' is a link of the host's to '%s' (Wine): the run works there.",
                    wideAsUtf8(folder).text, wideAsUtf8(actual).text);
        }
        heldFolders[heldCount++] = handle;
    }
    return true;
}

// ---- Mapped drives --------------------------------------------------------------------------

bool universalPathOf(const wchar_t* path, wchar_t* out, std::size_t size) {
    if (path == nullptr || path[0] == L'\0' || path[1] != L':') {
        return false;
    }
    wchar_t root[4] = {path[0], L':', L'\\', L'\0'};
    if (GetDriveTypeW(root) != DRIVE_REMOTE) {
        return false;
    }
    // UNIVERSAL_NAME_INFOW and the text it points to, in one buffer.
    alignas(UNIVERSAL_NAME_INFOW) unsigned char
        buffer[sizeof(UNIVERSAL_NAME_INFOW) + widePathSize * sizeof(wchar_t)];
    DWORD bufferSize = sizeof buffer;
    if (WNetGetUniversalNameW(path, UNIVERSAL_NAME_INFO_LEVEL, buffer, &bufferSize) != NO_ERROR) {
        return false;
    }
    const wchar_t* name = reinterpret_cast<UNIVERSAL_NAME_INFOW*>(buffer)->lpUniversalName;
    if (name == nullptr || std::wcslen(name) >= size) {
        return false;
    }
    std::wcscpy(out, name);
    return true;
}
