# Runs when installing: writes the systemd units with the program's full path under the prefix.
set(program "${CMAKE_INSTALL_PREFIX}/lib/brixel/brixel")
# Quoted for the unit's command line; "%" would start a specifier. The desktop entry has
# already refused the characters that would need more.
string(REPLACE "%" "%%" exec "${program}")
set(BRIXEL_EXEC "\"${exec}\"")
foreach(pair IN ITEMS "brixel@.service.in;system/brixel@.service" "brixel-user@.service.in;user/brixel@.service")
  list(GET pair 0 template)
  list(GET pair 1 unit)
  file(READ "${BRIXEL_UNIT_TEMPLATES}/${template}" text)
  string(CONFIGURE "${text}" text @ONLY)
  file(WRITE "${BRIXEL_UNIT_FOLDER}/${unit}" "${text}")
endforeach()
