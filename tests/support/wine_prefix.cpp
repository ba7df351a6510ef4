#include "support/wine_prefix.h"

#include <stdlib.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <system_error>

std::string gameKeySection(WineArch arch) {
    return arch == WineArch::Win64 ? "[Software\\\\Wow6432Node\\\\Zarquell\\\\Vintrel] 1766400000"
                                   : "[Software\\\\Zarquell\\\\Vintrel] 1766400000";
}

std::string wineSystemReg(WineArch arch,
                          const std::optional<std::vector<std::string>>& gameValues) {
    std::ostringstream file;
    file << "WINE REGISTRY Version 2\n"
            ";; All keys relative to \\\\Machine\n"
            "\n";
    if (arch == WineArch::Win64) {
        file << "#arch=win64\n\n";
    } else if (arch == WineArch::Win32) {
        file << "#arch=win32\n\n";
    }
    // Wine's own keys, and one whose name begins like the game's, before the game's key.
    file << "[Software\\\\Classes\\\\.txt] 1766300000\n"
            "#time=1dc72f5a0b1c2d3\n"
            "@=\"txtfile\"\n"
            "\"Content Type\"=\"text/plain\"\n"
            "\n"
            "[Software\\\\Microsoft\\\\Windows NT\\\\CurrentVersion] 1766300000\n"
            "#time=1dc72f5a0b1c2d4\n"
            "\"CurrentBuild\"=\"19045\"\n"
            "\"CurrentMajorVersionNumber\"=dword:0000000a\n"
            "\"DigitalProductId\"=hex:a4,00,00,00,03,00,00,00,30,30,33,33,31,2d,31,30,30,\\\n"
            "  30,30,2d,30,30,30,30,31,2d,41,41,36,39,34,00\n"
            "\"ProductName\"=\"Windows 10 Pro\"\n"
            "\n";
    for (const char* view : {"", "Wow6432Node\\\\"}) {
        file << "[Software\\\\" << view << "Zarquell\\\\VintrelTools] 1766350000\n"
             << "#time=1dc72f5a0b1c2d5\n"
             << "\"Game Directory\"=\"C:\\\\Tools\\\\Wrong\"\n"
             << "\"Language\"=\"Finnish\"\n"
             << "\n";
    }
    if (gameValues) {
        file << gameKeySection(arch) << "\n"
             << "#time=1dc7300a1b2c3d4\n";
        for (const std::string& line : *gameValues) {
            file << line << "\n";
        }
        file << "\n";
    }
    // Subkeys of the game's key, and Wine's keys after it.
    file
        << "[Software\\\\Zarquell\\\\Vintrel\\\\Patches] 1766400001\n"
           "#time=1dc7300a1b2c3d5\n"
           "\"Language\"=\"French\"\n"
           "\n"
           "[Software\\\\Wow6432Node\\\\Zarquell\\\\Vintrel\\\\Patches] 1766400001\n"
           "#time=1dc7300a1b2c3d5\n"
           "\"Game Directory\"=\"C:\\\\Patches\"\n"
           "\n"
           "[System\\\\CurrentControlSet\\\\Control\\\\Session Manager\\\\Environment] 1766300000\n"
           "#time=1dc72f5a0b1c2d6\n"
           "\"ComSpec\"=str(2):\"%SystemRoot%\\\\system32\\\\cmd.exe\"\n"
           "\"PATH\"=str(2):\"%SystemRoot%\\\\system32;%SystemRoot%\"\n"
           "\n";
    return file.str();
}

std::string stringValueLine(const std::string& name, const std::string& value) {
    std::string line = "\"" + name + "\"=\"";
    for (char c : value) {
        if (c == '\\' || c == '"') {
            line += '\\';
        }
        line += c;
    }
    return line + "\"";
}

std::string wineStringValueLine(const std::string& name, const std::string& value) {
    // UTF-16 units, from well-formed UTF-8 (the tests' own values).
    std::vector<unsigned> units;
    for (std::size_t i = 0; i < value.size();) {
        unsigned char lead = static_cast<unsigned char>(value[i]);
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        unsigned codePoint = length == 1   ? lead
                             : length == 2 ? lead & 0x1Fu
                             : length == 3 ? lead & 0x0Fu
                                           : lead & 0x07u;
        for (std::size_t k = 1; k < length && i + k < value.size(); ++k) {
            codePoint = (codePoint << 6) | (static_cast<unsigned char>(value[i + k]) & 0x3Fu);
        }
        i += length;
        if (codePoint >= 0x10000) {
            units.push_back(0xD800 + ((codePoint - 0x10000) >> 10));
            units.push_back(0xDC00 + ((codePoint - 0x10000) & 0x3FF));
        } else {
            units.push_back(codePoint);
        }
    }
    std::string line = "\"" + name + "\"=\"";
    for (std::size_t i = 0; i < units.size(); ++i) {
        unsigned unit = units[i];
        if (unit >= 0x80) {
            bool hexNext = i + 1 < units.size() && units[i + 1] < 0x80 &&
                           std::isxdigit(static_cast<int>(units[i + 1])) != 0;
            char escape[16];
            std::snprintf(escape, sizeof escape, hexNext ? "\\x%04x" : "\\x%x", unit);
            line += escape;
            continue;
        }
        if (unit == '\\' || unit == '"') {
            line += '\\';
        }
        line += static_cast<char>(unit);
    }
    return line + "\"";
}

TemporaryFolder::TemporaryFolder(const char* stem) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/" + stem + ".XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr) {
        std::error_code error;
        path_ = std::filesystem::absolute(buffer.data(), error).string();
    }
}

TemporaryFolder::~TemporaryFolder() {
    if (!path_.empty()) {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
}

bool TemporaryWinePrefix::writeSystemReg(const std::string& contents) const {
    return !path().empty() && writeTextFile(path() + "/system.reg", contents);
}

// Plain stdio: GCC's -Wnull-dereference at -O2 sees a possible null in the stream buffers of
// the iostream way of reading a whole file.
bool writeTextFile(const std::string& path, const std::string& contents) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        return false;
    }
    bool written = std::fwrite(contents.data(), 1, contents.size(), out) == contents.size();
    return std::fclose(out) == 0 && written;
}

std::string readTextFile(const std::string& path) {
    std::string contents;
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        return contents;
    }
    char chunk[65536];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, in)) > 0;) {
        contents.append(chunk, got);
    }
    std::fclose(in);
    return contents;
}

ScopedEnvironment::~ScopedEnvironment() {
    // In reverse, so that a variable changed twice ends as it was before the first change.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) {
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            ::unsetenv(it->first.c_str());
        }
    }
}

void ScopedEnvironment::remember(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
}

void ScopedEnvironment::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnvironment::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
}
