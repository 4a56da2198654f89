# Runs when installing: writes the desktop entry with the program's full path under the prefix.
set(program "${CMAKE_INSTALL_PREFIX}/lib/brixel/brixel")
# Exec= quotes the path; these four would need escapes that menus do not all undo alike.
if(program MATCHES "[\"`$\\]")
  message(FATAL_ERROR "The install prefix holds a character a desktop entry cannot quote (\" ` $ or a backslash): ${CMAKE_INSTALL_PREFIX}")
endif()
file(READ "${BRIXEL_DESKTOP_TEMPLATE}" entry)
set(BRIXEL_PROGRAM "${program}")
string(CONFIGURE "${entry}" entry @ONLY)
file(WRITE "${BRIXEL_DESKTOP_ENTRY}" "${entry}")
