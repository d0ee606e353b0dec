# A Debian package of what `cmake --install` installs: cpack -G DEB (in the build folder).
set(CPACK_PACKAGE_NAME reroder)
set(CPACK_PACKAGE_VENDOR "The Reroder developers")
set(CPACK_PACKAGE_CONTACT "The Reroder developers <developers@reroder.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Relays the microphone to the voice chat of a game while the game is in front")
set(CPACK_PACKAGE_DESCRIPTION
    "Reroder lives in the status bar and sends the microphone to the voice chat of a game client running on the same computer, only while the game is the window in front.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# The libraries the program links come from dpkg-shlibdeps; what it only talks to or opens is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt draws the SVG icons through the plugin in libqt6svg6, which the program does not link.
set(CPACK_DEBIAN_PACKAGE_DEPENDS libqt6svg6)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pipewire-pulse | pulseaudio, xdg-utils")
# Under the /usr prefix the autostart entry belongs in /etc, where desktops read it, and dpkg keeps
# a user's edits to it: move it there in the package and mark it a configuration file.
if(RERODER_AUTOSTART)
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/PackageEtc.cmake)
  file(WRITE ${CMAKE_BINARY_DIR}/deb/conffiles "/etc/xdg/autostart/${RERODER_APP_ID}.desktop\n")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/deb/conffiles)
endif()
include(CPack)
