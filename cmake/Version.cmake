# The one version the project declares, for the programs' --version on Linux and rosterdb's on
# Windows too. The driver has its own copy for the log's first line; on Windows rosterupdate's
# version resource carries it instead.
if(NOT WIN32)
    target_compile_definitions(platform_main PRIVATE ROSTERUPDATE_VERSION="${PROJECT_VERSION}")
endif()
target_compile_definitions(rosterdb_tool PRIVATE ROSTERUPDATE_VERSION="${PROJECT_VERSION}")
