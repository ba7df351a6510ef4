// How the Linux layer's files name a file in a cause, and map the run's paths for a system call:
// one form for every failure text of the layer, "unable to ACTION 'C:\dir\file' (HOST): REASON".
#ifndef ROSTERUPDATE_PLATFORM_POSIX_HOSTPATHS_H
#define ROSTERUPDATE_PLATFORM_POSIX_HOSTPATHS_H

#include "failure/failure.h"
#include "paths.h"
#include "runlog/runlog.h"

struct PathText {
    char text[2 * hostPathSize + sizeof(LogText) + 8];
};

// "'C:\dir\file' (/prefix/dosdevices/c:/dir/file)", or "'/host/file'" when `windowsPath` is null
// (a file of the layer's own making, such as a copy's temporary). A host path that goes through
// the prefix's descriptor is shown by the prefix's own path; a relative one with the working
// folder in front, which is what a reader of the log looks for ("." is that folder itself).
PathText describePath(const char* windowsPath, const char* hostPath);

// Maps the run's `windowsPath` into `hostPath` (hostPathSize bytes). False, with the mapping's
// own words and kind (a drive without a link is not found) but no system code, when it cannot;
// `what` ("a file", "a folder") says what the path was to name.
bool mapRunPath(const char* windowsPath, char* hostPath, const char* what, Failure& failure);

// The temporary file of a copy, and of the probe of a folder that stands for one:
// ".<target name>.XXXXXX.tmp" beside the target (createTemporaryIn, folders.h), hidden and
// recognisable as ours by whoever cleans up after a crash.
constexpr const char* temporaryPrefix = ".";
constexpr const char* temporarySuffix = ".XXXXXX.tmp";

#endif
