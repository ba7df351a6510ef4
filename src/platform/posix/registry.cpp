// The game's registry key on Linux: the machine hive of the Wine prefix the game was installed
// into, the file system.reg, read once when the key is opened and kept for the queries.
//
// The prefix: $WINEPREFIX when it is set, and then that prefix alone; otherwise the one
// candidate of discovery.h whose system.reg holds the game's key. Two or more such prefixes
// are refused rather than guessed between: the player is told the WINEPREFIX line of each.
// A prefix is used only when it is this user's alone (prefix.h): its folder, its system.reg and
// its dosdevices belong to the effective user and no other user may write them. Wine itself
// refuses a prefix of another user; here that also keeps root, run with a player's HOME, from
// working in folders the player chose. The prefix is opened once and what was opened is judged
// and then used: system.reg is read through the open folder, and the mapping of the file
// operations goes through it too.
//
// The game's installer is a 32-bit program, so the Windows build reads the key in the 32-bit
// view. A 64-bit prefix ("#arch=win64") keeps that view under Software\Wow6432Node; a 32-bit
// prefix ("#arch=win32", or no arch line) has only the one view. The key is only ever read;
// Wine may rewrite the file while we run, which at worst shows the key as it was a moment ago.
// Its server writes the file some time after a change: a key not found while a server runs for
// the prefix may only be in the server's memory yet, and the cause says so.
#include <errno.h>  // program_invocation_name
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codepage/codepage.h"
#include "descriptors.h"
#include "discovery.h"
#include "paths.h"
#include "platform/platform.h"
#include "prefix.h"
#include "runlog/runlog.h"
#include "wine_registry.h"

struct PlatformKey {
    char* data;  // the whole system.reg, from readRegularFile
    std::size_t size;
    const char* keyPath;           // the game's key in the prefix's view
    char systemReg[hostPathSize];  // where it was read, for the causes of failed queries
};

namespace {

constexpr const char* gameKey32 = "Software\\Zarquell\\Vintrel";
constexpr const char* gameKey64 = "Software\\Wow6432Node\\Zarquell\\Vintrel";
constexpr const char* gameKeyName = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Zarquell\\Vintrel";

void freeKey(PlatformKey* key) {
    if (key != nullptr) {
        std::free(key->data);
        std::free(key);
    }
}

// A word of a line the player copies, for a POSIX shell: in single quotes, each quote in it
// written '\'', or with `bareWhenPlain` as it is when the shell takes each of its bytes as
// itself. A control character, or a byte that is no part of a UTF-8 character, would not reach
// the terminal as it is (the log writes '?' for it): each such byte is shown as \xHH, and the
// word is false, for a line that cannot be pasted as it stands.
bool shellWord(const char* text, bool bareWhenPlain, char* out, std::size_t size);

// Room for a word of a path whose every byte is shown as \xHH, in quotes.
constexpr std::size_t shellWordSize = 4 * hostPathSize + 3;

// Right after the game's installer ran, the Wine server may still hold the registry in memory
// only: when one runs for `prefix`, a cause that found no key (or no system.reg) says so and
// how to have the registry written out.
void noteRunningServer(Failure& failure, const char* prefix) {
    if (failure.kind != FailureKind::NotFound || !wineServerRuns(prefix)) {
        return;
    }
    static char quoted[shellWordSize];
    shellWord(prefix, false, quoted, sizeof quoted);
    std::size_t used = std::strlen(failure.text);
    std::snprintf(failure.text + used, sizeof failure.text - used,
                  "; a Wine server runs for the prefix '%s' and may hold the registry in memory "
                  "only: Wine writes it to disk a little later, and at the latest when the "
                  "server ends, so close the game (or wait with WINEPREFIX=%s wineserver -w) "
                  "and run the update again",
                  prefix, quoted);
}

// Reads the system.reg of the prefix folder `folder` (named `prefix`) through that folder; the
// key when it holds the game's key, else null with the cause in `failure`. *status describes the
// file that was read.
PlatformKey* readPrefix(int folder, const char* prefix, struct stat* status, Failure& failure) {
    // calloc, like every other block here: the program then needs no C++ runtime at all.
    PlatformKey* key = static_cast<PlatformKey*>(std::calloc(1, sizeof(PlatformKey)));
    if (key == nullptr) {
        setSystemFailure(failure, ENOMEM, "unable to read the registry of '%s'", prefix);
        return nullptr;
    }
    int written = std::snprintf(key->systemReg, sizeof key->systemReg, "%s/system.reg", prefix);
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof key->systemReg) {
        setSystemFailure(failure, ENAMETOOLONG, "unable to read '%s/system.reg'", prefix);
        freeKey(key);
        return nullptr;
    }
    key->data = readRegularFileAt(folder, "system.reg", key->systemReg, wineRegistryMaxFileSize,
                                  &key->size, status, failure);
    if (key->data == nullptr) {
        freeKey(key);
        return nullptr;
    }
    key->keyPath =
        wineRegistryArch(key->data, key->size) == WineRegistryArch::Win64 ? gameKey64 : gameKey32;
    if (!wineRegistryHasKey(key->data, key->size, key->keyPath)) {
        setFailure(failure, FailureKind::NotFound, 0, "the key %s is not in '%s'", gameKeyName,
                   key->systemReg);
        freeKey(key);
        return nullptr;
    }
    return key;
}

