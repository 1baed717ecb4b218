/*
 * Holds, in memory, the right to run given executables as root and starts them through a
 * PrivilegedRunner. authenticateForExecutablePaths takes credentials from the keychain or, failing
 * that, from the panel through fetchAuthorizationForService; requestRights has the runner check
 * the account and records the paths, and start later refuses any path not recorded. The
 * runPathAsRoot overloads start a program and then either wait for it, hand its output pipe over
 * as a KWFileHandle, or read all output into a byte vector. deauthenticate drops the held rights,
 * credentials and password, so a new authentication is needed before the next start.
 */
#include <KWSecurity/AuthPanelController.h>
#include <KWSecurity/SecurityStrings.h>

#include "AuthResult.h"
#include "AuthexecRequest.h"
#include "PrivilegedRunner.h"

#include "base/AtomicFile.h"
#include "base/Log.h"

#include <algorithm>
#include <cerrno>
#include <pwd.h>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace kw {

using namespace kw::authexec;

// The held authorization: the executables it carries the right for and, for a runner that
// checks at every start, the credentials that obtained them. Lives in memory only; the
// password is wiped when it is destroyed.
struct AuthPanelController::HeldAuthorization {
    // Exact path strings as granted; start compares against them without resolving links.
    std::set<std::string> rights;
    // Set only when the runner needs credentials at each start; a later successful request
    // overwrites it.
    std::optional<Credentials> credentials;
};

namespace {

// Size of the stack buffer used to read a child's output.
constexpr std::size_t kReadBlock = 512;

// Uses the real uid and gives an empty name when the account has no entry; the result prefills the
// panel's user name.
std::string loginName()
{
    const struct passwd* pw = getpwuid(getuid());
    return pw != nullptr ? pw->pw_name : std::string();
}

// One unacceptable path refuses the whole set, so nothing is granted; only the first bad path is
// logged.
bool badPaths(const std::vector<std::string>& paths)
{
    for (const auto& path : paths) {
        if (!isNormalAbsolutePath(path)) {
            logf("Refusing rights for %s: not a plain absolute path", path.c_str());
            return true;
        }
    }
    return false;
}

} // namespace

KWFileHandle::KWFileHandle(KWFileHandle&& other) noexcept
    : m_fd(other.m_fd)
    , m_pid(other.m_pid)
{
    // The source is left at -1 so its destructor closes nothing.
    other.m_fd = -1;
    other.m_pid = -1;
}

KWFileHandle& KWFileHandle::operator=(KWFileHandle&& other) noexcept
{
    // Without this guard a self-move would close the very descriptor it keeps.
    if (this != &other) {
        closeFile();
        m_fd = other.m_fd;
        m_pid = other.m_pid;
        other.m_fd = -1;
        other.m_pid = -1;
    }
    return *this;
}

KWFileHandle::~KWFileHandle()
{
    closeFile();
}

