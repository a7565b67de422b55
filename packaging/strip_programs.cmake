# Run by CPack on its staging folder: strips the programs as Debian's own packages are
# stripped, of their symbols and of the compiler's notes (.comment, .note).
file(GLOB_RECURSE PROGRAMS "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*")
foreach(PROGRAM IN LISTS PROGRAMS)
    execute_process(COMMAND ${CPACK_STRIP_COMMAND} --remove-section=.comment
        --remove-section=.note ${PROGRAM} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
