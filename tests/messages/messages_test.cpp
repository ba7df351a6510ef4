#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codepage/codepage.h"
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

// The Windows-1252 bytes of a UTF-8 text; every character of the catalogue has one.
std::string windows1252(const std::string& utf8) {
    std::string out;
    const char* at = utf8.data();
    const char* end = at + utf8.size();
    while (at < end) {
        std::uint32_t character = decodeUtf8(&at, end);
        unsigned char byte = unicodeToWindows1252(character);
        EXPECT_FALSE(byte == '?' && character != '?')
            << "no Windows-1252 byte for U+" << std::hex << character << " in " << utf8;
        out += static_cast<char>(byte);
    }
    return out;
}

// `pattern` with each "%s" replaced by the next of `args`.
std::string fillIn(std::string pattern, std::initializer_list<const char*> args) {
    std::size_t from = 0;
    for (const char* arg : args) {
        std::size_t at = pattern.find("%s", from);
        if (at == std::string::npos) {
            ADD_FAILURE() << "no \"%s\" left in " << pattern << " for " << arg;
            break;
        }
        pattern.replace(at, 2, arg);
        from = at + std::strlen(arg);
    }
    return pattern;
}

const char usage[] =
    "You must run the Roster Updater with version information eg: rosterupdate 1.5";

// The catalogue as the player reads it, in UTF-8, one row per language in the order of the
// Language values, one column per MessageId.
const char* const catalogueUtf8[languageCount][messageCount] = {
    {
        "Error! Could not find Install Path.\nPlease reinstall %s.",
        "Error! Unable to copy new files.",
        "%s Roster Update Successful!",
        "%s must be installed before running the Roster Update.",
        "%s Roster Update %s",
        usage,
    },
    {
        "Erreur : chemin d'installation introuvable.\nVeuillez réinstaller %s.",
        "Erreur : copie des nouveaux fichiers impossible.",
        "Mise à jour des effectifs de %s réussie!",
        "Vous devez installer %s avant d'effectuer la mise à jour des effectifs.",
        "Mise à jour des effectifs de %s %s",
        usage,
    },
    {
        "Fehler! Installationspfad konnte nicht gefunden werden.\nBitte %s neu installieren.",
        "Fehler! Neue Dateien konnten nicht kopiert werden.",
        "Mannschafts-Update für %s erfolgreich abgeschlossen!",
        "%s muß vor Start des Mannschafts-Updates installiert werden.",
        "Mannschafts-Update für %s %s",
        usage,
    },
    {
        "Fel!  Installationssökväg kunde inte hittas.\nInstallera om %s.",
        "Fel!  Nya filer kunde inte kopieras.",
        "%s spelaruppdateringen är klar!",
        "%s måste installeras innan speluppdateringen.",
        "%s spelaruppdatering %s",
        usage,
    },
    {
        "Virhe!  Asennuspolkua ei löytynyt.\nAsenna %s uudelleen.",
        "Virhe!  Uusia tiedostoja ei voitu kopioida.",
        "%s pelaajapäivitys valmis!",
        "%s täytyy olla asennettu ennen pelaajapäivitystä.",
        "%s pelaajapäivitys %s",
        usage,
    },
    {
        "Chyba! Nenalezena cesta pro instalaci.\nProsím reinstalujte %s.",
        "Chyba! Není možné zkopírovat nové soubory.",
        "%s Aktualizace sestav dokoncena!",
        "%s musí být nainstalováno pred spuštením Aktualizace sestav.",
        "%s Aktualizace sestav %s",
        usage,
    },
};

// Every entry, stored and formatted: a changed byte or a swapped row or column anywhere fails.
TEST(Catalogue, EveryTextOfEveryLanguageIsStoredAndShownExactly) {
    const char version[] = "1.5 beta";
    for (int l = 0; l < languageCount; ++l) {
        Language language = static_cast<Language>(l);
        std::string caption = fillIn(windows1252(catalogueUtf8[l][Caption]), {"Vintrel", version});
        for (int m = 0; m < messageCount; ++m) {
            MessageId message = static_cast<MessageId>(m);
            SCOPED_TRACE("language " + std::to_string(l) + ", message " + std::to_string(m));
            std::string stored = windows1252(catalogueUtf8[l][m]);
            ASSERT_NE(catalogueText(message, language), nullptr);
            EXPECT_EQ(catalogueText(message, language), stored);
            if (message == Caption) {
                continue;  // no caller shows the caption as a text
            }
            bool takesName = message != CopyFailed && message != Usage;
            Formatted f = format(message, language, version);
            EXPECT_TRUE(f.ok);
            EXPECT_EQ(f.text, takesName ? fillIn(stored, {"Vintrel"}) : stored);
            EXPECT_EQ(f.caption, caption);
        }
    }
}

// The table above goes through the shared conversion; these bytes pin the letters the
// conversion could get wrong without any other test noticing.
TEST(Catalogue, HoldsTheWindows1252BytesOfTheLettersOutsideLatin1) {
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
        {Swedish, InstallPathNotFound,
         "Fel!  Installationss\xF6kv\xE4g kunde inte hittas.\nInstallera om %s."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.language) + "/" + std::to_string(c.message));
        ASSERT_NE(catalogueText(c.message, c.language), nullptr);
        EXPECT_STREQ(catalogueText(c.message, c.language), c.bytes);
    }
}

// The terminal box's prompt, one per language in the order of the Language values: each in
// letters Windows-1252 holds (the helper fails on any other), none from another row.
TEST(ContinueText, IsTheProgramsOwnLineInEveryLanguage) {
    const char* const continueUtf8[languageCount] = {
        "Press Enter to continue.",     "Appuyez sur Entrée pour continuer.",
        "Weiter mit der Eingabetaste.", "Tryck på Enter för att fortsätta.",
        "Jatka painamalla Enter.",      "Pokracujte klávesou Enter.",
    };
    for (int l = 0; l < languageCount; ++l) {
        SCOPED_TRACE("language " + std::to_string(l));
        const char* stored = continueText(static_cast<Language>(l));
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored, windows1252(continueUtf8[l]));
    }
    EXPECT_EQ(continueText(static_cast<Language>(-1)), nullptr);
    EXPECT_EQ(continueText(static_cast<Language>(languageCount)), nullptr);
}

TEST(FormatMessage, CaptionShowsTheVersionHeldNowAsTyped) {
    std::string longVersion(63, 'v');
    struct Case {
        const char* version;
        std::string caption;
    } cases[] = {
        {"", "Vintrel Roster Update "},
        {longVersion.c_str(), "Vintrel Roster Update " + longVersion},
        // A version is never a pattern: its "%s" is shown as typed.
        {"%s%n", "Vintrel Roster Update %s%n"},
    };
    for (const Case& c : cases) {
        Formatted f = format(Usage, English, c.version);
        EXPECT_TRUE(f.ok);
        EXPECT_EQ(f.text, usage);
        EXPECT_EQ(f.caption, c.caption);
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
