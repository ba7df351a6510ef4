#include "hostpaths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "descriptors.h"
#include "platform/platform.h"

int createCopyTemporary(const char* folder, const char* name, char* temporary) {
    int written = std::snprintf(temporary, hostPathSize, "%s/%s%s%s", folder, temporaryPrefix, name,
                                temporarySuffix);
    if (written < 0 || static_cast<std::size_t>(written) >= hostPathSize) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // Not through retryInterrupted: a failed mkostemps has already used up the template.
    // 4: ".tmp" follows the X's that it fills in.
    return mkostemps(temporary, 4, O_CLOEXEC);
}

const char* splitHostPath(const char* path, char* folder) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        std::strcpy(folder, ".");
        return path;
    }
    if (slash == path) {
        std::strcpy(folder, "/");
    } else {
        std::size_t length = static_cast<std::size_t>(slash - path);
        std::memcpy(folder, path, length);
        folder[length] = '\0';
    }
    return slash + 1;
}

PathText describePath(const char* windowsPath, const char* hostPath) {
    char folder[hostPathSize] = "";
    if (hostPath[0] != '/' && getcwd(folder, sizeof folder) == nullptr) {
        folder[0] = '\0';
    }
    if (std::strcmp(hostPath, ".") == 0 && folder[0] != '\0') {
        hostPath = "";  // the working folder itself
    }
    const char* separator = folder[0] != '\0' && hostPath[0] != '\0' ? "/" : "";
    const ShownPath host = shownHostPath(hostPath);
    PathText described;
    if (windowsPath != nullptr) {
        std::snprintf(described.text, sizeof described.text, "'%s' (%s%s%s)",
                      platformPathText(windowsPath).text, folder, separator, host.text);
    } else {
        std::snprintf(described.text, sizeof described.text, "'%s%s%s'", folder, separator,
                      host.text);
    }
    return described;
}

bool mapRunPath(const char* windowsPath, char* hostPath, const char* what, Failure& failure) {
    if (windowsPath == nullptr) {
        setSystemFailure(failure, EINVAL, "unable to map a missing path to %s in the prefix", what);
        return false;
    }
    Failure mapping;
    if (!mapPlatformPath(windowsPath, hostPath, hostPathSize, mapping)) {
        setFailure(failure, mapping.kind, 0, "unable to map '%s' to %s in the prefix: %s",
                   platformPathText(windowsPath).text, what, failureText(mapping));
        return false;
    }
    return true;
}
