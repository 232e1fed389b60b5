# The Debian package: `cpack -G DEB` in a build folder configured with
# -DCMAKE_INSTALL_PREFIX=/usr (the "deb" preset, scripts/build-deb.sh) makes
# quilloai_<version>_<arch>.deb.
#
# The program looks for its deployment data in the data folder of the prefix
# it was built for (QUILLOAI_DATADIR, src/core/CMakeLists.txt). A package
# installs under /usr, so it is made only from a build for /usr: cpack refuses
# any other build (cmake/cpack_project_config.cmake) rather than make a
# package whose program looks for config.json where nothing was installed.

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "quilloai")
set(CPACK_PACKAGE_VENDOR "QuilloAI developers")
set(CPACK_PACKAGE_CONTACT "QuilloAI developers <quilloai@localhost>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "AI text assistant in the system tray (X11)")
# Lines under 80 characters, as Debian's description field wants them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Select text in any application and press a hotkey: QuilloAI copies the"
  "selection, puts a prompt template in front of it, sends it to a"
  "chat-completion model (OpenAI with your own API key, or the QuilloAI"
  "service) and pastes the answer back in place, whole or piece by piece"
  "while it streams. The API key is kept in the desktop's keyring (Secret"
  "Service). Needs an X11 session.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE
  GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The libraries the program links are found by dpkg-shlibdeps (dpkg-dev).
# Qt's plugins are loaded at run time, so it cannot see them. On Debian the
# X11 platform plugin (libqxcb) ships in libqt6gui6, which the program links,
# so it comes with the found dependencies; the SVG icon engine and image
# plugin that draw the tray icon ship in libqt6svg6, named here. Google
# sign-in opens the desktop's browser with xdg-open (xdg-utils).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6svg6 (>= 6.4), xdg-utils")
# The API key lives in a Secret Service; GNOME Keyring is one.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")

# Read by cpack when it runs: the prefix this build was configured with.
set(CPACK_QUILLOAI_BUILD_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/cpack_project_config.cmake")

if(NOT CMAKE_INSTALL_PREFIX STREQUAL CPACK_PACKAGING_INSTALL_PREFIX)
  message(STATUS "Install prefix ${CMAKE_INSTALL_PREFIX}: cpack -G DEB needs a build "
                 "configured with -DCMAKE_INSTALL_PREFIX=/usr (cmake --preset deb)")
endif()

include(CPack)
