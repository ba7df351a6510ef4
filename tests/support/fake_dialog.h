// Stand-ins for zenity and kdialog, for tests of the Linux message box that must not need a
// display: small shell scripts that record the arguments they were started with and exit
// with a chosen status. Put bin() first (or alone) on PATH and set DISPLAY to anything.
// POSIX only.
#ifndef ROSTERUPDATE_TESTS_SUPPORT_FAKE_DIALOG_H
#define ROSTERUPDATE_TESTS_SUPPORT_FAKE_DIALOG_H

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/wine_prefix.h"

class FakeDialogTools {
public:
    // Status each tool exits with; no value leaves that tool out of bin() (not installed).
    // Every script also writes a line to its standard output and `errorText` to its standard
    // error, which the box must not let through.
    FakeDialogTools(std::optional<int> zenityStatus, std::optional<int> kdialogStatus,
                    const std::string& errorText = "fake dialog: warning");

    // The folder holding the scripts.
    const std::string& bin() const {
        return folder_.path();
    }

    // The arguments (argv[1] on) of every start of `tool` ("zenity" or "kdialog"), in order.
    std::vector<std::vector<std::string>> calls(const std::string& tool) const;

    // The arguments `tool` was last started with; no value when it was not started.
    std::optional<std::vector<std::string>> arguments(const std::string& tool) const;

    // The signals ignored in `tool` at its last start (the SigIgn mask of /proc/PID/status, in
    // hex); empty when it was not started.
    std::string ignoredSignals(const std::string& tool) const;

    // The environment `tool` was last started with, as its shell exports it (the shell adds
    // PWD); empty when it was not started.
    std::map<std::string, std::string> environment(const std::string& tool) const;

private:
    TemporaryFolder folder_{"rosterupdate-dialogs"};
};

#endif
