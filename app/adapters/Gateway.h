#pragma once

#include "base/PlistValue.h"

#include <KWSecurity/AuthPanelController.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace kw {

class MessagePortServer;

// The one object through which the application does anything that needs root: it keeps the
// application's view of the authentication state, runs wallctl with one command word per
// operation, runs ipfw for the monitor, probes kernel logging, and serves the settings or the
// log rows to delete on "KWConfigServer" while the tool runs "store" or "delete-log".
//
// Every privileged call blocks its calling thread until the program has ended, so the windows
// call it from worker threads (see GatewayJob). Only the start of a program is done under the
// gateway's lock; the wait is not, so a long tool run never holds up a rights check of another
// thread.
//
// Each run answers what it came to (RunResult): its exit status decides success, and the error
// messages the tool posted while it ran only say what to show. The operations keep the names
// (and the plain results) that the rest of the system knows them by; the results of their runs
// are also handed to the RunWatch of the calling thread, which is how a job that makes several
// runs learns about each.
class IPFWManager {
public:
    // What one program run as root came to.
    struct RunResult {
        std::string path;
        std::vector<std::string> args;
        bool ran = false;     // false when the user is not authenticated or the command was refused
        bool started = false; // the program was started
        int exitStatus = -1;  // -1 when the program did not end by exiting
        int signal = 0;       // the signal that ended it, else 0
        std::string output;
        // The messages of the error notifications the tool posted while it ran, one a line.
        std::string errorText;

        bool succeeded() const { return started && exitStatus == 0; }
        // Whether something ran at all: the yes of storeConfiguration and deleteLogItems.
        explicit operator bool() const { return ran; }
    };
    using RunObserver = std::function<void(const RunResult&)>;

    // Hands every run made on the calling thread to an observer while it lives (a gateway job
    // keeps one around its work). Watches nest: the inner one sees the runs while it lives.
    class RunWatch {
    public:
        explicit RunWatch(RunObserver observer);
        ~RunWatch();
        RunWatch(const RunWatch&) = delete;
        RunWatch& operator=(const RunWatch&) = delete;

    private:
        RunObserver m_observer;
        RunWatch* m_outer;
    };

    static constexpr const char* kKeychainService = "com.wallworks.Keepwall";
    static constexpr const char* kConfigServerName = "KWConfigServer";
    static constexpr int kConfigurationRequest = 1;
    static constexpr int kDeleteLogRequest = 2;

    static constexpr const char* kUserAuthenticated = "KWUserAuthenticatedNotification";
    static constexpr const char* kUserDeauthenticated = "KWUserDeauthenticatedNotification";

    // The tool's command words.
    static constexpr const char* kActivate = "activate";
    static constexpr const char* kStore = "store";
    static constexpr const char* kInstall = "install";
    static constexpr const char* kUninstall = "uninstall";
    static constexpr const char* kShowLog = "showlog";
    static constexpr const char* kEnableLog = "enable-log";
    static constexpr const char* kDisableLog = "disable-log";
    static constexpr const char* kDeleteLog = "delete-log";
    static constexpr const char* kSharingStart = "sharing-start";
    static constexpr const char* kSharingStop = "sharing-stop";
    static constexpr const char* kTry = "try";
    static constexpr const char* kConfirm = "confirm";
    static constexpr const char* kRevert = "revert";

    // The application's one gateway, made on first use (the windows are handed it by WindowSet).
    static IPFWManager& sharedInstance();

    explicit IPFWManager(AuthPanelController& runner);
    ~IPFWManager();
    IPFWManager(const IPFWManager&) = delete;
    IPFWManager& operator=(const IPFWManager&) = delete;

    // Where wallctl is: the one beside the running program (build tree), else the installed one.
    static std::string defaultToolPath();
    const std::string& toolPath() const { return m_toolPath; }
    void setToolPath(std::string path) { m_toolPath = std::move(path); }

