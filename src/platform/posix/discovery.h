// Finding the Wine prefix without $WINEPREFIX: the places where Wine and the launchers players
// use make prefixes, listed for platformOpenGameKey, which then uses the one prefix whose
// system.reg holds the game's key.
//
// Candidates, in this order: ~/.wine; steamapps/compatdata/*/pfx of every Steam library (the
// Steam folders ~/.local/share/Steam, ~/.steam/steam, Flatpak's
// ~/.var/app/com.valvesoftware.Steam/.local/share/Steam and Snap's
// ~/snap/steam/common/.local/share/Steam, and every library their steamapps/libraryfolders.vdf
// names); ~/Games/* (Lutris); Bottles's ~/.local/share/bottles/bottles/* and, as a Flatpak,
// ~/.var/app/com.usebottles.bottles/data/bottles/bottles/*; Heroic's
// ~/Games/Heroic/Prefixes/*/* (and Prefixes/*, where older versions made them, and the pfx of
// each, a Proton prefix), then every prefix (and its pfx) that its game settings
// ~/.config/heroic/GamesConfig/*.json or, as a Flatpak,
// ~/.var/app/com.heroicgameslauncher.hgl/config/heroic/GamesConfig/*.json name; PlayOnLinux's
// ~/.PlayOnLinux/wineprefix/*. Only existing folders are listed, each once: two paths of one
// folder (by device and inode, so ~/.steam/steam and the folder it links to, or a prefix that
// Heroic's settings name and its Prefixes folder holds) are one candidate, listed under the
// path met first. The entries of a folder are taken in byte order, so the list does not depend
// on readdir's order. Each candidate whose system.reg holds the key is then judged as a prefix
// WINEPREFIX names is (prefix.h), and one that fails is named with its cause and not used.
#ifndef ROSTERUPDATE_PLATFORM_POSIX_DISCOVERY_H
#define ROSTERUPDATE_PLATFORM_POSIX_DISCOVERY_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include "failure/failure.h"
#include "paths.h"

// The most paths taken from one launcher's file, and the most candidates listed; the rest are
// passed over (a player has a few of each).
constexpr std::size_t maxListedPaths = 32;
constexpr std::size_t maxPrefixCandidates = 256;

// The places findPrefixCandidates looks in, for a player told that none held the game.
extern const char* const prefixPlaces;

struct ListedPaths {
    std::size_t count;
    char paths[maxListedPaths][hostPathSize];
};

// The "path" values of a Steam libraryfolders.vdf, in the file's order: every quoted string
// that follows a quoted "path" (any case), with the file's escapes \\ and \" undone. Anything
// else is passed over: other keys, braces, junk outside quotes; a string without its closing
// quote ends the reading; an empty path or one longer than hostPathSize is left out. Pure: no
// allocation, no I/O.
void readLibraryFolders(const char* data, std::size_t size, ListedPaths& out);

// The "winePrefix" values of a Heroic game settings file (JSON), in the file's order: every
// string that is the value of a member named exactly "winePrefix", at any depth, with JSON's
// escapes undone (\uXXXX, surrogate pairs included, as UTF-8). A member whose value is not a
// string is passed over, as is a value that is empty, longer than hostPathSize, holds a
// malformed escape or U+0000; a string without its closing quote ends the reading. The paths
// are as the file has them (absolute, or from "~"). Pure: no allocation, no I/O.
void readHeroicPrefixes(const char* data, std::size_t size, ListedPaths& out);

struct PrefixCandidate {
    char path[hostPathSize];
    dev_t device;
    ino_t inode;
};

struct PrefixCandidates {
    std::size_t count;
    PrefixCandidate candidates[maxPrefixCandidates];
};

// Lists the candidate prefixes under the home folder `home`. Large (about 1 MiB): allocate it.
void findPrefixCandidates(const char* home, PrefixCandidates& out);

// Whether a Wine server runs for the prefix folder `prefix` now. Right after a Wine program
// wrote the registry the server may hold it in memory only, so a key missing from system.reg
// may still come. The server's socket is server-<device>-<inode> (the prefix folder's, in hex)
// /socket in /tmp/.wine-<uid>, or, where Wine was built to keep it elsewhere, in the folder
// that <prefix>/wineserver names under $TMPDIR or /tmp. A socket there that belongs to this
// user counts, unless the lock file beside it is held by no process (a server that was killed
// leaves its socket behind).
bool wineServerRuns(const char* prefix);

// Reads the whole regular file `path` into a heap block of *size bytes (free with std::free).
// Null when it cannot be opened or read, is not a regular file (a FIFO in its place is
// refused without waiting for a writer), or is larger than `limit`; `failure` then says why
// ("unable to read 'PATH': REASON"), in the system's words where it has them.
char* readRegularFile(const char* path, std::size_t limit, std::size_t* size, Failure& failure);

// readRegularFile for the entry `name` of the open folder `folder` (AT_FDCWD: the working
// folder), following a link, with `path` the name its causes show. *status, when asked for,
// describes the file that was read.
char* readRegularFileAt(int folder, const char* name, const char* path, std::size_t limit,
                        std::size_t* size, struct stat* status, Failure& failure);

#endif
