// The run's report: a line shows every character of its arguments as it is, except those a
// terminal could take as a command and bytes that are not UTF-8, which become '?'.
#include <gtest/gtest.h>

#include <string>

#include "failure/failure.h"
#include "runlog/runlog.h"

namespace {

// The report's second line as `argument` makes it, without its indent and line feed.
std::string shownLine(const std::string& argument) {
    logRunStart("test", "1.0");
    logLine("%s", argument.c_str());
    const std::string report = runLogText();
    const std::size_t start = report.find("\n  ");
    if (start == std::string::npos || report.empty() || report.back() != '\n') {
        ADD_FAILURE() << "no second line in: " << report;
        return "";
    }
    return report.substr(start + 3, report.size() - start - 4);
}

TEST(ReportLine, ShowsControlsAndMalformedBytesAsQuestionMarks) {
    struct Case {
        const char* what;
        std::string argument;
        std::string shown;
    };
    const Case cases[] = {
        // What a terminal may obey.
        {"C0 controls and DEL", "a\x1b[2J\nb\r\x7f", "a?[2J?b??"},
        {"raw C1 bytes",
         "a\x85\x8d\x9b"
         "b",
         "a???b"},
        {"UTF-8 NEL and CSI",
         "a\xc2\x85"
         "b\xc2\x9b"
         "2J",
         "a?b?2J"},
        {"the C1 row's ends in UTF-8", "\xc2\x80\xc2\x9f", "??"},
        // Bytes that are no character.
        {"a lone lead byte before a letter",
         "\xc4"
         "x",
         "?x"},
        {"a lone lead byte at the end", "x\xc4", "x?"},
        {"FF", "\xff", "?"},
        {"overlong slash", "\xc0\xaf", "??"},
        {"a cut three-byte sequence", "\xe2\x82", "??"},
        {"a surrogate", "\xed\xa0\x80", "???"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "????"},
        // Letters whose second byte lies in the C1 row stay whole.
        {"c and e caron", "\xc4\x8d\xc4\x9b", "\xc4\x8d\xc4\x9b"},
        {"r caron and a Czech name",
         "P\xc5\x99"
         "edm\xc4\x9bst\xc3\xad",
         "P\xc5\x99"
         "edm\xc4\x9bst\xc3\xad"},
        {"e acute and sharp s", "\xc3\xa9\xc3\x9f", "\xc3\xa9\xc3\x9f"},
        {"a four-byte emoji", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"the first characters past the C1 row", "\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},
        {"U+FFFD as written", "\xef\xbf\xbd", "\xef\xbf\xbd"},
        {"tilde, the last before DEL", "~", "~"},
        {"a letter, then a C1 control",
         "Kn\xc4\x9b\xc5\xbe\xc3\xad"
         "ce\xc2\x9b",
         "Kn\xc4\x9b\xc5\xbe\xc3\xad"
         "ce?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shownLine(c.argument), c.shown);
    }
}

TEST(ReportLine, AWindows1252NameGoesInAsUtf8Letters) {
    // Windows-1252 "Č" is not there, but "š", "ž" and "é" are: asUtf8 makes them UTF-8, and
    // their second bytes (A1, BE, A9) pass the line's check.
    EXPECT_EQ(shownLine(asUtf8("\x9a\x9e\xe9 \x80").text), "\xc5\xa1\xc5\xbe\xc3\xa9 \xe2\x82\xac");
}

TEST(ReportLine, ALineCutInsideALetterKeepsNoPartOfIt) {
    // Names of every length around the line's limit: wherever the cut falls, a "č" is whole
    // or gone, never a lone lead byte.
    bool cut = false;
    for (std::size_t length = failureTextSize - 16; length < failureTextSize + 1024; ++length) {
        const std::string shown = shownLine(std::string(length, 'a') + "\xc4\x8d");
        cut = cut || shown.find("\xc4\x8d") == std::string::npos;
        for (std::size_t at = shown.find('\xc4'); at != std::string::npos;
             at = shown.find('\xc4', at + 1)) {
            ASSERT_EQ(shown.substr(at, 2), "\xc4\x8d") << "name of " << length << " letters";
        }
    }
    EXPECT_TRUE(cut) << "no name was long enough to be cut";
}

}  // namespace
