#include "messages/messages.h"

#include "platform/platform.h"

const char* const gameName = "Vintrel";

char VersionText[versionTextSize] = "";

namespace {

// Every language shows the same English usage text.
constexpr const char* usageText =
    "You must run the Roster Updater with version information eg: rosterupdate 1.5";

// Windows-1252 bytes, written as escapes so that no editor or compiler re-encodes them.
const char* const catalogue[languageCount][messageCount] = {
    // English
    {
        "Error! Could not find Install Path.\nPlease reinstall %s.",
        "Error! Unable to copy new files.",
        "%s Roster Update Successful!",
        "%s must be installed before running the Roster Update.",
        "%s Roster Update %s",
        usageText,
    },
    // French
    {
        "Erreur : chemin d'installation introuvable.\nVeuillez r\xE9installer %s.",
        "Erreur : copie des nouveaux fichiers impossible.",
        "Mise \xE0 jour des effectifs de %s r\xE9ussie!",
        "Vous devez installer %s avant d'effectuer la mise \xE0 jour des effectifs.",
        "Mise \xE0 jour des effectifs de %s %s",
        usageText,
    },
    // German
    {
        "Fehler! Installationspfad konnte nicht gefunden werden.\nBitte %s neu installieren.",
        "Fehler! Neue Dateien konnten nicht kopiert werden.",
        "Mannschafts-Update f\xFCr %s erfolgreich abgeschlossen!",
        "%s mu\xDF vor Start des Mannschafts-Updates installiert werden.",
        "Mannschafts-Update f\xFCr %s %s",
        usageText,
    },
    // Swedish
    {
        "Fel!  Installationss\xF6kv\xE4g kunde inte hittas.\nInstallera om %s.",
        "Fel!  Nya filer kunde inte kopieras.",
        "%s spelaruppdateringen \xE4r klar!",
        "%s m\xE5ste installeras innan speluppdateringen.",
        "%s spelaruppdatering %s",
        usageText,
    },
    // Finnish
    {
        "Virhe!  Asennuspolkua ei l\xF6ytynyt.\nAsenna %s uudelleen.",
        "Virhe!  Uusia tiedostoja ei voitu kopioida.",
        "%s pelaajap\xE4ivitys valmis!",
        "%s t\xE4ytyy olla asennettu ennen pelaajap\xE4ivityst\xE4.",
        "%s pelaajap\xE4ivitys %s",
        usageText,
    },
    // Czech
    {
        "Chyba! Nenalezena cesta pro instalaci.\nPros\xEDm reinstalujte %s.",
        "Chyba! Nen\xED mo\x9En\xE9 zkop\xEDrovat nov\xE9 soubory.",
        "%s Aktualizace sestav dokoncena!",
        "%s mus\xED b\xFDt nainstalov\xE1no pred spu\x9Aten\xEDm Aktualizace sestav.",
        "%s Aktualizace sestav %s",
        usageText,
    },
};

// Not the catalogue's: kept short and plain, with Czech letters outside Windows-1252 written
// without their marks as the catalogue writes them.
const char* const continueTexts[languageCount] = {
    "Press Enter to continue.",
    // Two literals, since "\xE9e" would read as one hex escape; the parentheses say so to clang.
    ("Appuyez sur Entr\xE9"
     "e pour continuer."),
    "Weiter mit der Eingabetaste.",
    "Tryck p\xE5 Enter f\xF6r att forts\xE4tta.",
    "Jatka painamalla Enter.",
    "Pokracujte kl\xE1vesou Enter.",
};

bool inRange(MessageId message, Language language) {
    return language >= 0 && language < languageCount && message >= 0 && message < messageCount;
}

// Copies `pattern` into `out`, putting args[0], args[1], ... in place of each "%s" in turn.
// The texts are ours, but the version text is the user's: it is only ever an argument, never
// a pattern, so it cannot change what is formatted. Cuts rather than overruns `out`.
void fillIn(char* out, std::size_t size, const char* pattern, const char* const* args,
            int argCount) {
    std::size_t used = 0;
    int nextArg = 0;
    auto put = [&](char c) {
        if (used + 1 < size) {
            out[used++] = c;
        }
    };
    for (const char* p = pattern; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == 's' && nextArg < argCount) {
            for (const char* a = args[nextArg++]; *a != '\0'; ++a) {
                put(*a);
            }
            ++p;
        } else {
            put(*p);
        }
    }
    out[used] = '\0';
}

}  // namespace

const char* catalogueText(MessageId message, Language language) {
    if (!inRange(message, language)) {
        return nullptr;
    }
    return catalogue[language][message];
}

const char* continueText(Language language) {
    return language >= 0 && language < languageCount ? continueTexts[language] : nullptr;
}

bool formatMessage(MessageId message, Language language, char* text, char* caption) {
    text[0] = '\0';
    caption[0] = '\0';
    if (!inRange(message, language)) {
        return false;
    }
    const char* const captionArgs[] = {gameName, VersionText};
    fillIn(caption, messageBufferSize, catalogue[language][Caption], captionArgs, 2);
    // CopyFailed and Usage take no argument; every other text takes the game's name.
    int argCount = (message == CopyFailed || message == Usage) ? 0 : 1;
    fillIn(text, messageBufferSize, catalogue[language][message], captionArgs, argCount);
    return true;
}

void showMessage(MessageId message, Language language) {
    char text[messageBufferSize];
    char caption[messageBufferSize];
    if (!formatMessage(message, language, text, caption)) {
        return;
    }
    platformShowMessageBox(text, caption, continueText(language));
}
