# What `cmake --install` puts under the prefix (and DESTDIR): the layout of a Linux package,
#   bin/rosterupdate, bin/rosterdb, share/man/man1/*.1, share/doc/rosterupdate/README.md
# and, for a Windows build, bin/rosterupdate.exe, bin/rosterdb.exe and the players' README.txt,
# with Windows line ends, in share/doc/rosterupdate. The man pages and README.txt get the
# project's version.
include(GNUInstallDirs)

install(TARGETS rosterupdate rosterdb_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(WIN32)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/README.txt ${PROJECT_BINARY_DIR}/README.txt
                   @ONLY NEWLINE_STYLE CRLF)
    install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
    foreach(page rosterupdate.1 rosterdb.1)
        configure_file(${PROJECT_SOURCE_DIR}/man/${page} ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
        install(FILES ${PROJECT_BINARY_DIR}/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endforeach()
    install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
