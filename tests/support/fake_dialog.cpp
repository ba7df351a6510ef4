#include "support/fake_dialog.h"

#include <sys/stat.h>

#include <sstream>

namespace {

// Each argument is logged NUL-terminated, each start ends with an ASCII record separator.
constexpr char endOfCall = '\x1E';

// Only shell built-ins: PATH may hold nothing but the scripts' folder.
std::string script(const std::string& log, int status, const std::string& errorText) {
    return "#!/bin/sh\n"
           "while read -r field value; do [ \"$field\" = SigIgn: ] && printf '%s' \"$value\" > '" +
           log +
           ".sigign'; done < /proc/$$/status\n"
           "export -p > '" +
           log +
           ".env'\n"
           "for argument in \"$@\"; do printf '%s\\000' \"$argument\" >> '" +
           log +
           "'; done\n"
           "printf '\\036' >> '" +
           log +
           "'\n"
           "echo 'fake dialog: output'\n"
           "echo '" +
           errorText +
           "' >&2\n"
           "exit " +
           std::to_string(status) + "\n";
}

}  // namespace

FakeDialogTools::FakeDialogTools(std::optional<int> zenityStatus, std::optional<int> kdialogStatus,
                                 const std::string& errorText) {
    const std::pair<const char*, std::optional<int>> tools[] = {{"zenity", zenityStatus},
                                                                {"kdialog", kdialogStatus}};
    for (const auto& [name, status] : tools) {
        if (!status || bin().empty()) {
            continue;
        }
        std::string path = bin() + "/" + name;
        writeTextFile(path, script(path + ".log", *status, errorText));
        ::chmod(path.c_str(), 0755);
    }
}

std::vector<std::vector<std::string>> FakeDialogTools::calls(const std::string& tool) const {
    std::string bytes = readTextFile(bin() + "/" + tool + ".log");
    std::vector<std::vector<std::string>> result;
    std::vector<std::string> call;
    std::string argument;
    for (char c : bytes) {
        if (c == endOfCall && argument.empty()) {
            result.push_back(call);
            call.clear();
        } else if (c == '\0') {
            call.push_back(argument);
            argument.clear();
        } else {
            argument += c;
        }
    }
    return result;
}

std::optional<std::vector<std::string>> FakeDialogTools::arguments(const std::string& tool) const {
    std::vector<std::vector<std::string>> all = calls(tool);
    if (all.empty()) {
        return std::nullopt;
    }
    return all.back();
}

std::string FakeDialogTools::ignoredSignals(const std::string& tool) const {
    return readTextFile(bin() + "/" + tool + ".log.sigign");
}

std::map<std::string, std::string> FakeDialogTools::environment(const std::string& tool) const {
    // dash's `export -p`: one "export NAME='value'" line each (values here hold no quote).
    std::map<std::string, std::string> variables;
    std::istringstream lines(readTextFile(bin() + "/" + tool + ".log.env"));
    for (std::string line; std::getline(lines, line);) {
        const std::string start = "export ";
        std::size_t equals = line.find('=');
        if (line.compare(0, start.size(), start) != 0 || equals == std::string::npos) {
            continue;
        }
        std::string value = line.substr(equals + 1);
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
            value = value.substr(1, value.size() - 2);
        }
        variables[line.substr(start.size(), equals - start.size())] = value;
    }
    return variables;
}
