# `cmake --install` lays the program out as a Linux desktop program: the executables in
# bin/ (the program finds its helpers beside itself, as in build/bin), a desktop entry
# named after the identifier, and the icons in the hicolor theme under that name. The
# window's WM_CLASS and Wayland app id are the identifier too (the GTK backend sets the
# program name), so the desktop ties the window to its entry.
include(GNUInstallDirs)

install(TARGETS tovi-bot tovi-keyseal RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(TOVI_DESKTOP_ENTRY ${CMAKE_BINARY_DIR}/generated/${TOVI_IDENTIFIER}.desktop)
configure_file(${CMAKE_SOURCE_DIR}/cmake/desktop-entry.in ${TOVI_DESKTOP_ENTRY} @ONLY)
install(FILES ${TOVI_DESKTOP_ENTRY} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

foreach(icon "32x32.png:32x32" "128x128.png:128x128" "128x128@2x.png:256x256")
  string(REPLACE ":" ";" parts "${icon}")
  list(GET parts 0 file)
  list(GET parts 1 size)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
          RENAME ${TOVI_IDENTIFIER}.png)
endforeach()
