// The run's report, shared by every part of the program.
//
// Every part adds lines to one report as the run goes: what the registry gave, which way was
// taken and why, what was carried over, and for every failed step what was being done, on
// which path, and the system's own reason. The driver writes the report to the log
// (platformWriteLog) once, before it shows the run's last box, so a player who closes the
// terminal on the box still has it. The boxes themselves never change: the log is beside them.
//
// Causes come in as values: a function that fails hands its caller a Failure
// (failure/failure.h), and the caller logs its text where the step that failed is named.
//
// All text here is UTF-8; the program's Windows-1252 texts go in through asUtf8, paths through
// platformPathText (platform.h), which knows the platform's path encoding. A line never holds a
// control character (one from the command line is written as '?'), so one line is one event.
// No allocation: the report is a fixed buffer, and lines past its end are dropped.
#ifndef ROSTERUPDATE_RUNLOG_RUNLOG_H
#define ROSTERUPDATE_RUNLOG_RUNLOG_H

#include <cstddef>

#include "failure/failure.h"

// The log is cut back to at most this many bytes, whole runs at a time, oldest first.
constexpr std::size_t logMaxSize = std::size_t{1} << 20;
// One run's report; a run writes about ten lines.
constexpr std::size_t runLogSize = 16384;

// Starts the report with the run's first line: the time (UTC, ISO 8601), the program's own
// version and the version text (Windows-1252). Drops whatever the report held.
void logRunStart(const char* programVersion, const char* versionText);

// The version text the run started with (Windows-1252), for a line that shows how to run the
// update again; empty before logRunStart.
const char* runVersionText();

// Adds one line to the report. `format` is one of the program's own; its arguments are UTF-8.
void logLine(const char* format, ...) ROSTERUPDATE_PRINTF(1, 2);

// logLine, and the same text where a command-line user sees it (platformEchoFailure).
void logFailure(const char* format, ...) ROSTERUPDATE_PRINTF(1, 2);

// The report so far, NUL-terminated, and its length.
const char* runLogText();
std::size_t runLogLength();

// Writes the report to the log (platformWriteLog). False when it could not be written
// anywhere; that changes nothing else.
bool writeRunLog();

// A Windows-1252 text (the version text, the catalogue's) as UTF-8, for a log argument.
struct LogText {
    char text[1024];
};
LogText asUtf8(const char* windows1252);

// asUtf8 for a box's text, kept on one log line: each line feed is written as the two
// characters "\n", so the log shows where the box breaks its text. Cut at a character when it
// does not fit.
LogText boxTextAsUtf8(const char* windows1252);

// Where in an existing log of `size` bytes the kept part begins when `incoming` more bytes are
// appended and the whole may be at most `limit` bytes: 0 when everything fits, otherwise the
// start of the oldest run that can stay (a run starts at a line that does not begin with a
// blank), or `size` when none can.
std::size_t logKeepFrom(const char* existing, std::size_t size, std::size_t incoming,
                        std::size_t limit);

#endif
