// The Linux message box: the text it writes without a graphical session, and the dialog tools
// it starts with one (stand-ins for zenity and kdialog, so no display is needed).
#include "messagebox.h"
#include "owners.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/access_list.h"
#include "support/console.h"
#include "support/fake_dialog.h"
#include "support/wine_prefix.h"

namespace {

// Changes the working folder while it lives.
class ScopedWorkingFolder {
public:
    explicit ScopedWorkingFolder(const std::string& folder) {
        char* current = ::getcwd(nullptr, 0);
        if (current != nullptr) {
            saved_ = current;
            std::free(current);
        }
        EXPECT_EQ(::chdir(folder.c_str()), 0);
    }
    ~ScopedWorkingFolder() {
        if (!saved_.empty()) {
            EXPECT_EQ(::chdir(saved_.c_str()), 0);
        }
    }
    ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
    ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

private:
    std::string saved_;
};

using Arguments = std::vector<std::string>;

std::string terminalBox(const char* text, const char* caption, const char* prompt = nullptr) {
    std::FILE* stream = std::tmpfile();
    EXPECT_NE(stream, nullptr);
    writeTerminalBox(stream, text, caption, prompt);
    std::rewind(stream);
    std::string bytes;
    for (int c; (c = std::fgetc(stream)) != EOF;) {
        bytes += static_cast<char>(c);
    }
    std::fclose(stream);
    return bytes;
}

TEST(TerminalBox, WritesCaptionTextAndAnEmptyLineInUtf8) {
    struct Case {
        const char* what;
        const char* text;
        const char* caption;
        std::string bytes;
    } cases[] = {
        {"usage under the caption with an empty version",
         "You must run the Roster Updater with version information eg: rosterupdate 1.5",
         "Vintrel Roster Update ",
         "Vintrel Roster Update \nYou must run the Roster Updater with version information eg: "
         "rosterupdate 1.5\n\n"},
        {"two-line Swedish text",
         "Fel!  Installationss\xF6kv\xE4g kunde inte hittas.\nInstallera om Vintrel.",
         "Vintrel spelaruppdatering 1.5",
         "Vintrel spelaruppdatering 1.5\nFel!  Installationssökväg kunde inte hittas.\n"
         "Installera om Vintrel.\n\n"},
        {"Czech s and z caron", "Chyba! Nen\xED mo\x9En\xE9 spu\x9Aten\xEDm", "Vintrel",
         "Vintrel\nChyba! Není možné spuštením\n\n"},
        {"German sharp s", "mu\xDF", "Mannschafts-Update f\xFCr Vintrel 1.5",
         "Mannschafts-Update für Vintrel 1.5\nmuß\n\n"},
        {"the high control row", "\x80\x85\x8A\x8C\x91\x92\x93\x94\x96\x97\x99\x9F", "c",
         "c\n€…ŠŒ‘’“”–—™Ÿ\n\n"},
        // The C1 controls of the same numbers on Windows, so some terminals would obey them.
        {"undefined bytes", "\x81\x8D\x8F\x90\x9D", "c", "c\n\\x81\\x8d\\x8f\\x90\\x9d\n\n"},
        {"an undefined byte in the caption, beside letters", "text", "\xE9\x9B\x8D\xE8",
         "é›\\x8dè\ntext\n\n"},
        // Read as Windows-1252, the UTF-8 of a C1 control and of "č" are letters, and the
        // undefined byte in the latter is still caught.
        {"UTF-8 bytes read as Windows-1252", "\xC2\x9B \xC2\x85 \xC4\x8D", "c",
         "c\nÂ› Â… Ä\\x8d\n\n"},
        {"backslashes and percent signs as they are", "C:\\Games\\%s\\n", "1.5 \\t",
         "1.5 \\t\nC:\\Games\\%s\\n\n\n"},
        {"empty text and caption", "", "", "\n\n\n"},
        {"an escape sequence in the caption's version", "text", "Update 1.5\x1B[2J\x07",
         "Update 1.5\\x1b[2J\\x07\ntext\n\n"},
        {"a line feed, return and tab in the caption", "text", "1.5\nfake\rline\t",
         "1.5\\x0afake\\x0dline\\x09\ntext\n\n"},
        {"the text keeps its line feeds, not other controls", "one\ntwo\rthree\x7F", "c",
         "c\none\ntwo\\x0dthree\\x7f\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(terminalBox(c.text, c.caption), c.bytes);
    }
}

TEST(TerminalBox, EndsWithThePromptItIsGivenInUtf8) {
    struct Case {
        const char* what;
        const char* prompt;
        std::string line;  // what follows the box's empty line
    } cases[] = {
        {"none: the box does not wait", nullptr, ""},
        {"English", "Press Enter to continue.", "Press Enter to continue.\n"},
        {"French, a Windows-1252 letter",
         "Appuyez sur Entr\xE9"
         "e pour continuer.",
         "Appuyez sur Entrée pour continuer.\n"},
        {"Swedish, three of them", "Tryck p\xE5 Enter f\xF6r att forts\xE4tta.",
         "Tryck på Enter för att fortsätta.\n"},
        {"a control character is escaped, a line feed too", "go\x1B[2J\non", "go\\x1b[2J\\x0aon\n"},
        {"empty: an empty line", "", "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(terminalBox("text", "caption", c.prompt), "caption\ntext\n\n" + c.line);
    }
    // The longest text, caption and prompt all fit whole, each letter in three bytes.
    std::string longest(255, '\x80');
    std::string euros;
    for (int i = 0; i < 255; ++i) {
        euros += "€";
    }
    EXPECT_EQ(terminalBox(longest.c_str(), longest.c_str(), longest.c_str()),
              euros + "\n" + euros + "\n\n" + euros + "\n");
}

TEST(DialogTool, IsLookedUpInAbsoluteFoldersOnly) {
    TemporaryFolder first("rosterupdate-first");
    TemporaryFolder second("rosterupdate-second");
    ASSERT_TRUE(writeTextFile(first.path() + "/zenity", "#!/bin/sh\n"));
    ASSERT_TRUE(writeTextFile(second.path() + "/zenity", "#!/bin/sh\n"));
    ASSERT_TRUE(writeTextFile(second.path() + "/plain", "not executable\n"));
    ASSERT_EQ(::chmod((first.path() + "/zenity").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((second.path() + "/zenity").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((first.path() + "/kdialog").c_str(), 0755), 0);
    // A relative entry naming the first folder from its parent, as "." would name it from the
    // folder the program was started in.
    std::string parent = first.path().substr(0, first.path().rfind('/'));
    std::string relative = first.path().substr(parent.size() + 1);
    ScopedWorkingFolder inParent(parent);
    struct Case {
        const char* what;
        std::string path;
        const char* name;
        std::optional<std::string> found;
    } cases[] = {
        {"the first absolute folder that has it", first.path() + ":" + second.path(), "zenity",
         first.path() + "/zenity"},
        {"an empty entry is skipped", ":" + second.path(), "zenity", second.path() + "/zenity"},
        {"a trailing empty entry is skipped", second.path() + ":", "zenity",
         second.path() + "/zenity"},
        {"a relative entry is skipped", relative + ":" + second.path(), "zenity",
         second.path() + "/zenity"},
        {"only a relative entry", relative, "zenity", std::nullopt},
        {"a folder of that name is no program", first.path(), "kdialog", std::nullopt},
        {"a file that is not executable", second.path(), "plain", std::nullopt},
        {"nowhere", second.path(), "kdialog", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char out[4096];
        bool found = findDialogTool(c.name, c.path.c_str(), ::geteuid(), out, sizeof out);
        EXPECT_EQ(found ? std::optional<std::string>(out) : std::nullopt, c.found);
    }
}

// A PATH folder or program another user could change is passed over, the next one is taken:
// root started with a player's PATH must not run the player's zenity.
TEST(DialogTool, IsNeverTakenFromWhereAnotherUserCanWrite) {
    TemporaryFolder safe("rosterupdate-safe");
    ASSERT_TRUE(writeTextFile(safe.path() + "/zenity", "#!/bin/sh\n"));
    ASSERT_EQ(::chmod((safe.path() + "/zenity").c_str(), 0755), 0);
    const std::string safeTool = safe.path() + "/zenity";
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* what;
        bool needsRoot;
        std::function<bool(const std::string& folder, const std::string& tool)> change;
    } cases[] = {
        {"a folder anyone may write", false,
         [](const std::string& folder, const std::string&) {
             return ::chmod(folder.c_str(), 0777) == 0;
         }},
        {"a folder its group may write", false,
         [](const std::string& folder, const std::string&) {
             return ::chmod(folder.c_str(), 0775) == 0;
         }},
        {"a program anyone may write", false,
         [](const std::string&, const std::string& tool) {
             return ::chmod(tool.c_str(), 0757) == 0;
         }},
        {"a program its group may write", false,
         [](const std::string&, const std::string& tool) {
             return ::chmod(tool.c_str(), 0775) == 0;
         }},
        {"a folder another user may write through its access list", false,
         [](const std::string& folder, const std::string&) {
             return setAccessList(folder, accessListGranting(0x02, 12345));
         }},
        {"a program another group may write through its access list", false,
         [](const std::string&, const std::string& tool) {
             return setAccessList(tool, accessListGranting(0x08, 12345));
         }},
        {"a folder of another user's", true,
         [](const std::string& folder, const std::string&) {
             return ::chown(folder.c_str(), 65534, 65534) == 0;
         }},
        {"a program of another user's", true,
         [](const std::string&, const std::string& tool) {
             return ::chown(tool.c_str(), 65534, 65534) == 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !root) {
            std::cout << "skipped \"" << c.what << "\": only root can give a file away\n";
            continue;
        }
        TemporaryFolder open("rosterupdate-open");
        const std::string tool = open.path() + "/zenity";
        ASSERT_TRUE(writeTextFile(tool, "#!/bin/sh\n"));
        ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
        const std::string path = open.path() + ":" + safe.path();
        char out[4096];
        // Taken while no one else can change it, so each row's change is what passes it over.
        ASSERT_TRUE(findDialogTool("zenity", path.c_str(), ::geteuid(), out, sizeof out));
        ASSERT_EQ(std::string(out), tool);
        if (!c.change(open.path(), tool)) {
            std::cout << "skipped \"" << c.what << "\": " << std::strerror(errno) << "\n";
            continue;
        }
        EXPECT_TRUE(findDialogTool("zenity", path.c_str(), ::geteuid(), out, sizeof out));
        EXPECT_EQ(std::string(out), safeTool);
    }
}

// The dialog's environment for the run of a user, from what the process was given: display
// keys only when they are that user's, no display of another user's for root, a UTF-8 locale.
TEST(DialogEnvironment, KeepsOnlyTheUsersOwnDisplayAndAUtf8Locale) {
    // The keys belong to `owner`: another user than root when root runs the test.
    TemporaryFolder keys("rosterupdate-keys");
    const std::string authority = keys.path() + "/Xauthority";
    ASSERT_TRUE(writeTextFile(authority, "key"));
    ASSERT_TRUE(writeTextFile(keys.path() + "/.Xauthority", "key"));
    ASSERT_TRUE(writeTextFile(keys.path() + "/wayland-0", ""));
    uid_t owner = ::geteuid();
    if (owner == 0) {
        owner = 65534;
        for (const char* name : {"", "/Xauthority", "/.Xauthority", "/wayland-0"}) {
            ASSERT_EQ(::chown((keys.path() + name).c_str(), owner, owner), 0);
        }
    }
    const uid_t other = owner == 65534 ? 12345 : owner + 1;
    // The account list gives the owner the keys' folder for a home; HOME says otherwise.
    TemporaryFolder lists("rosterupdate-accounts");
    ASSERT_TRUE(writeTextFile(lists.path() + "/passwd", "player:x:" + std::to_string(owner) + ":" +
                                                            std::to_string(owner) +
                                                            "::" + keys.path() + ":/bin/sh\n"));
    ASSERT_TRUE(
        writeTextFile(lists.path() + "/group", "player:x:" + std::to_string(owner) + ":\n"));
    setAccountFiles((lists.path() + "/passwd").c_str(), (lists.path() + "/group").c_str());

    using Variables = std::map<std::string, std::string>;
    const std::string runtime = keys.path();
    struct Case {
        const char* what;
        uid_t user;
        Variables given;  // the process's environment of the case, besides HOME and PATH
        std::optional<Variables> tool;  // no value: no dialog
    } cases[] = {
        {"the user's own X display",
         owner,
         {{"DISPLAY", ":0"}, {"XAUTHORITY", authority}, {"XDG_RUNTIME_DIR", runtime}},
         Variables{{"DISPLAY", ":0"},
                   {"XAUTHORITY", authority},
                   {"XDG_RUNTIME_DIR", runtime},
                   {"LC_ALL", "C.UTF-8"}}},
        {"the key in the home the account list gives",
         owner,
         {{"DISPLAY", ":0"}},
         Variables{{"DISPLAY", ":0"},
                   {"XAUTHORITY", keys.path() + "/.Xauthority"},
                   {"LC_ALL", "C.UTF-8"}}},
        {"the user's own Wayland display",
         owner,
         {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", runtime}},
         Variables{{"WAYLAND_DISPLAY", "wayland-0"},
                   {"XDG_RUNTIME_DIR", runtime},
                   {"LC_ALL", "C.UTF-8"}}},
        {"a player given another user's keys keeps the display, not the keys",
         other,
         {{"DISPLAY", ":0"},
          {"WAYLAND_DISPLAY", "wayland-0"},
          {"XAUTHORITY", authority},
          {"XDG_RUNTIME_DIR", runtime}},
         Variables{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"LC_ALL", "C.UTF-8"}}},
        {"root on another user's X display",
         0,
         {{"DISPLAY", ":0"}, {"XAUTHORITY", authority}},
         std::nullopt},
        {"root on another user's X display, no XAUTHORITY", 0, {{"DISPLAY", ":0"}}, std::nullopt},
        {"root on another user's Wayland display",
         0,
         {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", runtime}},
         std::nullopt},
        {"root on another user's Wayland display named by its path",
         0,
         {{"WAYLAND_DISPLAY", runtime + "/wayland-0"}},
         std::nullopt},
        {"the player's UTF-8 locale",
         owner,
         {{"DISPLAY", ":0"}, {"LANG", "C.utf8"}},
         Variables{{"DISPLAY", ":0"},
                   {"XAUTHORITY", keys.path() + "/.Xauthority"},
                   {"LC_ALL", "C.utf8"}}},
        {"LC_CTYPE before LANG",
         owner,
         {{"DISPLAY", ":0"}, {"LANG", "C"}, {"LC_CTYPE", "C.utf8"}},
         Variables{{"DISPLAY", ":0"},
                   {"XAUTHORITY", keys.path() + "/.Xauthority"},
                   {"LC_ALL", "C.utf8"}}},
        {"LC_ALL=C, under which zenity refuses accented text",
         owner,
         {{"DISPLAY", ":0"}, {"LC_ALL", "C"}, {"LANG", "C.utf8"}},
         Variables{{"DISPLAY", ":0"},
                   {"XAUTHORITY", keys.path() + "/.Xauthority"},
                   {"LC_ALL", "C.UTF-8"}}},
        {"a locale named by a path",
         owner,
         {{"DISPLAY", ":0"}, {"LC_ALL", "/usr/lib/locale/C.utf8"}},
         Variables{{"DISPLAY", ":0"},
                   {"XAUTHORITY", keys.path() + "/.Xauthority"},
                   {"LC_ALL", "C.UTF-8"}}},
    };
    const char* const names[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR",
                                 "LC_ALL",  "LC_CTYPE",        "LANG"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnvironment environment;
        for (const char* name : names) {
            environment.unset(name);
        }
        environment.set("HOME", lists.path());
        environment.set("GTK_MODULES", "player-module");
        for (const auto& [name, value] : c.given) {
            environment.set(name, value);
        }
        static DialogEnvironment built;
        bool shown = buildDialogEnvironment(c.user, built);
        Variables tool;
        for (char* const* entry = built.entries; *entry != nullptr; ++entry) {
            std::string text(*entry);
            tool[text.substr(0, text.find('='))] = text.substr(text.find('=') + 1);
        }
        EXPECT_EQ(shown ? std::optional<Variables>(tool) : std::nullopt, c.tool);
    }
    setAccountFiles(nullptr, nullptr);
}

TEST(TerminalBox, WaitForEnterReadsOneLine) {
    struct Case {
        std::string input;
        int next;  // the character left for the next read
    } cases[] = {
        {"\nrest", 'r'},
        {"typed text\nrest", 'r'},
        {"no line end", EOF},
        {"", EOF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        std::FILE* input = std::tmpfile();
        ASSERT_NE(input, nullptr);
        std::fputs(c.input.c_str(), input);
        std::rewind(input);
        waitForEnter(input);
        EXPECT_EQ(std::fgetc(input), c.next);
        std::fclose(input);
    }
}

TEST(GraphicalSession, NeedsDisplayOrWaylandDisplaySetAndNotEmpty) {
    struct Case {
        const char* display;
        const char* wayland;
        bool graphical;
    } cases[] = {
        {nullptr, nullptr, false},    {"", "", false},         {":0", nullptr, true},
        {nullptr, "wayland-0", true}, {"", "wayland-0", true}, {":0", "", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hasGraphicalSession(c.display, c.wayland), c.graphical)
            << (c.display ? c.display : "(null)") << " " << (c.wayland ? c.wayland : "(null)");
    }
}

TEST(DialogArgument, ConvertsToUtf8AndKeepsBackslashes) {
    char out[dialogArgumentSize];
    buildDialogArgument(out, "--text=", "C:\\new\\tab \xE9\x80\nline");
    EXPECT_STREQ(out, "--text=C:\\new\\tab é€\nline");
    buildDialogArgument(out, "", "");
    EXPECT_STREQ(out, "");
    // 256 bytes of Windows-1252 always fit, even when each takes three bytes of UTF-8.
    std::string longest(255, '\x80');
    buildDialogArgument(out, "--title=", longest.c_str());
    EXPECT_EQ(std::string(out).size(), 8 + 3 * 255u);
    // A longer text is cut at a character.
    std::string tooLong(1000, '\x80');
    buildDialogArgument(out, "--text=", tooLong.c_str());
    std::string cut(out);
    EXPECT_LT(cut.size(), dialogArgumentSize);
    EXPECT_EQ((cut.size() - 7) % 3, 0u);
}

// platformShowMessageBox as the program calls it, with the environment and tools of a case.
class MessageBox : public ::testing::Test {
protected:
    void SetUp() override {
        environment.unset("DISPLAY");
        environment.unset("WAYLAND_DISPLAY");
        // This user's own display keys, so that a run as root shows its box too; a Wayland
        // display is a socket in the runtime folder.
        ASSERT_TRUE(writeTextFile(keys.path() + "/Xauthority", "key"));
        environment.set("XAUTHORITY", keys.path() + "/Xauthority");
        ASSERT_TRUE(writeTextFile(keys.path() + "/wayland-99", ""));
        environment.set("XDG_RUNTIME_DIR", keys.path());
    }

    // Shows the box with `tools` alone on PATH; gives what reached this process's stderr.
    std::string show(const FakeDialogTools& tools, const char* text, const char* caption,
                     const char* prompt =
                         "Appuyez sur Entr\xE9"
                         "e pour continuer.") {
        environment.set("PATH", tools.bin());
        CapturedStderr captured;
        platformShowMessageBox(text, caption, prompt);
        return captured.take();
    }

    StdinFromDevNull input;
    ScopedEnvironment environment;
    TemporaryFolder keys{"rosterupdate-keys"};
};

const char swedishText[] =
    "Fel!  Installationss\xF6kv\xE4g kunde inte hittas.\nInstallera om "
    "Vintrel.";
const char swedishCaption[] = "Vintrel spelaruppdatering 1.5 C:\\x41";
const char swedishTextUtf8[] =
    "Fel!  Installationssökväg kunde inte hittas.\nInstallera om Vintrel.";
const char swedishCaptionUtf8[] = "Vintrel spelaruppdatering 1.5 C:\\x41";

TEST_F(MessageBox, WithoutAGraphicalSessionWritesToStderr) {
    FakeDialogTools tools(0, 0);
    EXPECT_EQ(show(tools, swedishText, swedishCaption),
              std::string(swedishCaptionUtf8) + "\n" + swedishTextUtf8 + "\n\n");
    EXPECT_EQ(tools.arguments("zenity"), std::nullopt);
    EXPECT_EQ(tools.arguments("kdialog"), std::nullopt);
}

TEST_F(MessageBox, WithAnEmptyDisplayWritesToStderr) {
    FakeDialogTools tools(0, 0);
    environment.set("DISPLAY", "");
    environment.set("WAYLAND_DISPLAY", "");
    EXPECT_EQ(show(tools, "text", "caption"), "caption\ntext\n\n");
    EXPECT_EQ(tools.arguments("zenity"), std::nullopt);
}

TEST_F(MessageBox, StartsZenityWithTheTextAsItIs) {
    struct Case {
        const char* what;
        const char* display;
        const char* wayland;
    } cases[] = {{"X11", ":99", nullptr}, {"Wayland", nullptr, "wayland-99"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDialogTools tools(0, 0);
        if (c.display != nullptr) {
            environment.set("DISPLAY", c.display);
        }
        if (c.wayland != nullptr) {
            environment.set("WAYLAND_DISPLAY", c.wayland);
        }
        // Nothing on stderr: not the box, and not what the tool writes to its own streams.
        EXPECT_EQ(show(tools, swedishText, swedishCaption), "");
        EXPECT_EQ(
            tools.arguments("zenity"),
            (Arguments{"--warning", "--no-markup", std::string("--title=") + swedishCaptionUtf8,
                       std::string("--text=") + swedishTextUtf8}));
        EXPECT_EQ(tools.arguments("kdialog"), std::nullopt);
        environment.unset("DISPLAY");
        environment.unset("WAYLAND_DISPLAY");
    }
}

TEST_F(MessageBox, AZenityThatRanIsNotRetried) {
    // 1 is zenity's status when the user closes the box with Escape or the window's button.
    FakeDialogTools tools(1, 0);
    environment.set("DISPLAY", ":99");
    EXPECT_EQ(show(tools, "text", "caption"), "");
    EXPECT_NE(tools.arguments("zenity"), std::nullopt);
    EXPECT_EQ(tools.arguments("kdialog"), std::nullopt);
}

TEST_F(MessageBox, FallsBackToKdialogWhenZenityCannotBeStarted) {
    struct Case {
        const char* what;
        std::optional<int> zenity;
    } cases[] = {{"zenity not on PATH", std::nullopt}, {"zenity could not exec (127)", 127}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDialogTools tools(c.zenity, 0);
        environment.set("DISPLAY", ":99");
        EXPECT_EQ(show(tools, swedishText, swedishCaption), "");
        EXPECT_EQ(tools.arguments("kdialog"),
                  (Arguments{"--title", swedishCaptionUtf8, "--sorry", swedishTextUtf8}));
    }
}

TEST_F(MessageBox, ADisplayThatCannotBeOpenedSendsTheBoxToTheTerminal) {
    // What the tools say, exiting 1, when DISPLAY names a display that is gone.
    struct Case {
        const char* what;
        std::optional<int> kdialog;
        std::string said;
    } cases[] = {
        {"zenity alone", std::nullopt, "(zenity:1): Gtk-WARNING **: cannot open display: :99"},
        {"zenity, then kdialog", 1, "qt.qpa.xcb: could not connect to display :99"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDialogTools tools(1, c.kdialog, c.said);
        environment.set("DISPLAY", ":99");
        EXPECT_EQ(show(tools, swedishText, swedishCaption),
                  std::string(swedishCaptionUtf8) + "\n" + swedishTextUtf8 + "\n\n");
        EXPECT_NE(tools.arguments("zenity"), std::nullopt);
        EXPECT_EQ(tools.arguments("kdialog").has_value(), c.kdialog.has_value());
    }
}

TEST_F(MessageBox, OnlyTheStatusesOfAShownBoxCountAsShown) {
    struct Case {
        int zenity;
        bool shown;
    } cases[] = {{0, true}, {1, true}, {5, true}, {255, false}, {2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zenity);
        FakeDialogTools tools(c.zenity, std::nullopt);
        environment.set("DISPLAY", ":99");
        EXPECT_EQ(show(tools, "text", "caption"), c.shown ? "" : "caption\ntext\n\n");
    }
}

TEST_F(MessageBox, TheToolGetsTheDefaultSigpipe) {
    FakeDialogTools tools(0, std::nullopt);
    environment.set("DISPLAY", ":99");
    void (*saved)(int) = std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(show(tools, "text", "caption"), "");
    std::signal(SIGPIPE, saved);
    std::string mask = tools.ignoredSignals("zenity");
    ASSERT_FALSE(mask.empty());
    EXPECT_EQ(std::stoull(mask, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << mask;
}

TEST_F(MessageBox, ARelativePathEntryIsNotSearched) {
    // PATH=. in the folder holding a zenity: that one is never run.
    FakeDialogTools tools(0, std::nullopt);
    environment.set("DISPLAY", ":99");
    ScopedWorkingFolder inTools(tools.bin());
    environment.set("PATH", ".");
    CapturedStderr captured;
    platformShowMessageBox("text", "caption", nullptr);
    EXPECT_EQ(captured.take(), "caption\ntext\n\n");
    EXPECT_EQ(tools.arguments("zenity"), std::nullopt);
}

TEST_F(MessageBox, FallsBackToStderrWhenNeitherToolCanBeStarted) {
    struct Case {
        const char* what;
        std::optional<int> zenity;
        std::optional<int> kdialog;
    } cases[] = {
        {"neither on PATH", std::nullopt, std::nullopt},
        {"both exit 127", 127, 127},
        {"zenity missing, kdialog 127", std::nullopt, 127},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDialogTools tools(c.zenity, c.kdialog);
        environment.set("DISPLAY", ":99");
        EXPECT_EQ(show(tools, swedishText, swedishCaption),
                  std::string(swedishCaptionUtf8) + "\n" + swedishTextUtf8 + "\n\n");
    }
}

TEST_F(MessageBox, TheToolGetsAFixedEnvironmentNotTheInheritedOne) {
    // What sudo -E keeps of a player's: modules and a library path the toolkit would load, a
    // HOME and PATH of theirs, and a locale zenity refuses accented text under.
    FakeDialogTools tools(0, std::nullopt);
    environment.set("DISPLAY", ":99");
    environment.set("GTK_MODULES", "player-module");
    environment.set("LD_LIBRARY_PATH", tools.bin());
    environment.set("HOME", tools.bin());
    environment.set("LANGUAGE", "cs");
    environment.set("LC_ALL", "C");
    EXPECT_EQ(show(tools, swedishText, swedishCaption), "");
    std::map<std::string, std::string> given = tools.environment("zenity");
    given.erase("PWD");  // the shell's own
    EXPECT_EQ(given, (std::map<std::string, std::string>{
                         {"DISPLAY", ":99"},
                         {"XAUTHORITY", keys.path() + "/Xauthority"},
                         {"XDG_RUNTIME_DIR", keys.path()},
                         {"LC_ALL", "C.UTF-8"},
                     }));
}

TEST_F(MessageBox, RootNeverShowsTheBoxOnAnotherUsersDisplay) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give the display's key to another user";
    }
    struct Case {
        const char* what;
        const char* display;
        const char* wayland;
        std::string key;  // given to user 65534
    } cases[] = {
        {"X11", ":99", nullptr, keys.path() + "/Xauthority"},
        {"Wayland", nullptr, "wayland-99", keys.path() + "/wayland-99"},
        {"the runtime folder holding the socket", nullptr, "wayland-99", keys.path()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDialogTools tools(0, 0);
        environment.unset("DISPLAY");
        environment.unset("WAYLAND_DISPLAY");
        if (c.display != nullptr) {
            environment.set("DISPLAY", c.display);
        }
        if (c.wayland != nullptr) {
            environment.set("WAYLAND_DISPLAY", c.wayland);
        }
        // This user's key first: the box is shown, so the key's owner is what changes it.
        EXPECT_EQ(show(tools, "text", "caption"), "");
        ASSERT_NE(tools.arguments("zenity"), std::nullopt);
        ASSERT_EQ(::chown(c.key.c_str(), 65534, 65534), 0);
        EXPECT_EQ(show(tools, "text", "caption"), "caption\ntext\n\n");
        EXPECT_EQ(tools.calls("zenity").size(), 1u);
        EXPECT_EQ(tools.arguments("kdialog"), std::nullopt);
        ASSERT_EQ(::chown(c.key.c_str(), 0, 0), 0);
    }
}

// Only a user at a terminal is asked to press Enter, in the words the caller gave; the box
// then waits for that one line and leaves the rest of what was typed.
TEST_F(MessageBox, OnATerminalAsksForEnterInTheCallersWordsAndWaits) {
    PseudoTerminal terminal;
    if (!terminal.ready()) {
        GTEST_SKIP() << "no pseudo-terminal here";
    }
    struct Case {
        const char* what;
        const char* prompt;
        std::string line;
    } cases[] = {
        {"French",
         "Appuyez sur Entr\xE9"
         "e pour continuer.",
         "Appuyez sur Entrée pour continuer.\n"},
        {"Czech", "Pokracujte kl\xE1vesou Enter.", "Pokracujte klávesou Enter.\n"},
        {"none given: English", nullptr, "Press Enter to continue.\n"},
    };
    FakeDialogTools tools(std::nullopt, std::nullopt);
    StdinFrom atTerminal(terminal.terminalPath());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(terminal.type("\nnext\n"));
        EXPECT_EQ(show(tools, "text", "caption", c.prompt), "caption\ntext\n\n" + c.line);
        // The box took the first line only.
        char rest[16] = "";
        ASSERT_NE(std::fgets(rest, sizeof rest, stdin), nullptr);
        EXPECT_STREQ(rest, "next\n");
    }
}

TEST_F(MessageBox, NullTextAndCaptionShowAsEmpty) {
    FakeDialogTools tools(std::nullopt, std::nullopt);
    EXPECT_EQ(show(tools, nullptr, nullptr), "\n\n\n");
}

}  // namespace
