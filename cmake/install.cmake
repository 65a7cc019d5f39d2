# Installing the program on a Linux desktop, and the Debian package made from
# the same rules: the binary, its menu entry, and its icon in the hicolor
# theme. Included from src/checker, where the keytrace target lives.
#
# The smaller icons are committed beside the 128-pixel original (made from it
# with ImageMagick: convert keytrace.png -filter Lanczos -resize NxN PNG32:...),
# so that building needs no image tools.
if(WIN32 OR NOT TARGET keytrace)
  return()
endif()

include(GNUInstallDirs)

set(KEYTRACE_ICON_SIZES 16 32 48 64 128)
set(keytrace_resources ${PROJECT_SOURCE_DIR}/src/checker/resources)

install(TARGETS keytrace RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/src/checker/keytrace.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size IN LISTS KEYTRACE_ICON_SIZES)
  if(size EQUAL 128)
    set(icon ${keytrace_resources}/keytrace.png)
  else()
    set(icon ${keytrace_resources}/icons/keytrace-${size}.png)
  endif()
  install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME keytrace.png)
endforeach()

# --- the Debian package (cpack -G DEB) ---------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME keytrace)
set(CPACK_PACKAGE_VENDOR "Keytrace developers")
set(CPACK_PACKAGE_CONTACT "Keytrace developers <keytrace@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "checks that a MIDI keyboard's note messages reach the computer")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Keytrace lists the machine's MIDI inputs, opens one and shows every message\n"
    "that arrives. A timed check run shows each key press and release with the\n"
    "note's name and counts the keys held, so that lost or stuck notes show at once.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY keytrace)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries come from dpkg-shlibdeps; Qt's platform plugins are loaded at
# run time, so nothing links them and they are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
# The form's faces: without them the window falls back to a generic sans.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-liberation, fonts-wine")
include(CPack)
