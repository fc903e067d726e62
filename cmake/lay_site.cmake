# Lays the sample site beside the built server, file by file, only where a file is
# missing: a page an author edits there is never overwritten by the next build.
# -DSITE=<source site folder> -DDEST=<build folder>
file(GLOB_RECURSE site_files LIST_DIRECTORIES false RELATIVE "${SITE}" "${SITE}/*")
foreach(relative IN LISTS site_files)
  if(NOT EXISTS "${DEST}/${relative}" AND NOT IS_SYMLINK "${DEST}/${relative}")
    get_filename_component(folder "${DEST}/${relative}" DIRECTORY)
    file(COPY "${SITE}/${relative}" DESTINATION "${folder}")
  endif()
endforeach()
