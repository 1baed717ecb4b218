/*
 * Runs every privileged action of the application: it checks and requests root rights through the
 * authentication panel controller, starts wallctl, ipfw or periodic as root, reads each program's
 * output until the program is reaped, and turns each run into a RunResult. A run of the tool also
 * collects the error notifications the tool posted, and every run is handed to the innermost
 * RunWatch of the calling thread. Before the store and delete-log commands, a message port is
 * opened from which the tool fetches the settings or log rows as XML; the port is closed after the
 * tool ends. Worker jobs take numbered places, so they run one at a time in start order.
 */
#include "Gateway.h"

#include "base/AtomicFile.h"
#include "base/CommandRunner.h"
#include "base/CommandVocabulary.h"
#include "base/DistributedNotificationCenter.h"
#include "base/Log.h"
#include "base/MessagePort.h"
#include "base/NotificationCenter.h"
#include "base/Release.h"
#include "base/SystemRoot.h"
#include "config/SettingsKeys.h"
#include "logarchive/LoggerDaemon.h"
#include "nat/KWNatdManager.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef KW_TOOL_INSTALL_PATH
// Used by defaultToolPath only when no executable wallctl sits beside the running program.
#define KW_TOOL_INSTALL_PATH "/usr/local/libexec/keepwall/wallctl"
#endif

