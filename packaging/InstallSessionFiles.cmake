# Run at install time: the user unit and the autostart entry name the installed executable,
# so they are written for the prefix that this installation uses (which the package build
# changes), not for the one the build was configured with.
set(KV_SERVICE "${CMAKE_INSTALL_PREFIX}/bin/kovrane-service")
set(KV_DOC_DIR "${CMAKE_INSTALL_PREFIX}/share/doc/kovrane-service")
# One staging folder per destination, so that installations running side by side (the package
# build and a test's) do not write each other's files.
string(MD5 destination "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(staged "${KV_PACKAGING_BINARY_DIR}/session-files/${destination}")
configure_file("${KV_PACKAGING_SOURCE_DIR}/kovrane-service.service.in" "${staged}/kovrane-service.service" @ONLY)
configure_file("${KV_PACKAGING_SOURCE_DIR}/kovrane-service.desktop.in" "${staged}/kovrane-service.desktop" @ONLY)

# systemd looks for user units in <prefix>/lib/systemd/user for /usr and /usr/local alike.
file(INSTALL "${staged}/kovrane-service.service" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Autostart entries are read from the XDG configuration folders, which are /etc/xdg for a
# system installation; another prefix keeps its own etc/.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(autostart "/etc/xdg/autostart")
else()
  set(autostart "${CMAKE_INSTALL_PREFIX}/etc/xdg/autostart")
endif()
file(INSTALL "${staged}/kovrane-service.desktop" DESTINATION "${autostart}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The command on PATH is a relative link to the executable in its library folder, so that the
# executable's own path (which the service reads from /proc/self/exe) is the folder of the
# module and the add-on libraries, and the tree can be moved with DESTDIR.
set(link "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/kovrane-service")
message(STATUS "Installing: ${link}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin")
file(REMOVE "${link}")
file(CREATE_LINK "../lib/kovrane-service/kovrane-service" "${link}" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${link}")
