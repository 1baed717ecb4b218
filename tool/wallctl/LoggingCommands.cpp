#include "LoggingCommands.h"

#include "Commands.h"
#include "base/AtomicFile.h"
#include "base/CommandRunner.h"
#include "base/Log.h"
#include "base/Release.h"
#include "base/SystemRoot.h"
#include "config/ErrorNotification.h"
#include "logarchive/LoggerDaemon.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <optional>
#include <string>
#include <unistd.h>

namespace kw::tool {

namespace {

constexpr const char* kSysctl = "/usr/sbin/sysctl";

// Runs sysctl and logs its outcome; returns its status word (-1 when it could not be started).
int runSysctl(const std::string& assignment)
{
    const int status = runCommand(kSysctl, { "-w", assignment });
    if (status != -1) {
        logCommandStatus(status);
    }
    return status;
}

} // namespace

bool loggerRuns()
{
    return ipfwloggerIsRunning(logCommandStatus);
}

namespace {

// On the host the logger holds the kernel's log group while it runs: switching logging off
// ends it, so nothing reads packets that nobody wants logged.
void stopLogger(ToolContext& context)
{
    if (!loggerRuns()) {
        return;
    }
    const auto pid = ipfwloggerPid();
    if (!pid || ::kill(static_cast<pid_t>(std::stoi(*pid)), SIGTERM) != 0) {
        sendKWErrorNotification(errno, "Error stopping the firewall logger");
        context.failed = true;
        return;
    }
    // It removes its pid file as it ends; a bounded wait, so a stuck logger cannot hold us.
    for (int tries = 0; tries < 50 && loggerRuns(); ++tries) {
        ::usleep(100000);
    }
}

} // namespace

void modifyFirewallLogging(ToolContext& context, bool on)
{
    const int verbose = on ? (KWRunningOnTiger ? 2 : 1) : 0;
    const int state = runSysctl("net.inet.ip.fw.verbose=" + std::to_string(verbose));
    if (state == -1) {
        sendKWErrorNotification(errno, "Error setting firewall log state");
        return;
    }
    const int limit = runSysctl("net.inet.ip.fw.verbose_limit=65535");
    if (limit == -1) {
        sendKWErrorNotification(errno, "Error setting firewall log limit");
    }
    // A sysctl that ran and refused left the kernel's logging as it was.
    context.failed = state != 0 || limit != 0;
    if (on && KWRunningOnTiger && !loggerRuns()) {
        const int status = runCommand(kLoggerDaemon, {});
        if (status != -1) {
            logCommandStatus(status);
        }
        if (status != 0) {
            // Without the logger no line is written: logging is not on, whatever sysctl said.
            sendKWErrorNotification(status == -1 ? errno : 0, "Error starting the firewall logger");
        }
    }
    if (!on && SystemRoot::usesHostLayout()) {
        stopLogger(context);
    }
    // Set on the newest document, so that a concurrent store or select is not undone.
    context.prefs.lockForChange();
    context.prefs.enableLogging(on);
    context.prefs.commitChanges();
    context.prefs.applyChanges();
}

} // namespace kw::tool
