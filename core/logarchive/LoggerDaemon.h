#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kw {

// The firewall logger daemon (ipfwloggerd), which writes the kernel's packet log lines to the
// log file on 10.4 and later. Read by wallctl, which starts and stops it, and by the
// application, which asks whether logging is on.
inline constexpr const char* kLoggerDaemon = "/usr/libexec/ipfwloggerd";
inline constexpr const char* kLoggerPidFile = "/var/run/ipfwlogger.pid";

// The process id that the root's pid file names: decimal digits with nothing but white space
// around them, from 1 to INT_MAX. None for a missing file or any other text, which is never
// handed on to a command.
std::optional<std::string> ipfwloggerPid();

// Whether the daemon named by the pid file runs (asked of ps). A missing pid file, or one that
// does not hold a positive process id, means it does not. psEnded, when given, is told ps's
// status word.
bool ipfwloggerIsRunning(const std::function<void(int status)>& psEnded = {});

} // namespace kw