// The prefix `prefix`, opened once: its folder (following a link, as Wine does) and, through
// that folder, its system.reg. The key when the file holds the game's key, with *folder open on
// the prefix; else null, nothing left open, and the cause in `failure`.
PlatformKey* openPrefix(const char* prefix, int* folder, struct stat* systemReg, Failure& failure) {
    *folder = openPrefixFolder(prefix, failure);
    if (*folder < 0) {
        return nullptr;
    }
    PlatformKey* key = readPrefix(*folder, prefix, systemReg, failure);
    if (key == nullptr) {
        close(*folder);
        *folder = -1;
    }
    return key;
}

// Judges the opened prefix (prefix.h) and, when it may be used, holds it for the run; false,
// with the cause and nothing held, otherwise. The folder is taken over either way.
bool judgeAndHold(int folder, const struct stat& systemReg, const char* prefix, Failure& failure) {
    int devices = -1;
    if (!judgePrefix(folder, systemReg, prefix, &devices, failure)) {
        close(folder);
        return false;
    }
    return holdPrefix(folder, devices, prefix, failure);
}

bool plainShellByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("/._+,:@%-", c) != nullptr;
}

bool shellWord(const char* text, bool bareWhenPlain, char* out, std::size_t size) {
    std::size_t length = std::strlen(text);
    bool plain = bareWhenPlain && length > 0;
    for (std::size_t i = 0; plain && i < length; ++i) {
        plain = plainShellByte(text[i]);
    }
    std::size_t used = 0;
    auto put = [&](const char* bytes, std::size_t count) {
        if (used + count < size) {
            std::memcpy(out + used, bytes, count);
            used += count;
        }
    };
    if (!plain) {
        put("'", 1);
    }
    bool shown = true;
    const char* end = text + length;
    for (const char* at = text; at < end;) {
        const char* start = at;
        std::uint32_t character = decodeUtf8(&at, end);
        bool malformed = character == unicodeReplacement && at - start == 1;
        if (malformed || isControlCharacter(character)) {
            shown = false;
            for (const char* byte = start; byte < at; ++byte) {
                char escaped[5];
                std::snprintf(escaped, sizeof escaped, "\\x%02X",
                              static_cast<unsigned>(static_cast<unsigned char>(*byte)));
                put(escaped, 4);
            }
        } else if (*start == '\'') {
            put("'\\''", 4);
        } else {
            put(start, static_cast<std::size_t>(at - start));
        }
    }
    if (!plain) {
        put("'", 1);
    }
    out[used] = '\0';
    return shown;
}

// The program as it was started, for the line that starts it again: a path (argv[0] holds a
// slash) made absolute against the working folder, so that the line runs wherever it is pasted;
// a bare name as it is, since the shell found it on PATH and will again.
void startedProgram(char* out, std::size_t size) {
    const char* started = program_invocation_name;
    if (started == nullptr || started[0] == '\0') {
        started = "rosterupdate";
    }
    char folder[hostPathSize];
    if (started[0] == '/' || std::strchr(started, '/') == nullptr ||
        getcwd(folder, sizeof folder) == nullptr) {
        std::snprintf(out, size, "%s", started);
        return;
    }
    while (started[0] == '.' && started[1] == '/') {
        started += 2;
        while (started[0] == '/') {
            ++started;
        }
    }
    bool root = std::strcmp(folder, "/") == 0;
    // A path too long for `out` is cut: it is only shown.
    if (std::snprintf(out, size, "%s%s%s", root ? "" : folder, "/", started) < 0) {
        out[0] = '\0';
    }
}

