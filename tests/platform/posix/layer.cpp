// The Linux layer's fixture for the cases every layer passes: the scratch folder is C:\scratch
// of a scratch Wine prefix in the build tree, and causes name a file by its Windows path and
// the host path it maps to through the prefix's drive link.
#include "platform/contract/layer.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "descriptors.h"
#include "owners.h"
#include "prefix.h"
#include "support/scratch_drive.h"

namespace {

constexpr const char* scratchWindows = "C:\\scratch";

struct LayerState {
    std::string root;     // the scratch prefix's folder, removed at the end
    std::string scratch;  // host path of C:\scratch
    std::string mapped;   // the same as the layer maps it: through dosdevices/c:
    std::string savedFolder;
    std::optional<std::string> savedTmpdir;
    bool tmpdirChanged = false;
    bool accountsChanged = false;
    void* unreadable = nullptr;
    std::size_t unreadableSize = 0;
    std::vector<int> opened;  // by layerHold and the like
};

LayerState state;

std::string withSlashes(std::string name) {
    for (char& c : name) {
        if (c == '\\') {
            c = '/';
        }
    }
    while (!name.empty() && name.back() == '/') {
        name.pop_back();
    }
    return name;
}

std::string hostOf(const std::string& name) {
    return name.empty() ? state.scratch : state.scratch + "/" + withSlashes(name);
}

std::string mappedOf(const std::string& name) {
    return name.empty() ? state.mapped : state.mapped + "/" + withSlashes(name);
}

// For a run as root, whose log falls back to root's home: the system's account list with that
// home made `folder`, so that the machine's own is never written.
bool giveRootTheHome(const std::string& folder) {
    std::string users;
    setpwent();
    while (const passwd* account = getpwent()) {
        users += std::string(account->pw_name) + ":x:" + std::to_string(account->pw_uid) + ":" +
                 std::to_string(account->pw_gid) + ":" + account->pw_gecos + ":" +
                 (account->pw_uid == 0 ? folder : std::string(account->pw_dir)) + ":" +
                 account->pw_shell + "\n";
    }
    endpwent();
    std::string groups;
    setgrent();
    while (const group* entry = getgrent()) {
        groups += std::string(entry->gr_name) + ":x:" + std::to_string(entry->gr_gid) + ":";
        for (char** member = entry->gr_mem; *member != nullptr; ++member) {
            groups += (member == entry->gr_mem ? "" : ",") + std::string(*member);
        }
        groups += "\n";
    }
    endgrent();
    const std::string passwdFile = state.root + "/passwd";
    const std::string groupFile = state.root + "/group";
    if (!writeTextFile(passwdFile, users) || !writeTextFile(groupFile, groups)) {
        return false;
    }
    setAccountFiles(passwdFile.c_str(), groupFile.c_str());
    state.accountsChanged = true;
    return true;
}

}  // namespace

bool layerSetUp(const char*, std::string& why) {
    state = LayerState{};
    state.root = makeScratchFolder(".", "contract");
    if (state.root.empty() || !makePrefix(state.root)) {
        why = "no scratch prefix in the build tree";
        return false;
    }
    const std::string prefix = state.root + "/prefix";
    if (setenv("WINEPREFIX", prefix.c_str(), 1) != 0) {
        why = "WINEPREFIX cannot be set";
        return false;
    }
    // The path mapping uses the prefix the key was opened in; no key is opened here.
    setChosenPrefix(prefix.c_str());
    state.scratch = prefix + "/drive_c/scratch";
    state.mapped = prefix + "/dosdevices/c:/scratch";
    state.savedFolder = std::filesystem::current_path().string();
    if (mkdir(state.scratch.c_str(), 0755) != 0) {
        why = "no scratch folder: " + std::string(std::strerror(errno));
        return false;
    }
    return true;
}

