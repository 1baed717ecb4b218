/*
 * Routes every log line through one process-wide state guarded by a mutex: each line goes to all
 * live capture sinks, and also to syslog and standard error unless the caller says otherwise or an
 * exclusive capture is alive. Syslog is opened on the first line that reaches it, under the
 * current identity, and changing the identity closes it so the next such line reopens it. The
 * debug switch is an atomic read once from the environment, so it is checked without the mutex.
 */
#include "Log.h"

#include "StringFormat.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/wait.h>
#include <syslog.h>
#include <vector>

namespace kw {

namespace {

struct LogState {
    std::mutex mutex;
    std::string identity;
    bool opened = false;
    std::vector<std::function<void(const std::string&)>> sinks;
    // How many exclusive captures are alive; while above zero, no line reaches syslog or standard
    // error.
    int exclusiveCaptures = 0;
};

bool debugFromEnvironment()
{
    const char* value = std::getenv("KEEPWALL_DEBUG");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

std::atomic<bool>& debugSwitch()
{
    // A function-local static is set up on first use, so the environment is read once; later
    // setDebugLogging calls override that value.
    static std::atomic<bool> on { debugFromEnvironment() };
    return on;
}

LogState& state()
{
    static LogState s;
    return s;
}

} // namespace

void setLogIdentity(const std::string& identity)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.identity = identity;
    if (s.opened) {
        closelog();
        s.opened = false;
    }
}

namespace {

// Every line reaches the captures; toSystem says whether it also goes to syslog and standard error.
void emitLine(const std::string& line, bool toSystem)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (toSystem && s.exclusiveCaptures == 0) {
        if (!s.opened) {
            // An empty identity passes null, which leaves the name to syslog's default.
            openlog(s.identity.empty() ? nullptr : s.identity.c_str(), LOG_PID, LOG_USER);
            s.opened = true;
        }
        syslog(LOG_NOTICE, "%s", line.c_str());
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }
    for (const auto& sink : s.sinks) {
        sink(line);
    }
}

} // namespace

void logLine(const std::string& line)
{
    emitLine(line, true);
}

void setDebugLogging(bool on)
{
    debugSwitch() = on;
}

bool debugLogging()
{
    return debugSwitch();
}

void debugf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = formatv(format, args);
    va_end(args);
    emitLine(text, debugLogging());
}

void logf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = formatv(format, args);
    va_end(args);
    logLine(text);
}

void logExitStatus(const std::string& who, int status)
{
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) {
            logf("%s executed successfully", who.c_str());
        } else {
            logf("%s exited with status %d", who.c_str(), WEXITSTATUS(status));
        }
    } else if (WIFSIGNALED(status)) {
        logf("%s terminated from signal %d", who.c_str(), WTERMSIG(status));
    }
}

LogCapture::LogCapture(std::function<void(const std::string&)> sink, bool exclusive)
    : m_exclusive(exclusive)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.sinks.push_back(std::move(sink));
    s.exclusiveCaptures += exclusive ? 1 : 0;
}

LogCapture::~LogCapture()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Pops the newest sink, so captures must end in the reverse order they began for each to
    // remove its own sink.
    if (!s.sinks.empty()) {
        s.sinks.pop_back();
    }
    s.exclusiveCaptures -= m_exclusive ? 1 : 0;
}

} // namespace kw
