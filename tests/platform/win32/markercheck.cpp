// Test helper: stands in for the program in an elevated run and exits with 1 when it finds the
// marker of the run that started it (startedByTheConsentPrompt), 0 when it does not.
#include "elevation.h"

int main() {
    return startedByTheConsentPrompt() ? 1 : 0;
}
