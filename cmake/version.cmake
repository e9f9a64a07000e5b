# SPDX-License-Identifier: MIT
# The version a build says it is, in RELINX_VERSION: the banner, the manual
# page, the packages' names and versions. On the release commit, the one
# tagged v<project version>, and in its tarball, it is the project version
# (1.1.0). On any other commit it says which: 1.1.0+git.<12 hex digits of
# the commit>, so that a bug report from main is told from one against the
# release, and a snapshot sorts after the release before it in dpkg's order.
#
# In a git clone git answers; in a tarball from git archive,
# cmake/source-commit holds the commit and its description (export-subst in
# .gitattributes), written once for the commit whatever the clone, so the
# tarball builds the same version reproducibly. Neither: +unknown.
#
# Included by CMakeLists.txt after project(); as a script it prints the
# version, for tools/release and tools/package-check:
#   cmake -P cmake/version.cmake
cmake_minimum_required(VERSION 3.25)
if(CMAKE_SCRIPT_MODE_FILE)
  get_filename_component(RELINX_TREE ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
  file(STRINGS ${RELINX_TREE}/CMakeLists.txt project_line REGEX "^project\\(relinx VERSION ")
  string(REGEX REPLACE "^project\\(relinx VERSION ([0-9.]+).*" "\\1" PROJECT_VERSION
                       "${project_line}")
else()
  set(RELINX_TREE ${PROJECT_SOURCE_DIR})
endif()

set(relinx_commit "")
set(relinx_tagged FALSE)
if(EXISTS ${RELINX_TREE}/.git)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${RELINX_TREE} rev-parse --short=12 HEAD
                    OUTPUT_VARIABLE relinx_commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${RELINX_TREE} tag --points-at HEAD
                    --list v${PROJECT_VERSION}
                    OUTPUT_VARIABLE relinx_tag OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(relinx_tag STREQUAL "v${PROJECT_VERSION}")
      set(relinx_tagged TRUE)
    endif()
  endif()
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    # A new commit or a new tag changes the version: configure again then.
    foreach(file logs/HEAD packed-refs refs/tags)
      if(EXISTS ${RELINX_TREE}/.git/${file})
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${RELINX_TREE}/.git/${file})
      endif()
    endforeach()
  endif()
endif()
if(NOT relinx_commit MATCHES "^[0-9a-f]+$")
  # "<commit> <description>"; in a clone it still reads $Format:...$.
  file(READ ${RELINX_TREE}/cmake/source-commit archived)
  if(archived MATCHES "^([0-9a-f]+) ?([^\n]*)")
    string(SUBSTRING ${CMAKE_MATCH_1} 0 12 relinx_commit)
    if(CMAKE_MATCH_2 STREQUAL "v${PROJECT_VERSION}")
      set(relinx_tagged TRUE)
    endif()
  endif()
endif()

if(relinx_tagged)
  set(RELINX_VERSION ${PROJECT_VERSION})
elseif(relinx_commit MATCHES "^[0-9a-f]+$")
  set(RELINX_VERSION ${PROJECT_VERSION}+git.${relinx_commit})
else()
  set(RELINX_VERSION ${PROJECT_VERSION}+unknown)
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    message(WARNING "Neither a git clone nor a tarball from git archive: the build says it is "
                    "${RELINX_VERSION}.")
  endif()
endif()
if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo ${RELINX_VERSION})
endif()
