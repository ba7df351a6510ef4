// The pieces of the Linux message box (messagebox.cpp), declared for its tests.
//
// platformShowMessageBox shows a graphical warning dialog when there is a graphical session
// (zenity, or kdialog when zenity cannot be started), and otherwise, or when neither tool can
// be started, writes the box to standard error and, on a terminal, waits for Enter.
#ifndef ROSTERUPDATE_PLATFORM_POSIX_MESSAGEBOX_H
#define ROSTERUPDATE_PLATFORM_POSIX_MESSAGEBOX_H

#include <cstddef>
#include <cstdio>

// Room for one converted text or caption with its option ("--text="), NUL included: 256
// Windows-1252 bytes take at most 768 bytes of UTF-8. A longer one is cut at a character.
constexpr std::size_t dialogArgumentSize = 2048;

// True when the values of DISPLAY and WAYLAND_DISPLAY (each possibly null) say there is a
// graphical session: either is set and not empty.
bool hasGraphicalSession(const char* display, const char* waylandDisplay);

// Writes `option` followed by the Windows-1252 `text` as UTF-8 into `out` of
// dialogArgumentSize bytes, NUL-terminated; the text is cut at a character if it does not
// fit. The text is passed as it is: zenity shows --text literally with --no-markup (its
// backslash sequences are only turned into characters in markup mode), and kdialog and the
// window title never interpret them.
void buildDialogArgument(char* out, const char* option, const char* text);

// Starts `argv[0]` (looked up on PATH, never through a shell) with `argv` (null-terminated),
// its standard output and error sent to /dev/null so the program writes nothing but its boxes,
// and waits for it to end. False when it could not be started: spawning failed, or it exited
// with 127, the status of a program that could not be executed.
bool runDialogTool(char* const argv[]);

// Shows the box with zenity, or kdialog when zenity cannot be started. False when neither
// could be started.
bool showDialog(const char* text, const char* caption);

// The box as text on a stream: the caption on one line, then the text, then one empty line,
// all converted from Windows-1252 to UTF-8.
void writeTerminalBox(std::FILE* stream, const char* text, const char* caption);

// Reads and drops one line of `input`: the user has pressed Enter (or the input has ended).
void waitForEnter(std::FILE* input);

#endif
