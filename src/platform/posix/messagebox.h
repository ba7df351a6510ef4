// The pieces of the Linux message box (messagebox.cpp), declared for its tests.
//
// platformShowMessageBox shows a graphical warning dialog when there is a graphical session
// (zenity, or kdialog when zenity could not show it), and otherwise, or when neither tool could
// show it (say DISPLAY names a display that is gone), writes the box to standard error and, on
// a terminal, waits for Enter.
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

// Finds `name` in the folders of `searchPath` (PATH's value; null: the system's default
// folders) and writes its absolute path into `out` of `size` bytes. Only absolute folders are
// searched: an empty or relative entry would run a program of that name from wherever the
// program was started, such as a download folder. False when no executable file is found.
bool findDialogTool(const char* name, const char* searchPath, char* out, std::size_t size);

// Starts `argv[0]` (found with findDialogTool on PATH, never through a shell) with `argv`
// (null-terminated), its standard output sent to /dev/null and its standard error read by us,
// so the program writes nothing but its boxes, and waits for it to end. SIGPIPE has its default
// action in the tool. True when the tool showed the box: it exited 0, 1 (closed by the user)
// or 5 (timed out). False when it could not: not found, not started, killed by a signal, any
// other status, or a status of 1 with "cannot open display" or "could not connect to display"
// on its standard error, which is how the tools end when DISPLAY names no usable display.
bool runDialogTool(char* const argv[]);

// Shows the box with zenity, or kdialog when zenity could not show it. False when neither
// could.
bool showDialog(const char* text, const char* caption);

// The box as text on a stream: the caption on one line, then the text, then one empty line,
// all converted from Windows-1252 to UTF-8. A control character (any byte below 0x20, and
// 0x7F) is written as \xHH in lower-case hex, so nothing from the command line reaches the
// terminal raw; only the line feeds of the text stay as they are. A `continuePrompt` (the
// program waits for Enter) follows as one more line, converted and escaped the same way; null
// writes none. Errors of the stream are ignored.
void writeTerminalBox(std::FILE* stream, const char* text, const char* caption,
                      const char* continuePrompt);

// Reads and drops one line of `input`: the user has pressed Enter (or the input has ended).
void waitForEnter(std::FILE* input);

#endif
