# Installs the build into two folders for one user and checks that each folder has a
# menu entry of its own, naming its own program, and that installing a folder again
# replaces its entry rather than adding one.
# Run as: cmake -DBUILD_DIR=... -DWORK_DIR=... -P desktop_entries.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
set(home "${WORK_DIR}/home")
set(apps "${home}/.local/share/applications")
file(MAKE_DIRECTORY "${home}")

include("${CMAKE_CURRENT_LIST_DIR}/install_into.cmake")

set(first "${WORK_DIR}/velk one")
set(second "${WORK_DIR}/velk-two")
install_into("${first}" "${home}")
install_into("${second}" "${home}")
install_into("${first}" "${home}")

file(GLOB entries "${apps}/*.desktop")
list(LENGTH entries count)
if(NOT count EQUAL 2)
  message(FATAL_ERROR "expected two menu entries, found ${count}: ${entries}")
endif()
foreach(prefix IN ITEMS "${first}" "${second}")
  file(REAL_PATH "${prefix}" real)
  string(REGEX REPLACE "[^A-Za-z0-9]+" "-" id "${real}")
  string(REGEX REPLACE "^-+|-+$" "" id "${id}")
  set(entry "${apps}/velk-server-${id}.desktop")
  if(NOT EXISTS "${entry}")
    message(FATAL_ERROR "no menu entry ${entry} for ${prefix}; found ${entries}")
  endif()
  file(STRINGS "${entry}" exec REGEX "^Exec=")
  if(NOT exec STREQUAL "Exec=\"${real}/velk-server\"")
    message(FATAL_ERROR "${entry}: ${exec}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
