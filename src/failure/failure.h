// The cause of a failure, handed by the function that failed to its caller as a value.
//
// Every fallible function of the platform layer, the roster database and prefix discovery
// takes a Failure& last. On failure it fills it in: a kind the caller may decide on, the
// system's own code, and a sentence for the log that says what was being done, on which path
// and why ("unable to rename 'A' to 'B': File exists"). On success it leaves it as it was.
// Each platform layer maps its own error codes to kinds in one place (failureKindOf). The
// struct is plain and fixed in size: no allocation, and a text too long is cut.
#ifndef ROSTERUPDATE_FAILURE_FAILURE_H
#define ROSTERUPDATE_FAILURE_FAILURE_H

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>

#if defined(__MINGW32__)
#define ROSTERUPDATE_PRINTF(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define ROSTERUPDATE_PRINTF(f, a) __attribute__((format(printf, f, a)))
#endif

// What kind of failure it was, for the decisions the update makes on it.
enum class FailureKind {
    None,           // nothing has failed
    NotFound,       // ENOENT, ENOTDIR; ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND
    AlreadyExists,  // EEXIST; ERROR_FILE_EXISTS, ERROR_ALREADY_EXISTS
    AccessDenied,   // EACCES, EPERM; ERROR_ACCESS_DENIED
    ReadOnly,       // EROFS; ERROR_WRITE_PROTECT
    InUse,          // ETXTBSY, EBUSY; ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION
    NoSpace,        // ENOSPC; ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL
    Other,          // anything else, and refusals of the program's own (a damaged file)
};

constexpr std::size_t failureTextSize = 2048;

struct Failure {
    FailureKind kind = FailureKind::None;
    unsigned long code = 0;           // errno or GetLastError(); 0 when the refusal is ours
    char text[failureTextSize] = "";  // "unable to rename 'A' to 'B': File exists"
};

// The kind of a C library error number, for the codes every C library here knows. The Linux
// layer adds the few only it can meet (failureKindOf, posix/descriptors.h); Windows' own codes
// have a mapping of their own (win32/win32util.h).
inline FailureKind failureKindOfErrno(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return FailureKind::NotFound;
        case EEXIST:
            return FailureKind::AlreadyExists;
        case EACCES:
        case EPERM:
            return FailureKind::AccessDenied;
        case EROFS:
            return FailureKind::ReadOnly;
        case ETXTBSY:
        case EBUSY:
            return FailureKind::InUse;
        case ENOSPC:
            return FailureKind::NoSpace;
        default:
            return FailureKind::Other;
    }
}

// Fills in `failure`. `format` is one of the program's own.
ROSTERUPDATE_PRINTF(4, 5)
inline void setFailure(Failure& failure, FailureKind kind, unsigned long code, const char* format,
                       ...) {
    failure.kind = kind;
    failure.code = code;
    std::va_list arguments;
    va_start(arguments, format);
    int written = std::vsnprintf(failure.text, sizeof failure.text, format, arguments);
    va_end(arguments);
    if (written < 0) {
        failure.text[0] = '\0';
    }
}

// The failure's text, or a sentence saying there is none, for a log line.
inline const char* failureText(const Failure& failure) {
    return failure.text[0] != '\0' ? failure.text : "the system gave no reason";
}

#endif
