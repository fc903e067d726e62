# Run by `cmake --install`: puts a menu entry for the installed server into the user's
# applications folder. The entry names the program by its absolute installed path.
set(dir "${CMAKE_INSTALL_PREFIX}")
cmake_path(ABSOLUTE_PATH dir NORMALIZE)
# The folder as the program finds itself (links resolved), so the window can name the
# same entry.
if(EXISTS "${dir}")
  file(REAL_PATH "${dir}" dir)
endif()
string(REGEX REPLACE "/$" "" dir "${dir}")

# One entry per installed folder: its file name comes from the folder, so a second
# install elsewhere adds an entry instead of taking over the first one's. The window
# derives the same name from its own folder (DesktopEntryName in the window module).
string(REGEX REPLACE "[^A-Za-z0-9]+" "-" entry_id "${dir}")
string(REGEX REPLACE "^-+|-+$" "" entry_id "${entry_id}")
if(entry_id STREQUAL "")
  set(entry_name "velk-server")
else()
  set(entry_name "velk-server-${entry_id}")
endif()

if(DEFINED ENV{XDG_DATA_HOME} AND IS_ABSOLUTE "$ENV{XDG_DATA_HOME}")
  set(data_home "$ENV{XDG_DATA_HOME}")
elseif(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "")
  set(data_home "$ENV{HOME}/.local/share")
else()
  message(STATUS "No HOME: the menu entry is not installed")
  return()
endif()

# Exec takes a quoted argument: inside the quotes ", `, $ and \ are escaped with \,
# every \ is then doubled as the file's string escapes ask, and % is doubled.
set(program "${dir}/velk-server")
string(REPLACE "\\" "\\\\" quoted "${program}")
string(REPLACE "\"" "\\\"" quoted "${quoted}")
string(REPLACE "`" "\\`" quoted "${quoted}")
string(REPLACE "$" "\\$" quoted "${quoted}")
string(REPLACE "\\" "\\\\" quoted "${quoted}")
string(REPLACE "%" "%%" quoted "${quoted}")
set(VELK_DESKTOP_EXEC "\"${quoted}\"")
# Path and Icon are plain strings: only \ needs escaping.
string(REPLACE "\\" "\\\\" VELK_DESKTOP_PATH "${dir}")
string(REPLACE "\\" "\\\\" VELK_DESKTOP_ICON "${dir}/velk-server.svg")

set(entry "$ENV{DESTDIR}${data_home}/applications/${entry_name}.desktop")
configure_file("${VELK_DESKTOP_TEMPLATE}" "${entry}" @ONLY)
message(STATUS "Installing: ${entry}")
