#include "Commands.h"

#include "LoggingCommands.h"
#include "SafeChangeCommands.h"
#include "SharingCommands.h"
#include "StartupItem.h"

#include "base/CommandRunner.h"
#include "base/CommandVocabulary.h"
#include "base/DistributedNotificationCenter.h"
#include "base/Log.h"
#include "base/MessagePort.h"
#include "base/SystemRoot.h"
#include "config/ErrorNotification.h"
#include "config/SettingsKeys.h"
#include "logarchive/LogCommands.h"
#include "nat/KWNatdManager.h"
#include "rules/ConfigurationText.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kw::tool {

namespace {

using namespace std::chrono_literals;

bool isKnownTopLevelKey(const std::string& key)
{
    return key == keys::kStoredSettings || key == keys::kCurrentSetting || key == keys::kDefaultConfiguration ||
           key == keys::kEnableLogging;
}

constexpr const char* kPortName = "KWConfigServer";
constexpr int kStoreRequest = 1;
constexpr int kDeleteLogRequest = 2;

void list(ToolContext& c)
{
    std::fputs("Name\tType\tStatus  \tKey\n", c.out);
    std::fputs("----\t----\t------  \t---\n", c.out);
    const auto current = c.prefs.currentSettingsKey();
    for (const auto& [key, setting] : c.prefs.storedSettings()) {
        const std::int64_t mode = integerValueOf(setting.get(keys::kConfigMode));
        const char* type = mode == 0 ? "Quick " : mode == 2 ? "Expert" : "????  ";
        const char* status = current && *current == key ? "Active  " : "Inactive";
        // Names and keys are the user's text: printed with their control characters escaped.
        std::fprintf(c.out, "%s\t%s\t%s\t%s\n",
                     escapedControlCharacters(stringValueOf(setting.get(keys::kSettingName))).c_str(), type, status,
                     escapedControlCharacters(key).c_str());
    }
    std::fflush(c.out);
}

std::int64_t indexArgument(const ToolContext& c)
{
    return leadingInteger(c.args[2]);
}

void show(ToolContext& c)
{
    if (const auto key = c.prefs.settingKeyAtIndex(indexArgument(c))) {
        std::fputs(valueToTextForm(*c.prefs.settingForKey(*key)).c_str(), c.out);
    } else {
        c.failed = true;
    }
    std::fputc('\n', c.out);
    std::fflush(c.out);
}

void select(ToolContext& c)
{
    // The index names a setting of the newest document, which no other command changes
    // until this one has committed.
    c.prefs.lockForChange();
    const std::int64_t idx = indexArgument(c);
    const auto key = c.prefs.settingKeyAtIndex(idx);
    if (!key) {
        logf("Requested setting %lld is out of range (0 - %lld)", static_cast<long long>(idx),
             static_cast<long long>(c.prefs.storedSettings().size()) - 1);
        c.failed = true;
        return;
    }
    c.prefs.setCurrentSettingsKey(*key);
    c.prefs.commitChanges();
    c.prefs.applyChanges();
}

void clear(ToolContext& c)
{
    const int status = runCommand("/sbin/ipfw", { "-f", "flush" });
    if (status == -1) {
        sendKWErrorNotification(errno, "Error clearing firewall filters");
    }
    // A missing ipfw or one that refused the flush left the filters in place.
    c.failed = status != 0;
}

// The largest settings document taken, from a file as from the message port.
constexpr std::size_t kMaxSettingsBytes = 64u * 1024 * 1024;

// A settings document from a file, or standard input for "-": at most kMaxSettingsBytes of a
// regular file (standard input may be a pipe). None after logging why.
std::optional<std::string> readSettingsFile(const std::string& name)
{
    const bool standardInput = name == "-";
    const std::string shown = standardInput ? "standard input" : name;
    const int fd = standardInput ? ::dup(STDIN_FILENO) : ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        logf("Cannot read the settings from %s: %s", shown.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (!standardInput && !S_ISREG(st.st_mode))) {
        logf("Cannot read the settings from %s: not a regular file", shown.c_str());
        ::close(fd);
        return std::nullopt;
    }
    if (!standardInput) {
        // Opened without blocking only so that a FIFO in the file's place could not hold us.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    std::string bytes;
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            logf("Cannot read the settings from %s: %s", shown.c_str(), std::strerror(errno));
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        bytes.append(block, static_cast<std::size_t>(n));
        if (bytes.size() > kMaxSettingsBytes) {
            logf("Cannot store the settings from %s: larger than %zu bytes", shown.c_str(), kMaxSettingsBytes);
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return bytes;
}

// The settings to store: from the file an administrator named at a shell, else from the
// application over the message port. None after logging why.
std::optional<Value> settingsToStore(const ToolContext& c)
{
    if (c.args.size() < 3) {
        return settingsRequest(kStoreRequest, c.invokingUid);
    }
    const auto bytes = readSettingsFile(c.args[2]);
    if (!bytes) {
        return std::nullopt;
    }
    auto value = valueFromPropertyList(*bytes);
    if (!value) {
        logf("Cannot store the settings from %s: it is no property list",
             c.args[2] == "-" ? "standard input" : c.args[2].c_str());
    }
    return value;
}

void store(ToolContext& c)
{
    if (c.args.size() > 3) {
        logUsage(c.args.at(0));
        c.failed = true;
        return;
    }
    if (const auto reply = settingsToStore(c)) {
        if (const auto problem = storeReplyProblem(*reply)) {
            logf("Ignoring the settings received: %s", problem->c_str());
            sendKWErrorNotification(0, "The settings received were refused: " + *problem);
            list(c);
            return; // nothing changed
        }
        Value known(Value::Dictionary {});
        for (const auto& [key, value] : *reply->dictionary()) {
            if (isKnownTopLevelKey(key)) {
                known.set(key, value);
            } else {
                logf("Ignoring the unknown key \"%s\" of the settings received", escapedControlCharacters(key).c_str());
            }
        }
        writeConfigurationKeys(c.prefs, known);
    } else {
        c.failed = true;
        if (c.args.size() == 3) {
            return; // nothing was stored: no notification, no listing
        }
    }
    DistributedNotificationCenter::post(notifications::kSettingsChanged, notifications::kNotificationObject);
    list(c);
}

void generate(ToolContext& c)
{
    if (const auto key = c.prefs.settingKeyAtIndex(indexArgument(c))) {
        const CheckedRuleText checked = c.prefs.checkedIpfwTextForSettingKey(*key);
        if (checked.unsafe) {
            // Text that would inject lines is refused as activation refuses it.
            const std::string refusal = KeepwallPrefs::refusalText(*key, *checked.unsafe);
            logLine(refusal);
            sendKWErrorNotification(0, KeepwallPrefs::activationRefusalReport(refusal));
            std::fputc('\n', c.out);
            std::fflush(c.out);
            return;
        }
        if (const auto overflow = findRuleNumberOverflow(*c.prefs.settingForKey(*key))) {
            // The text itself is sound; only loading it would fail.
            logf("%s (activation refuses it)", KeepwallPrefs::refusalText(*key, *overflow).c_str());
        }
        std::fputs(checked.text.c_str(), c.out);
    } else {
        c.failed = true;
    }
    std::fputc('\n', c.out);
    std::fflush(c.out);
}

// The console stands for the machine's console: the system root's dev/console when it has one.
// On the machine's own "/" on Linux messages stay on standard error and in the journal, where
// the administrator and the unit's log see them; the real console is nobody's to read.
void redirectToConsole()
{
    if (std::FILE* in = std::freopen("/dev/null", "r", stdin); in == nullptr) {
        logLine("Could not reopen standard input on /dev/null");
    }
    if (SystemRoot::usesHostLayout()) {
        return;
    }
    const std::string console = SystemRoot::path("/dev/console");
    if (::access(console.c_str(), W_OK) != 0) {
        return; // no console: messages stay with the log
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const int fd = ::open(console.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return;
    }
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

void activate(ToolContext& c)
{
    // A pending trial's watchdog would put back the rules from before the trial, silently
    // undoing this activation: the trial is settled first.
    if (refuseWhileTrialPending(c)) {
        return;
    }
    // IP sharing's rules are loaded with the setting's, so that no moment passes without them.
    std::string sharingRules;
    if (KWNatdManager::sharedInstance().natdIsRunning()) {
        sharingRules = KWNatdManager::sharedInstance().ipSharingRuleLines(c.prefs.currentSetting());
    }
    redirectToConsole();
    c.failed = !c.prefs.activateCurrentConfiguration(sharingRules);
}

void showlog(ToolContext& c)
{
    c.failed = !runShowLogCommand();
}

void deleteLog(ToolContext& c)
{
    if (const auto reply = settingsRequest(kDeleteLogRequest, c.invokingUid)) {
        c.failed = !runDeleteLogCommand(*reply);
    } else {
        c.failed = true;
    }
    DistributedNotificationCenter::post(notifications::kLogItemsChanged, notifications::kNotificationObject);
}

void enableLog(ToolContext& c)
{
    modifyFirewallLogging(c, true);
}

void disableLog(ToolContext& c)
{
    modifyFirewallLogging(c, false);
}

struct Handler {
    std::string_view word;
    void (*run)(ToolContext&);
};

// What each word of the vocabulary (base/CommandVocabulary.h) runs.
constexpr std::array kHandlers {
    Handler { "list", list },
    Handler { "clear", clear },
    Handler { "activate", activate },
    Handler { "show", show },
    Handler { "generate", generate },
    Handler { "select", select },
    Handler { "store", store },
    Handler { "showlog", showlog },
    Handler { "install", installStartupScript },
    Handler { "enable-log", enableLog },
    Handler { "disable-log", disableLog },
    Handler { "delete-log", deleteLog },
    Handler { "uninstall", uninstallStartupItem },
    Handler { "sharing-status", showIPSharingStatus },
    Handler { "sharing-start", startIPSharing },
    Handler { "sharing-stop", stopIPSharing },
    Handler { "allow-lans", allowLocalLANs },
    Handler { "try", tryCurrentConfiguration },
    Handler { "confirm", confirmTrial },
    Handler { "revert", revertTrial },
    Handler { "diff", showRuleDifference },
};

void (*handlerFor(std::string_view word))(ToolContext&)
{
    for (const auto& handler : kHandlers) {
        if (handler.word == word) {
            return handler.run;
        }
    }
    return nullptr;
}

} // namespace

std::string processName(const std::string& argv0)
{
    const auto slash = argv0.find_last_of('/');
    return slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
}

std::string usageLine(const std::string& argv0)
{
    std::string line = "Usage: " + processName(argv0) + " [";
    // "[activate| select <idx> | ...", spaced as it always was.
    std::size_t index = 0;
    for (const auto& command : vocabulary::kToolCommands) {
        line += index == 0 ? "" : index == 1 ? "| " : " | ";
        line += vocabulary::usageForm(command);
        ++index;
    }
    return line + " ]";
}

void logUsage(const std::string& argv0)
{
    logLine(usageLine(argv0));
}

int dispatch(ToolContext& context)
{
    const std::string& word = context.args.at(1);
    const vocabulary::ToolCommand* command = vocabulary::findToolCommand(word);
    const auto run = command != nullptr ? handlerFor(command->word) : nullptr;
    // An index is required; the other words look at their own further arguments.
    if (run != nullptr && (command->arguments != vocabulary::Arguments::Index || context.args.size() == 3)) {
        const int notificationsBefore = errorNotificationsSent();
        run(context);
        const bool failed = context.failed || errorNotificationsSent() != notificationsBefore;
        return failed ? kExitCommandFailed : kExitSuccess;
    }
    logUsage(context.args.at(0));
    return kExitUsage;
}

int waitForChildren()
{
    int status = 1;
    const int r = ::wait(&status);
    logCommandStatus(status);
    return r;
}

void logCommandStatus(int status)
{
    const int low = status & 0x7f;
    const int exitStatus = status >> 8;
    if (low == 0 && exitStatus > 0) {
        logf("wallctl: Command exited with status %d", exitStatus);
    } else if (low == 0) {
        logLine("wallctl: Command executed successfully");
    } else if (low != 1 && low != 127) {
        logf("wallctl: Command terminated from signal %d", low);
    }
}

void writeConfigurationKeys(KeepwallPrefs& prefs, const Value& dictionary)
{
    // The keys are set on the newest document, so that no other command's change is lost.
    prefs.lockForChange();
    if (const auto* d = dictionary.dictionary()) {
        for (const auto& [key, value] : *d) {
            prefs.takeValue(nullptr, key);
            prefs.takeValue(value, key);
        }
    }
    prefs.commitChanges();
    prefs.applyChanges();
}

std::optional<Value> settingsRequest(int messageId, uid_t invokingUid)
{
    const auto reply = MessagePortClient::sendRequest(kPortName, messageId, invokingUid, 3000ms, 3000ms);
    if (reply.portFound && reply.status != kMessagePortSuccess) {
        logf("CFMessagePortSendRequest returned %d", reply.status);
    }
    std::optional<Value> value;
    if (reply.data) {
        value = valueFromXml(*reply.data);
    }
    if (!value) {
        logLine("No configuration data received");
    }
    return value;
}

std::optional<std::string> storeReplyProblem(const Value& reply)
{
    const auto* d = reply.dictionary();
    if (d == nullptr) {
        return "the reply is not a dictionary";
    }
    for (const auto& [key, value] : *d) {
        if (!isKnownTopLevelKey(key)) {
            continue; // logged and left out by the store
        }
        const bool typeOk = key == keys::kStoredSettings  ? value.isDictionary()
                            : key == keys::kEnableLogging ? value.isNumber() || value.isString()
                                                          : value.isString();
        if (!typeOk) {
            return "wrong type for " + key;
        }
        if (const auto problem = findTextXmlCannotHold(Value(Value::Dictionary { { key, value } }))) {
            return *problem;
        }
    }
    if (const Value* stored = reply.get(keys::kStoredSettings)) {
        for (const auto& [key, setting] : *stored->dictionary()) {
            if (!setting.isDictionary()) {
                return "the stored setting " + escapedControlCharacters(key) + " is not a dictionary";
            }
        }
    }
    return std::nullopt;
}

} // namespace kw::tool
