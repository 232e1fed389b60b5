# What `cmake --install` puts under the prefix: the program (src/app), its
# deployment data, and the desktop integration (menu entry and icon).
# An autostart entry is not installed: starting at login is each user's choice
# (README.md, "Starting at login").

# Deployment data, read at run time from the folder that src/core compiles in
# (QUILLOAI_DATADIR, see src/core/deployment_config.h).
install(FILES resources/config.json DESTINATION ${CMAKE_INSTALL_DATADIR}/quilloai)

# The menu entry and the icon it names (Icon=quilloai).
install(FILES resources/${QUILLOAI_DESKTOP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES resources/quilloai.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