void layerTearDown() {
    layerLetGo();
    if (!state.savedFolder.empty() && chdir(state.savedFolder.c_str()) != 0) {
        ADD_FAILURE() << "cannot go back to " << state.savedFolder;
    }
    if (state.accountsChanged) {
        setAccountFiles(nullptr, nullptr);
    }
    if (state.tmpdirChanged) {
        if (state.savedTmpdir) {
            setenv("TMPDIR", state.savedTmpdir->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    if (state.unreadable != nullptr) {
        munmap(state.unreadable, state.unreadableSize);
    }
    removeScratch(state.root);
    state = LayerState{};
}

std::string layerPath(const std::string& name) {
    return name.empty() ? scratchWindows : std::string(scratchWindows) + "\\" + name;
}

std::string layerShown(const std::string& path) {
    const std::string prefix = std::string(scratchWindows) + "\\";
    if (path.compare(0, prefix.size(), prefix) == 0) {
        return "'" + path + "' (" + mappedOf(path.substr(prefix.size())) + ")";
    }
    return "'" + path + "' (" + std::filesystem::current_path().string() + "/" + withSlashes(path) +
           ")";
}

std::string layerShownFolder(const std::string& name) {
    return "'" + mappedOf(name) + "'";
}

std::string layerShownTemporary(const std::string& name) {
    const std::string path = mappedOf(name);
    const std::size_t slash = path.rfind('/');
    return "'" + path.substr(0, slash) + "/." + path.substr(slash + 1) + ".";
}

bool layerWrite(const std::string& name, const std::string& bytes) {
    return writeTextFile(hostOf(name), bytes);
}

std::string layerRead(const std::string& name) {
    return readFile(hostOf(name));
}

bool layerMakeFolder(const std::string& name) {
    return mkdir(hostOf(name).c_str(), 0755) == 0;
}

bool layerRemove(const std::string& name) {
    return unlink(hostOf(name).c_str()) == 0 || errno == ENOENT;
}

std::vector<std::string> layerList(const std::string& name) {
    return listFolder(hostOf(name));
}

bool layerEnter(const std::string& name) {
    return chdir(hostOf(name).c_str()) == 0;
}

bool layerUseAsTemporaryFolder(const std::string& name) {
    if (!state.tmpdirChanged) {
        const char* saved = std::getenv("TMPDIR");
        if (saved != nullptr) {
            state.savedTmpdir = saved;
        }
        state.tmpdirChanged = true;
    }
    if (geteuid() == 0 && !giveRootTheHome(hostOf(name))) {
        return false;
    }
    return setenv("TMPDIR", hostOf(name).c_str(), 1) == 0;
}

bool layerMakeHardLink(const std::string& link, const std::string& target) {
    return ::link(hostOf(target).c_str(), hostOf(link).c_str()) == 0;
}

bool layerMakeSymbolicLink(const std::string& link, const std::string& target, bool) {
    return symlink(withSlashes(target).c_str(), hostOf(link).c_str()) == 0;
}

bool layerMakeAnyLink(const std::string& link, const std::string& target) {
    return layerMakeSymbolicLink(link, target, false);
}

namespace {

bool keepOpen(const std::string& name, int access) {
    int descriptor = open(hostOf(name).c_str(), access | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    state.opened.push_back(descriptor);
    return true;
}

}  // namespace

bool layerHold(const std::string& name) {
    return keepOpen(name, O_WRONLY);
}

bool layerHoldSharingDeletion(const std::string& name) {
    return keepOpen(name, O_WRONLY);
}

bool layerOpenWithoutHolding(const std::string& name) {
    return keepOpen(name, O_RDONLY);
}

void layerLetGo() {
    for (int descriptor : state.opened) {
        close(descriptor);
    }
    state.opened.clear();
}

// The immutable flag stops root too; removeScratch clears it at the end.
bool layerMakeUnremovable(const std::string& name) {
    return setImmutable(hostOf(name), true);
}

bool layerMakeFolderReadOnly(const std::string& name) {
    return setImmutable(hostOf(name), true);
}

std::vector<std::string> layerTemporaryNames() {
    // ".<target name>.XXXXXX.tmp"; the last one is made a folder.
    return {".vntq7000.dbf.Ab12Cd.tmp", ".lastupdateq7000.dbf.zzzzzz.tmp", ".a.b.000000.tmp",
            ".folder.Ab12Cd.tmp"};
}

std::vector<std::string> layerLookalikeNames() {
    return {
        "vntq7000.dbf.Ab12Cd.tmp",    // not hidden
        ".vntq7000.dbf.Ab12C.tmp",    // five characters
        ".vntq7000.dbf.Ab12Cde.tmp",  // seven
        ".vntq7000.dbf.Ab-2Cd.tmp",   // not a letter or digit
        ".vntq7000.dbf.Ab12Cd.TMP",
        ".vntq7000.dbf.Ab12Cd.tmp~",
        "..Ab12Cd.tmp",  // no name
        ".vntq7000.dbf.tmp",
    };
}

bool layerMakeStreamReadOnly(std::FILE* stream) {
    // The same file opened again for reading only, in the stream's descriptor's place.
    const std::string self = "/proc/self/fd/" + std::to_string(fileno(stream));
    int readOnly = open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (readOnly < 0) {
        return false;
    }
    bool replaced = dup2(readOnly, fileno(stream)) >= 0;
    close(readOnly);
    return replaced;
}

const char* layerUnreadable(std::size_t size) {
    if (state.unreadable != nullptr) {
        return nullptr;  // one a test
    }
    void* memory = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return nullptr;
    }
    state.unreadable = memory;
    state.unreadableSize = size;
    return static_cast<const char*>(memory);
}

const LayerCodes& layerCodes() {
    static const LayerCodes codes = {ENOENT, ENOENT, ENOENT, EEXIST, EINVAL};
    return codes;
}

std::string layerReason(unsigned long code) {
    return std::strerror(static_cast<int>(code));
}

std::vector<LayerKind> layerKindTable() {
    return {
        {ENOENT, FailureKind::NotFound},
        {ENOTDIR, FailureKind::NotFound},
        {EEXIST, FailureKind::AlreadyExists},
        {EACCES, FailureKind::AccessDenied},
        {EPERM, FailureKind::AccessDenied},
        {EROFS, FailureKind::ReadOnly},
        {ETXTBSY, FailureKind::InUse},
        {EBUSY, FailureKind::InUse},
        {ENOSPC, FailureKind::NoSpace},
        {EDQUOT, FailureKind::NoSpace},
        {EIO, FailureKind::Other},
        {EISDIR, FailureKind::Other},
        {ELOOP, FailureKind::Other},
        {0, FailureKind::Other},
    };
}

FailureKind layerKindOf(unsigned long code) {
    return failureKindOf(static_cast<int>(code));
}

void layerSetSystemFailure(Failure& failure, unsigned long code) {
    setSystemFailure(failure, static_cast<int>(code), "unable to %s '%s'", "open", "x");
}