    // The executables whose right is checked and requested, all at once, as mapped under the
    // system root: the tool, natd, sysctl, kill, ipfw (both places), periodic and sudo.
    std::vector<std::string> protectedExecutables() const;

    // Privileged jobs run one at a time, in the order they were started: a job takes its place
    // when it starts (on the GUI thread), waits for its turn on its worker and leaves after it.
    std::uint64_t enterJobQueue();
    void waitForJobTurn(std::uint64_t place);
    void leaveJobQueue();

    // Whether the calling thread may show the authentication panel. Worker threads may not:
    // there the ensure-authenticated step answers "not authenticated" without asking.
    void setInteractionPolicy(std::function<bool()> policy) { m_interactionAllowed = std::move(policy); }

    bool isAuthenticated();
    bool fetchPassword();
    bool authenticate();
    void deauthenticate();
    bool authorized() const { return m_authorized; }

    // The tool's commands. Nothing runs (ran is false) when the user is not authenticated.
    RunResult applyCurrentSetting();
    RunResult installStartupItem();
    RunResult uninstallStartupItem();
    RunResult updateLogArchive();
    RunResult enableFWLogging();
    RunResult disableFWLogging();
    RunResult startNatdServer();
    RunResult stopNatdServer();
    RunResult storeConfiguration(const Value& settings);
    RunResult deleteLogItems(const Value::Array& logIds);
    RunResult rotateSystemLog();

    // Runs the tool as root with a command word and its arguments ({ kTry, "30" }).
    RunResult runTool(const std::vector<std::string>& words);
    // runTool's standard output; none when nothing ran.
    std::optional<std::string> runToolCommand(const std::vector<std::string>& words);

    // Runs /sbin/ipfw as root; its output as ASCII text.
    RunResult runIPFW(const std::vector<std::string>& args);
    // With output: runIPFW's output; none when the user is not authenticated or without output.
    std::optional<std::string> runIPFWTask(const std::vector<std::string>& args, bool withOutput);

    bool fwLoggingIsEnabled();
    bool loggingEnabled() const { return m_loggingEnabled; }
    bool natdIsRunning();
    static std::string pppoeName();

    // The config server (request 1: settings, request 2: log rows).
    bool startServingConfiguration();
    void stopServingConfiguration();
    std::optional<std::string> getConfigurationData() const { return m_configurationData; }
    std::optional<std::string> getDeleteLogData() const { return m_deleteLogData; }
    std::optional<std::string> configToolCallback(int messageId) const;

    // Reaps the given ended child and logs its outcome.
    static void waitForChildren(pid_t pid);

private:
    bool ensureAuthenticated();
    void closePort();
    bool interactionAllowed() const { return !m_interactionAllowed || m_interactionAllowed(); }
    KWFileHandle startAsRoot(const std::string& path, const std::vector<std::string>& args);
    // Starts a program as root, reads its output to the end and reaps it; the messages the tool
    // posts meanwhile become the result's error text.
    RunResult runAsRoot(const std::string& path, const std::vector<std::string>& args, bool logOutcome);
    RunResult runServing(const char* word);

    AuthPanelController& m_runner;
    std::recursive_mutex m_mutex;
    std::function<bool()> m_interactionAllowed;
    std::string m_toolPath;
    bool m_authorized = false;
    bool m_loggingEnabled = false;
    // One store or log deletion at a time: the served data and the port belong to that run.
    std::mutex m_servingMutex;
    std::mutex m_queueMutex;
    std::condition_variable m_queueTurn;
    std::uint64_t m_nextPlace = 0;
    std::uint64_t m_servingPlace = 0;
    std::unique_ptr<MessagePortServer> m_serverRef;
    std::thread m_serverThread;
    std::optional<std::string> m_configurationData;
    std::optional<std::string> m_deleteLogData;
};

// The name the application's own code knows the gateway by.
using Gateway = IPFWManager;

} // namespace kw
