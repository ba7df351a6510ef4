// The Windows layer's fixture for the cases every layer passes: the scratch folder is a fresh
// folder in the system's temporary folder, and causes name a file by its Windows path alone.
#include "platform/contract/layer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "scratch.h"
#include "win32util.h"

namespace {

struct LayerState {
    std::string scratch;  // the scratch folder, without a trailing backslash
    char savedFolder[MAX_PATH] = "";
    char savedTmp[MAX_PATH] = "";
    bool tmpChanged = false;
    bool hadTmp = false;
    void* unreadable = nullptr;
    std::vector<HANDLE> opened;  // by layerHold and the like
    bool changedOnHost = false;  // a host link or an immutable flag: the host removes the scratch
};

LayerState state;

// Runs `command` through the host's shell under Wine, then waits until `marker` (a Windows path)
// is there, or gone when `there` is false: Wine hands the end back before the command has run.
bool onHost(const std::string& command, const std::string& marker, bool there) {
    runAndWait("Z:\\bin\\sh", "-c \"" + command + "\"");
    for (int attempt = 0; attempt < 100; ++attempt) {
        if ((GetFileAttributesA(marker.c_str()) != INVALID_FILE_ATTRIBUTES) == there) {
            return true;
        }
        Sleep(50);
    }
    return false;
}

bool keepOpen(const std::string& name, DWORD access, DWORD sharing) {
    HANDLE file = CreateFileA(layerPath(name).c_str(), access, sharing, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    state.opened.push_back(file);
    return true;
}

}  // namespace

bool layerSetUp(const char* test, std::string& why) {
    state = LayerState{};
    state.scratch = makeScratchFolder(test, "", why);
    if (state.scratch.empty()) {
        return false;
    }
    if (GetCurrentDirectoryA(sizeof state.savedFolder, state.savedFolder) == 0) {
        why = "no working folder";
        return false;
    }
    return true;
}

void layerTearDown() {
    layerLetGo();
    if (state.savedFolder[0] != '\0') {
        SetCurrentDirectoryA(state.savedFolder);
    }
    if (state.tmpChanged) {
        SetEnvironmentVariableA("TMP", state.hadTmp ? state.savedTmp : nullptr);
    }
    if (state.unreadable != nullptr) {
        VirtualFree(state.unreadable, 0, MEM_RELEASE);
    }
    const std::string host = state.changedOnHost ? hostPath(state.scratch) : "";
    if (!host.empty()) {
        // A host link goes as a link, never what it leads to; an immutable flag first goes.
        onHost("chattr -R -i '" + host + "' 2>/dev/null; rm -rf '" + host + "'", state.scratch,
               false);
    }
    if (!state.scratch.empty()) {
        removeTree(state.scratch);
        EXPECT_EQ(GetFileAttributesA(state.scratch.c_str()), INVALID_FILE_ATTRIBUTES)
            << state.scratch << " is left behind";
    }
    state = LayerState{};
}

std::string layerPath(const std::string& name) {
    return name.empty() ? state.scratch : state.scratch + "\\" + name;
}

std::string layerShown(const std::string& path) {
    return "'" + path + "'";
}

std::string layerShownFolder(const std::string& name) {
    return "'" + layerPath(name) + "\\'";
}

std::string layerShownTemporary(const std::string& name) {
    const std::string path = layerPath(name);
    return "'" + path.substr(0, path.rfind('\\')) + "\\rup";
}

bool layerWrite(const std::string& name, const std::string& bytes) {
    return writeWholeFile(layerPath(name), bytes);
}

std::string layerRead(const std::string& name) {
    return readWholeFile(layerPath(name));
}

bool layerMakeFolder(const std::string& name) {
    return CreateDirectoryA(layerPath(name).c_str(), nullptr) != 0;
}

bool layerRemove(const std::string& name) {
    return DeleteFileA(layerPath(name).c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
}

std::vector<std::string> layerList(const std::string& name) {
    return folderEntries(layerPath(name));
}

bool layerEnter(const std::string& name) {
    return SetCurrentDirectoryA(layerPath(name).c_str()) != 0;
}

bool layerUseAsTemporaryFolder(const std::string& name) {
    if (!state.tmpChanged) {
        DWORD length = GetEnvironmentVariableA("TMP", state.savedTmp, sizeof state.savedTmp);
        state.hadTmp = length > 0 && length < sizeof state.savedTmp;
        state.tmpChanged = true;
    }
    // GetTempPath takes TMP first.
    return SetEnvironmentVariableA("TMP", (layerPath(name) + "\\").c_str()) != 0;
}

bool layerMakeHardLink(const std::string& link, const std::string& target) {
    return CreateHardLinkA(layerPath(link).c_str(), layerPath(target).c_str(), nullptr) != 0;
}

bool layerMakeSymbolicLink(const std::string& link, const std::string& target, bool folder) {
    const std::string path = layerPath(link);
    if (!CreateSymbolicLinkA(path.c_str(), target.c_str(),
                             folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0)) {
        return false;
    }
    // Under Wine the call may make a host link, which a Windows program sees as the file itself.
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool layerMakeAnyLink(const std::string& link, const std::string& target) {
    state.changedOnHost = state.changedOnHost || underWine();
    return makeLink(layerPath(link), layerPath(target), false);
}

bool layerHold(const std::string& name) {
    return keepOpen(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
}

bool layerHoldSharingDeletion(const std::string& name) {
    return keepOpen(name, GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
}

bool layerOpenWithoutHolding(const std::string& name) {
    return keepOpen(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
}

void layerLetGo() {
    for (HANDLE file : state.opened) {
        CloseHandle(file);
    }
    state.opened.clear();
}

bool layerMakeUnremovable(const std::string& name) {
    return layerHold(name);
}

// Windows itself would need a denying entry in the folder's DACL, which Wine does not enforce;
// under Wine the host's immutable flag does it, as on Linux.
bool layerMakeFolderReadOnly(const std::string& name) {
    const std::string host = underWine() ? hostPath(layerPath(name)) : "";
    if (host.empty()) {
        return false;
    }
    state.changedOnHost = true;
    const std::string marker = state.scratch + "-immutable";
    bool made =
        onHost("chattr +i '" + host + "' && : > '" + hostPath(state.scratch) + "-immutable'",
               marker, true);
    DeleteFileA(marker.c_str());
    return made;
}

std::vector<std::string> layerTemporaryNames() {
    // "rup<1 to 8 hexadecimal digits>.tmp"; the last one is made a folder.
    return {"rup1A2B.tmp", "rup0123abcd.tmp", "rupf.tmp", "rup99.tmp"};
}

std::vector<std::string> layerLookalikeNames() {
    return {"rup.tmp",    "rupx1.tmp",  "rup123456789.tmp", "rup12.tmp.bak",
            "rup12.tmpx", "xrup12.tmp", "other.tmp",        "rup12.dbf"};
}

bool layerMakeStreamReadOnly(std::FILE* stream) {
    // The same file opened again for reading only, in the place of the stream's descriptor.
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    HANDLE readOnly = ReOpenFile(handle, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
    if (readOnly == INVALID_HANDLE_VALUE) {
        return false;
    }
    int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(readOnly), _O_RDONLY);
    if (descriptor < 0) {
        CloseHandle(readOnly);
        return false;
    }
    bool replaced = _dup2(descriptor, _fileno(stream)) == 0;
    _close(descriptor);
    return replaced;
}

const char* layerUnreadable(std::size_t size) {
    if (state.unreadable != nullptr) {
        return nullptr;  // one a test
    }
    state.unreadable = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    return static_cast<const char*>(state.unreadable);
}

const LayerCodes& layerCodes() {
    static const LayerCodes codes = {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
                                     ERROR_FILE_NOT_FOUND, ERROR_ALREADY_EXISTS,
                                     ERROR_INVALID_PARAMETER};
    return codes;
}

std::string layerReason(unsigned long code) {
    char text[512];
    systemErrorText(static_cast<DWORD>(code), text, sizeof text);
    return text;
}

std::vector<LayerKind> layerKindTable() {
    return {
        {ERROR_FILE_NOT_FOUND, FailureKind::NotFound},
        {ERROR_PATH_NOT_FOUND, FailureKind::NotFound},
        {ERROR_FILE_EXISTS, FailureKind::AlreadyExists},
        {ERROR_ALREADY_EXISTS, FailureKind::AlreadyExists},
        {ERROR_ACCESS_DENIED, FailureKind::AccessDenied},
        {ERROR_WRITE_PROTECT, FailureKind::ReadOnly},
        {ERROR_SHARING_VIOLATION, FailureKind::InUse},
        {ERROR_LOCK_VIOLATION, FailureKind::InUse},
        {ERROR_DISK_FULL, FailureKind::NoSpace},
        {ERROR_HANDLE_DISK_FULL, FailureKind::NoSpace},
        {ERROR_CANCELLED, FailureKind::Other},
        {ERROR_INVALID_NAME, FailureKind::Other},
    };
}

FailureKind layerKindOf(unsigned long code) {
    return failureKindOf(static_cast<DWORD>(code));
}

void layerSetSystemFailure(Failure& failure, unsigned long code) {
    setSystemFailure(failure, static_cast<DWORD>(code), "unable to open '%s'", "x");
}
