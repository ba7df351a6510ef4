// The message box on Linux. In a graphical session it is a real modal warning dialog with one
// OK button, from zenity (GNOME and most desktops) or kdialog (KDE); the program blocks until
// the user closes it, as MessageBoxA does. Without a graphical session, or when neither tool
// could show the box, it goes to standard error as text, and the program waits for Enter when
// a user sits at the terminal. Nothing else is ever written to standard output or error.
#include "messagebox.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codepage/codepage.h"
#include "descriptors.h"
#include "owners.h"
#include "platform/platform.h"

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

namespace {

// Whether `status` (of a PATH folder or a program in one) is the user `user`'s or root's, and
// may be written by no one else: otherwise another user could put their own program there.
bool keptFromOthers(const char* path, const struct stat& status, uid_t user) {
    if (status.st_uid != user && status.st_uid != 0) {
        return false;
    }
    OtherWriters writers = otherWritersOfPath(path, status);
    return !writers.everyone && !writers.owningGroup && !writers.namedUser && !writers.namedGroup &&
           !writers.unreadable;
}

}  // namespace

bool findDialogTool(const char* name, const char* searchPath, uid_t user, char* out,
                    std::size_t size) {
    const char* at = searchPath != nullptr ? searchPath : "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
        const char* stop = std::strchr(at, ':');
        std::size_t length =
            stop != nullptr ? static_cast<std::size_t>(stop - at) : std::strlen(at);
        if (length > 0 && at[0] == '/') {
            int written = std::snprintf(out, size, "%.*s", static_cast<int>(length), at);
            struct stat folder;
            bool folderKept = written >= 0 && static_cast<std::size_t>(written) < size &&
                              stat(out, &folder) == 0 && S_ISDIR(folder.st_mode) &&
                              keptFromOthers(out, folder, user);
            written = std::snprintf(out, size, "%.*s/%s", static_cast<int>(length), at, name);
            struct stat status;
            if (folderKept && written >= 0 && static_cast<std::size_t>(written) < size &&
                stat(out, &status) == 0 && S_ISREG(status.st_mode) &&
                keptFromOthers(out, status, user) && access(out, X_OK) == 0) {
                return true;
            }
        }
        if (stop == nullptr) {
            return false;
        }
        at = stop + 1;
    }
}

namespace {

// Appends "NAME=value" to `out`; false, with nothing added, when it does not fit.
bool addVariable(DialogEnvironment& out, const char* name, const char* value) {
    std::size_t count = 0;
    while (out.entries[count] != nullptr) {
        ++count;
    }
    if (count + 1 >= sizeof out.entries / sizeof out.entries[0]) {
        return false;
    }
    std::size_t used = out.used;
    int written = std::snprintf(out.text + used, sizeof out.text - used, "%s=%s", name, value);
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof out.text - used) {
        out.text[used] = '\0';
        return false;
    }
    out.entries[count] = out.text + used;
    out.entries[count + 1] = nullptr;
    out.used = used + static_cast<std::size_t>(written) + 1;
    return true;
}

const char* variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// Whether `path` exists and belongs to `user`; with `folder`, also that it is a folder.
bool ownedBy(const char* path, uid_t user, bool folder) {
    struct stat status;
    return path != nullptr && stat(path, &status) == 0 && status.st_uid == user &&
           (!folder || S_ISDIR(status.st_mode));
}

// Whether the locale `name` exists and encodes text as UTF-8. A name with a slash would be a
// locale read from any folder, and is not taken.
bool utf8Locale(const char* name) {
    if (name == nullptr || std::strchr(name, '/') != nullptr) {
        return false;
    }
    locale_t locale = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0)) {
        return false;
    }
    bool utf8 = std::strcmp(nl_langinfo_l(CODESET, locale), "UTF-8") == 0;
    freelocale(locale);
    return utf8;
}

}  // namespace

