// POSIX access lists in the kernel's binary form (the value of system.posix_acl_access), for
// tests that give a file or folder one without any ACL tool.
#ifndef ROSTERUPDATE_TESTS_SUPPORT_ACCESS_LIST_H
#define ROSTERUPDATE_TESTS_SUPPORT_ACCESS_LIST_H

#include <sys/xattr.h>

#include <algorithm>
#include <string>
#include <vector>

// One entry: its tag (owner 0x01, named user 0x02, owning group 0x04, named group 0x08, mask
// 0x10, other 0x20), its permissions (read 4, write 2, run 1) and the named user's or group's id.
struct AccessEntry {
    unsigned short tag;
    unsigned short permissions;
    unsigned id = 0xFFFFFFFF;
};

// The list's bytes, its entries in the order the kernel requires (by tag, then id).
inline std::string accessListBytes(std::vector<AccessEntry> entries) {
    std::sort(entries.begin(), entries.end(), [](const AccessEntry& a, const AccessEntry& b) {
        return a.tag != b.tag ? a.tag < b.tag : a.id < b.id;
    });
    std::string bytes("\x02\x00\x00\x00", 4);
    for (const AccessEntry& e : entries) {
        const unsigned char raw[8] = {static_cast<unsigned char>(e.tag),
                                      static_cast<unsigned char>(e.tag >> 8),
                                      static_cast<unsigned char>(e.permissions),
                                      static_cast<unsigned char>(e.permissions >> 8),
                                      static_cast<unsigned char>(e.id),
                                      static_cast<unsigned char>(e.id >> 8),
                                      static_cast<unsigned char>(e.id >> 16),
                                      static_cast<unsigned char>(e.id >> 24)};
        bytes.append(reinterpret_cast<const char*>(raw), sizeof raw);
    }
    return bytes;
}

// Owner rwx, owning group and others r-x, and `named` (a named user or group entry) with the
// mask rwx: the list `setfacl -m u:ID:rwx` (or g:) gives a 0755 folder.
inline std::string accessListGranting(unsigned short tag, unsigned id,
                                      unsigned short permissions = 7) {
    return accessListBytes({{0x01, 7}, {tag, permissions, id}, {0x04, 5}, {0x10, 7}, {0x20, 5}});
}

// Gives `path` the list `bytes`; false, with errno, when the file system refuses it.
inline bool setAccessList(const std::string& path, const std::string& bytes) {
    return ::setxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) == 0;
}

#endif
