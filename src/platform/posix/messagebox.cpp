#include <cstdio>

#include "platform/platform.h"
// Placeholder until the real box lands.
void platformShowMessageBox(const char* text, const char* caption) {
    std::fprintf(stderr, "%s\n%s\n\n", caption, text);
}
