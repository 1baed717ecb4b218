// The packet filter's logger daemon. While it runs (pid file "/var/run/ipfwlogger.pid" under the
// root), packet-filter log lines at net.inet.ip.fw.verbose 2 reach "/var/log/ipfw.log" (see
// SystemLogs::logFirewallLine). It goes to the background at once; a second one refuses while
// the first runs. SIGQUIT, SIGTERM or SIGINT end it.
//
// On a kernel root (kw-sandbox --kernel nftables[:NETNS]) the kernel hands the packets of "log"
// rules to NFLOG group 1868 of the backend's namespace, and this daemon is what reads them: it
// writes each as the emulated kernel writes its log lines (KernelLogger.h). When the group cannot
// be read (no NFLOG, the namespace is gone, another reader holds it) it says so and fails; once
// it runs, a failing socket or its namespace deleted ends it with status 1.
#include "KernelLogger.h"

#include "KernelBackend.h"
#include "NflogGroup.h"
#include "NftCompiler.h"

#include "common/Daemon.h"
#include "common/PlatformRoot.h"
#include "common/ProcessTable.h"
#include "common/StateFile.h"
#include "common/SystemLogs.h"

#include "base/AtomicFile.h"
#include "base/HostName.h"
#include "base/Release.h"
#include "base/SystemRoot.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

using namespace kw::platform;

namespace {

// After the daemon has left its terminal, its complaints go to syslog and the root's system log.
void reportInBackground(const std::string& message)
{
    ::syslog(LOG_ERR, "%s", message.c_str());
    std::string ignored;
    SystemLogs::append(SystemLogs::kSystemLog,
                       SystemLogs::timeStamp(std::time(nullptr)) + " " + kw::shortHostName() + " ipfwloggerd[" +
                           std::to_string(::getpid()) + "]: " + message,
                       ignored);
}

// True while the backend's named namespace is the one the logger reads in; false once "ip netns
// del" has removed the name (or another namespace took it over).
bool namespaceThere(const kw::nft::KernelBackend& backend, std::string& error)
{
    if (backend.netns.empty()) {
        return true;
    }
    struct stat mine {};
    struct stat named {};
    if (::stat("/proc/thread-self/ns/net", &mine) != 0) {
        return true; // cannot tell; keep reading
    }
    if (::stat(("/var/run/netns/" + backend.netns).c_str(), &named) != 0 || named.st_dev != mine.st_dev ||
        named.st_ino != mine.st_ino) {
        error = "network namespace " + backend.netns + " is gone";
        return false;
    }
    return true;
}

// Reads the NFLOG group on a thread of its own while the main thread waits for the end signal.
// A failing socket or a namespace that is gone ends the daemon with status 1.
int runKernelSide(Daemon& daemon, const std::string& pidFile, const kw::nft::KernelBackend& backend)
{
    kw::nft::NflogGroup group;
    std::string error;
    int stop[2] = { -1, -1 };
    if (!group.open(kw::nft::kLogGroup, error) || ::pipe2(stop, O_CLOEXEC) != 0) {
        reportInBackground(error.empty() ? std::string("cannot create pipe: ") + std::strerror(errno) : error);
        std::string current;
        if (kw::readFile(pidFile, current) && current == Daemon::pidFileText()) {
            ::unlink(pidFile.c_str());
        }
        ProcessRegistry::unregisterSelf();
        return 1;
    }
    std::atomic<bool> failed = false;
    std::string failure;
    std::thread reader([&] {
        const auto check = [&](std::string& e) { return namespaceThere(backend, e); };
        if (!kw::ipfwlogger::runKernelLogger(group, stop[0], check, reportInBackground, failure)) {
            failed = true;
            ::kill(::getpid(), SIGTERM); // wakes the main thread's wait for the end signal
        }
    });
    daemon.runUntilEndSignal(pidFile);
    [[maybe_unused]] const auto w = ::write(stop[1], "x", 1);
    reader.join();
    ::close(stop[0]);
    ::close(stop[1]);
    if (failed) {
        reportInBackground(failure);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char**)
{
    setProgramName("ipfwloggerd");
    if (argc > 1) {
        std::fprintf(stderr, "usage: ipfwloggerd\n");
        return 1;
    }
    kw::setReleaseFlagsFromEnvironment();
    if (!establishRoot("/usr/libexec/ipfwloggerd")) {
        return 1;
    }
    if (!isSuperUser()) {
        complain("must be run as root");
        return 1;
    }
    std::string error;
    kw::nft::KernelBackend backend;
    if (!kw::nft::loadKernelBackend(backend, error)) {
        complain(error);
        return 1;
    }
    Daemon daemon;
    if (!daemon.detach(error)) {
        complain(error);
        return 1;
    }
    const std::string pidFile = kw::SystemRoot::path(SystemLogs::kLoggerPidFile);
    {
        if (!kw::makeDirectories(runFolder(), 0755)) {
            daemon.fail(std::string("cannot create ") + runFolder() + ": " + std::strerror(errno));
        }
        FileLock lock;
        if (!lock.acquire(ProcessRegistry::lockPath(), FileLock::Mode::Exclusive, error)) {
            daemon.fail(error);
        }
        if (const pid_t running = SystemLogs::runningLogger(); running != 0) {
            daemon.fail("already running (pid " + std::to_string(running) + ")");
        }
        if (backend.isKernel()) {
            // Checked before the start is reported, so the caller hears why logging cannot work.
            // The group is opened again once the daemon has closed its inherited descriptors.
            kw::nft::NflogGroup probe;
            if (!kw::nft::enterNamespace(backend, error) || !probe.open(kw::nft::kLogGroup, error)) {
                daemon.fail("kernel logging is unavailable: " + error);
            }
        }
        if (!ProcessRegistry::registerSelf("ipfwloggerd", kw::Value(), error)) {
            daemon.fail(error);
        }
        if (!kw::writeFileAtomically(pidFile, Daemon::pidFileText(), 0644)) {
            ProcessRegistry::unregisterSelf();
            daemon.fail(std::string("cannot write ") + SystemLogs::kLoggerPidFile + ": " + std::strerror(errno));
        }
    }
    daemon.ready();
    if (backend.isKernel()) {
        ::openlog("ipfwloggerd", LOG_PID, LOG_DAEMON);
        return runKernelSide(daemon, pidFile, backend);
    }
    daemon.runUntilEndSignal(pidFile);
    return 0;
}
