# Lays the sample site into a folder, file by file, only where a file is missing: a page
# an author edits there is never overwritten by the next build or install.
# Run as: cmake -DSITE=<source site folder> -DDEST=<folder> [-DSKIP_KEEP=ON] -P lay_site.cmake
# (SKIP_KEEP: the empty folders' .keep markers are not laid, the folders are.)
file(GLOB_RECURSE site_files LIST_DIRECTORIES false RELATIVE "${SITE}" "${SITE}/*")
foreach(relative IN LISTS site_files)
  get_filename_component(folder "${DEST}/${relative}" DIRECTORY)
  get_filename_component(name "${relative}" NAME)
  if(SKIP_KEEP AND name STREQUAL ".keep")
    file(MAKE_DIRECTORY "${folder}")
  elseif(NOT EXISTS "${DEST}/${relative}" AND NOT IS_SYMLINK "${DEST}/${relative}")
    file(COPY "${SITE}/${relative}" DESTINATION "${folder}")
  endif()
endforeach()