bool buildDialogEnvironment(uid_t user, DialogEnvironment& out) {
    out.used = 0;
    out.text[0] = '\0';
    out.entries[0] = nullptr;
    const char* display = variable("DISPLAY");
    const char* wayland = variable("WAYLAND_DISPLAY");
    const char* runtime = variable("XDG_RUNTIME_DIR");
    if (!ownedBy(runtime, user, true)) {
        runtime = nullptr;
    }

    // The X display's key: the file XAUTHORITY names, else the one in the user's home as the
    // account list gives it (HOME may be another user's, as sudo -E keeps it).
    char authority[4096];
    const char* named = variable("XAUTHORITY");
    char home[4096];
    bool known = named != nullptr
                     ? std::snprintf(authority, sizeof authority, "%s", named) > 0
                     : accountHome(user, home, sizeof home) &&
                           std::snprintf(authority, sizeof authority, "%s/.Xauthority", home) > 0;
    bool ownAuthority =
        known && std::strlen(authority) + 1 < sizeof authority && ownedBy(authority, user, false);

    // The Wayland display's socket, in the runtime folder unless it is named by its path.
    char socket[4096];
    bool ownSocket = false;
    if (wayland != nullptr) {
        int written = wayland[0] == '/' ? std::snprintf(socket, sizeof socket, "%s", wayland)
                      : runtime != nullptr
                          ? std::snprintf(socket, sizeof socket, "%s/%s", runtime, wayland)
                          : -1;
        ownSocket = written > 0 && static_cast<std::size_t>(written) < sizeof socket &&
                    ownedBy(socket, user, false);
    }

    // Root never shows a box on another user's display: the tool would run as root with what
    // that user's session gives it (its settings name modules the toolkit loads).
    if (user == 0) {
        display = ownAuthority ? display : nullptr;
        wayland = ownSocket ? wayland : nullptr;
    }
    if (display == nullptr && wayland == nullptr) {
        return false;
    }
    bool fits = true;
    if (display != nullptr) {
        fits = addVariable(out, "DISPLAY", display) &&
               (!ownAuthority || addVariable(out, "XAUTHORITY", authority));
    }
    if (wayland != nullptr) {
        fits = fits && addVariable(out, "WAYLAND_DISPLAY", wayland);
    }
    if (runtime != nullptr) {
        fits = fits && addVariable(out, "XDG_RUNTIME_DIR", runtime);
    }
    // The tools refuse text they cannot encode: the player's locale when it is UTF-8, else
    // C.UTF-8 when the system has it.
    const char* locale = variable("LC_ALL");
    if (locale == nullptr) {
        locale = variable("LC_CTYPE");
    }
    if (locale == nullptr) {
        locale = variable("LANG");
    }
    if (!utf8Locale(locale)) {
        locale = utf8Locale("C.UTF-8") ? "C.UTF-8" : nullptr;
    }
    if (locale != nullptr) {
        fits = fits && addVariable(out, "LC_ALL", locale);
    }
    return fits;
}

namespace {

// What the tool said on its standard error, enough to recognise a display it could not open.
constexpr std::size_t toolErrorSize = 4096;

// Reads what is there on `fd` into `text`, keeping the first toolErrorSize - 1 bytes. False at
// the end of the stream.
bool drain(int fd, char* text, std::size_t& used) {
    for (;;) {
        char chunk[1024];
        ssize_t got = retryInterrupted([&] { return read(fd, chunk, sizeof chunk); });
        if (got <= 0) {
            return got < 0 && errno == EAGAIN;
        }
        std::size_t room = toolErrorSize - 1 - used;
        std::size_t kept =
            static_cast<std::size_t>(got) < room ? static_cast<std::size_t>(got) : room;
        std::memcpy(text + used, chunk, kept);
        used += kept;
        text[used] = '\0';
    }
}

// Waits for `child` while reading its standard error from `fd`. The wait does not end with the
// stream: a helper the tool starts may hold it open long after the tool is gone.
bool waitForTool(pid_t child, int fd, int& status, char* text) {
    std::size_t used = 0;
    text[0] = '\0';
    bool open = true;
    for (;;) {
        if (open) {
            pollfd polled = {fd, POLLIN, 0};
            if (poll(&polled, 1, 100) > 0) {
                open = drain(fd, text, used);
            }
        } else {
            usleep(20000);
        }
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) {
            if (open) {
                drain(fd, text, used);
            }
            return true;
        }
        if (done < 0 && errno != EINTR) {
            return false;  // reaped elsewhere (SIGCHLD ignored): it ran, the status is lost
        }
    }
}

}  // namespace

