# The names a studio gives its own build of the launcher (README, "Your own game"). The defaults
# are our own game's; a build with them is today's launcher, file for file.
set(CAIRNLIGHT_GAME_NAME "Brindlemoor" CACHE STRING
    "The game's name on the launcher's ready screen")
set(CAIRNLIGHT_GAME_EXECUTABLE "Quillrun" CACHE STRING
    "The game's executable, directly inside the install directory")
set(CAIRNLIGHT_APP_ID "com.cairnlight.launcher" CACHE STRING
    "Application identifier: names the data directory, the window class, the desktop entry and the icons (never change it between releases: it moves every player's data)")
set(CAIRNLIGHT_ARCHIVE_NAME "quillrun-update.zip" CACHE STRING
    "File name of the downloaded build in the temporary directory")
set(CAIRNLIGHT_ICON "${PROJECT_SOURCE_DIR}/icons/cairnlight.svg" CACHE FILEPATH
    "SVG the launcher's icons are rendered from")
set(CAIRNLIGHT_LAUNCHER_PACKAGE "" CACHE STRING
    "Name of the player's Debian package; empty: the executable's name in lower case, then -launcher")

# Names that become file names (or parts of them) on the player's machine: one path component of
# a safe alphabet, so they need no quoting anywhere (C++, shell, desktop entry, XML, sed).
set(file_name_pattern "^[A-Za-z0-9][A-Za-z0-9._+-]*$")
foreach(setting CAIRNLIGHT_GAME_EXECUTABLE CAIRNLIGHT_ARCHIVE_NAME)
  if(NOT "${${setting}}" MATCHES "${file_name_pattern}")
    message(FATAL_ERROR "${setting}='${${setting}}': a file name of letters, digits and . _ + - "
                        "(starting with a letter or digit)")
  endif()
endforeach()
# Reverse-domain, as desktop entries and AppStream want it.
if(NOT CAIRNLIGHT_APP_ID MATCHES "^[A-Za-z][A-Za-z0-9_-]*(\\.[A-Za-z][A-Za-z0-9_-]*)+$")
  message(FATAL_ERROR "CAIRNLIGHT_APP_ID='${CAIRNLIGHT_APP_ID}': a reverse-domain name such as "
                      "com.example.launcher (letters, digits, _ and -, components starting with a letter)")
endif()
# Shown as text by the interface; a control character has no place on screen.
string(ASCII 1 first_control)
string(ASCII 31 last_control)
string(ASCII 127 delete)
if(CAIRNLIGHT_GAME_NAME STREQUAL "" OR
   CAIRNLIGHT_GAME_NAME MATCHES "[${first_control}-${last_control}${delete}]")
  message(FATAL_ERROR "CAIRNLIGHT_GAME_NAME: a non-empty name without control characters")
endif()
# CMake makes a relative path from the command line absolute (from where cmake runs); one set
# otherwise is taken from the source tree.
cmake_path(ABSOLUTE_PATH CAIRNLIGHT_ICON BASE_DIRECTORY ${PROJECT_SOURCE_DIR}
           OUTPUT_VARIABLE CAIRNLIGHT_ICON_FILE)
if(NOT EXISTS "${CAIRNLIGHT_ICON_FILE}" OR IS_DIRECTORY "${CAIRNLIGHT_ICON_FILE}")
  message(FATAL_ERROR "CAIRNLIGHT_ICON: no file ${CAIRNLIGHT_ICON_FILE}")
endif()
set(CAIRNLIGHT_LAUNCHER_PACKAGE_NAME "${CAIRNLIGHT_LAUNCHER_PACKAGE}")
if(CAIRNLIGHT_LAUNCHER_PACKAGE_NAME STREQUAL "")
  string(TOLOWER "${CAIRNLIGHT_GAME_EXECUTABLE}-launcher" CAIRNLIGHT_LAUNCHER_PACKAGE_NAME)
  string(REPLACE "_" "-" CAIRNLIGHT_LAUNCHER_PACKAGE_NAME "${CAIRNLIGHT_LAUNCHER_PACKAGE_NAME}")
endif()
if(NOT CAIRNLIGHT_LAUNCHER_PACKAGE_NAME MATCHES "^[a-z0-9][a-z0-9.+-]+$")
  message(FATAL_ERROR "CAIRNLIGHT_LAUNCHER_PACKAGE='${CAIRNLIGHT_LAUNCHER_PACKAGE_NAME}' is not a "
                      "Debian package name (lower-case letters, digits and . + -)")
endif()

# cairnlight_write_if_changed(FILE TEXT): an unchanged text keeps its file's time, so it rebuilds
# nothing.
function(cairnlight_write_if_changed file text)
  set(old "")
  if(EXISTS ${file})
    file(READ ${file} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${file} "${text}")
  endif()
endfunction()

# The interface is built again when the name changes (src/window/CMakeLists.txt).
set(CAIRNLIGHT_GAME_NAME_FILE ${PROJECT_BINARY_DIR}/generated/game-name.txt)
cairnlight_write_if_changed(${CAIRNLIGHT_GAME_NAME_FILE} "${CAIRNLIGHT_GAME_NAME}\n")

configure_file(${PROJECT_SOURCE_DIR}/src/brand.hpp.in
               ${PROJECT_BINARY_DIR}/generated/cairnlight/brand.hpp @ONLY)
add_library(cairnlight_brand INTERFACE)
target_include_directories(cairnlight_brand INTERFACE ${PROJECT_BINARY_DIR}/generated)

# cairnlight_brand_text(IN OUT): OUT is IN with our own game's names replaced by this build's
# (for the desktop entry, the metainfo and the man pages, which name them in plain text). Written
# at configure time.
function(cairnlight_brand_text in out)
  file(READ ${in} text)
  # The archive and the package contain the executable's default name: they go first.
  string(REPLACE "quillrun-update.zip" "${CAIRNLIGHT_ARCHIVE_NAME}" text "${text}")
  string(REPLACE "quillrun-launcher" "${CAIRNLIGHT_LAUNCHER_PACKAGE_NAME}" text "${text}")
  string(REPLACE "com.cairnlight.launcher" "${CAIRNLIGHT_APP_ID}" text "${text}")
  string(REPLACE "Quillrun" "${CAIRNLIGHT_GAME_EXECUTABLE}" text "${text}")
  cairnlight_write_if_changed(${out} "${text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${in})
endfunction()
