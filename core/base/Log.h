#pragma once

#include <functional>
#include <string>

namespace kw {

// "Log" is syslog(3) plus standard error, one line per call.
void logLine(const std::string& line);

// Formats like printf, then logs the line.
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Logs how a child process ended, from its waitpid(2) status: "<who> executed successfully",
// "<who> exited with status N" or "<who> terminated from signal N".
void logExitStatus(const std::string& who, int status);

// A developer's diagnostic line (an authorization or keychain result code on every call): handed
// to the log captures like any line, but written to syslog and standard error only while debug
// logging is on, so the user's terminal and journal stay quiet.
void debugf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Debug logging starts on when the environment has KEEPWALL_DEBUG set to anything but "" or "0".
void setDebugLogging(bool on);
bool debugLogging();

// Sets the identity used for syslog (the process name); defaults to the program name.
void setLogIdentity(const std::string& identity);

// While alive, log lines are also handed to the sink (for in-process tests and UI consoles).
// An exclusive capture takes them instead: no system log and no standard error while it lives
// (for fuzzers, whose every input may log, and which must not fill the machine's log).
class LogCapture {
public:
    explicit LogCapture(std::function<void(const std::string&)> sink, bool exclusive = false);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

private:
    bool m_exclusive;
};

} // namespace kw
