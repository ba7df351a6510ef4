#include "commandline.h"

const char* commandLineTail(const char* commandLine, bool (*isLeadByte)(unsigned char)) {
    if (commandLine == nullptr) {
        return "";
    }
    const char* p = commandLine;
    if (*p == '"') {
        ++p;
        while (*p != '\0' && *p != '"') {
            // The trail byte of a double-byte character may be a quote's code: skip it whole.
            if (isLeadByte != nullptr && isLeadByte(static_cast<unsigned char>(*p)) &&
                p[1] != '\0') {
                ++p;
            }
            ++p;
        }
        if (*p == '"') {
            ++p;
        }
    } else {
        while (static_cast<unsigned char>(*p) > ' ') {
            ++p;
        }
    }
    while (*p != '\0' && static_cast<unsigned char>(*p) <= ' ') {
        ++p;
    }
    return p;
}
