#include "runlog/runlog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "codepage/codepage.h"
#include "platform/platform.h"

namespace {

char report[runLogSize];
std::size_t reportLength = 0;
char versionOfRun[256] = "";

// Lines after the first are indented, so that a run's first line is the only one that starts
// in the first column: that is how logKeepFrom finds where runs begin.
constexpr const char* lineIndent = "  ";

void appendLine(const char* line) {
    std::size_t indent = reportLength == 0 ? 0 : std::strlen(lineIndent);
    std::size_t length = std::strlen(line);
    if (reportLength + indent + length + 2 > sizeof report) {
        return;  // a full report keeps its earlier lines
    }
    std::memcpy(report + reportLength, lineIndent, indent);
    reportLength += indent;
    std::memcpy(report + reportLength, line, length);
    reportLength += length;
    report[reportLength++] = '\n';
    report[reportLength] = '\0';
}

// The formats are the callers' own, checked where they are written (ROSTERUPDATE_PRINTF). A
// control character that came in through an argument (the command line's version text, a
// folder name another user made) becomes '?': one line stays one line, and nothing raw reaches
// a terminal. The line is read as UTF-8, so that a C1 control written as two bytes is caught
// and the second byte of a letter such as "č" (C4 8D) is not.
ROSTERUPDATE_PRINTF(3, 0)
void formatLine(char* out, std::size_t size, const char* format, std::va_list arguments) {
    int written = std::vsnprintf(out, size, format, arguments);
    if (written < 0) {
        out[0] = '\0';
    }
    replaceControlsInUtf8(out);
}

// Formats one line into the report, and with `echo` also where a command-line user sees it.
ROSTERUPDATE_PRINTF(2, 0)
void addLine(bool echo, const char* format, std::va_list arguments) {
    char line[failureTextSize + 512];
    formatLine(line, sizeof line, format, arguments);
    appendLine(line);
    if (echo) {
        platformEchoFailure(line);
    }
}

}  // namespace

void logRunStart(const char* programVersion, const char* versionText) {
    std::snprintf(versionOfRun, sizeof versionOfRun, "%s",
                  versionText != nullptr ? versionText : "");
    reportLength = 0;
    report[0] = '\0';
    char when[32] = "unknown time";
    std::time_t now = std::time(nullptr);
    const std::tm* utc = now == static_cast<std::time_t>(-1) ? nullptr : std::gmtime(&now);
    if (utc != nullptr) {
        std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", utc);
    }
    logLine("%s rosterupdate %s started with the version text \"%s\".", when, programVersion,
            asUtf8(versionText != nullptr ? versionText : "").text);
}

void logLine(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    addLine(false, format, arguments);
    va_end(arguments);
}

void logFailure(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    addLine(true, format, arguments);
    va_end(arguments);
}

const char* runVersionText() {
    return versionOfRun;
}

const char* runLogText() {
    return report;
}

std::size_t runLogLength() {
    return reportLength;
}

bool writeRunLog() {
    // Where the log could not go, there is no log to tell it in; the caller only learns that.
    Failure failure;
    return reportLength != 0 && platformWriteLog(report, reportLength, failure);
}

LogText asUtf8(const char* windows1252) {
    LogText converted;
    windows1252ToUtf8(windows1252 != nullptr ? windows1252 : "", converted.text,
                      sizeof converted.text);
    return converted;
}

LogText boxTextAsUtf8(const char* windows1252) {
    LogText converted;
    std::size_t used = 0;
    for (const char* p = windows1252 != nullptr ? windows1252 : ""; *p != '\0'; ++p) {
        char piece[4];
        std::size_t length;
        if (*p == '\n') {
            piece[0] = '\\';
            piece[1] = 'n';
            length = 2;
        } else {
            length = encodeUtf8(windows1252ToUnicode(static_cast<unsigned char>(*p)), piece);
        }
        if (used + length >= sizeof converted.text) {
            break;
        }
        std::memcpy(converted.text + used, piece, length);
        used += length;
    }
    converted.text[used] = '\0';
    return converted;
}

std::size_t logKeepFrom(const char* existing, std::size_t size, std::size_t incoming,
                        std::size_t limit) {
    if (size + incoming <= limit) {
        return 0;
    }
    if (incoming > limit) {
        return size;
    }
    // The first run start at or after the first byte that must go.
    std::size_t mustDrop = size + incoming - limit;
    for (std::size_t at = mustDrop; at < size; ++at) {
        bool lineStart = existing[at - 1] == '\n';
        if (lineStart && existing[at] != ' ' && existing[at] != '\n') {
            return at;
        }
    }
    return size;
}
