# The Debian package (scripts/package-deb.sh): vandrel-cli, the window program with its web
# extension, the menu entry, icons and manual page, installed under /usr. Its dependencies are
# Debian's own packages of the libraries the programs link, as dpkg-shlibdeps finds them.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vandrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Vandrel developers <dev@vandrel.dev>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "publish local TCP, HTTP and UDP services through a relay")
# The long description; CPack puts the summary above it and indents its lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "vandrel-cli publishes a service on this machine on the public internet: it finds
a relay, authenticates with the account's key over TLS and forwards every connection the relay
opens, multiplexed on one connection, to the local port. vandrel is a desktop window that runs
and watches several tunnels.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The relay's certificate is checked against the system's roots; login opens the browser.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
