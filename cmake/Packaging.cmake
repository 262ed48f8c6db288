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
# The software centres' description, under the menu entry's id.
install(FILES ${kestrel_desktop}/kestrel.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${PROJECT_SOURCE_DIR}/resources/completion/kestrel-cli
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
# The licence where Debian looks for a package's (the package is named kestrel, not Kestrel).
install(FILES ${PROJECT_SOURCE_DIR}/resources/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kestrel)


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

# Man pages made from the programs' own --help and --version, so that they never disagree.
find_program(KESTREL_HELP2MAN help2man)
if(NOT KESTREL_HELP2MAN)
  message(STATUS "help2man not found: no man pages are made (scripts/setup installs it)")
else()
  set(kestrel_man_pages)
  foreach(program kestrel kestrel-cli)
    if(NOT TARGET ${program})
      continue()
    endif()
    if(program STREQUAL "kestrel")
      set(summary "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}")
    else()
      set(summary "the Kestrel camcorder's engine without a window, for scripts")
    endif()
    set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
    # kestrel-cli's page also carries each command's own help.
    set(make_include ${CMAKE_COMMAND} -E true)
    set(include_option)
    if(program STREQUAL "kestrel-cli")
      set(include ${PROJECT_BINARY_DIR}/man/${program}.h2m)
      set(make_include ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DOUTPUT=${include}
                       -P ${PROJECT_SOURCE_DIR}/cmake/ManCommands.cmake)
      set(include_option --include=${include})
    endif()
    add_custom_command(
      OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${make_include}
      COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
              ${KESTREL_HELP2MAN} --no-info --section=1 "--name=${summary}" ${include_option}
              --output=${page} $<TARGET_FILE:${program}>
      COMMAND gzip -9nf ${page}
      DEPENDS ${program} ${PROJECT_SOURCE_DIR}/cmake/ManCommands.cmake
      COMMENT "Making the man page of ${program}"
      VERBATIM)
    list(APPEND kestrel_man_pages ${page}.gz)
  endforeach()
  add_custom_target(kestrel_man_pages ALL DEPENDS ${kestrel_man_pages})
  install(FILES ${kestrel_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