void KWFileHandle::closeFile()
{
    // Only the descriptor is released; m_pid is left as it is.
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

std::vector<std::uint8_t> KWFileHandle::readDataToEndOfFile()
{
    std::vector<std::uint8_t> data;
    // A handle with no descriptor reads as empty; the descriptor is not closed here.
    if (m_fd < 0) {
        return data;
    }
    readToEnd(m_fd, [&data](std::string_view block) { data.insert(data.end(), block.begin(), block.end()); });
    return data;
}

AuthPanelController& AuthPanelController::sharedInstance()
{
    // Allocated once and never deleted, so no destructor runs for it at process exit.
    static AuthPanelController* shared = new AuthPanelController();
    return *shared;
}

AuthPanelController::AuthPanelController()
    : AuthPanelController(makeDefaultRunner(), nullptr)
{}

AuthPanelController::AuthPanelController(std::unique_ptr<PrivilegedRunner> runner, KWKeychain* keychain)
    : m_runner(std::move(runner))
    , m_keychain(keychain)
{
    // Runs in the constructor so the prompt and user name exist before any panel is shown.
    windowDidLoad();
}

AuthPanelController::~AuthPanelController() = default;

PrivilegedRunner& AuthPanelController::runner()
{
    // A controller built with a null runner gets the default runner on first use.
    if (!m_runner) {
        m_runner = makeDefaultRunner();
    }
    return *m_runner;
}

KWKeychain& AuthPanelController::keychain()
{
    return m_keychain != nullptr ? *m_keychain : KWKeychain::defaultKeychain();
}

void AuthPanelController::setPanelRunner(PanelRunner runner)
{
    m_panelRunner = std::move(runner);
}

void AuthPanelController::windowDidLoad()
{
    m_keychainOption = false;
    std::string format = securityLocalizedString(kPromptFormatKey, kPromptFormatDefault);
    const std::string processName = program_invocation_short_name != nullptr ? program_invocation_short_name : "";
    const auto at = format.find("%@");
    if (at != std::string::npos) {
        // Only the first "%@" is replaced; with process name "kw", "%@ wants to make changes."
        // reads "kw wants to make changes.".
        format.replace(at, 2, processName);
    }
    m_message = format;
    m_userName = loginName();
}

bool AuthPanelController::okayButtonPressed()
{
    // Checks against the paths stored by fetchAuthorizationForService. On failure the password is
    // wiped so the panel asks again; on success it stays for fetchAuthorizationForService to take.
    if (validateUsername(m_userName, m_password, m_currentAuthPaths)) {
        return true;
    }
    m_password.clear();
    return false;
}

int AuthPanelController::requestRights(const std::vector<std::string>& paths, const Credentials* credentials)
{
    if (!m_authorization) {
        m_authorization = std::make_unique<HeldAuthorization>();
    }
    if (badPaths(paths)) {
        return kAuthInvalidSet;
    }
    // Without credentials this only asks whether every path is already held, prompting nobody; an
    // empty list answers success.
    if (credentials == nullptr) {
        const bool all = std::all_of(paths.begin(), paths.end(),
                                     [this](const std::string& p) { return m_authorization->rights.count(p) != 0; });
        return all ? kAuthSuccess : kAuthInteractionNotAllowed;
    }
    // Length, emptiness and name are checked before the runner sees anything.
    if (credentials->password.size() > kMaxPasswordLength) {
        logf("Refusing a password longer than %zu bytes", kMaxPasswordLength);
        return kAuthDenied;
    }
    if (credentials->password.empty()) {
        logLine("Refusing an empty password");
        return kAuthDenied;
    }
    if (!isAcceptableUserName(credentials->userName)) {
        logLine("Refusing an unacceptable user name");
        return kAuthDenied;
    }
    const int result = runner().checkAdministrator(credentials->userName, credentials->password);
    if (result != kAuthSuccess) {
        return result;
    }
    // Rights accumulate across calls; only deauthenticate removes them.
    m_authorization->rights.insert(paths.begin(), paths.end());
    if (runner().needsCredentialsToStart()) {
        Credentials held;
        held.userName = credentials->userName;
        held.password = credentials->password;
        m_authorization->credentials = std::move(held);
    }
    return kAuthSuccess;
}

bool AuthPanelController::isAuthenticatedforPaths(const std::vector<std::string>& paths)
{
    const int result = requestRights(paths, nullptr);
    if (result != kAuthSuccess) {
        debugf("Is Authorized==%d", result);
    }
    return result == kAuthSuccess;
}

bool AuthPanelController::validateUsername(const std::string& userName, const SecureBuffer& password,
                                           const std::vector<std::string>& paths)
{
    Credentials credentials;
    credentials.userName = userName;
    credentials.password = password;
    const int result = requestRights(paths, &credentials);
    if (result != kAuthSuccess) {
        debugf("Is Authorized==%d", result);
    }
    return result == kAuthSuccess;
}

bool AuthPanelController::storeIfWanted(const Credentials& credentials, const std::string& serviceName)
{
    // Nothing is stored unless shouldStoreInKeychain agrees.
    if (!shouldStoreInKeychain()) {
        return false;
    }
    const bool stored = keychain().storePassword(credentials.password, credentials.userName, serviceName, nullptr);
    logLine(stored ? "Stored Password" : "Failed to store password");
    return stored;
}

bool AuthPanelController::authenticateForExecutablePaths(const std::vector<std::string>& paths,
                                                         const std::string& serviceName)
{
    if (!m_authorization) {
        m_authorization = std::make_unique<HeldAuthorization>();
    }
    std::optional<Credentials> credentials = keychain().findAuthorizationForService(serviceName);
    const bool fromKeychain = credentials.has_value();
    if (!credentials) {
        credentials = fetchAuthorizationForService(serviceName, paths);
        if (!credentials) {
            return false;
        }
    }
    int result = requestRights(paths, &*credentials);
    debugf("Is Authorized==%d", result);
    if (result == kAuthSuccess) {
        // Credentials that came from the keychain are not written back.
        if (!fromKeychain) {
            storeIfWanted(*credentials, serviceName);
        }
        return true;
    }
    // Stored credentials that no longer work are dropped before the user is asked.
    keychain().removeItemForService(serviceName);
    // Also reached when the first credentials came from the panel, so the user is then asked a
    // second time; a second failure ends it with no further attempt.
    credentials = fetchAuthorizationForService(serviceName, paths);
    if (!credentials) {
        return false;
    }
    result = requestRights(paths, &*credentials);
    debugf("Is Authorized==%d", result);
    if (result != kAuthSuccess) {
        return false;
    }
    storeIfWanted(*credentials, serviceName);
    return true;
}

void AuthPanelController::deauthenticate()
{
    m_authorization.reset();
    m_password.clear();
}

// The service name is not used; only the paths reach the panel.
std::optional<Credentials> AuthPanelController::fetchAuthorizationForService(const std::string&,
                                                                             const std::vector<std::string>& paths)
{
    m_currentAuthPaths = paths;
    m_keychainOption = false;
    m_password.clear();
    if (!m_panelRunner) {
        logLine("No authentication panel is available to ask for an administrator's name and password");
        return std::nullopt;
    }
    // The panel answers the continue code while its session is still running.
    int code;
    do {
        code = m_panelRunner(*this);
    } while (code == kModalContinue);
    // Any code other than abort and continue takes the name and password the panel left in the
    // fields.
    if (code == kModalAbort) {
        m_password.clear();
        return std::nullopt;
    }
    Credentials credentials;
    credentials.userName = m_userName;
    credentials.password = std::move(m_password);
    // The password is moved out and the field reset, so the controller keeps no copy.
    m_password = SecureBuffer();
    return credentials;
}

int AuthPanelController::start(const std::string& path, const std::vector<std::string>& args, bool pipeOutput,
                               pid_t& pid, int& fd)
{
    // Set first, so every refusal leaves pid and fd at -1.
    pid = -1;
    fd = -1;
    if (!isNormalAbsolutePath(path)) {
        logf("Refusing to run %s: not a plain absolute path", path.c_str());
        return kAuthInvalidSet;
    }
    if (args.size() > kMaxArguments) {
        logf("Refusing to run %s: more than %zu arguments", path.c_str(), kMaxArguments);
        return kAuthInvalidSet;
    }
    for (const auto& arg : args) {
        if (arg.size() > kMaxArgumentLength || arg.find('\0') != std::string::npos) {
            logf("Refusing to run %s: an argument is too long or holds a NUL byte", path.c_str());
            return kAuthInvalidSet;
        }
    }
    // The right must be held for this exact path, so a path spelled differently from the granted
    // one is refused.
    if (!m_authorization || m_authorization->rights.count(path) == 0) {
        logf("Refusing to run %s: no right to run it as root is held", path.c_str());
        return kAuthDenied;
    }
    const Credentials* credentials = m_authorization->credentials ? &*m_authorization->credentials : nullptr;
    return runner().start(path, args, credentials, pipeOutput, pid, fd);
}

void AuthPanelController::runPathAsRoot(const std::string& path, const std::vector<std::string>& args,
                                        const std::string&)
{
    pid_t pid = -1;
    int fd = -1;
    const int result = start(path, args, false, pid, fd);
    if (result != kAuthSuccess) {
        logf("AuthorizationExecuteWithPrivileges returned error: %d", result);
        return;
    }
    int status = 0;
    pid_t waited;
    do {
        // Retried when a signal interrupts the wait; the exit status is logged only when the child
        // itself was reaped.
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid) {
        return;
    }
    logExitStatus(path, status);
}

void AuthPanelController::runPathAsRoot(const std::string& path, const std::vector<std::string>& args,
                                        const std::string& keychainService, KWFileHandle* output)
{
    // Without a handle to fill, the program is run and waited for instead.
    if (output == nullptr) {
        runPathAsRoot(path, args, keychainService);
        return;
    }
    pid_t pid = -1;
    int fd = -1;
    const int result = start(path, args, true, pid, fd);
    if (result != kAuthSuccess) {
        logf("AuthorizationExecuteWithPrivileges returned error: %d", result);
        *output = KWFileHandle();
        return;
    }
    *output = KWFileHandle(fd, pid);
}

void AuthPanelController::runPathAsRoot(const std::string& path, const std::vector<std::string>& args,
                                        const std::string& keychainService, std::vector<std::uint8_t>* outputData)
{
    if (outputData == nullptr) {
        runPathAsRoot(path, args, keychainService);
        return;
    }
    // Cleared first, so a refused start leaves the caller with no output.
    outputData->clear();
    pid_t pid = -1;
    int fd = -1;
    const int result = start(path, args, true, pid, fd);
    if (result != kAuthSuccess) {
        logf("AuthorizationExecuteWithPrivileges returned error: %d", result);
        return;
    }
    // Read to end of file: a short read only means the program paused between writes.
    std::uint8_t block[kReadBlock];
    for (;;) {
        const ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file stops the loop; on a read error the bytes read so far are kept.
        if (n <= 0) {
            break;
        }
        outputData->insert(outputData->end(), block, block + n);
    }
    // The descriptor is closed here; the child is not waited for in this overload.
    close(fd);
}

} // namespace kw
