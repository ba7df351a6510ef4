// The warning box through the Windows message box.
#include <windows.h>

#include "platform/platform.h"

namespace {

// Room for every catalogue text and caption (256 bytes each), one UTF-16 unit per byte.
constexpr int wideBufferSize = 256;

// The catalogue is Windows-1252. The ANSI box would read it in the system's code page, which on
// a Greek, Russian or Japanese Windows is another one: the texts are converted from 1252
// explicitly, so every system shows the same letters.
bool toWide(const char* text, wchar_t* out) {
    return MultiByteToWideChar(1252, 0, text, -1, out, wideBufferSize) > 0;
}

}  // namespace

// The box's OK button lets the player go on: no prompt is shown.
void platformShowMessageBox(const char* text, const char* caption, const char*) {
    if (text == nullptr || caption == nullptr) {
        return;
    }
    wchar_t wideText[wideBufferSize];
    wchar_t wideCaption[wideBufferSize];
    if (toWide(text, wideText) && toWide(caption, wideCaption)) {
        MessageBoxW(nullptr, wideText, wideCaption, MB_OK | MB_ICONWARNING);
    } else {
        // A text too long to convert is still shown, in the system's code page.
        MessageBoxA(nullptr, text, caption, MB_OK | MB_ICONWARNING);
    }
}