namespace kw {

namespace {

constexpr const char* kIPFW = "/sbin/ipfw";
constexpr const char* kPeriodic = "/usr/sbin/periodic";
// A server that nobody asks is stopped by stopServingConfiguration(); this only bounds a
// thread whose caller vanished.
constexpr std::chrono::minutes kServeTimeout { 10 };

// The directory part of the program's own path, without the trailing slash; empty when the path
// holds no slash.
std::string executableFolder()
{
    const std::string path = ownExecutablePath();
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Reads the program's output until it has ended and its pipe is drained. A program that has
// exited while a daemon it started still holds the pipe open does not keep us waiting.
std::string drain(KWFileHandle& handle, int& status)
{
    std::string output;
    const int fd = handle.fileDescriptor();
    const pid_t pid = handle.processIdentifier();
    bool reaped = false;
    char block[4096];
    for (;;) {
        pollfd p { fd, POLLIN, 0 };
        // While the child may still be running, poll waits 100 ms so the loop can check on it;
        // once the child is reaped, a zero wait reads only what is already buffered.
        const int ready = poll(&p, 1, reaped ? 0 : 100);
        if (ready > 0) {
            const ssize_t n = read(fd, block, sizeof block);
            if (n > 0) {
                output.append(block, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // A read of 0 means every writer has closed the pipe; the child is then reaped below
            // with a blocking wait.
            break; // end of file
        }
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (reaped) {
            break; // ended, and nothing more is waiting
        }
        // Reached when nothing arrived within 100 ms. An ended child is reaped without blocking,
        // so a daemon it left holding the pipe cannot stall the read. Example: the tool starts
        // natd and exits; poll times out, waitpid returns the tool's pid, the next zero-timeout
        // poll finds nothing, and the loop ends.
        pid_t w;
        while ((w = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        // A waitpid error other than EINTR also counts as reaped, so the loop cannot spin on a
        // child that cannot be waited for; status then keeps its previous value.
        reaped = w == pid || w < 0;
    }
    handle.closeFile();
    if (!reaped) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return output;
}

std::string asciiText(std::string bytes)
{
    for (char& c : bytes) {
        if (static_cast<unsigned char>(c) > 0x7f) {
            c = '?';
        }
    }
    return bytes;
}

// The innermost watch of this thread's runs.
thread_local IPFWManager::RunWatch* t_runWatch = nullptr;
// The observer of t_runWatch, kept beside it so runAsRoot reaches it directly; both are null when
// the thread has no watch.
thread_local std::function<void(const IPFWManager::RunResult&)>* t_runObserver = nullptr;

} // namespace

// Pushes this watch: the previous innermost one is remembered in m_outer, and this one's observer
// replaces it, so only the newest watch sees runs.
IPFWManager::RunWatch::RunWatch(RunObserver observer)
    : m_observer(std::move(observer))
    , m_outer(t_runWatch)
{
    t_runWatch = this;
    t_runObserver = &m_observer;
}

// Restores the outer watch and its observer. Watches are scoped objects, so they unwind in reverse
// order of creation.
IPFWManager::RunWatch::~RunWatch()
{
    t_runWatch = m_outer;
    t_runObserver = m_outer != nullptr ? &m_outer->m_observer : nullptr;
}

IPFWManager& IPFWManager::sharedInstance()
{
    // Made on the first call with the shared authentication panel controller and never deleted, so
    // it stays valid for calls made during exit.
    static IPFWManager* shared = new IPFWManager(AuthPanelController::sharedInstance());
    return *shared;
}

IPFWManager::IPFWManager(AuthPanelController& runner)
    : m_runner(runner)
    , m_toolPath(defaultToolPath())
{}

IPFWManager::~IPFWManager()
{
    stopServingConfiguration();
}

std::string IPFWManager::defaultToolPath()
{
    const std::string folder = executableFolder();
    // Example: a program at /build/bin/app with an executable /build/bin/wallctl uses that tool.
    // Otherwise, or when the path has no folder, the compiled-in install path is used.
    if (!folder.empty() && access((folder + "/wallctl").c_str(), X_OK) == 0) {
        return folder + "/wallctl";
    }
    return KW_TOOL_INSTALL_PATH;
}

std::vector<std::string> IPFWManager::protectedExecutables() const
{
    // The tool is not a system path: it is where the application found it. ipfw is named at
    // both of its places, since the monitor runs /sbin/ipfw; periodic rotates the log.
    return { m_toolPath,
             SystemRoot::path("/usr/sbin/natd"),
             SystemRoot::path("/usr/sbin/sysctl"),
             SystemRoot::path("/bin/kill"),
             SystemRoot::path("/usr/sbin/ipfw"),
             SystemRoot::path("/usr/bin/sudo"),
             SystemRoot::path(kIPFW),
             SystemRoot::path(kPeriodic) };
}

std::uint64_t IPFWManager::enterJobQueue()
{
    // Hands out consecutive places 0, 1, 2 and so on. The first caller gets 0, which equals the
    // serving place at the start, so it runs at once.
    std::lock_guard lock(m_queueMutex);
    return m_nextPlace++;
}

void IPFWManager::waitForJobTurn(std::uint64_t place)
{
    std::unique_lock lock(m_queueMutex);
    // Blocks until every earlier place has left. Each place taken must also be left, or every
    // later job waits forever.
    m_queueTurn.wait(lock, [this, place] { return m_servingPlace == place; });
}

void IPFWManager::leaveJobQueue()
{
    {
        std::lock_guard lock(m_queueMutex);
        // The place is advanced under the lock and all waiters are woken after it; only the one
        // whose place now matches goes on. Example: places 0 and 1 are taken, job 0 leaves, the
        // serving place becomes 1, and job 1 runs.
        ++m_servingPlace;
    }
    m_queueTurn.notify_all();
}

bool IPFWManager::isAuthenticated()
{
    std::lock_guard lock(m_mutex);
    // Asks the controller afresh on every call instead of trusting the cached m_authorized, and
    // refreshes that cache.
    m_authorized = m_runner.isAuthenticatedforPaths(protectedExecutables());
    return m_authorized;
}

bool IPFWManager::fetchPassword()
{
    bool result;
    {
        std::lock_guard lock(m_mutex);
        const auto paths = protectedExecutables();
        result = m_runner.isAuthenticatedforPaths(paths);
        // The panel is shown only when the rights are missing and the policy allows interaction on
        // this thread; on a worker thread the answer is simply false.
        if (!result && interactionAllowed()) {
            result = m_runner.authenticateForExecutablePaths(paths, kKeychainService);
        }
        m_authorized = result;
    }
    // Posted after the lock is released, and only when rights are held, whether they were just
    // gained or already present.
    if (result) {
        NotificationCenter::defaultCenter().post({ kUserAuthenticated, Value("IPFWManager"), Value() });
    }
    return result;
}

bool IPFWManager::authenticate()
{
    // The final answer comes from a fresh check, not from fetchPassword's own result.
    if (!isAuthenticated()) {
        fetchPassword();
    }
    return isAuthenticated();
}

void IPFWManager::deauthenticate()
{
    {
        std::lock_guard lock(m_mutex);
        m_runner.deauthenticate();
        m_authorized = false;
    }
    NotificationCenter::defaultCenter().post({ kUserDeauthenticated, Value("IPFWManager"), Value() });
}

bool IPFWManager::ensureAuthenticated()
{
    // Short-circuits: the panel is considered only when the quick check fails.
    return isAuthenticated() || fetchPassword();
}

KWFileHandle IPFWManager::startAsRoot(const std::string& path, const std::vector<std::string>& args)
{
    // Only the start is serialised with the rights checks; runAsRoot waits for the program outside
    // this lock.
    std::lock_guard lock(m_mutex);
    KWFileHandle handle;
    m_runner.runPathAsRoot(path, args, kKeychainService, &handle);
    return handle;
}

IPFWManager::RunResult IPFWManager::runAsRoot(const std::string& path, const std::vector<std::string>& args,
                                              bool logStatus)
{
    RunResult result;
    result.path = path;
    result.args = args;
    // ran is true from here on even if the program cannot be started; started then stays false and
    // exitStatus stays -1.
    result.ran = true;
    // Listening starts before the tool does, so no message of this run is missed. The tool posts
    // before it ends and a post is queued at every observer as it is sent: once the tool has
    // been reaped, all its messages are waiting here.
    std::unique_ptr<DistributedObserver> messages;
    // Notifications are collected only for wallctl runs; ipfw and periodic runs get no observer.
    if (path == m_toolPath) {
        messages = std::make_unique<DistributedObserver>();
    }
    KWFileHandle handle = startAsRoot(path, args);
    if (handle.isValid()) {
        result.started = true;
        int status = 0;
        result.output = drain(handle, status);
        if (logStatus) {
            logExitStatus(path, status);
        }
        // A signalled program keeps exitStatus -1 and records its signal, so succeeded() is false.
        if (WIFEXITED(status)) {
            result.exitStatus = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            result.signal = WTERMSIG(status);
        }
    }
    if (messages && messages->isValid()) {
        // A zero wait takes only the messages already queued. Several error messages are joined
        // with newlines, so "a" then "b" gives "a\nb".
        while (auto n = messages->receive(std::chrono::milliseconds(0))) {
            if (n->name == notifications::kDistributedError) {
                result.errorText += (result.errorText.empty() ? "" : "\n") + n->object;
            }
        }
    }
    // Every run that reaches this point is handed to the thread's innermost watch, failed starts
    // included.
    if (t_runObserver != nullptr) {
        (*t_runObserver)(result);
    }
    return result;
}

IPFWManager::RunResult IPFWManager::runTool(const std::vector<std::string>& words)
{
    // Only lines of the shared vocabulary: the installed starter runs nothing else.
    if (!vocabulary::isApplicationToolCommand(words) || !ensureAuthenticated()) {
        // A default RunResult has ran false. Because runAsRoot is never reached, no RunWatch on
        // this thread hears of the call.
        return {};
    }
    return runAsRoot(m_toolPath, words, true);
}

IPFWManager::RunResult IPFWManager::applyCurrentSetting()
{
    return runTool({ kActivate });
}

IPFWManager::RunResult IPFWManager::installStartupItem()
{
    return runTool({ kInstall });
}

IPFWManager::RunResult IPFWManager::uninstallStartupItem()
{
    return runTool({ kUninstall });
}

IPFWManager::RunResult IPFWManager::updateLogArchive()
{
    return runTool({ kShowLog });
}

IPFWManager::RunResult IPFWManager::enableFWLogging()
{
    RunResult result = runTool({ kEnableLog });
    // The cached flag follows the command once the tool has run, whatever its exit status.
    if (result.ran) {
        m_loggingEnabled = true;
    }
    return result;
}

IPFWManager::RunResult IPFWManager::disableFWLogging()
{
    RunResult result = runTool({ kDisableLog });
    if (result.ran) {
        m_loggingEnabled = false;
    }
    return result;
}

IPFWManager::RunResult IPFWManager::startNatdServer()
{
    return runTool({ kSharingStart });
}

IPFWManager::RunResult IPFWManager::stopNatdServer()
{
    return runTool({ kSharingStop });
}

IPFWManager::RunResult IPFWManager::storeConfiguration(const Value& settings)
{
    if (!ensureAuthenticated()) {
        return {};
    }
    // Held through the whole serving run, so the served XML and the port belong to one store at a
    // time; a concurrent deleteLogItems waits here.
    std::lock_guard serving(m_servingMutex);
    // Serialised before the port opens, so the tool's first request already finds the data.
    m_configurationData = valueToXml(settings);
    return runServing(kStore);
}

IPFWManager::RunResult IPFWManager::deleteLogItems(const Value::Array& logIds)
{
    if (!ensureAuthenticated()) {
        return {};
    }
    std::lock_guard serving(m_servingMutex);
    m_deleteLogData = valueToXml(Value(logIds));
    return runServing(kDeleteLog);
}

IPFWManager::RunResult IPFWManager::runServing(const char* word)
{
    // The port is listening before the tool starts and is closed after it has ended.
    startServingConfiguration();
    RunResult result = runAsRoot(m_toolPath, { word }, true);
    stopServingConfiguration();
    return result;
}

IPFWManager::RunResult IPFWManager::rotateSystemLog()
{
    if (!ensureAuthenticated()) {
        return {};
    }
    // periodic is not a vocabulary command, so it bypasses runTool's check and goes straight to
    // runAsRoot.
    return runAsRoot(SystemRoot::path(kPeriodic), { "daily" }, true);
}

std::optional<std::string> IPFWManager::runToolCommand(const std::vector<std::string>& words)
{
    RunResult result = runTool(words);
    if (!result.ran) {
        return std::nullopt;
    }
    // The output is returned whatever the exit status; only a refused or unauthenticated call
    // gives none.
    return std::move(result.output);
}

IPFWManager::RunResult IPFWManager::runIPFW(const std::vector<std::string>& args)
{
    if (!ensureAuthenticated()) {
        return {};
    }
    // The outcome of these runs is not logged, unlike runs of the tool.
    RunResult result = runAsRoot(SystemRoot::path(kIPFW), args, false);
    result.output = asciiText(std::move(result.output));
    return result;
}

std::optional<std::string> IPFWManager::runIPFWTask(const std::vector<std::string>& args, bool withOutput)
{
    if (withOutput) {
        RunResult result = runIPFW(args);
        return result.ran ? std::optional<std::string>(std::move(result.output)) : std::nullopt;
    }
    if (ensureAuthenticated()) {
        // Without output the run's outcome is only logged and its result is dropped, so this path
        // always answers none.
        runAsRoot(SystemRoot::path(kIPFW), args, true);
    }
    return std::nullopt;
}

bool IPFWManager::fwLoggingIsEnabled()
{
    // A true cache answers at once with no probe; only a false one leads to asking sysctl.
    if (m_loggingEnabled) {
        return true;
    }
    std::string text;
    if (runCommandWithOutput("/usr/sbin/sysctl", { "net.inet.ip.fw.verbose" }, text) == -1) {
        logf("Error opening pipe: %s", std::strerror(errno));
        return false;
    }
    // Example: "net.inet.ip.fw.verbose: 2" gives 2 after the colon, so logging counts as on; a
    // value of 0, or text without a colon, gives false.
    const auto colon = text.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    const std::int64_t v = leadingInteger(std::string_view(text).substr(colon + 1));
    m_loggingEnabled = v > 0;
    // On Tiger a nonzero verbose level is not enough on its own: the ipfwlogger process must also
    // be running.
    if (v > 0 && KWRunningOnTiger) {
        m_loggingEnabled = ipfwloggerIsRunning();
    }
    return m_loggingEnabled;
}

bool IPFWManager::natdIsRunning()
{
    return KWNatdManager::sharedInstance().natdIsRunning();
}

std::string IPFWManager::pppoeName()
{
    return toolkitVersionNumber() == 577.0 ? "pppoe0" : "ppp0";
}

std::optional<std::string> IPFWManager::configToolCallback(int messageId) const
{
    // Request 1 answers with the settings XML and request 2 with the log rows; any other id gets
    // none.
    if (messageId == kConfigurationRequest) {
        return getConfigurationData();
    }
    if (messageId == kDeleteLogRequest) {
        return getDeleteLogData();
    }
    return std::nullopt;
}

void IPFWManager::closePort()
{
    // The server is stopped before the join so that a thread blocked waiting for a request
    // returns. It is reset only after the join, because the thread uses the raw pointer.
    if (m_serverRef) {
        m_serverRef->stop();
    }
    if (m_serverThread.joinable()) {
        m_serverThread.join();
    }
    m_serverRef.reset();
}

bool IPFWManager::startServingConfiguration()
{
    // Any earlier server and its thread are shut down first, so only one port exists at a time.
    closePort();
    // The port is registered here, before the tool is started, so that the tool finds it.
    auto server = std::make_unique<MessagePortServer>(kConfigServerName);
    if (!server->isValid()) {
        logLine("Unable to register config server");
        return false;
    }
    m_serverRef = std::move(server);
    MessagePortServer* port = m_serverRef.get();
    // The thread captures the raw port pointer and answers requests through configToolCallback,
    // bounded by kServeTimeout.
    m_serverThread =
        std::thread([this, port] { port->serveOne([this](int id) { return configToolCallback(id); }, kServeTimeout); });
    return true;
}

void IPFWManager::stopServingConfiguration()
{
    closePort();
    m_configurationData.reset();
}

void IPFWManager::waitForChildren(pid_t pid)
{
    int status = 0;
    pid_t w;
    // Blocks until the child ends, retrying on EINTR; an error or a missing child leaves nothing
    // to log.
    while ((w = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (w <= 0) {
        return;
    }
    logExitStatus("IPFWManager: Tool", status);
}

} // namespace kw
