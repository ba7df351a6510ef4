// What the program tells the user: a fixed six-language catalogue, and the one routine that
// formats an entry and shows it in a warning box under the caption "<game> ... <version>".
//
// Every text is Windows-1252, passed as it is to the platform's box. The caption always shows
// the VersionText held at the moment of the call (empty until the command line is taken).
#ifndef ROSTERUPDATE_MESSAGES_MESSAGES_H
#define ROSTERUPDATE_MESSAGES_MESSAGES_H

#include <cstddef>

// The user's language, as an index into the catalogue. English wherever none is known.
enum Language : int {
    English = 0,
    French = 1,
    German = 2,
    Swedish = 3,
    Finnish = 4,
    Czech = 5,
};

// An entry of one language's row of the catalogue.
enum MessageId : int {
    InstallPathNotFound = 0,
    CopyFailed = 1,
    UpdateSucceeded = 2,
    GameNotInstalled = 3,
    Caption = 4,
    Usage = 5,
};

constexpr int languageCount = 6;
constexpr int messageCount = 6;

// The game's name, filled in for the first "%s" of every text and caption.
extern const char* const gameName;

// The update's version as given on the command line: at most 63 characters and a NUL.
constexpr std::size_t versionTextSize = 64;
extern char VersionText[versionTextSize];

// Size of the buffers a formatted text and caption are built in.
constexpr std::size_t messageBufferSize = 256;

// The catalogue entry itself, unformatted; null for an index out of range.
const char* catalogueText(MessageId message, Language language);

// Builds the box's text and caption in buffers of messageBufferSize bytes. False (and both
// buffers empty) for an index out of range.
bool formatMessage(MessageId message, Language language, char* text, char* caption);

// What a box without a button (the Linux layer's box on a terminal) says to let the player go
// on, in `language`: the program's own short texts beside the catalogue, Windows-1252 like it.
// Null for an index out of range.
const char* continueText(Language language);

// Formats one message and shows it with the continueText of its language; returns once the
// user has dismissed the box. An index out of range shows nothing.
void showMessage(MessageId message, Language language);

#endif
