# Runs when installing: writes the systemd units with brixeld's full path under the prefix.
set(program "${CMAKE_INSTALL_PREFIX}/lib/brixel/brixeld")
# Quoted for the unit's command line, where "%" starts a specifier (doubled here), and a
# quote, a backslash or "$" would need escapes of their own: such a prefix is refused.
if(program MATCHES "[\"$\\]")
  message(FATAL_ERROR "The install prefix holds a character a systemd unit cannot quote (\" $ or a backslash): ${CMAKE_INSTALL_PREFIX}")
endif()
string(REPLACE "%" "%%" exec "${program}")
set(BRIXEL_EXEC "\"${exec}\"")
foreach(pair IN ITEMS "brixel@.service.in;system/brixel@.service" "brixel-user@.service.in;user/brixel@.service")
  list(GET pair 0 template)
  list(GET pair 1 unit)
  file(READ "${BRIXEL_UNIT_TEMPLATES}/${template}" text)
  string(CONFIGURE "${text}" text @ONLY)
  file(WRITE "${BRIXEL_UNIT_FOLDER}/${unit}" "${text}")
endforeach()
