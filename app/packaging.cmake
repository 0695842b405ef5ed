# Debian package of the program: `cpack -G DEB` in the build folder. The
# library dependencies are read from the executable by dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME strovan-cli)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "strovan-cli developers")
set(CPACK_PACKAGE_CONTACT "strovan-cli developers <strovan-cli@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Independent Graphcore IPU compiler and runtime")
set(CPACK_PACKAGE_DESCRIPTION
    "strovan-cli compiles programs for the C600 accelerator card, builds and inspects application packages, "
    "loads and runs them on the card or on a simulated chip, and analyses cycle profiles.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY strovan-cli)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
set(CPACK_GENERATOR DEB)
include(CPack)
