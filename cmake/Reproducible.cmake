# The same sources give the same bytes, wherever they were checked out and built: a packager's
# archive can then be checked by building it again. Optimised builds only, the ones that ship;
# Debug builds keep their absolute paths, which a debugger needs to find the sources.
#
# The build's folders become relative names in anything the compiler writes down (__FILE__,
# debug information). GCC tries the last map first, so the build folder, which may lie inside
# the source folder, comes second. C++ only: the resource compiler takes no such flag.
set(rosterupdate_prefix_maps
    -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
    -ffile-prefix-map=${PROJECT_BINARY_DIR}/=build/)
add_compile_options(
    "$<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<CONFIG:Debug>>>:${rosterupdate_prefix_maps}>")

# MinGW's linker writes the link's time into the PE header unless told not to; the header's
# checksum is then a function of the bytes alone. The optimised programs are stripped by the
# linker: a strip afterwards (objcopy) would write a time into the header again.
if(WIN32)
    add_link_options(-Wl,--no-insert-timestamp "$<$<NOT:$<CONFIG:Debug>>:-s>")
endif()
