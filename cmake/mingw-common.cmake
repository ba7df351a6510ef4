# What both MinGW-w64 toolchains share; each sets toolPrefix and the processor first.
# The posix threading variant: GoogleTest's and the runtime's threading support is complete
# there; -static links its winpthread into the exe, so nothing extra ships beside it.
set(CMAKE_C_COMPILER ${toolPrefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${toolPrefix}-g++-posix)
set(CMAKE_RC_COMPILER ${toolPrefix}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${toolPrefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Stack canaries in every function with a local array or address taken: the program reads
# files a stranger may have made. The check's runtime is linked in statically with the rest.
set(CMAKE_C_FLAGS_INIT "-fstack-protector-strong")
set(CMAKE_CXX_FLAGS_INIT "-fstack-protector-strong")

# Static runtime (libgcc, libstdc++, winpthread, the stack check): the exe runs from a download
# folder with no DLL of ours beside it. Address space layout randomisation and a
# non-executable stack and heap, with the 64-bit build's full address range for the former.
set(rosterupdate_hardening "-static -fstack-protector-strong -Wl,--dynamicbase -Wl,--nxcompat")
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
    string(APPEND rosterupdate_hardening " -Wl,--high-entropy-va")
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT "${rosterupdate_hardening}")

# Test programs are Windows programs: CTest runs them, and GoogleTest lists them, under Wine.
find_program(ROSTERUPDATE_WINE NAMES wine)
if(ROSTERUPDATE_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR
        ${CMAKE_CURRENT_LIST_DIR}/mingw-wine.sh ${CMAKE_BINARY_DIR}/wineprefix)
endif()
