# Install-time part of dist/: the systemd unit with this installation's
# program path, and, for a system installation (prefix /usr, as in the
# Debian package), the configuration the unit reads in /etc. Other
# prefixes leave /etc alone: copy share/valtro/valtro.cfg there yourself.
set(unit "${CMAKE_INSTALL_PREFIX}/lib/systemd/system/valtro.service")
set(VALTRO_PROGRAM "${CMAKE_INSTALL_PREFIX}/${VALTRO_BINDIR}/valtro")
message(STATUS "Installing: $ENV{DESTDIR}${unit}")
# Fixed modes: the source files' own follow the umask of whoever checked them out.
set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
configure_file("${VALTRO_UNIT_TEMPLATE}" "$ENV{DESTDIR}${unit}" @ONLY FILE_PERMISSIONS ${readable})
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}")

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  if(EXISTS "$ENV{DESTDIR}/etc/valtro/valtro.cfg")
    message(STATUS "Keeping: $ENV{DESTDIR}/etc/valtro/valtro.cfg")
  else()
    file(INSTALL "${VALTRO_SERVICE_CONFIG}" DESTINATION "/etc/valtro" RENAME valtro.cfg PERMISSIONS ${readable})
  endif()
endif()
