# Removes what an install put down, as listed in its install_manifest.txt:
#   cmake -DMANIFEST=build/release/install_manifest.txt -P scripts/uninstall.cmake
# (the build's "uninstall" target runs this). The settings file Brixel.xml is the user's and
# stays; the program's folder goes with the program when nothing else is left in it.
if(NOT MANIFEST OR NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "No install manifest at '${MANIFEST}': install first (cmake --install ...), "
                      "then uninstall from the same build folder.")
endif()
file(STRINGS "${MANIFEST}" installed)
set(folders "")
foreach(path IN LISTS installed)
  if(IS_SYMLINK "${path}" OR EXISTS "${path}")
    message(STATUS "Removing ${path}")
    file(REMOVE "${path}")
    if(EXISTS "${path}" OR IS_SYMLINK "${path}")
      message(FATAL_ERROR "Could not remove ${path}")
    endif()
  endif()
  get_filename_component(folder "${path}" DIRECTORY)
  get_filename_component(name "${folder}" NAME)
  if(name STREQUAL "brixel")
    list(APPEND folders "${folder}")
  endif()
endforeach()
list(REMOVE_DUPLICATES folders)
foreach(folder IN LISTS folders)
  file(GLOB left "${folder}/*" "${folder}/.*")
  if(left)
    message(STATUS "Kept ${folder}: it holds ${left}")
  elseif(IS_DIRECTORY "${folder}")
    message(STATUS "Removing ${folder}")
    file(REMOVE_RECURSE "${folder}")  # empty, as just seen
  endif()
endforeach()
