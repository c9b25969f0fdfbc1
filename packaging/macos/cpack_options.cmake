# Read by cpack for each generator: the tarball holds the files at its root,
# the installer puts them under /usr/local.
if(CPACK_GENERATOR STREQUAL "productbuild")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr/local)
else()
  set(CPACK_PACKAGING_INSTALL_PREFIX /)
endif()
