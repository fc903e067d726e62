# An installed folder runs on its own: the program and its window module find the logic
# library beside themselves, never in the build folder, and the program needs no window
# toolkit to start.
# Run as: cmake -DBUILD_DIR=... -DWORK_DIR=... -DVERSION=... -P runs_from_folder.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=DESTDIR --unset=XDG_DATA_HOME "HOME=${WORK_DIR}/home"
          ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "installing into ${prefix} failed: ${errors}")
endif()

# Each finds the library beside itself; the program also by the folder's absolute path,
# for a copy given a capability with setcap, whose loader ignores $ORIGIN.
set(files "${prefix}/velk-server" "${prefix}/libvelk.so")
if(EXISTS "${prefix}/velk-window.so")
  list(APPEND files "${prefix}/velk-window.so")
endif()
foreach(file IN LISTS files)
  execute_process(COMMAND readelf -d "${file}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "readelf -d ${file} failed")
  endif()
  set(runpath "")
  if(dynamic MATCHES "Library (run)?path: \\[([^]]*)\\]")
    set(runpath "${CMAKE_MATCH_2}")
  endif()
  if(file STREQUAL "${prefix}/velk-server")
    set(expected "$ORIGIN:${prefix}")
  elseif(file STREQUAL "${prefix}/libvelk.so")
    set(expected "")
  else()
    set(expected "$ORIGIN")
  endif()
  if(NOT runpath STREQUAL expected)
    message(FATAL_ERROR "${file} looks for libraries in '${runpath}', not '${expected}'")
  endif()
  execute_process(COMMAND ldd "${file}" OUTPUT_VARIABLE libraries RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR libraries MATCHES "not found")
    message(FATAL_ERROR "ldd ${file}:\n${libraries}")
  endif()
  if(file STREQUAL "${prefix}/velk-server" AND libraries MATCHES "libQt")
    message(FATAL_ERROR "velk-server needs the window toolkit to start:\n${libraries}")
  endif()
endforeach()

execute_process(COMMAND "${prefix}/velk-server" --version OUTPUT_VARIABLE said RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT said STREQUAL "velk-server ${VERSION}\n")
  message(FATAL_ERROR "the installed velk-server --version: status ${status}, said '${said}'")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
