# cmake -DTOOL=option_list -DMODE=man|completion -DPROGRAM=brixeld -DSOURCE=page.in -DOUTPUT=page
#       -DVERSION=1.1.0 -P Assemble.cmake
# Writes OUTPUT from the hand-written SOURCE, its line @OPTIONS@ replaced by what TOOL writes
# from the option table, and @VERSION@ by the project's version.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${TOOL}" "${MODE}" "${PROGRAM}"
  OUTPUT_VARIABLE fragment RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TOOL} ${MODE} ${PROGRAM} failed: ${result}")
endif()
file(READ "${SOURCE}" text)
string(FIND "${text}" "\n@OPTIONS@\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${SOURCE} has no line @OPTIONS@")
endif()
string(REPLACE "\n@OPTIONS@\n" "\n${fragment}" text "${text}")
string(REPLACE "@VERSION@" "${VERSION}" text "${text}")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
