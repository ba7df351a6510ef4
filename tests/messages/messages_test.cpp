#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "messages/messages.h"

namespace {

struct Formatted {
    bool ok;
    std::string text;
    std::string caption;
};

Formatted format(MessageId message, Language language, const char* version) {
    std::snprintf(VersionText, versionTextSize, "%s", version);
    char text[messageBufferSize];
    char caption[messageBufferSize];
    bool ok = formatMessage(message, language, text, caption);
    return {ok, text, caption};
}

const char usage[] =
    "You must run the Roster Updater with version information eg: rosterupdate 1.5";

// Entries whose bytes are easy to get wrong: non-ASCII letters, doubled blanks, line feeds.
TEST(Catalogue, HoldsTheWindows1252BytesOfEachText) {
    struct Case {
        Language language;
        MessageId message;
        const char* bytes;
    } cases[] = {
        {Czech, CopyFailed, "Chyba! Nen\xED mo\x9En\xE9 zkop\xEDrovat nov\xE9 soubory."},
        {Czech, GameNotInstalled,
         "%s mus\xED b\xFDt nainstalov\xE1no pred spu\x9Aten\xEDm Aktualizace sestav."},
        {German, GameNotInstalled,
         "%s mu\xDF vor Start des Mannschafts-Updates installiert werden."},
        {German, UpdateSucceeded, "Mannschafts-Update f\xFCr %s erfolgreich abgeschlossen!"},
        {Swedish, CopyFailed, "Fel!  Nya filer kunde inte kopieras."},
        {Swedish, InstallPathNotFound,
         "Fel!  Installationss\xF6kv\xE4g kunde inte hittas.\nInstallera om %s."},
        {Finnish, CopyFailed, "Virhe!  Uusia tiedostoja ei voitu kopioida."},
        {Finnish, GameNotInstalled, "%s t\xE4ytyy olla asennettu ennen pelaajap\xE4ivityst\xE4."},
        {French, UpdateSucceeded, "Mise \xE0 jour des effectifs de %s r\xE9ussie!"},
        {English, InstallPathNotFound, "Error! Could not find Install Path.\nPlease reinstall %s."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.language) + "/" + std::to_string(c.message));
        ASSERT_NE(catalogueText(c.message, c.language), nullptr);
        EXPECT_STREQ(catalogueText(c.message, c.language), c.bytes);
    }
}

TEST(Catalogue, EveryLanguageSharesTheEnglishUsageText) {
    for (int language = 0; language < languageCount; ++language) {
        EXPECT_STREQ(catalogueText(Usage, static_cast<Language>(language)), usage);
    }
}

TEST(Catalogue, NoTextHoldsACarriageReturnOrAStrayPercent) {
    for (int language = 0; language < languageCount; ++language) {
        for (int message = 0; message < messageCount; ++message) {
            std::string text =
                catalogueText(static_cast<MessageId>(message), static_cast<Language>(language));
            EXPECT_EQ(text.find('\r'), std::string::npos);
            std::size_t expected = message == Caption                            ? 2
                                   : (message == CopyFailed || message == Usage) ? 0
                                                                                 : 1;
            std::size_t found = 0;
            for (std::size_t at = text.find('%'); at != std::string::npos;
                 at = text.find('%', at + 1)) {
                EXPECT_EQ(text[at + 1], 's');
                ++found;
            }
            EXPECT_EQ(found, expected) << text;
        }
    }
}

TEST(FormatMessage, CaptionNamesTheGameAndTheVersionHeldNow) {
    std::string longVersion(63, 'v');
    struct Case {
        Language language;
        const char* version;
        std::string caption;
    } cases[] = {
        {English, "", "Vintrel Roster Update "},
        {English, "1.5", "Vintrel Roster Update 1.5"},
        {French, "1.5", "Mise \xE0 jour des effectifs de Vintrel 1.5"},
        {German, "1.5 beta", "Mannschafts-Update f\xFCr Vintrel 1.5 beta"},
        {Czech, "2", "Vintrel Aktualizace sestav 2"},
        {English, longVersion.c_str(), "Vintrel Roster Update " + longVersion},
        // A version is never a pattern: its "%s" is shown as typed.
        {Swedish, "%s%n", "Vintrel spelaruppdatering %s%n"},
    };
    for (const Case& c : cases) {
        Formatted f = format(UpdateSucceeded, c.language, c.version);
        EXPECT_TRUE(f.ok);
        EXPECT_EQ(f.caption, c.caption);
    }
}

TEST(FormatMessage, FillsTheGameNameOnlyWhereTheTextTakesIt) {
    struct Case {
        Language language;
        MessageId message;
        std::string text;
    } cases[] = {
        {French, UpdateSucceeded, "Mise \xE0 jour des effectifs de Vintrel r\xE9ussie!"},
        {Czech, CopyFailed, "Chyba! Nen\xED mo\x9En\xE9 zkop\xEDrovat nov\xE9 soubory."},
        {Czech, InstallPathNotFound,
         "Chyba! Nenalezena cesta pro instalaci.\nPros\xEDm reinstalujte Vintrel."},
        {English, GameNotInstalled, "Vintrel must be installed before running the Roster Update."},
        {Finnish, Usage, usage},
    };
    for (const Case& c : cases) {
        Formatted f = format(c.message, c.language, "1.5");
        EXPECT_TRUE(f.ok);
        EXPECT_EQ(f.text, c.text);
    }
}

TEST(FormatMessage, RefusesIndexesOutOfRange) {
    struct Case {
        int message;
        int language;
    } cases[] = {{0, 6}, {0, -1}, {6, 0}, {-1, 0}, {6, 6}};
    for (const Case& c : cases) {
        Formatted f =
            format(static_cast<MessageId>(c.message), static_cast<Language>(c.language), "1.5");
        EXPECT_FALSE(f.ok);
        EXPECT_EQ(f.text, "");
        EXPECT_EQ(f.caption, "");
        EXPECT_EQ(
            catalogueText(static_cast<MessageId>(c.message), static_cast<Language>(c.language)),
            nullptr);
    }
}

}  // namespace
