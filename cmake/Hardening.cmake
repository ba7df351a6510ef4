# Hardened Linux binaries: the program parses files a player downloaded. A stack protector on
# every function with arrays, the C library's checked string and memory functions, and a
# read-only relocation table bound at start-up (full RELRO). _FORTIFY_SOURCE needs the
# optimiser, so Debug builds go without it (the sanitize preset checks far more there). The
# Windows builds get their equivalents from the MinGW toolchain file.
if(NOT WIN32)
    add_compile_options(-fstack-protector-strong
                        "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
    add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
