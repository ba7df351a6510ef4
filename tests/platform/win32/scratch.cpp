#include "scratch.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

void removeTree(const std::string& path) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return;
    }
    // A link or junction goes by itself; what it leads to is not ours.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        WIN32_FIND_DATAA entry;
        HANDLE search = FindFirstFileA((path + "\\*").c_str(), &entry);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                std::string name = entry.cFileName;
                if (name != "." && name != "..") {
                    removeTree(path + "\\" + name);
                }
            } while (FindNextFileA(search, &entry));
            FindClose(search);
        }
        // A process this test started may hold the folder as its working folder for a moment
        // after it has been waited for (Wine lets it go once the process is quite gone).
        for (int wait = 0; !RemoveDirectoryA(path.c_str()) &&
                           GetLastError() == ERROR_SHARING_VIOLATION && wait < 100;
             ++wait) {
            Sleep(50);
        }
        return;
    }
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!DeleteFileA(path.c_str())) {
        RemoveDirectoryA(path.c_str());
    }
}

std::string makeScratchFolder(const char* test, const std::string& base, std::string& why) {
    // The process id and the time, to the tenth of a microsecond: a later run whose process
    // gets the same id does not meet a folder an earlier one left.
    char temporary[MAX_PATH];
    if (base.empty() && GetTempPathA(sizeof temporary, temporary) == 0) {
        why = "no temporary folder";
        return "";
    }
    const std::string folderBase = base.empty() ? std::string(temporary) : base + "\\";
    for (int attempt = 0; attempt < 10; ++attempt) {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        char unique[64];
        std::snprintf(unique, sizeof unique, "_%lu_%08lx%08lx_%d",
                      static_cast<unsigned long>(GetCurrentProcessId()),
                      static_cast<unsigned long>(now.dwHighDateTime),
                      static_cast<unsigned long>(now.dwLowDateTime), attempt);
        std::string folder = folderBase + "rup_test_" + test + unique;
        if (CreateDirectoryA(folder.c_str(), nullptr)) {
            return folder;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            why = "cannot make " + folder + " (error " + std::to_string(GetLastError()) + ")";
            return "";
        }
    }
    why = "no free name for a scratch folder";
    return "";
}

bool writeWholeFile(const std::string& path, const std::string& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

std::string readWholeFile(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return "<missing>";
    }
    std::string bytes;
    char chunk[65536];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        bytes.append(chunk, got);
    }
    std::fclose(file);
    return bytes;
}

std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        std::string found = entry.cFileName;
        if (found != "." && found != "..") {
            names.push_back(found);
        }
    } while (FindNextFileA(search, &entry));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

bool underWine() {
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

std::string hostPath(const std::string& path) {
    using UnixName = char*(__cdecl*)(const wchar_t*);
    UnixName unixName = reinterpret_cast<UnixName>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    wchar_t wide[MAX_PATH];
    if (unixName == nullptr ||
        MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide, MAX_PATH) == 0) {
        return "";
    }
    char* name = unixName(wide);
    if (name == nullptr) {
        return "";
    }
    std::string result = name;
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

unsigned long runAndWait(const std::string& program, const std::string& arguments) {
    std::string line = "\"" + program + "\" " + arguments;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(program.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        return 12345;
    }
    WaitForSingleObject(process.hProcess, 20000);
    DWORD code = 12345;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return code;
}

bool makeLink(const std::string& link, const std::string& target, bool folder) {
    if (underWine()) {
        std::string hostTarget = hostPath(target);
        std::string hostLink = hostPath(link);
        if (hostTarget.empty() || hostLink.empty()) {
            return false;
        }
        runAndWait("Z:\\bin\\ln", "-s \"" + hostTarget + "\" \"" + hostLink + "\"");
    } else if (!CreateSymbolicLinkA(link.c_str(), target.c_str(),
                                    (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        return false;
    }
    // A link to nothing shows in a listing all the same.
    for (int attempt = 0; attempt < 100; ++attempt) {
        WIN32_FIND_DATAA entry;
        HANDLE search = FindFirstFileA(link.c_str(), &entry);
        if (search != INVALID_HANDLE_VALUE) {
            FindClose(search);
            return true;
        }
        Sleep(50);
    }
    return false;
}

void ScratchFolderTest::SetUp() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string why;
    folder = makeScratchFolder(info->name(), "", why);
    ASSERT_FALSE(folder.empty()) << why;
}

void ScratchFolderTest::TearDown() {
    if (folder.empty()) {
        return;
    }
    if (!underWine()) {
        removeTree(folder);
        return;
    }
    std::string host = hostPath(folder);
    if (host.empty()) {
        removeTree(folder);
        return;
    }
    runAndWait("Z:\\bin\\rm", "-rf \"" + host + "\"");
    // Gone by the next test, though Wine came back before the host had removed it.
    for (int wait = 0; wait < 100 && GetFileAttributesA(folder.c_str()) != INVALID_FILE_ATTRIBUTES;
         ++wait) {
        Sleep(50);
    }
}

std::string folderPart(const std::string& path) {
    std::size_t separator = path.rfind('\\');
    return separator == std::string::npos ? "" : path.substr(0, separator);
}

std::string namePart(const std::string& path) {
    std::size_t separator = path.rfind('\\');
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

namespace {

// Holds the folder of `path` in `held`, or passes on why it could not.
bool heldOk(const HeldFolder& held, Failure& failure) {
    if (held.folder == nullptr) {
        failure = held.failure;
        return false;
    }
    return true;
}

}  // namespace

bool copyByPath(const std::string& source, const std::string& target, bool failIfExists,
                Failure& failure) {
    HeldFolder from(folderPart(source));
    HeldFolder to(folderPart(target));
    return heldOk(from, failure) && heldOk(to, failure) &&
           platformCopyFile(from.folder, namePart(source).c_str(), to.folder,
                            namePart(target).c_str(), failIfExists, failure);
}

bool renameByPath(const std::string& from, const std::string& to, Failure& failure) {
    HeldFolder source(folderPart(from));
    HeldFolder target(folderPart(to));
    return heldOk(source, failure) && heldOk(target, failure) &&
           platformRenameFile(source.folder, namePart(from).c_str(), target.folder,
                              namePart(to).c_str(), failure);
}

bool replaceByPath(const std::string& from, const std::string& to, Failure& failure) {
    HeldFolder held(folderPart(from));
    return heldOk(held, failure) &&
           platformReplaceFile(held.folder, namePart(from).c_str(), namePart(to).c_str(), failure);
}

std::FILE* openByPath(const std::string& path, const char* mode, Failure& failure) {
    HeldFolder held(folderPart(path));
    return heldOk(held, failure)
               ? platformOpenStream(held.folder, namePart(path).c_str(), mode, failure)
               : nullptr;
}

PlatformFolderLock* lockByPath(const std::string& directory, int waitMilliseconds,
                               Failure& failure) {
    HeldFolder held(directory);
    return heldOk(held, failure) ? platformLockFolder(held.folder, waitMilliseconds, failure)
                                 : nullptr;
}
