# Where the installed programs live, decided once when the build is configured and compiled into
# every program that names another one: the starter's allowed programs, the application's
# starter and tool, the host layout of the platform commands, the boot unit. Everything follows
# CMAKE_INSTALL_PREFIX.
include(GNUInstallDirs)

set(KEEPWALL_TOOL_INSTALL_PATH "${CMAKE_INSTALL_FULL_LIBEXECDIR}/keepwall/wallctl"
    CACHE STRING "Where the privileged tool is installed; the only tool path the starter runs")
set(KEEPWALL_AUTHEXEC_INSTALL_PATH "${CMAKE_INSTALL_FULL_LIBEXECDIR}/keepwall/kw-authexec"
    CACHE INTERNAL "Where the setuid starter is installed")
# The platform commands (ipfw, natd, sysctl, ...) as Keepwall's own programs on a Linux host.
set(KEEPWALL_COMMAND_FOLDER "${CMAKE_INSTALL_FULL_LIBEXECDIR}/keepwall"
    CACHE INTERNAL "Where the platform commands are installed")
# wallctl on root's PATH (a link to the tool the starter runs).
set(KEEPWALL_SHELL_TOOL_PATH "${CMAKE_INSTALL_FULL_SBINDIR}/wallctl" CACHE INTERNAL "wallctl on root's PATH")

set(KEEPWALL_GENERATED_INCLUDE_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${PROJECT_SOURCE_DIR}/core/base/InstallPaths.h.in"
               "${KEEPWALL_GENERATED_INCLUDE_DIR}/base/InstallPaths.h" @ONLY)
