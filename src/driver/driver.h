// The update driver: takes the version from the command line, finds the game, and installs the
// roster database shipped beside the program, carrying the player's records over.
//
// Calling sequence: the platform's start-up calls rosterUpdateMain once with the command-line
// tail and exits with what it returns. Every outcome is told to the user in one box (two when
// the install path cannot be read) and in the exit status: 0 only when the new database is in
// place, -1 otherwise. Every run also appends its report to the log (runlog/runlog.h): what
// the registry gave, the way taken and why, what was carried over, and the cause of every
// failed step.
#ifndef ROSTERUPDATE_DRIVER_DRIVER_H
#define ROSTERUPDATE_DRIVER_DRIVER_H

#include "messages/messages.h"

// Stores the command-line tail, leading blanks skipped, in `versionText` (versionTextSize
// bytes; a longer tail is cut to its first 63 characters). False when either pointer is null
// or the tail is empty.
bool takeVersionText(const char* tail, char* versionText);

// Installs the update into the game directory and shows the outcome in `language`. Returns the
// exit status.
int runUpdate(Language language, const char* gameDirectory);

// The program: command-line tail in, exit status out.
int rosterUpdateMain(const char* tail);

#endif
