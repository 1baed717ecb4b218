# What `cmake --install` puts beside the targets' own install rules, and the Debian package
# (`cpack -G DEB`) made from the same installation.
include(GNUInstallDirs)

install(TARGETS wallctl RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/keepwall)
# wallctl on root's PATH: a link to the one tool the starter runs.
file(RELATIVE_PATH kw_tool_from_sbin "${CMAKE_INSTALL_FULL_SBINDIR}" "${KEEPWALL_TOOL_INSTALL_PATH}")
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/dist")
file(CREATE_LINK "${kw_tool_from_sbin}" "${CMAKE_BINARY_DIR}/dist/wallctl" SYMBOLIC)
install(FILES "${CMAKE_BINARY_DIR}/dist/wallctl" DESTINATION ${CMAKE_INSTALL_SBINDIR})
# The platform commands, as Keepwall's own programs under their system names, in the folder the
# host layout (core/base/HostLayout.h) names; never into /sbin, never the distribution's.
foreach(kw_command ipfw natd sysctl ifconfig route ps ipfwloggerd periodic)
  install(PROGRAMS $<TARGET_FILE:kw-${kw_command}> DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/keepwall
          RENAME ${kw_command})
endforeach()
# The boot unit runs the script "wallctl install" writes into Keepwall's state folder: it is
# made from the administrator's settings, so it is variable data (/var/lib), not part of /usr.
set(KEEPWALL_BOOT_SCRIPT /var/lib/keepwall/StartupItems/Firewall/Firewall)
configure_file(${PROJECT_SOURCE_DIR}/dist/keepwall-firewall.service.in
               ${CMAKE_BINARY_DIR}/dist/keepwall-firewall.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/dist/keepwall-firewall.service DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/dist/tmpfiles.d/keepwall.conf DESTINATION lib/tmpfiles.d)
# The host layout's folders: documents and archive, rule and natd files, the firewall log.
install(DIRECTORY DESTINATION /var/lib/keepwall)
install(DIRECTORY DESTINATION /etc/keepwall)
install(DIRECTORY DESTINATION /var/log/keepwall)
# The packet tester's engine: the application looks for it beside the installed tool.
install(TARGETS kw-whatif RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/keepwall)
install(TARGETS kw-check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/dist/man/wallctl.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/dist/man/kw-check.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/dist/bash-completion/wallctl
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
# PAM reads its services from /etc/pam.d whatever the prefix.
install(FILES ${PROJECT_SOURCE_DIR}/dist/pam.d/keepwall DESTINATION /etc/pam.d)

set(CPACK_PACKAGE_NAME keepwall)
set(CPACK_PACKAGE_VENDOR "Keepwall")
set(CPACK_PACKAGE_CONTACT "Keepwall developers <keepwall@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop firewall configurator for ipfw and natd")
set(CPACK_PACKAGE_INSTALL_DIRECTORY keepwall)
# The starter runs the tool only from the install path it was built with: the package keeps it.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# Libraries from dpkg-shlibdeps; the PAM modules the service file names are no linked library.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libKWSecurity is the package's own: the application's need of it is no dependency.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
# iproute2: the platform route and ifconfig commands change routes and addresses with ip(8).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpam-modules, libpam-runtime, iproute2")
# The PAM service file is the administrator's to change: kept across upgrades.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/dist/debian/conffiles;${PROJECT_SOURCE_DIR}/dist/debian/postinst")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

if(BUILD_TESTING)
  # Builds the package of this build folder and checks its files, modes and owners, and that
  # the wallctl and kw-whatif it holds print their usage.
  add_test(NAME package.deb_contents
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-package.sh ${CMAKE_BINARY_DIR}
            $<IF:$<BOOL:${KEEPWALL_SANITIZE}>,sanitized,release> $<IF:$<BOOL:${KEEPWALL_APP}>,app,noapp>)
  set_tests_properties(package.deb_contents PROPERTIES LABELS package RUN_SERIAL ON TIMEOUT 600)
endif()
