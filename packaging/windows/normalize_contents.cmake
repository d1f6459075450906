cmake_minimum_required(VERSION 3.25)
# Runs before a package is made, on the folder that becomes its contents, so that the archive is the
# same bytes whoever builds it: modes as a umask of 022 makes them (folders and programs 0755, other
# files 0644), and every file and folder the time of the last commit, neither the time of the build
# nor that of the checkout.

# cpack writes the archive's own members with the process's umask, which no change to the files
# mends.
execute_process(COMMAND sh -c umask OUTPUT_VARIABLE umask OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT umask MATCHES "^0*22$")
  message(FATAL_ERROR "cpack runs with umask ${umask}, which its archive would carry: run it with umask 022 "
                      "(make windows does)")
endif()

execute_process(COMMAND chmod -R u+rwX,go=rX "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" COMMAND_ERROR_IS_FATAL ANY)
if(CPACK_TARNWICK_SOURCE_DATE_EPOCH STREQUAL "")
  message(STATUS "no commit time (not a git checkout, no SOURCE_DATE_EPOCH): file times left as built")
  return()
endif()
execute_process(COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" -exec touch -h -d "@${CPACK_TARNWICK_SOURCE_DATE_EPOCH}" {} +
                COMMAND_ERROR_IS_FATAL ANY)
