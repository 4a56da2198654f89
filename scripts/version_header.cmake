# Writes the version text the programs print:
#   cmake -DSOURCE=<source folder> -DVERSION=<project version> -DHEADER=<file> -P scripts/version_header.cmake
# The project's version alone, or, built from a git checkout that is not at a tag (or has
# changes), with `git describe` in parentheses. A copy without .git, such as the one a source
# package builds from, and a machine without git give the plain number. Run at every build; the
# header is rewritten only when its text changes, so that nothing is recompiled for nothing.
cmake_minimum_required(VERSION 3.25)
foreach(variable SOURCE VERSION HEADER)
  if(NOT ${variable})
    message(FATAL_ERROR "version_header.cmake needs -D${variable}=...")
  endif()
endforeach()

set(text "${VERSION}")
# .git of the source folder itself: a copy inside another checkout must not take its history.
if(EXISTS "${SOURCE}/.git")
  find_program(BRIXEL_GIT git)
  if(BRIXEL_GIT)
    execute_process(COMMAND "${BRIXEL_GIT}" -C "${SOURCE}" describe --tags --always --dirty
                    OUTPUT_VARIABLE described RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND "${BRIXEL_GIT}" -C "${SOURCE}" describe --tags --exact-match HEAD
                    RESULT_VARIABLE notAtTag OUTPUT_QUIET ERROR_QUIET)
    if(failed EQUAL 0 AND NOT described STREQUAL "" AND (NOT notAtTag EQUAL 0 OR described MATCHES "-dirty$"))
      string(APPEND text " (${described})")
    endif()
  endif()
endif()

# A tag may hold a quote.
string(REPLACE "\\" "\\\\" quoted "${text}")
string(REPLACE "\"" "\\\"" quoted "${quoted}")
set(content "// Written by scripts/version_header.cmake at every build.\n#pragma once\n#define BRIXEL_VERSION_TEXT \"${quoted}\"\n")
set(old "")
if(EXISTS "${HEADER}")
  file(READ "${HEADER}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${HEADER}" "${content}")
endif()
