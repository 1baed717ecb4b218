/*
 * Both functions bring each side to canonical rules and hand them to unifiedDiff, with the given
 * names as the two headers. loadedRules reads the current setting's rule text from the stored
 * preferences.
 */
#include "models/RuleDifference.h"

#include "adapters/RuleSets.h"
#include "adapters/RuleText.h"

namespace kw::app::RuleDifference {

std::string loadedRules(std::string_view listing)
{
    KeepwallPrefs prefs;
    const std::string text = prefs.ipfwTextForSettingKey(prefs.currentSettingsKey().value_or(std::string()));
    // One NameServices serves both sides, so names are looked up the same way on each.
    NameServices names;
    return unifiedDiff(canonicalRuleFile(text, names), canonicalListing(listing, names), "active setting",
                       "loaded rules");
}

std::string betweenSettings(const Value& from, const std::string& fromName, const Value& to, const std::string& toName)
{
    NameServices names;
    return unifiedDiff(canonicalRuleFile(ipfwTextForSetting(from), names),
                       canonicalRuleFile(ipfwTextForSetting(to), names), fromName, toName);
}

} // namespace kw::app::RuleDifference
