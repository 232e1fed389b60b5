# Run by cpack for each generator, after CPackConfig.cmake (cmake/packaging.cmake).
# The program compiles in the data folder of its build's prefix; a Debian
# package installs under CPACK_PACKAGING_INSTALL_PREFIX, so the two must agree.
if(CPACK_GENERATOR STREQUAL "DEB"
   AND NOT CPACK_QUILLOAI_BUILD_PREFIX STREQUAL CPACK_PACKAGING_INSTALL_PREFIX)
  message(FATAL_ERROR
    "This build was configured for the prefix ${CPACK_QUILLOAI_BUILD_PREFIX}, "
    "the package installs under ${CPACK_PACKAGING_INSTALL_PREFIX}: its program "
    "would look for config.json in the wrong place. Build the package from a "
    "build folder configured with -DCMAKE_INSTALL_PREFIX=${CPACK_PACKAGING_INSTALL_PREFIX} "
    "(cmake --preset deb, or scripts/build-deb.sh).")
endif()
