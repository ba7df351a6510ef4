# Warnings are errors on every compiler we build with, unless a packager building with another
# compiler turns that off (-DROSTERUPDATE_WERROR=OFF): a new compiler's new warning should not
# stop a build of released sources. C++ only: a target may also hold a Windows resource
# script, which the resource compiler builds without these flags.
option(ROSTERUPDATE_WERROR "Treat compiler warnings as errors" ON)

function(rosterupdate_warnings target)
    set(flags
        -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
        -Wformat=2 -Wnull-dereference -Wcast-qual -Wold-style-cast)
    if(ROSTERUPDATE_WERROR)
        list(APPEND flags -Werror)
    endif()
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${flags}>")
endfunction()
