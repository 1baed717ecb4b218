#pragma once

#include "KWPreferences.h"
#include "rules/ConfigurationText.h"

#include <memory>
#include <optional>
#include <string>

namespace kw {

// The settings document "com.wallworks.keepwall".
class KeepwallPrefs : public KWPreferences {
public:
    static std::unique_ptr<KeepwallPrefs> preferences();
    KeepwallPrefs();

    // STORED_SETTINGS; an empty dictionary when absent (or not a dictionary).
    const Value::Dictionary& storedSettings() const;
    std::optional<std::string> currentSettingsKey() const;
    void setCurrentSettingsKey(const std::string& key);
    // The stored setting under the key, or nullptr.
    const Value* settingForKey(const std::string& key) const;
    // The stored setting under key, moved out of this handle, which then holds it no more (a
    // handle only read from need not copy a large setting); nullopt when there is none.
    std::optional<Value> takeSetting(const std::string& key);
    const Value* currentSetting() const;

    void enableLogging(bool enable);
    static bool enableNatdForSetting(const Value* setting);
    bool enableNatdForSettingKey(const std::string& key) const;
    bool enableNatdForCurrentSetting() const;
    static std::optional<std::string> natdInterfaceNameFromSetting(const Value* setting);

    // The configuration texts. A key without a stored setting reads as an empty setting.
    // They raise SettingTypeError for a setting holding values of the wrong kind.
    static void appendComment(const std::string& comment, std::string& text);
    std::string ipfwTextForSettingKey(const std::string& key) const;
    static std::string generateNatdTextFromSetting(const Value* setting);
    std::string natdTextForSettingKey(const std::string& key) const;

    // Why the setting under the key cannot be activated: text that would add or cut lines of
    // the rule file or natd configuration, or rule numbers past the last one ipfw has.
    // "Refusing the setting "<key>": <reason>", or none.
    std::optional<std::string> activationRefusal(const std::string& key) const;
    // The error text activation reports for such a refusal.
    static std::string activationRefusalReport(const std::string& refusal);
    // "Refusing the setting "<key>": <reason>".
    static std::string refusalText(const std::string& key, const std::string& reason);
    // The rule text of the setting under the key, with the unsafe text that activation
    // refuses found on the way (see checkedIpfwTextForSetting).
    CheckedRuleText checkedIpfwTextForSettingKey(const std::string& key) const;

    // The rule file activation loads, and the file a candidate is checked in beside it.
    static constexpr const char* kRuleFilePath = "/etc/firewall.conf";
    static constexpr const char* kCandidateRuleFilePath = "/etc/firewall.conf.new";
    // The rule file's first line: loading the file replaces the rules in force in one ipfw run
    // (on the kernel in one transaction), so nothing appends to rules already loaded.
    static constexpr const char* kRuleFileHeader = "-f flush\n";

    // The current setting's rule file text (kRuleFileHeader, then the rule text), or none when
    // activationRefusal refuses the setting; the refusal is then reported as
    // "Unable to write to file /etc/firewall.conf: ...".
    std::optional<std::string> currentRuleFileText() const;
    // Writes the current setting's rule file to "/etc/firewall.conf" atomically; on failure
    // reports "Unable to write to file /etc/firewall.conf" and returns false. A setting that
    // activationRefusal refuses is reported the same way, and nothing is written.
    bool writeCurrentConfiguration() const;
    // Puts the current setting's rules in force, all or nothing: the rule file (with the extra
    // rule lines after the setting's, such as IP sharing's) is written aside, checked with
    // "ipfw -n", and only then put in place as "/etc/firewall.conf" and loaded in one run. On any
    // failure the rules in force and the previous rule file stay, the failure is reported
    // ("Error activating firewall filters: Line N: message", N counted in the setting's own
    // text) and the answer is false.
    bool activateCurrentConfiguration(const std::string& extraRuleLines = {}) const;
    // The two steps of activateCurrentConfiguration, for a caller with work between them: the
    // rule file text checked aside (none when it was refused or failed the check, reported as
    // activation reports it), and the checked text put in place and loaded.
    std::optional<std::string> checkedRuleFileText(const std::string& extraRuleLines = {}) const;
    static bool installAndLoadRuleFile(const std::string& text);

    // Checks a rule file with "ipfw -n" (nothing changes), or loads it with "ipfw -q" (one run),
    // resolving the path under the system root. None on success, else ipfw's own account of the
    // first failure, its "Line N" counted from the line after a leading kRuleFileHeader.
    static std::optional<std::string> checkRuleFile(const std::string& systemPath);
    static std::optional<std::string> loadRuleFile(const std::string& systemPath);

    // The setting key at a position of the stored settings' enumeration order, or none.
    std::optional<std::string> settingKeyAtIndex(std::int64_t index) const;
};

} // namespace kw
