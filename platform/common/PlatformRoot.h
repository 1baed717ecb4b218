#pragma once

#include <string>

namespace kw::platform {

// The program name used in messages ("sysctl", "natd", ...), as the real command names itself.
void setProgramName(const std::string& name);
const std::string& programName();

// Writes "<program>: <message>" on standard error.
void complain(const std::string& message);

// Finds the system root the command works on and puts it in force (KEEPWALL_ROOT, made
// absolute and canonical, so children and kw::SystemRoot see the same root):
// - KEEPWALL_ROOT when it is set;
// - else the sandbox the running executable was installed into, recognised by its installed
//   system path (a copy at <root>/usr/sbin/natd belongs to <root>) and the root's state folder.
// The machine's own "/" is taken only by the executable installed at the system path's place in
// the host layout itself (on Linux /usr/libexec/keepwall/natd for /usr/sbin/natd), with or
// without KEEPWALL_ROOT=/: there it drives the real kernel, never an emulation. A sandbox or
// build-folder copy refuses "/", so no test can reach the host. False after complaining when no
// root is found.
bool establishRoot(const std::string& installedSystemPath);

// True when the root in force is the machine's own "/".
bool isMachineRoot();

// The folder of the emulated kernel's state, "/var/db/kw-platform" under the root (host path).
std::string stateFolder();
// The folder of the emulated run-time state ("/var/run/kw-platform" under the root).
std::string runFolder();

// True when the stand-in runs with root rights (also root of a user namespace).
bool isSuperUser();

// The canonical form of a root folder path, for comparing roots; the text itself when it cannot
// be resolved.
std::string canonicalRoot(const std::string& path);

} // namespace kw::platform
