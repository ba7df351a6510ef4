// The message box on Linux. In a graphical session it is a real modal warning dialog with one
// OK button, from zenity (GNOME and most desktops) or kdialog (KDE); the program blocks until
// the user closes it, as MessageBoxA does. Without a graphical session, or when neither tool
// can be started, the box goes to standard error as text, and the program waits for Enter when
// a user sits at the terminal. Nothing else is ever written to standard output or error.
#include "messagebox.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/codepage.h"
#include "platform/platform.h"

extern char** environ;

bool hasGraphicalSession(const char* display, const char* waylandDisplay) {
    return (display != nullptr && display[0] != '\0') ||
           (waylandDisplay != nullptr && waylandDisplay[0] != '\0');
}

void buildDialogArgument(char* out, const char* option, const char* text) {
    std::size_t used = std::strlen(option);
    if (used >= dialogArgumentSize) {
        used = dialogArgumentSize - 1;
    }
    std::memcpy(out, option, used);
    out[used] = '\0';
    windows1252ToUtf8(text, out + used, dialogArgumentSize - used);
}

bool runDialogTool(char* const argv[]) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return false;
    }
    bool prepared =
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0;
    pid_t child = -1;
    int spawned = prepared ? posix_spawnp(&child, argv[0], &actions, nullptr, argv, environ) : -1;
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return false;
    }
    int status = 0;
    for (;;) {
        pid_t done = waitpid(child, &status, 0);
        if (done == child) {
            break;
        }
        if (done < 0 && errno == EINTR) {
            continue;
        }
        // The child was reaped elsewhere (SIGCHLD ignored): it ran, so the box was shown.
        return true;
    }
    return !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
}

bool showDialog(const char* text, const char* caption) {
    char title[dialogArgumentSize];
    char message[dialogArgumentSize];

    // zenity --warning --no-markup --title=CAPTION --text=TEXT
    {
        char program[] = "zenity";
        char warning[] = "--warning";
        char noMarkup[] = "--no-markup";
        buildDialogArgument(title, "--title=", caption);
        buildDialogArgument(message, "--text=", text);
        char* const argv[] = {program, warning, noMarkup, title, message, nullptr};
        if (runDialogTool(argv)) {
            return true;
        }
    }

    // kdialog --title CAPTION --sorry TEXT
    {
        char program[] = "kdialog";
        char titleOption[] = "--title";
        char sorry[] = "--sorry";
        buildDialogArgument(title, "", caption);
        buildDialogArgument(message, "", text);
        char* const argv[] = {program, titleOption, title, sorry, message, nullptr};
        return runDialogTool(argv);
    }
}

namespace {
// The formatted texts the program shows are at most 255 bytes; longer ones are cut.
constexpr std::size_t messageTextLimit = 256;
}  // namespace

void writeTerminalBox(std::FILE* stream, const char* text, const char* caption) {
    // Built whole and written at once: stderr is unbuffered, and a box should not reach the
    // terminal (or a second instance's output) a byte at a time. Each Windows-1252 byte takes
    // at most three in UTF-8.
    char box[3 * 2 * messageTextLimit + 4];
    std::size_t used = windows1252ToUtf8(caption, box, sizeof box - 3);
    box[used++] = '\n';
    used += windows1252ToUtf8(text, box + used, sizeof box - used - 2);
    box[used++] = '\n';
    box[used++] = '\n';
    std::fwrite(box, 1, used, stream);
    std::fflush(stream);
}

void waitForEnter(std::FILE* input) {
    for (;;) {
        int c = std::getc(input);
        if (c == '\n') {
            return;
        }
        if (c == EOF) {
            if (std::ferror(input) && errno == EINTR) {
                std::clearerr(input);
                continue;
            }
            return;
        }
    }
}

void platformShowMessageBox(const char* text, const char* caption) {
    if (text == nullptr) {
        text = "";
    }
    if (caption == nullptr) {
        caption = "";
    }
    if (hasGraphicalSession(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY")) &&
        showDialog(text, caption)) {
        return;
    }
    writeTerminalBox(stderr, text, caption);
    if (isatty(STDIN_FILENO)) {
        waitForEnter(stdin);
    }
}
