# SPDX-License-Identifier: MIT
# Turns CHANGELOG.md into the Debian changelog format, which a native
# package's usr/share/doc/<package>/changelog.gz must have:
#
#   cmake -DIN=CHANGELOG.md -DOUT=changelog -DPACKAGE=relinx -DMAINTAINER="..."
#         [-DVERSION=1.1.0+git.0123456789ab -DDATE=<seconds since 1970>] -P debian_changelog.cmake
#
# "## 1.1.0 (2026-12-16)" starts an entry, "### Heading" becomes a line of
# its own in the entry, "- text" a "  * text" item and indented lines its
# continuation. The entry's date is the heading's, at midnight UTC.
# "## Unreleased" is left out of a release; a build of another commit
# (VERSION with +git. in it) is what it holds, so it becomes the entry of
# that version, UNRELEASED, dated DATE (the commit's time).

# Day of the week of a date, as Debian's changelog wants it (Zeller).
function(weekday year month day out)
  if(month LESS 3)
    math(EXPR month "${month} + 12")
    math(EXPR year "${year} - 1")
  endif()
  math(EXPR k "${year} % 100")
  math(EXPR j "${year} / 100")
  math(EXPR h "(${day} + (13 * (${month} + 1)) / 5 + ${k} + ${k} / 4 + ${j} / 4 + 5 * ${j}) % 7")
  set(names Sat Sun Mon Tue Wed Thu Fri)
  list(GET names ${h} name)
  set(${out} ${name} PARENT_SCOPE)
endfunction()

set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
# The file's bytes as they are (UTF-8 in, UTF-8 out), taken a line at a
# time: file(STRINGS) keeps only ASCII unless told otherwise, and a CMake
# list of lines would split one at each ";" and run lines together after an
# unbalanced "[".
file(READ "${IN}" rest)
set(text "")
set(in_entry FALSE)
set(trailer "")
while(NOT rest STREQUAL "")
  string(FIND "${rest}" "\n" end)
  if(end EQUAL -1)
    set(line "${rest}")
    set(rest "")
  else()
    string(SUBSTRING "${rest}" 0 ${end} line)
    math(EXPR after "${end} + 1")
    string(SUBSTRING "${rest}" ${after} -1 rest)
  endif()
  if(line STREQUAL "## Unreleased" AND VERSION MATCHES "\\+" AND NOT in_entry)
    if(DATE MATCHES "^[0-9]+$")
      set(ENV{SOURCE_DATE_EPOCH} ${DATE})
    endif()
    string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
    string(APPEND text "${PACKAGE} (${VERSION}) UNRELEASED; urgency=medium\n\n")
    set(trailer "\n -- ${MAINTAINER}  ${date}\n\n")
    set(in_entry TRUE)
  elseif(line MATCHES "^## ([^ ]+) \\(([0-9]+)-([0-9]+)-([0-9]+)\\)")
    set(version ${CMAKE_MATCH_1})
    set(year ${CMAKE_MATCH_2})
    math(EXPR month "${CMAKE_MATCH_3}")
    math(EXPR day "${CMAKE_MATCH_4}")
    weekday(${year} ${month} ${day} name)
    math(EXPR month_index "${month} - 1")
    list(GET months ${month_index} month_name)
    if(day LESS 10)
      set(day "0${day}")
    endif()
    string(APPEND text "${trailer}${PACKAGE} (${version}) unstable; urgency=medium\n\n")
    set(trailer "\n -- ${MAINTAINER}  ${name}, ${day} ${month_name} ${year} 00:00:00 +0000\n\n")
    set(in_entry TRUE)
  elseif(NOT in_entry)
    # The file's own title and introduction.
  elseif(line MATCHES "^### (.*)")
    string(APPEND text "  [ ${CMAKE_MATCH_1} ]\n")
  elseif(line MATCHES "^- (.*)")
    string(APPEND text "  * ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^  +(.*)")
    string(APPEND text "    ${CMAKE_MATCH_1}\n")
  elseif(NOT line STREQUAL "")
    string(APPEND text "  ${line}\n")
  endif()
endwhile()
string(APPEND text "${trailer}")
string(REGEX REPLACE "\n\n+$" "\n" text "${text}")
file(WRITE "${OUT}" "${text}")
