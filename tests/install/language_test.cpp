// The "Language" texts of the registry and the Language each gives: exact, case-sensitive
// matches of whole strings, English for everything else.
#include <gtest/gtest.h>

#include "install/installation.h"

namespace {

TEST(LanguageFromName, MatchesWholeNamesExactly) {
    struct Case {
        const char* name;
        Language language;
    } cases[] = {
        {"English", English}, {"French", French},     {"German", German},   {"Swedish", Swedish},
        {"Finnish", Finnish}, {"Czech", Czech},       {"german", English},  {"GERMAN", English},
        {"czech", English},   {"Czech ", English},    {" Czech", English},  {"Czec", English},
        {"Czechs", English},  {"Swedish\n", English}, {"Deutsch", English}, {"Svenska", English},
        {"", English},        {nullptr, English},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        EXPECT_EQ(languageFromName(c.name), c.language);
    }
}

}  // namespace
