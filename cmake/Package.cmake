# The Debian package (cpack -G DEB; scripts/package builds it). Its files are
# the install rules' files, at the build's own prefix: the paths compiled
# into the daemon are the paths in the package, so build it with
# CMAKE_INSTALL_PREFIX=/usr.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "movralin-agent")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_PACKAGE_CONTACT "Movralin agent maintainers <agent@movralin.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Movralin DNS-filtering agent daemon")
set(CPACK_PACKAGE_DESCRIPTION
    "The on-device agent of the Movralin DNS-filtering service. It registers the
machine with the service's portal, keeps its settings in step, and switches
DNS protection on and off: while it is on, the machine's DNS queries go
through a local forwarder (dnsmasq) to the service's resolvers.
.
The package holds the daemon with its systemd unit, its helper script and
stand-ins, and movralinctl, a command-line client of its control API.")
set(CPACK_STRIP_FILES TRUE)

set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The helper script runs dnsmasq (the executable only: dnsmasq-base has no
# service of its own to get in the way on port 53); awk is de facto essential.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "dnsmasq-base")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_BINARY_DIR}/dist/debian/postinst;${CMAKE_BINARY_DIR}/dist/debian/prerm;${CMAKE_BINARY_DIR}/dist/debian/postrm;${CMAKE_BINARY_DIR}/dist/debian/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
