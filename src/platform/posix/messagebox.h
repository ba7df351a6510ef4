// The pieces of the Linux message box (messagebox.cpp), declared for its tests.
//
// platformShowMessageBox shows a graphical warning dialog when there is a graphical session
// of this user's (zenity, or kdialog when zenity could not show it), and otherwise, or when neither
// tool could show it (say DISPLAY names a display that is gone), writes the box to standard error
// and, on a terminal, waits for Enter.
#ifndef ROSTERUPDATE_PLATFORM_POSIX_MESSAGEBOX_H
#define ROSTERUPDATE_PLATFORM_POSIX_MESSAGEBOX_H

#include <sys/types.h>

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
// program was started, such as a download folder. A folder or a program that belongs to
// neither the user `user` nor root, or that anyone else may write (mode or access list), is
// passed over: another user could have put a program of theirs there. False when no
// executable file is found.
bool findDialogTool(const char* name, const char* searchPath, uid_t user, char* out,
                    std::size_t size);

// The environment a dialog tool is started with: a few "NAME=value" entries, null after the
// last, nothing inherited beyond them.
struct DialogEnvironment {
    char text[16384];
    char* entries[8];
    std::size_t used;
};

// Builds, for the effective user `user`, the dialog's environment from this process's: DISPLAY
// and WAYLAND_DISPLAY; XAUTHORITY (the named file, or .Xauthority in the user's home as the
// account list gives it) and XDG_RUNTIME_DIR only when they belong to `user`; and LC_ALL, the
// user's locale (LC_ALL, LC_CTYPE or LANG) when it is a UTF-8 one, else C.UTF-8 when it exists.
// For root, a display whose key (the X authority, the Wayland socket) is not root's is another
// user's and is left out. False when no display is left: the box goes to the terminal.
bool buildDialogEnvironment(uid_t user, DialogEnvironment& out);

// Starts `argv[0]` (found with findDialogTool on PATH for the effective user, never through a
// shell) with `argv` (null-terminated) and the environment `environment` (null-terminated), its
// standard output sent to /dev/null and its standard error read by us, so the program writes
// nothing but its boxes, and waits for it to end. SIGPIPE has its default action in the tool.
// True when the tool showed the box: it exited 0, 1 (closed by the user) or 5 (timed out).
// False when it could not: not found, not started, killed by a signal, any other status, or a
// status of 1 with "cannot open display" or "could not connect to display" on its standard
// error, which is how the tools end when DISPLAY names no usable display.
bool runDialogTool(char* const argv[], char* const environment[]);

// Shows the box with zenity, or kdialog when zenity could not show it, each started with
// `environment`. False when neither could.
bool showDialog(const char* text, const char* caption, char* const environment[]);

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
