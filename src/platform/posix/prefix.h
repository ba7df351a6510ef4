// Which Wine prefix the run uses, and how it is held. platformOpenGameKey chooses it
// ($WINEPREFIX, or the one prefix found by discovery.h that holds the game's key) and the path
// mapping of every later file operation goes through the same prefix, so the registry and the
// files never disagree.
//
// The prefix is opened once, following links as Wine does (~/.wine or a Lutris folder is often
// a link), and what was opened is judged, not its name: the prefix folder, its system.reg and
// its dosdevices (judgePrefixEntry). Once judged, the folder (and its dosdevices) stay open for
// the run, and every drive path is mapped through them as /proc/self/fd/N/...: the kernel
// resolves such a path from the opened folder itself, so renaming the prefix's path away and
// putting a link to another folder in its place, after the judgement, changes nothing the run
// does. Causes and log lines show the prefix's own path instead (shownHostPath, paths.h).
#ifndef ROSTERUPDATE_PLATFORM_POSIX_PREFIX_H
#define ROSTERUPDATE_PLATFORM_POSIX_PREFIX_H

#include <sys/stat.h>

#include <cstddef>

#include "failure/failure.h"
#include "owners.h"

// Writes $WINEPREFIX (without trailing slashes) into `out`. False when it is not set, is
// empty, or does not fit.
bool environmentPrefix(char* out, std::size_t size);

// Opens the folder `prefix`, following links, as a descriptor that only names it (O_PATH): -1
// with the cause when it cannot be opened or is no folder.
int openPrefixFolder(const char* prefix, Failure& failure);

// Judges one part of the prefix (its folder, `name` null, or its entry `name`) for a run of the
// user `user`, from its `status` and who else may write it (`writers`, owners.h):
// - a run as a player (user not 0): the part must be the user's own, the rule Wine itself
//   keeps. Another user who may write system.reg can already put programs into drive_c that
//   the game runs, and a prefix on a drive shared with Windows shows as 0777 whatever chmod
//   does: so others' write access is only said, in `note` (`noteSize` bytes) for the log, and
//   the user's own private group writing is not others writing;
// - a run as root: the part must be root's and writable by no one else, neither by its mode's
//   group or other bits nor through its access list, which must be readable; `note` stays
//   empty.
// False, with the cause (kind AccessDenied), when the part may not be used.
bool judgePrefixEntry(const struct stat& status, const OtherWriters& writers, uid_t user,
                      const char* prefix, const char* name, char* note, std::size_t noteSize,
                      Failure& failure);

// Judges the opened prefix: the folder `folder` (from openPrefixFolder, named `prefix`), its
// system.reg as `systemReg` describes the one that was read, and its dosdevices, opened here
// through `folder` and following a link, each with judgePrefixEntry for the effective user; a
// note goes to the run log. A prefix without dosdevices has no drives to judge. On success
// *devices is dosdevices' descriptor (O_PATH), or -1 when there is none; false, with the cause
// (kind AccessDenied for a refusal), otherwise.
bool judgePrefix(int folder, const struct stat& systemReg, const char* prefix, int* devices,
                 Failure& failure);

// Holds the judged prefix for the run: its folder `folder` and its dosdevices `devices` (-1
// when it has none), shown as `prefix`. Takes over both descriptors whatever the outcome (a
// prefix held before is let go). False, with the cause, when the descriptors cannot be reached
// through /proc/self/fd (no /proc mounted) or `prefix` does not fit: then nothing is held.
bool holdPrefix(int folder, int devices, const char* prefix, Failure& failure);

// Opens `prefix` and holds it, judged by no one: for the tests of the mapping and the file
// operations. Null, or a prefix that cannot be opened, forgets the choice.
void setChosenPrefix(const char* prefix);

// The run's prefix as it is shown; null until platformOpenGameKey has opened the key.
const char* chosenPrefix();

// The held prefix folder and its dosdevices as the kernel is given them, "/proc/self/fd/N";
// null when nothing (or no dosdevices) is held.
const char* heldPrefixPath();
const char* heldDevicesPath();

// The same two as descriptors, for opening a folder of the prefix relative to them; -1 when
// nothing (or no dosdevices) is held.
int heldPrefixDescriptor();
int heldDevicesDescriptor();

#endif
