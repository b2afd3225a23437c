# What `cmake --install` lays out besides the programs (whose rules sit beside their targets),
# and the Debian package that CPack makes of the same layout. README "Installing" says where
# everything goes.
include(GNUInstallDirs)

if(TESSALINE_BUILD_APP)
  # The desktop entry, named by the identifier as desktops expect. Its StartupWMClass is the
  # product name because the GTK backend makes that the windows' WM_CLASS class.
  set(TESSALINE_INSTALLED_APP "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tessaline")
  tessaline_install_configured(TEMPLATE ${PROJECT_SOURCE_DIR}/app/desktop/tessaline.desktop.in
                               RENAME ${TESSALINE_IDENTIFIER}.desktop
                               DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)

  configure_file(${PROJECT_SOURCE_DIR}/app/metainfo/tessaline.metainfo.xml.in
                 ${CMAKE_BINARY_DIR}/install-entries/${TESSALINE_IDENTIFIER}.metainfo.xml @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/install-entries/${TESSALINE_IDENTIFIER}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo)

  foreach(png pixels IN ZIP_LISTS TESSALINE_ICON_FILES TESSALINE_ICON_PIXELS)
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/${pixels}x${pixels}/apps
            RENAME ${TESSALINE_IDENTIFIER}.png)
  endforeach()
endif()

# ---- The Debian package: `cpack` in the build folder -------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessaline)
set(CPACK_PACKAGE_VERSION ${TESSALINE_VERSION})
set(CPACK_PACKAGE_VENDOR ${TESSALINE_PRODUCT_NAME})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Dashboard and manager of the local ${TESSALINE_PRODUCT_NAME} agent")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "${TESSALINE_PRODUCT_NAME} is the desktop companion of the ${TESSALINE_PRODUCT_NAME} agent, a daemon that runs\n"
    "command-line tools for the signed-in user. It shows the agent's dashboard in its own\n"
    "window, installs and updates the agent as a per-user background service, and pairs it\n"
    "with the user's account.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TESSALINE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Opened at run time (src/support/shared_library.h), so dpkg-shlibdeps cannot see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85), libssl3")
set(CPACK_STRIP_FILES ON)
# Debian's own prefix, whatever the build was configured for; the desktop entries are
# finished at install time, so they name /usr/bin and /usr/libexec. The autostart entry's
# destination (/etc/xdg/autostart) lies outside the prefix: CPack installs into a staging
# root (DESTDIR) with the real prefix, so that file lands in the package too.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# A file under /etc is a configuration file: dpkg keeps an administrator's edits on upgrade and
# deletes it on purge.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "/etc/xdg/autostart/tessaline-launch-agents.desktop\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