// Tells the player the line that runs this update again with WINEPREFIX naming `prefix`, or,
// with no prefix to name, with `standIn` in its place as it is.
void suggestRun(const char* prefix, const char* standIn) {
    // Static: three words of up to 16 KiB each are too much for the stack of a small process.
    static char prefixWord[shellWordSize];
    static char programWord[shellWordSize];
    static char versionWord[shellWordSize];
    bool pasteable = true;
    if (prefix != nullptr) {
        pasteable = shellWord(prefix, false, prefixWord, sizeof prefixWord);
    } else {
        std::snprintf(prefixWord, sizeof prefixWord, "%s", standIn);
    }
    char program[hostPathSize];
    startedProgram(program, sizeof program);
    pasteable = shellWord(program, true, programWord, sizeof programWord) && pasteable;
    pasteable = shellWord(asUtf8(runVersionText()).text, false, versionWord, sizeof versionWord) &&
                pasteable;
    // The remark is a shell comment: pasted along with the line, it changes nothing.
    logFailure("WINEPREFIX=%s %s %s%s", prefixWord, programWord, versionWord,
               pasteable ? ""
                         : "  # cannot be pasted as it stands: each \\xHH stands for a byte "
                           "that a terminal does not show");
}

// The stand-in for the prefix in the line told when no prefix holds the key.
constexpr const char* prefixStandIn = "'/path/to/the/prefix'";

PlatformKey* openNamedPrefix(const char* prefix, Failure& failure) {
    int folder = -1;
    struct stat systemReg;
    PlatformKey* key = openPrefix(prefix, &folder, &systemReg, failure);
    if (key == nullptr) {
        noteRunningServer(failure, prefix);
        return nullptr;
    }
    if (!judgeAndHold(folder, systemReg, prefix, failure)) {
        logFailure("%s", failure.text);
        freeKey(key);
        return nullptr;
    }
    logLine("The registry is read from '%s', in the Wine prefix '%s' that WINEPREFIX names.",
            key->systemReg, prefix);
    return key;
}

