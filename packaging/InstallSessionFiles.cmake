# Run at install time: the user unit and the autostart entry name the installed executable,
# so they are written for the prefix that this installation uses (which the package build
# changes), not for the one the build was configured with. They are written straight into the
# destination, so that nothing is left in the build tree.
set(KV_SERVICE "${CMAKE_INSTALL_PREFIX}/bin/kovrane-service")
set(KV_DOC_DIR "${CMAKE_INSTALL_PREFIX}/share/doc/kovrane-service")

function(kv_install_configured name folder)
  set(target "$ENV{DESTDIR}${folder}/${name}")
  message(STATUS "Installing: ${target}")
  configure_file("${KV_PACKAGING_SOURCE_DIR}/${name}.in" "${target}" @ONLY)
  file(CHMOD "${target}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} "${target}" PARENT_SCOPE)
endfunction()

# systemd looks for user units in <prefix>/lib/systemd/user for /usr and /usr/local alike.
kv_install_configured(kovrane-service.service "${CMAKE_INSTALL_PREFIX}/lib/systemd/user")

# Autostart entries are read from the XDG configuration folders, which are /etc/xdg for a
# system installation; another prefix keeps its own etc/.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  kv_install_configured(kovrane-service.desktop "/etc/xdg/autostart")
else()
  kv_install_configured(kovrane-service.desktop "${CMAKE_INSTALL_PREFIX}/etc/xdg/autostart")
endif()

# The command on PATH is a relative link to the executable in its library folder, so that the
# executable's own path (which the service reads from /proc/self/exe) is the folder of the
# module and the add-on libraries, and the tree can be moved with DESTDIR.
set(link "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/kovrane-service")
message(STATUS "Installing: ${link}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin")
file(REMOVE "${link}")
file(CREATE_LINK "../lib/kovrane-service/kovrane-service" "${link}" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${link}")
