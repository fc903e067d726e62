# Read by the coverage build (scripts/coverage.sh passes it as CMAKE_PROJECT_INCLUDE):
# once the targets are defined, the program and its window module write gcov's counts
# before _exit ends the program (exit_counts.cpp).
set(VELK_COVERAGE_DIR ${CMAKE_CURRENT_LIST_DIR})

function(velk_coverage_counts_at_exit)
  if(TARGET velk-server)
    target_sources(velk-server PRIVATE ${VELK_COVERAGE_DIR}/exit_counts.cpp ${VELK_COVERAGE_DIR}/module_counts.cpp)
    target_link_options(velk-server PRIVATE "LINKER:--wrap=_exit")
    target_link_libraries(velk-server PRIVATE ${CMAKE_DL_LIBS})
  endif()
  # The logic's shared library and the window module each carry gcov's runtime.
  foreach(module velk velk-window)
    if(TARGET ${module})
      target_sources(${module} PRIVATE ${VELK_COVERAGE_DIR}/module_counts.cpp)
    endif()
  endforeach()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL velk_coverage_counts_at_exit)