bool runDialogTool(char* const argv[], char* const environment[]) {
    char path[4096];
    if (!findDialogTool(argv[0], std::getenv("PATH"), geteuid(), path, sizeof path)) {
        return false;
    }
    int errorPipe[2];
    if (pipe2(errorPipe, O_CLOEXEC) != 0) {
        return false;
    }
    fcntl(errorPipe[0], F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool actionsMade = posix_spawn_file_actions_init(&actions) == 0;
    bool attributesMade = posix_spawnattr_init(&attributes) == 0;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // Our own SIGPIPE is ignored, and an ignored signal stays ignored across exec.
    bool prepared =
        actionsMade && attributesMade &&
        posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF) == 0 &&
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
        posix_spawn_file_actions_adddup2(&actions, errorPipe[1], STDERR_FILENO) == 0;
    pid_t child = -1;
    int spawned =
        prepared ? posix_spawn(&child, path, &actions, &attributes, argv, environment) : -1;
    if (actionsMade) {
        posix_spawn_file_actions_destroy(&actions);
    }
    if (attributesMade) {
        posix_spawnattr_destroy(&attributes);
    }
    close(errorPipe[1]);
    if (spawned != 0) {
        close(errorPipe[0]);
        return false;
    }
    int status = 0;
    char said[toolErrorSize];
    bool waited = waitForTool(child, errorPipe[0], status, said);
    close(errorPipe[0]);
    if (!waited) {
        return true;
    }
    if (!WIFEXITED(status)) {
        return false;
    }
    int code = WEXITSTATUS(status);
    if (code == 1) {
        return std::strstr(said, "cannot open display") == nullptr &&
               std::strstr(said, "could not connect to display") == nullptr;
    }
    return code == 0 || code == 5;
}

bool showDialog(const char* text, const char* caption, char* const environment[]) {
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
        if (runDialogTool(argv, environment)) {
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
        return runDialogTool(argv, environment);
    }
}

namespace {

// The formatted texts the program shows are at most 255 bytes; longer ones are cut.
constexpr std::size_t messageTextLimit = 256;
// The prompt of a caller that gives none.
constexpr char defaultContinuePrompt[] = "Press Enter to continue.";

// Appends `text` as UTF-8 with its control characters escaped; `keepLineFeeds` lets the text's
// own line breaks through. Each Windows-1252 byte is judged before it is converted: the five
// bytes the code page leaves undefined are the C1 controls of the same number on Windows, and
// after the conversion they could no longer be told apart. Stops before `size` - 1.
std::size_t appendShown(char* out, std::size_t size, const char* text, bool keepLineFeeds) {
    std::size_t used = 0;
    std::size_t taken = 0;
    for (const char* p = text; *p != '\0' && taken < messageTextLimit; ++p, ++taken) {
        unsigned char byte = static_cast<unsigned char>(*p);
        std::uint32_t character = windows1252ToUnicode(byte);
        char piece[5];
        std::size_t length;
        if (byte == '\n' && keepLineFeeds) {
            piece[0] = '\n';
            length = 1;
        } else if (isControlCharacter(character) || character == unicodeReplacement) {
            std::snprintf(piece, sizeof piece, "\\x%02x", byte);
            length = 4;
        } else {
            length = encodeUtf8(character, piece);
        }
        if (used + length >= size) {
            break;
        }
        std::memcpy(out + used, piece, length);
        used += length;
    }
    return used;
}

}  // namespace

void writeTerminalBox(std::FILE* stream, const char* text, const char* caption,
                      const char* continuePrompt) {
    // Built whole and written at once: stderr is unbuffered, and a box should not reach the
    // terminal (or a second instance's output) a byte at a time. Each Windows-1252 byte takes
    // at most four bytes shown.
    char box[4 * 3 * messageTextLimit + 4];
    std::size_t used = appendShown(box, sizeof box, caption, false);
    box[used++] = '\n';
    used += appendShown(box + used, sizeof box - used, text, true);
    box[used++] = '\n';
    box[used++] = '\n';
    if (continuePrompt != nullptr) {
        used += appendShown(box + used, sizeof box - used, continuePrompt, false);
        box[used++] = '\n';
    }
    // A closed or full stderr changes nothing: the box is all there is to say there.
    std::fwrite(box, 1, used, stream);
    std::fflush(stream);
    std::clearerr(stream);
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

void platformShowMessageBox(const char* text, const char* caption, const char* continuePrompt) {
    if (text == nullptr) {
        text = "";
    }
    if (caption == nullptr) {
        caption = "";
    }
    if (hasGraphicalSession(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"))) {
        static DialogEnvironment environment;
        if (buildDialogEnvironment(geteuid(), environment) &&
            showDialog(text, caption, environment.entries)) {
            return;
        }
    }
    bool waits = isatty(STDIN_FILENO) != 0;
    if (continuePrompt == nullptr) {
        continuePrompt = defaultContinuePrompt;
    }
    writeTerminalBox(stderr, text, caption, waits ? continuePrompt : nullptr);
    if (waits) {
        waitForEnter(stdin);
    }
}
