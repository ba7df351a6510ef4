// takeVersionText: the command-line tail to the VersionText of every caption.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "driver/driver.h"

namespace {

TEST(TakeVersionText, StoresTheTailLeadingBlanksSkipped) {
    const std::string longest(63, 'v');
    struct Case {
        const char* what;
        std::string tail;
        std::optional<std::string> version;  // none: false
    } cases[] = {
        {"a version", "1.5", "1.5"},
        {"four leading blanks change nothing", "    1.5", "1.5"},
        {"inner blanks and further words stay", "1.5 beta", "1.5 beta"},
        {"trailing blanks stay", "1.5  ", "1.5  "},
        {"quotes stay", "\"1.5\"", "\"1.5\""},
        {"an empty tail is refused", "", std::nullopt},
        {"blanks alone are taken, and give an empty version", "   ", ""},
        {"a single blank", " ", ""},
        {"tabs are not skipped", "\t1.5", "\t1.5"},
        {"a blank after a tab stays", "\t 1.5", "\t 1.5"},
        {"63 characters fit", longest, longest},
        {"64 characters are cut to 63", longest + "w", longest},
        {"200 characters are cut to 63", longest + std::string(137, 'w'), longest},
        {"leading blanks do not count towards the 63", "  " + longest + "w", longest},
        {"Windows-1252 bytes are copied as they are", "1.5 \xE9t\xE9", "1.5 \xE9t\xE9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char version[versionTextSize + 8];
        std::memset(version, '#', sizeof version);
        bool taken = takeVersionText(c.tail.c_str(), version);
        EXPECT_EQ(taken, c.version.has_value());
        if (taken && c.version) {
            EXPECT_EQ(std::string(version), *c.version);
        }
        for (std::size_t i = versionTextSize; i < sizeof version; ++i) {
            EXPECT_EQ(version[i], '#') << "written past the 64 bytes";
        }
    }
}

TEST(TakeVersionText, RefusesNullPointers) {
    char version[versionTextSize] = "old";
    EXPECT_FALSE(takeVersionText(nullptr, version));
    EXPECT_STREQ(version, "old");
    EXPECT_FALSE(takeVersionText("1.5", nullptr));
    EXPECT_FALSE(takeVersionText(nullptr, nullptr));
}

}  // namespace
