# The guide travels with the program, and a build never overwrites a page an author
# edited beside the built server.
# Run as: cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DWORK_DIR=... -P guide_and_site.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=DESTDIR --unset=XDG_DATA_HOME "HOME=${WORK_DIR}/home"
          ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "installing failed: ${errors}")
endif()
file(READ "${SOURCE_DIR}/docs/pages.md" guide)
file(READ "${prefix}/share/doc/velk-server/pages.md" installed)
if(NOT guide STREQUAL installed)
  message(FATAL_ERROR "share/doc/velk-server/pages.md is not docs/pages.md")
endif()

# Laying the site: once into an empty folder, then again after an edit and a removal.
set(dest "${WORK_DIR}/build")
function(lay)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSITE=${SOURCE_DIR}/site -DDEST=${dest}
                          -P ${SOURCE_DIR}/cmake/lay_site.cmake RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "laying the site failed")
  endif()
endfunction()
lay()
if(NOT EXISTS "${dest}/HTML/index.velk" OR NOT EXISTS "${dest}/system/404.velk")
  message(FATAL_ERROR "the site was not laid out")
endif()
if(NOT IS_DIRECTORY "${dest}/output")
  message(FATAL_ERROR "the output folder was not laid out")
endif()
execute_process(COMMAND test -x "${dest}/plugins/clock" RESULT_VARIABLE notExecutable)
if(NOT notExecutable EQUAL 0)
  message(FATAL_ERROR "plugins/clock lost its executable bit")
endif()
file(WRITE "${dest}/HTML/index.velk" "my own page\n")
file(REMOVE "${dest}/HTML/hello.velk")
lay()
file(READ "${dest}/HTML/index.velk" edited)
if(NOT edited STREQUAL "my own page\n")
  message(FATAL_ERROR "the author's HTML/index.velk was overwritten")
endif()
if(NOT EXISTS "${dest}/HTML/hello.velk")
  message(FATAL_ERROR "a missing page was not laid again")
endif()

# Installing again keeps the installed pages an author edited, and lays missing ones.
file(WRITE "${prefix}/HTML/index.velk" "my installed page\n")
file(REMOVE "${prefix}/HTML/hello.velk")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=DESTDIR --unset=XDG_DATA_HOME "HOME=${WORK_DIR}/home"
          ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "installing again failed: ${errors}")
endif()
file(READ "${prefix}/HTML/index.velk" edited)
if(NOT edited STREQUAL "my installed page\n")
  message(FATAL_ERROR "installing again overwrote the author's HTML/index.velk")
endif()
if(NOT EXISTS "${prefix}/HTML/hello.velk" OR NOT IS_DIRECTORY "${prefix}/output" OR EXISTS "${prefix}/output/.keep")
  message(FATAL_ERROR "installing again did not lay the missing files and folders alone")
endif()
execute_process(COMMAND test -x "${prefix}/plugins/clock" RESULT_VARIABLE notExecutable)
if(NOT notExecutable EQUAL 0)
  message(FATAL_ERROR "the installed plugins/clock is not executable")
endif()
