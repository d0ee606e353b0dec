# A Debian package and an RPM of what `cmake --install` installs: cpack -G DEB, cpack -G RPM (in the
# build folder). The packaged program is stripped; the build folder's own keeps its debug symbols.
set(CPACK_PACKAGE_NAME reroder)
set(CPACK_PACKAGE_VENDOR "The Reroder developers")
set(CPACK_PACKAGE_CONTACT "The Reroder developers <developers@reroder.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Relays the microphone to the voice chat of a game while the game is in front")
# Wrapped by hand: both generators take the lines as they are, and Debian wants them within 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
    "Reroder lives in the status bar and sends the microphone to the voice chat of\na game client running on the same computer, only while the game is the window\nin front.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# The libraries the program links come from dpkg-shlibdeps; what it only talks to or opens is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt draws the SVG icons through the plugin in libqt6svg6, which the program does not link.
set(CPACK_DEBIAN_PACKAGE_DEPENDS libqt6svg6)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pipewire-pulse | pulseaudio, xdg-utils")
# Under the /usr prefix the autostart entry belongs in /etc, where desktops read it, and dpkg and rpm
# keep a user's edits to it: move it there in the package and mark it a configuration file.
if(RERODER_AUTOSTART)
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/PackageEtc.cmake)
  file(WRITE ${CMAKE_BINARY_DIR}/deb/conffiles "/etc/xdg/autostart/${RERODER_APP_ID}.desktop\n")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/deb/conffiles)
endif()

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE "Proprietary")
set(CPACK_RPM_PACKAGE_GROUP "Applications/Multimedia")
set(CPACK_RPM_PACKAGE_URL "https://${RERODER_SUPPORT_HOST}/")
# Library dependencies come from rpmbuild's own scan; Fedora's name for the SVG plugin's package.
set(CPACK_RPM_PACKAGE_REQUIRES qt6-qtsvg)
# The entry in /etc stays where desktops read it: the package cannot be moved to another prefix.
set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
# The folders around our files belong to the system's own packages (the extension's own folders are ours).
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /etc/xdg /etc/xdg/autostart /usr/share/applications /usr/share/doc /usr/share/icons /usr/share/icons/hicolor
    /usr/share/icons/hicolor/scalable /usr/share/icons/hicolor/scalable/apps /usr/share/icons/hicolor/scalable/status
    /usr/share/man /usr/share/man/man1 /usr/share/metainfo /usr/share/gnome-shell /usr/share/gnome-shell/extensions)
if(RERODER_AUTOSTART)
  set(CPACK_RPM_USER_FILELIST "%config(noreplace) /etc/xdg/autostart/${RERODER_APP_ID}.desktop")
endif()
include(CPack)
