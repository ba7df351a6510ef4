// The game's key through the Windows registry API.
#include <windows.h>

#include "platform/platform.h"
#include "runlog/runlog.h"
#include "win32util.h"

namespace {

// The game's installer is a 32-bit program, so on 64-bit Windows its key lives in the 32-bit
// view; the 32-bit build is in that view anyway, and the flag is harmless there.
constexpr const char* gameKeyPath = "SOFTWARE\\Zarquell\\Vintrel";
constexpr const char* gameKeyName = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Zarquell\\Vintrel";

HKEY toHkey(PlatformKey* key) {
    return reinterpret_cast<HKEY>(key);
}

}  // namespace

PlatformKey* platformOpenGameKey(Failure& failure) {
    HKEY key = nullptr;
    // Reading is all the program does; asking for more would fail for no reason on a key the
    // installer locked down.
    LONG status =
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, gameKeyPath, 0, KEY_READ | KEY_WOW64_32KEY, &key);
    if (status != ERROR_SUCCESS) {
        setSystemFailure(failure, static_cast<DWORD>(status),
                         "unable to open the registry key '%s'", gameKeyName);
        return nullptr;
    }
    return reinterpret_cast<PlatformKey*>(key);
}

bool platformQueryValue(PlatformKey* key, const char* name, char* buffer, std::size_t size,
                        Failure& failure) {
    if (key == nullptr || name == nullptr || buffer == nullptr || size == 0 || size > MAXDWORD) {
        // In the Linux layer's words, with the system's code for an invalid argument.
        setFailure(failure, FailureKind::Other, ERROR_INVALID_PARAMETER,
                   "no registry key to read the value from");
        return false;
    }
    // Only text values are taken, as the Linux layer does: the game's values are strings, and
    // a number's or a blob's bytes are not text.
    DWORD type = REG_NONE;
    DWORD length = static_cast<DWORD>(size);
    LONG status = RegQueryValueExA(toHkey(key), name, nullptr, &type,
                                   reinterpret_cast<BYTE*>(buffer), &length);
    if (status == ERROR_MORE_DATA) {
        setFailure(failure, FailureKind::Other, 0,
                   "unable to read the registry value '%s' of '%s': longer than %zu bytes",
                   ansiAsUtf8(name).text, gameKeyName, size - 1);
        return false;
    }
    if (status != ERROR_SUCCESS) {
        setSystemFailure(failure, static_cast<DWORD>(status),
                         "unable to read the registry value '%s' of '%s'", ansiAsUtf8(name).text,
                         gameKeyName);
        return false;
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) {
        setFailure(failure, FailureKind::Other, 0,
                   "unable to read the registry value '%s' of '%s': not a text (type %lu)",
                   ansiAsUtf8(name).text, gameKeyName, static_cast<unsigned long>(type));
        return false;
    }
    // The registry does not promise a NUL: a value stored without one either gets it here, or,
    // when it fills the whole buffer, is too long.
    if (length > 0 && buffer[length - 1] == '\0') {
        return true;
    }
    if (length >= size) {
        setFailure(failure, FailureKind::Other, 0,
                   "unable to read the registry value '%s' of '%s': longer than %zu bytes",
                   ansiAsUtf8(name).text, gameKeyName, size - 1);
        return false;
    }
    buffer[length] = '\0';
    return true;
}

void platformCloseKey(PlatformKey* key) {
    if (key != nullptr) {
        RegCloseKey(toHkey(key));
    }
}
