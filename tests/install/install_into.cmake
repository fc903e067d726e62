# Installs the build in BUILD_DIR into prefix as a user whose home is home would: no
# DESTDIR, no XDG_DATA_HOME of the caller's. Stops the test when the install fails.
function(install_into prefix home)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=DESTDIR --unset=XDG_DATA_HOME "HOME=${home}"
            ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "installing into ${prefix} failed: ${errors}")
  endif()
endfunction()
