// The layer's tests name files by Windows paths; the seam takes a held folder and one name.
// These open the folder of a path for the one call and let go of it again, so a test reads as
// the operation it checks. A folder that cannot be opened fails the call with that cause.
#ifndef ROSTERUPDATE_TESTS_PLATFORM_POSIX_HELD_H
#define ROSTERUPDATE_TESTS_PLATFORM_POSIX_HELD_H

#include <cstdio>
#include <memory>
#include <string>

#include "platform/platform.h"

struct FolderCloser {
    void operator()(PlatformFolder* folder) const {
        platformCloseFolder(folder);
    }
};
using HeldFolder = std::unique_ptr<PlatformFolder, FolderCloser>;

inline HeldFolder holdFolder(const std::string& directory, Failure& failure) {
    return HeldFolder(platformOpenFolder(directory.c_str(), failure));
}

// "C:\dir\name" as "C:\dir\" and "name"; a bare name is in the working folder ("").
struct SplitPath {
    std::string folder;
    std::string name;
};

inline SplitPath splitPath(const std::string& path) {
    std::size_t at = path.find_last_of("\\/");
    if (at == std::string::npos) {
        return {"", path};
    }
    return {path.substr(0, at + 1), path.substr(at + 1)};
}

// The folder of `path` held, with its last name.
struct HeldName {
    HeldFolder folder;
    std::string name;
};

inline HeldName holdFolderOf(const std::string& path, Failure& failure) {
    SplitPath split = splitPath(path);
    return {holdFolder(split.folder, failure), split.name};
}

inline std::FILE* openByPath(const std::string& path, const char* mode, Failure& failure) {
    HeldName file = holdFolderOf(path, failure);
    return file.folder ? platformOpenStream(file.folder.get(), file.name.c_str(), mode, failure)
                       : nullptr;
}

inline bool lookUpByPath(const std::string& path, PlatformEntry& entry, Failure& failure) {
    entry = PlatformEntry{PlatformEntryKind::None, 0, 0, 0, 0, 0};
    HeldName file = holdFolderOf(path, failure);
    return file.folder && platformLookUp(file.folder.get(), file.name.c_str(), entry, failure);
}

// What the name of `path` holds; Other when that could not be told.
inline PlatformEntryKind kindByPath(const std::string& path) {
    Failure failure;
    PlatformEntry entry;
    return lookUpByPath(path, entry, failure) ? entry.kind : PlatformEntryKind::Other;
}

inline bool copyByPath(const std::string& source, const std::string& target, bool failIfExists,
                       Failure& failure) {
    HeldName from = holdFolderOf(source, failure);
    if (!from.folder) {
        return false;
    }
    HeldName to = holdFolderOf(target, failure);
    return to.folder && platformCopyFile(from.folder.get(), from.name.c_str(), to.folder.get(),
                                         to.name.c_str(), failIfExists, failure);
}

inline bool renameByPath(const std::string& source, const std::string& target, Failure& failure) {
    HeldName from = holdFolderOf(source, failure);
    if (!from.folder) {
        return false;
    }
    HeldName to = holdFolderOf(target, failure);
    return to.folder && platformRenameFile(from.folder.get(), from.name.c_str(), to.folder.get(),
                                           to.name.c_str(), failure);
}

// Both paths in one folder, as the seam takes them.
inline bool replaceByPath(const std::string& source, const std::string& target, Failure& failure) {
    HeldName from = holdFolderOf(source, failure);
    return from.folder && platformReplaceFile(from.folder.get(), from.name.c_str(),
                                              splitPath(target).name.c_str(), failure);
}

inline bool deleteByPath(const std::string& path, Failure& failure) {
    HeldName file = holdFolderOf(path, failure);
    return file.folder && platformDeleteFile(file.folder.get(), file.name.c_str(), failure);
}

inline bool syncByPath(const std::string& directory, Failure& failure) {
    HeldFolder folder = holdFolder(directory, failure);
    return folder && platformSyncFolder(folder.get(), failure);
}

inline bool countByPath(const std::string& directory, const char* name, int& count,
                        Failure& failure) {
    count = 0;
    HeldFolder folder = holdFolder(directory, failure);
    return folder && platformCountSpellings(folder.get(), name, count, failure);
}

// Nothing happens where the folder cannot be opened, as with a folder that cannot be read.
inline void removeLeftoversByPath(const std::string& directory) {
    Failure ignored;
    HeldFolder folder = holdFolder(directory, ignored);
    platformRemoveLeftovers(folder.get());
}

// The lock outlives the folder it was taken on: it holds a descriptor of its own.
inline PlatformFolderLock* lockByPath(const std::string& directory, int waitMilliseconds,
                                      Failure& failure) {
    HeldFolder folder = holdFolder(directory, failure);
    return folder ? platformLockFolder(folder.get(), waitMilliseconds, failure) : nullptr;
}

inline bool findWriterByPath(const std::string& path, bool& found, PlatformProcess& writer,
                             Failure& failure) {
    found = false;
    HeldName file = holdFolderOf(path, failure);
    return file.folder &&
           platformFindWriter(file.folder.get(), file.name.c_str(), found, writer, failure);
}

#endif
