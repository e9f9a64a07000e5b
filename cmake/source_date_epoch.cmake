# SPDX-License-Identifier: MIT
# Reproducible packages without a variable set by hand: when the caller has
# not set SOURCE_DATE_EPOCH, it is the time of the last commit in a git
# clone, and in a source tarball the time git archive wrote into
# cmake/source-date (export-subst in .gitattributes). CPack runs in a
# process of its own, so the value reaches it through its project config
# file, which sets it there unless the caller set one.
set(RELINX_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
if(RELINX_SOURCE_DATE_EPOCH STREQUAL "")
  if(EXISTS ${PROJECT_SOURCE_DIR}/.git)
    find_package(Git QUIET)
    if(GIT_FOUND)
      execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                      OUTPUT_VARIABLE RELINX_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                      ERROR_QUIET)
    endif()
    # A new commit changes the date: configure again after one.
    if(EXISTS ${PROJECT_SOURCE_DIR}/.git/logs/HEAD)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                   ${PROJECT_SOURCE_DIR}/.git/logs/HEAD)
    endif()
  endif()
  if(NOT RELINX_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    # In a clone this file still reads $Format:%ct$, which is no date.
    file(READ ${PROJECT_SOURCE_DIR}/cmake/source-date RELINX_SOURCE_DATE_EPOCH)
    string(STRIP "${RELINX_SOURCE_DATE_EPOCH}" RELINX_SOURCE_DATE_EPOCH)
  endif()
  if(NOT RELINX_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    message(WARNING "No commit date found (not a git clone, no cmake/source-date from git "
                    "archive): packages take today's file times; set SOURCE_DATE_EPOCH.")
    set(RELINX_SOURCE_DATE_EPOCH "")
  endif()
endif()
if(NOT RELINX_SOURCE_DATE_EPOCH STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} ${RELINX_SOURCE_DATE_EPOCH})
  file(WRITE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake
       "if(\"\$ENV{SOURCE_DATE_EPOCH}\" STREQUAL \"\")\n"
       "  set(ENV{SOURCE_DATE_EPOCH} ${RELINX_SOURCE_DATE_EPOCH})\n"
       "endif()\n")
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
endif()
