# Warnings are errors on every compiler we build with. C++ only: a target may also hold a
# Windows resource script, which the resource compiler builds without these flags.
function(rosterupdate_warnings target)
    set(flags
        -Wall -Wextra -Wpedantic -Werror -Wshadow -Wconversion -Wsign-conversion
        -Wformat=2 -Wnull-dereference -Wcast-qual -Wold-style-cast)
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${flags}>")
endfunction()
