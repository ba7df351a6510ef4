# Warnings are errors on every compiler we build with.
function(rosterupdate_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic -Werror -Wshadow -Wconversion -Wsign-conversion
        -Wformat=2 -Wnull-dereference -Wcast-qual -Wold-style-cast)
endfunction()