PlatformKey* discoverPrefix(const char* home, Failure& failure) {
    PrefixCandidates* found =
        static_cast<PrefixCandidates*>(std::calloc(1, sizeof(PrefixCandidates)));
    if (found == nullptr) {
        setSystemFailure(failure, ENOMEM, "unable to look for Wine prefixes");
        return nullptr;
    }
    findPrefixCandidates(home, *found);
    PlatformKey* chosen = nullptr;
    std::size_t chosenIndex = 0;
    // Marks the candidates that hold the key: each is named when there are several.
    bool holds[maxPrefixCandidates] = {};
    std::size_t matches = 0;
    std::size_t refused = 0;  // hold the key, but may not be used
    Failure firstRefusal;
    // The one prefix that holds the key, judged and open until it is known to be the only one.
    int chosenFolder = -1;
    int chosenDevices = -1;
    for (std::size_t i = 0; i < found->count; ++i) {
        const char* prefix = found->candidates[i].path;
        // A candidate without the key is passed over; only the outcome of the search is told.
        Failure passedOver;
        int folder = -1;
        struct stat systemReg;
        PlatformKey* key = openPrefix(prefix, &folder, &systemReg, passedOver);
        if (key == nullptr) {
            continue;
        }
        // Each candidate that holds the key is judged as a named one is.
        int devices = -1;
        if (!judgePrefix(folder, systemReg, prefix, &devices, passedOver)) {
            logFailure("%s", passedOver.text);
            if (refused++ == 0) {
                firstRefusal = passedOver;
            }
            close(folder);
            freeKey(key);
            continue;
        }
        holds[i] = true;
        if (matches++ == 0) {
            chosen = key;
            chosenIndex = i;
            chosenFolder = folder;
            chosenDevices = devices;
        } else {
            close(folder);
            if (devices >= 0) {
                close(devices);
            }
            freeKey(key);
        }
    }
    if (matches == 1 &&
        !holdPrefix(chosenFolder, chosenDevices, found->candidates[chosenIndex].path, failure)) {
        logFailure("%s", failure.text);
        freeKey(chosen);
        chosen = nullptr;
    } else if (matches == 1) {
        const char* prefix = found->candidates[chosenIndex].path;
        logLine(
            "The registry is read from '%s', in the Wine prefix '%s': WINEPREFIX is not "
            "set, and it is the only one of the %zu prefixes found that holds the game's key.",
            chosen->systemReg, prefix, found->count);
    } else if (matches == 0) {
        if (refused > 0) {
            setFailure(failure, FailureKind::AccessDenied, 0,
                       "the key %s is only in Wine prefixes that are not used (%zu): %s",
                       gameKeyName, refused, firstRefusal.text);
        } else {
            setFailure(failure, FailureKind::NotFound, 0,
                       "the key %s is in no Wine prefix: WINEPREFIX is not set, and none of the "
                       "%zu found under '%s' holds it",
                       gameKeyName, found->count, home);
            logFailure(
                "no Wine prefix holds the game's key: the program looked in %s, where ~ is "
                "'%s', and found %zu prefixes; run the update with WINEPREFIX naming the game's "
                "prefix in place of %s:",
                prefixPlaces, home, found->count, prefixStandIn);
            suggestRun(nullptr, prefixStandIn);
            // The game's prefix may be one whose registry is not on disk yet.
            for (std::size_t i = 0; i < found->count; ++i) {
                noteRunningServer(failure, found->candidates[i].path);
            }
        }
    } else {
        freeKey(chosen);
        chosen = nullptr;
        close(chosenFolder);
        if (chosenDevices >= 0) {
            close(chosenDevices);
        }
        logFailure(
            "the game's key is in %zu Wine prefixes, so none is used; run the update "
            "with WINEPREFIX naming the one to update:",
            matches);
        for (std::size_t i = 0; i < found->count; ++i) {
            if (holds[i]) {
                suggestRun(found->candidates[i].path, nullptr);
            }
        }
        setFailure(failure, FailureKind::Other, 0,
                   "the key %s is in %zu Wine prefixes; none is used", gameKeyName, matches);
    }
    std::free(found);
    return chosen;
}

}  // namespace

PlatformKey* platformOpenGameKey(Failure& failure) {
    setChosenPrefix(nullptr);
    char prefix[hostPathSize];
    if (environmentPrefix(prefix, sizeof prefix)) {
        return openNamedPrefix(prefix, failure);
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
        setFailure(failure, FailureKind::NotFound, 0,
                   "neither WINEPREFIX nor HOME is set: there is no Wine prefix to read");
        logFailure(
            "neither WINEPREFIX nor HOME is set, so no Wine prefix was looked for; run the "
            "update with WINEPREFIX naming the game's prefix in place of %s:",
            prefixStandIn);
        suggestRun(nullptr, prefixStandIn);
        return nullptr;
    }
    return discoverPrefix(home, failure);
}

bool platformQueryValue(PlatformKey* key, const char* name, char* buffer, std::size_t size,
                        Failure& failure) {
    if (key == nullptr || name == nullptr) {
        setFailure(failure, FailureKind::Other, 0, "no registry key to read the value from");
        return false;
    }
    WineValueResult result =
        queryWineRegistryValue(key->data, key->size, key->keyPath, name, buffer, size);
    switch (result.status) {
        case WineValueStatus::Found:
            return true;
        case WineValueStatus::NoKey:
        case WineValueStatus::Missing:
            setFailure(failure, FailureKind::NotFound, 0,
                       "the value '%s' is not in the key %s of '%s'", asUtf8(name).text,
                       gameKeyName, key->systemReg);
            return false;
        case WineValueStatus::NotString:
            setFailure(failure, FailureKind::Other, 0,
                       "the value '%s' of the key %s in '%s' is not a string", asUtf8(name).text,
                       gameKeyName, key->systemReg);
            return false;
        case WineValueStatus::TooLong:
            setFailure(failure, FailureKind::Other, 0,
                       "the value '%s' of the key %s in '%s' is %zu bytes long, too long for a "
                       "buffer of %zu bytes",
                       asUtf8(name).text, gameKeyName, key->systemReg, result.length, size);
            return false;
    }
    return false;
}

void platformCloseKey(PlatformKey* key) {
    freeKey(key);
}
