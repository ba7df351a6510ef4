#include "hostpaths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "descriptors.h"
#include "platform/platform.h"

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
