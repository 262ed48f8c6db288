# What `cmake --install` puts beside the two programs, and the Debian package `cpack -G DEB`
# makes of it. Everything else the programs read is compiled in as Qt resources.
set(kestrel_desktop ${PROJECT_SOURCE_DIR}/resources/desktop)
install(FILES ${kestrel_desktop}/kestrel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${kestrel_desktop}/kestrel.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size 48 128 256)
  install(FILES ${kestrel_desktop}/kestrel-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME kestrel.png)
endforeach()

set(CPACK_PACKAGE_NAME kestrel)
set(CPACK_PACKAGE_VENDOR "Kestrel developers")
set(CPACK_PACKAGE_CONTACT "Kestrel developers <developers@kestrel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "camcorder: records movies from a camera and microphone")
set(CPACK_PACKAGE_DESCRIPTION [[
Kestrel records a camera picture and microphone sound and turns them into
MP4 movies, either straight while recording or from a project folder that
survives a crash and is encoded afterwards. kestrel is the window program,
kestrel-cli the same engine for scripts.]])
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt loads its window and media backends as plugins, which dpkg-shlibdeps cannot see. On Debian
# the X11 window plugin ships in libqt6gui6 and the FFmpeg media plugin (cameras, playback) in
# libqt6multimedia6; they are named here so the package keeps them whatever the programs link.
# Wayland sessions run the window through XWayland unless the native plugin is there.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6gui6 (>= 6.4), libqt6multimedia6 (>= 6.4)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
include(CPack)
