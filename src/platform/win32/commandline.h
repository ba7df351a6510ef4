// The command-line tail a Windows program hands its entry point.
#ifndef ROSTERUPDATE_PLATFORM_WIN32_COMMANDLINE_H
#define ROSTERUPDATE_PLATFORM_WIN32_COMMANDLINE_H

// The part of a full command line after the program's name: a name that begins with a double
// quote runs up to and including the next one (or to the end); any other name ends before the
// first byte of 0x20 or less. The bytes from 0x01 to 0x20 after the name are skipped; the rest
// is returned unchanged, quotes and trailing blanks included. Never null: an empty text for
// null. `isLeadByte` tells double-byte characters of the system's code page, which count as
// one character inside a quoted name.
const char* commandLineTail(const char* commandLine, bool (*isLeadByte)(unsigned char));

#endif
