/*
 * Keeps the stored settings dictionary and the current-setting key in the preferences root, and
 * turns the current setting into an ipfw rule file. Activation runs in two steps:
 * checkedRuleFileText builds the text, refuses unsafe or overflowing settings, writes a candidate
 * file and has ipfw check it without loading; installAndLoadRuleFile then replaces the rule file,
 * loads it, and puts the previous file back when the load fails. activateCurrentConfiguration
 * chains the two, so nothing is loaded unless the check passed. Each failure sends an error
 * notification with code 0; refusals and write failures are logged as well.
 */
#include "KeepwallPrefs.h"

#include "ErrorNotification.h"
#include "SettingsKeys.h"
#include "base/AtomicFile.h"
#include "base/CommandRunner.h"
#include "base/Log.h"
#include "base/SystemRoot.h"
#include "rules/ConfigurationText.h"

#include <cstdio>
#include <string_view>
#include <unistd.h>

namespace kw {

std::unique_ptr<KeepwallPrefs> KeepwallPrefs::preferences()
{
    return std::make_unique<KeepwallPrefs>();
}

KeepwallPrefs::KeepwallPrefs()
    : KWPreferences(std::string(keys::kPrefsIdentifier))
{}

const Value::Dictionary& KeepwallPrefs::storedSettings() const
{
    // A function-local static, so the returned reference stays valid when there are no stored
    // settings or they are not a dictionary.
    static const Value::Dictionary kEmpty;
    const Value* stored = m_prefs.root().get(keys::kStoredSettings);
    if (stored == nullptr || !stored->isDictionary()) {
        return kEmpty;
    }
    return *stored->dictionary();
}

std::optional<std::string> KeepwallPrefs::currentSettingsKey() const
{
    const Value* key = m_prefs.root().get(keys::kCurrentSetting);
    // A numeric key is accepted and read through stringValue: integer 3 gives "3", true gives "1".
    if (key == nullptr || !(key->isString() || key->isNumber())) {
        return std::nullopt;
    }
    return key->stringValue();
}

void KeepwallPrefs::setCurrentSettingsKey(const std::string& key)
{
    takeValue(Value(key), keys::kCurrentSetting);
}

const Value* KeepwallPrefs::settingForKey(const std::string& key) const
{
    const auto& stored = storedSettings();
    const auto it = stored.find(key);
    return it == stored.end() ? nullptr : &it->second;
}

std::optional<Value> KeepwallPrefs::takeSetting(const std::string& key)
{
    Value* stored = m_prefs.root().get(keys::kStoredSettings);
    Value::Dictionary* settings = stored != nullptr ? stored->dictionary() : nullptr;
    // The default iterator is never compared: the check below tests settings for null first.
    const auto it = settings != nullptr ? settings->find(key) : Value::Dictionary::iterator {};
    if (settings == nullptr || it == settings->end()) {
        return std::nullopt;
    }
    // The setting is moved out before the node is erased; the current-setting key is not touched,
    // so it may now name nothing.
    Value setting = std::move(it->second);
    settings->erase(it);
    return setting;
}

const Value* KeepwallPrefs::currentSetting() const
{
    const auto key = currentSettingsKey();
    return key ? settingForKey(*key) : nullptr;
}

void KeepwallPrefs::enableLogging(bool enable)
{
    takeValue(Value::boolean(enable), keys::kEnableLogging);
}

bool KeepwallPrefs::enableNatdForSetting(const Value* setting)
{
    const Value* nat = setting ? setting->get(keys::kNatConfig) : nullptr;
    // NAT is on only when the startup value reads above 0 through integerValue: the string "2"
    // counts, while a missing setting, NAT dictionary or member reads 0.
    return integerValueOf(nat ? nat->get(keys::kNatdStartup) : nullptr) > 0;
}

bool KeepwallPrefs::enableNatdForSettingKey(const std::string& key) const
{
    return enableNatdForSetting(settingForKey(key));
}

bool KeepwallPrefs::enableNatdForCurrentSetting() const
{
    const auto key = currentSettingsKey();
    return key ? enableNatdForSettingKey(*key) : false;
}

std::optional<std::string> KeepwallPrefs::natdInterfaceNameFromSetting(const Value* setting)
{
    const Value* nat = setting ? setting->get(keys::kNatConfig) : nullptr;
    // A stored interface name wins over the numeric interface code, whatever its type.
    if (const Value* name = nat ? nat->get(keys::kNatdInterfaceName) : nullptr) {
        return name->stringValue();
    }
    // A missing code reads 0, so a setting without NAT configuration names "en0"; codes outside 0
    // to 3 give no name.
    switch (integerValueOf(nat ? nat->get(keys::kNatdInterface) : nullptr)) {
    case 0:
        return "en0";
    case 1:
        return "ppp0";
    case 2:
        return "pppoe0";
    case 3:
        return "en1";
    default:
        return std::nullopt;
    }
}

namespace {

constexpr const char* kIpfw = "/sbin/ipfw";
constexpr const char* kActivationError = "Error activating firewall filters: ";

// What ipfw said about a failed run, as the user's text counts its lines: the first message,
// without the "ipfw: " prefix, and a line number one less when the file starts with the flush
// line wallctl put there. Without a message, how ipfw ended.
std::string ipfwFailure(int status, const std::string& errors, bool leadingFlush)
{
    std::string_view rest = errors;
    while (!rest.empty()) {
        const auto eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        // A last line without a line feed is still examined.
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        constexpr std::string_view kPrefix = "ipfw: ";
        if (!line.starts_with(kPrefix)) {
            continue;
        }
        line.remove_prefix(kPrefix.size());
        constexpr std::string_view kLine = "Line ";
        const auto colon = line.find(':');
        if (leadingFlush && line.starts_with(kLine) && colon != std::string_view::npos) {
            const std::string digits(line.substr(kLine.size(), colon - kLine.size()));
            if (!digits.empty() && digits.size() < 9 && digits.find_first_not_of("0123456789") == std::string::npos &&
                std::stol(digits) > 1) {
                return std::string(kLine) + std::to_string(std::stol(digits) - 1) + std::string(line.substr(colon));
            }
        }
        return std::string(line);
    }
    // Without any message, a status of -1 or an exit status of 127, the shell's code for a command
    // it could not start, both read as ipfw not running.
    if (status == -1 || (StatusWord::endedNormally(status) && StatusWord::exitStatus(status) == 127)) {
        return "ipfw could not be run";
    }
    if (!StatusWord::endedNormally(status)) {
        return "ipfw was ended by signal " + std::to_string(StatusWord::lowBits(status));
    }
    return "ipfw ended with status " + std::to_string(StatusWord::exitStatus(status));
}

bool startsWithHeader(const std::string& hostPath)
{
    std::string text;
    return readFile(hostPath, text) && text.starts_with(KeepwallPrefs::kRuleFileHeader);
}

std::optional<std::string> runIpfwOnFile(const std::vector<std::string>& options, const std::string& systemPath)
{
    // The flag is read before ipfw runs, from the file under the current root.
    const bool leadingFlush = startsWithHeader(SystemRoot::path(systemPath));
    std::vector<std::string> args = options;
    args.push_back(systemPath);
    std::string errors;
    const int status = runCommandWithErrors(kIpfw, args, errors);
    // Whoever watches the tool's output (the console) still reads ipfw's own words.
    std::fputs(errors.c_str(), stderr);
    std::fflush(stderr);
    if (status == 0) {
        return std::nullopt;
    }
    return ipfwFailure(status, errors, leadingFlush);
}

const Value& settingOrEmpty(const Value* setting)
{
    // A missing setting is rendered and checked as an empty dictionary rather than refused.
    static const Value kEmpty(Value::Dictionary {});
    return setting ? *setting : kEmpty;
}

} // namespace

void KeepwallPrefs::appendComment(const std::string& comment, std::string& text)
{
    kw::appendComment(comment, text);
}

std::string KeepwallPrefs::ipfwTextForSettingKey(const std::string& key) const
{
    return ipfwTextForSetting(settingOrEmpty(settingForKey(key)));
}

std::string KeepwallPrefs::generateNatdTextFromSetting(const Value* setting)
{
    return kw::generateNatdTextFromSetting(settingOrEmpty(setting));
}

std::string KeepwallPrefs::natdTextForSettingKey(const std::string& key) const
{
    return natdTextForSetting(settingOrEmpty(settingForKey(key)));
}

std::string KeepwallPrefs::refusalText(const std::string& key, const std::string& reason)
{
    return "Refusing the setting \"" + escapedControlCharacters(key) + "\": " + reason;
}

std::optional<std::string> KeepwallPrefs::activationRefusal(const std::string& key) const
{
    // Rule-number overflow is only looked for when the text is safe, so at most one reason is
    // reported.
    const Value& setting = settingOrEmpty(settingForKey(key));
    // A line break in a host or port field would add commands of its own to the rule file.
    auto reason = findUnsafeRuleText(setting);
    if (!reason) {
        reason = findRuleNumberOverflow(setting);
    }
    if (!reason) {
        return std::nullopt;
    }
    return refusalText(key, *reason);
}

std::string KeepwallPrefs::activationRefusalReport(const std::string& refusal)
{
    return std::string("Unable to write to file ") + kRuleFilePath + ": " + refusal;
}

CheckedRuleText KeepwallPrefs::checkedIpfwTextForSettingKey(const std::string& key) const
{
    return checkedIpfwTextForSetting(settingOrEmpty(settingForKey(key)));
}

std::optional<std::string> KeepwallPrefs::currentRuleFileText() const
{
    // Without a current key the empty key is looked up; when no setting is stored under it,
    // settingOrEmpty supplies an empty dictionary.
    const std::string key = currentSettingsKey().value_or(std::string());
    const CheckedRuleText checked = checkedIpfwTextForSettingKey(key);
    // A line break in a host or port field would add commands of its own to the rule file, and
    // rule numbers past the last one would make ipfw stop half-way with an unrelated message.
    std::optional<std::string> reason = checked.unsafe;
    if (!reason) {
        reason = findRuleNumberOverflow(settingOrEmpty(settingForKey(key)));
    }
    if (reason) {
        const std::string refusal = refusalText(key, *reason);
        logLine(refusal);
        sendKWErrorNotification(0, activationRefusalReport(refusal));
        return std::nullopt;
    }
    // The header prefixed here is what startsWithHeader later looks for when ipfwFailure shifts
    // line numbers by one.
    return kRuleFileHeader + checked.text;
}

bool KeepwallPrefs::writeCurrentConfiguration() const
{
    const auto text = currentRuleFileText();
    if (!text) {
        return false;
    }
    // This path writes the rule file without having ipfw check it first.
    if (!writeFileAtomically(SystemRoot::path(kRuleFilePath), *text, 0644)) {
        const std::string failure = std::string("Unable to write to file ") + kRuleFilePath;
        logLine(failure);
        sendKWErrorNotification(0, failure);
        return false;
    }
    return true;
}

std::optional<std::string> KeepwallPrefs::checkRuleFile(const std::string& systemPath)
{
    // ipfw -n only checks the rules without loading them; -q keeps it quiet.
    return runIpfwOnFile({ "-n", "-q" }, systemPath);
}

std::optional<std::string> KeepwallPrefs::loadRuleFile(const std::string& systemPath)
{
    return runIpfwOnFile({ "-q" }, systemPath);
}

bool KeepwallPrefs::activateCurrentConfiguration(const std::string& extraRuleLines) const
{
    const auto text = checkedRuleFileText(extraRuleLines);
    return text && installAndLoadRuleFile(*text);
}

std::optional<std::string> KeepwallPrefs::checkedRuleFileText(const std::string& extraRuleLines) const
{
    auto text = currentRuleFileText();
    if (!text) {
        return std::nullopt;
    }
    // A final line break is ensured so the extra lines start on a line of their own.
    if (!text->empty() && text->back() != '\n') {
        text->push_back('\n');
    }
    *text += extraRuleLines;
    const std::string candidate = SystemRoot::path(kCandidateRuleFilePath);
    if (!writeFileAtomically(candidate, *text, 0644)) {
        const std::string failure = std::string("Unable to write to file ") + kRuleFilePath;
        logLine(failure);
        sendKWErrorNotification(0, failure);
        return std::nullopt;
    }
    // Nothing is flushed before the whole text is known to load.
    const auto failure = checkRuleFile(kCandidateRuleFilePath);
    ::unlink(candidate.c_str());
    if (failure) {
        sendKWErrorNotification(0, kActivationError + *failure);
        return std::nullopt;
    }
    return text;
}

bool KeepwallPrefs::installAndLoadRuleFile(const std::string& text)
{
    const std::string ruleFile = SystemRoot::path(kRuleFilePath);
    std::string previous;
    // The old contents are kept in memory so a failed load can put them back; hadRuleFile decides
    // between restoring and removing.
    const bool hadRuleFile = readFile(ruleFile, previous);
    if (!writeFileAtomically(ruleFile, text, 0644)) {
        const std::string failure = std::string("Unable to write to file ") + kRuleFilePath;
        logLine(failure);
        sendKWErrorNotification(0, failure);
        return false;
    }
    if (const auto failure = loadRuleFile(kRuleFilePath)) {
        // The load changed nothing on the kernel (one transaction): the next start should load
        // what is in force, not what failed.
        if (hadRuleFile) {
            writeFileAtomically(ruleFile, previous, 0644);
        } else {
            ::unlink(ruleFile.c_str());
        }
        sendKWErrorNotification(0, kActivationError + *failure);
        return false;
    }
    return true;
}

std::optional<std::string> KeepwallPrefs::settingKeyAtIndex(std::int64_t index) const
{
    const auto& stored = storedSettings();
    // Keys are in map order, sorted byte by byte; with three settings, index 2 names the last key,
    // while index 3 or a negative one gives none.
    if (index < 0 || static_cast<std::uint64_t>(index) >= stored.size()) {
        return std::nullopt;
    }
    auto it = stored.begin();
    // std::advance walks the map one node at a time.
    std::advance(it, index);
    return it->first;
}

} // namespace kw
