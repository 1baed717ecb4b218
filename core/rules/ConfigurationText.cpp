/*
 * Turns a firewall setting into ipfw rule text and natd configuration text, and checks a setting
 * for field text that could not sit in those lines. Expert settings skip generation and give their
 * stored texts. ruleText writes fixed opening rules, then one numbered block per interface,
 * starting at 2000 and 1000 numbers apart. When given a problem slot, it checks each interface
 * before appending its block and checks the NAT dictionary last, returning empty text on the first
 * problem. Wrong kinds surface as SettingTypeError, rethrown with each enclosing entry added to
 * its location; unsafe text comes back as a Problem message.
 */
#include "rules/ConfigurationText.h"

#include "base/Release.h"
#include "config/SettingsKeys.h"
#include "fields/FieldChecks.h"
#include "rules/FilterRules.h"
#include "rules/IPFWInterface.h"
#include "rules/ServiceFilter.h"
#include "rules/TextFields.h"

namespace kw {

using namespace rules_detail;
using namespace keys;

namespace {

// Frames each comment block that appendComment writes.
constexpr std::string_view kSeparator = "#################################################\n";
// Block i starts at 2000 + 1000·i; for example, the third interface (i = 2) starts at 4000.
constexpr std::int64_t kFirstBlockNumber = 2000;
constexpr std::int64_t kBlockSize = 1000;
constexpr std::int64_t kDefaultRuleOffset = 50000; // the default rules follow a block's last rule by this much
constexpr std::int64_t kHighestRuleNumber = 65534; // 65535 is the kernel's own default rule

// None passes through unchanged; any other non-dictionary kind throws a kind error naming the
// setting.
const Value& settingDictionary(const Value& setting)
{
    if (!setting.isNone() && !setting.isDictionary()) {
        throwNotKind(setting, "the setting", "a dictionary");
    }
    return setting;
}

// A generous guess at the rule text's size, so that large settings are not copied as the
// text grows.
size_t estimatedSize(const Value::Array* interfaces)
{
    // 1 KiB plus 2 KiB per interface and 256 bytes per filter. Two interfaces with 10 and 0
    // filters reserve 1024 + 4608 + 2048 = 7680 bytes.
    size_t size = 1024;
    if (interfaces != nullptr) {
        for (const Value& interface : *interfaces) {
            const Value* filters = interface.get(kFilterList);
            // A filter list that is missing or not an array counts as zero filters.
            const size_t count = filters != nullptr && filters->isArray() ? filters->array()->size() : 0;
            size += 2048 + 256 * count;
        }
    }
    return size;
}

bool isExpert(const Value& setting)
{
    // Any nonzero mode means expert.
    return integerOf(setting, kConfigMode) != 0;
}

std::string entryLocation(const char* listKey, size_t index)
{
    // The position is 1-based: index 0 reads "<list key> entry 1".
    return std::string(listKey) + " entry " + std::to_string(index + 1);
}

// Where a field's text ends up: inside a rule or option line, or in a comment line only.
enum class Placement { RuleLine, CommentLine };

const char* unsafeReason(std::string_view text, Placement placement)
{
    // Tabs are allowed everywhere. "#" is allowed only in comment lines, since in a rule line it
    // would start a comment.
    switch (fieldFault(text, { .tabAllowed = true, .commentSignAllowed = placement == Placement::CommentLine })) {
    case FieldFault::None:
        return nullptr;
    case FieldFault::LineBreak:
        return "contains a line break";
    case FieldFault::Nul:
        return "contains a NUL character";
    case FieldFault::ControlCharacter:
        return "contains a control character";
    case FieldFault::CommentSign:
        break;
    }
    // Only the CommentSign case breaks out of the switch, so it is the only case that reaches this
    // return.
    return "contains \"#\", which would cut its line short";
}

// An unsafe field: where it sits (outermost first, may be empty) and what is wrong with it.
// The place is put together only when a problem is found, so clean settings cost no text.
struct Problem {
    std::string location;
    std::string what;

    Problem within(const std::string& outer) &&
    {
        location = location.empty() ? outer : outer + ", " + location;
        return std::move(*this);
    }
    std::string message() const { return location.empty() ? what : location + ": " + what; }
};

// A field's value: absent, a number (always safe) or a wrong kind the generators refuse pass.
std::optional<Problem> checkText(const Value* value, const char* key, Placement placement)
{
    const std::string* text = value != nullptr ? value->string() : nullptr;
    if (text == nullptr) {
        return std::nullopt;
    }
    if (const char* reason = unsafeReason(*text, placement)) {
        // The problem starts without a place; each caller wraps it in its own.
        return Problem { {}, std::string(key) + " " + reason };
    }
    return std::nullopt;
}

std::optional<Problem> checkField(const Value& dict, const char* key, Placement placement)
{
    return checkText(dict.get(key), key, placement);
}

// Calls check(entry) for each dictionary entry of dict's list under listKey.
template <typename Check> std::optional<Problem> checkEntries(const Value& dict, const char* listKey, Check check)
{
    // A missing or non-array list and non-dictionary entries are skipped, not reported. The first
    // problem ends the walk and gets its entry's 1-based place.
    const Value* list = dict.get(listKey);
    const Value::Array* entries = list != nullptr ? list->array() : nullptr;
    if (entries == nullptr) {
        return std::nullopt;
    }
    for (size_t i = 0; i < entries->size(); ++i) {
        const Value& entry = (*entries)[i];
        if (!entry.isDictionary()) {
            continue;
        }
        if (auto problem = check(entry)) {
            return std::move(*problem).within(entryLocation(listKey, i));
        }
    }
    return std::nullopt;
}

// Declared here because the public functions below call it before its definition.
std::string ruleText(const Value& setting, std::optional<std::string>* unsafe);

} // namespace

void appendComment(std::string_view comment, std::string& text)
{
    // The leading newline gives a blank line after the previous rule, then the separator, "#
    // comment" and the separator again.
    text += '\n';
    text += kSeparator;
    text += "# ";
    text += comment;
    text += '\n';
    text += kSeparator;
}

// No problem slot is passed, so only kind errors can stop the text.
std::string ipfwTextForSetting(const Value& setting)
{
    return ruleText(setting, nullptr);
}

std::string generateNatdTextFromSetting(const Value& setting)
{
    const Value& s = settingDictionary(setting);
    const Value* natConfig = optionalDictionary(s.get(kNatConfig), kNatConfig);
    const Value empty;
    // A missing NAT dictionary is read as an empty one, which yields only the default lines below.
    const Value& n = natConfig != nullptr ? *natConfig : empty;

    std::string text;
    try {
        // An interface name that is present and not None wins over the numeric choice. Numbers 0–3
        // pick a fixed device, and any other number writes no interface line.
        if (const Value* interfaceName = n.get(kNatdInterfaceName);
            interfaceName != nullptr && !interfaceName->isNone()) {
            text += "interface ";
            appendFormatted(text, interfaceName, kNatdInterfaceName);
            text += '\n';
        } else {
            switch (integerOf(n, kNatdInterface)) {
            case 0:
                text += "interface en0\n";
                break;
            case 1:
                text += "interface ppp0\n";
                break;
            case 2:
                text += "interface pppoe0\n";
                break;
            case 3:
                text += "interface en1\n";
                break;
            default:
                break;
            }
        }
        if (integerOf(n, kNatDynAddress) != 0) {
            text += "dynamic yes\n";
        }
        text += "use_sockets yes\n";
        text += "same_ports yes\n";

        const Value::Array* gateways = optionalArray(n.get(kGateways), kGateways);
        // With no gateways, the configuration is just the lines written so far.
        if (gateways == nullptr) {
            return text;
        }
        for (size_t g = 0; g < gateways->size(); ++g) {
            // Each nested try adds its own list entry as a kind error passes outward. An error in
            // a port map is located under the NAT key, then its gateway entry, then its port map
            // entry.
            try {
                const Value& gateway = (*gateways)[g];
                if (!gateway.isDictionary()) {
                    throwNotKind(gateway, "the entry", "a dictionary");
                }
                // Only external gateways that have port maps write any lines.
                if (integerOf(gateway, kNatGatewayExternal) == 0) {
                    continue;
                }
                const Value::Array* portMaps = optionalArray(gateway.get(kPortmapList), kPortmapList);
                if (portMaps == nullptr) {
                    continue;
                }
                const Value* gatewayIp = gateway.get(kNatGatewayIp);
                // For the default gateway, the redirect names only the incoming port, without an
                // address.
                const bool isDefaultGateway = strictText(gatewayIp, kNatGatewayIp) == kDefaultGatewayText;
                for (size_t p = 0; p < portMaps->size(); ++p) {
                    try {
                        const Value& map = (*portMaps)[p];
                        if (!map.isDictionary()) {
                            throwNotKind(map, "the entry", "a dictionary");
                        }
                        text += "redirect_port ";
                        appendFormatted(text, map.get(kPortmapProtocol), kPortmapProtocol);
                        text += ' ';
                        appendFormatted(text, map.get(kPortmapIp), kPortmapIp);
                        text += ':';
                        appendInteger(text, integerOf(map, kPortmapPort));
                        text += ' ';
                        if (!isDefaultGateway) {
                            appendFormatted(text, gatewayIp, kNatGatewayIp);
                            text += ':';
                        }
                        appendInteger(text, integerOf(map, kPortmapInPort));
                        text += '\n';
                    } catch (const SettingTypeError& e) {
                        throw e.within(entryLocation(kPortmapList, p));
                    }
                }
            } catch (const SettingTypeError& e) {
                throw e.within(entryLocation(kGateways, g));
            }
        }
    } catch (const SettingTypeError& e) {
        throw e.within(kNatConfig);
    }
    return text;
}

std::string natdTextForSetting(const Value& setting)
{
    const Value& s = settingDictionary(setting);
    if (isExpert(s)) {
        // An expert setting without natd text gives an empty text.
        return std::string(strictTextOrEmpty(s.get(kNatdExpertText), kNatdExpertText));
    }
    return generateNatdTextFromSetting(s);
}

namespace {

// The fields of one service filter that its rule lines and comment use.
std::optional<Problem> checkFilter(const FilterFields& f)
{
    // Fields are checked in a fixed order, and the first problem is returned. The label and custom
    // label go only into the comment line, so they may hold "#".
    if (auto p = checkText(f.label, ServiceFilterLabel, Placement::CommentLine)) {
        return p;
    }
    const std::string* label = f.label != nullptr ? f.label->string() : nullptr;
    // The custom label is checked only when the label is the custom-service marker.
    if (label != nullptr && *label == kCustomServiceLabel) {
        if (auto p = checkText(f.customLabel, ServiceFilterCustomLabel, Placement::CommentLine)) {
            return p;
        }
    }
    if (auto p = checkText(f.action, ServiceFilterAction, Placement::RuleLine)) {
        return p;
    }
    if (auto p = checkText(f.protocol, ServiceFilterProtocol, Placement::RuleLine)) {
        return p;
    }
    // An end of type My Computer is written as this computer's address instead of its text.
    if (integerValueOf(f.srcHostType) != kHostMyComputer) {
        if (auto p = checkText(f.srcHost, ServiceFilterSrcHost, Placement::RuleLine)) {
            return p;
        }
    }
    if (integerValueOf(f.dstHostType) != kHostMyComputer) {
        if (auto p = checkText(f.dstHost, ServiceFilterDstHost, Placement::RuleLine)) {
            return p;
        }
    }
    const std::string* protocol = f.protocol != nullptr ? f.protocol->string() : nullptr;
    // Ports are checked only for tcp and udp filters.
    if (protocol != nullptr && (*protocol == "tcp" || *protocol == "udp")) {
        if (auto p = checkText(f.port, ServiceFilterPort, Placement::RuleLine)) {
            return p;
        }
        if (auto p = checkText(f.sourcePort, ServiceFilterSourcePort, Placement::RuleLine)) {
            return p;
        }
    }
    if (auto p = checkText(f.ipOptions, ServiceFilterIPOptions, Placement::RuleLine)) {
        return p;
    }
    if (auto p = checkText(f.tcpFlags, ServiceFilterTCPFlags, Placement::RuleLine)) {
        return p;
    }
    return checkText(f.icmpTypes, ServiceFilterICMPTypes, Placement::RuleLine);
}

// Whether a text of the dictionary holds a character that some field could not carry.
bool holdsSuspectText(const Value& dict)
{
    // A cheap prefilter: any control character, DEL or "#" in any string field marks the filter
    // for the full check. It also flags tabs and a "#" in a label, which checkFilter accepts, so
    // some flagged filters pass the full check.
    for (const auto& [key, value] : *dict.dictionary()) {
        const std::string* text = value.string();
        if (text == nullptr) {
            continue;
        }
        for (const char c : *text) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7f || c == '#') {
                return true;
            }
        }
    }
    return false;
}

// Whether a filter has a My Computer end, which is written as this computer's address.
bool usesThisComputer(const Value::Array* filters)
{
    // The loop condition also covers a missing filter list.
    for (size_t i = 0; filters != nullptr && i < filters->size(); ++i) {
        if ((*filters)[i].isDictionary()) {
            const FilterFields f = FilterFields::read((*filters)[i]);
            if (integerValueOf(f.srcHostType) == kHostMyComputer || integerValueOf(f.dstHostType) == kHostMyComputer) {
                return true;
            }
        }
    }
    return false;
}

// The fields of one interface that its block of rules uses; a switched-off interface has none.
std::optional<Problem> checkInterface(const Value& interface)
{
    // Zero or a negative value means no block, so nothing in the interface is checked.
    if (integerOf(interface, kEnableFirewall) <= 0) {
        return std::nullopt;
    }
    if (auto p = checkField(interface, kInterfaceName, Placement::RuleLine)) {
        return p;
    }
    // The IP address is checked only when the address type is nonzero.
    if (integerOf(interface, kAddressType) != 0) {
        if (auto p = checkField(interface, kIpAddress, Placement::RuleLine)) {
            return p;
        }
    }
    // The DNS address is checked only when DNS is allowed and the DNS type is 1.
    if (integerOf(interface, kAdvAllowDns) != 0 && integerOf(interface, kAdvDnsType) == 1) {
        if (auto p = checkField(interface, kAdvDnsAddress, Placement::RuleLine)) {
            return p;
        }
    }
    const Value* filters = interface.get(kFilterList);
    const Value::Array* entries = filters != nullptr ? filters->array() : nullptr;
    for (size_t i = 0; entries != nullptr && i < entries->size(); ++i) {
        const Value& filter = (*entries)[i];
        // Settings hold thousands of filters, nearly all of them clean: only a filter with a
        // suspect character anywhere in its text is looked at field by field.
        if (!filter.isDictionary() || !holdsSuspectText(filter)) {
            continue;
        }
        if (auto p = checkFilter(FilterFields::read(filter))) {
            return std::move(*p).within(entryLocation(kFilterList, i));
        }
    }
    // With host-address type 1, the host address is reported only if some filter has a My Computer
    // end. usesThisComputer scans every filter, not just the suspect ones.
    if (integerOf(interface, kIpHostAddressType) == 1) {
        auto p = checkField(interface, kIpHostAddress, Placement::RuleLine);
        if (p && usesThisComputer(entries)) {
            return p;
        }
    }
    return std::nullopt;
}

// The natd configuration's fields: the shared interface's name, and the redirections of the
// external gateways (their address unless it is the default gateway).
std::optional<Problem> checkNatConfig(const Value& natConfig)
{
    if (auto p = checkField(natConfig, kNatdInterfaceName, Placement::RuleLine)) {
        return p;
    }
    return checkEntries(natConfig, kGateways, [](const Value& gateway) -> std::optional<Problem> {
        const Value* maps = gateway.get(kPortmapList);
        // Gateways that write nothing in the generator (not external, or without port maps) are
        // not checked.
        if (integerOf(gateway, kNatGatewayExternal) == 0 || maps == nullptr || !maps->isArray() ||
            maps->array()->empty()) {
            return std::nullopt;
        }
        const Value* address = gateway.get(kNatGatewayIp);
        // The default-gateway text is not written into the redirect, so it needs no check.
        if (address == nullptr || address->string() == nullptr || *address->string() != kDefaultGatewayText) {
            if (auto p = checkText(address, kNatGatewayIp, Placement::RuleLine)) {
                return p;
            }
        }
        return checkEntries(gateway, kPortmapList, [](const Value& map) -> std::optional<Problem> {
            if (auto p = checkField(map, kPortmapProtocol, Placement::RuleLine)) {
                return p;
            }
            return checkField(map, kPortmapIp, Placement::RuleLine);
        });
    });
}

// How many numbers an interface's block gives out before its two default rules: one per extra
// rule line and one per filter.
std::int64_t numberedRules(const Value& interface)
{
    // One number per enabled extra option and one per filter; DNS takes one number on Jaguar and
    // two otherwise. For example, with bootp and ICMP on, DNS on (not Jaguar) and 5 filters: 2 + 2
    // + 5 = 9.
    std::int64_t count = 0;
    for (const char* key : { kAdvAllowBootp, kAdvAllowBroadcast, kDenySourceRoute, kAdvAllowNtp, kAdvAllowRendezvous,
                             kAdvAllowIcmp, kAdvAllowFtpData }) {
        count += integerOf(interface, key) != 0 ? 1 : 0;
    }
    if (integerOf(interface, kAdvAllowDns) != 0) {
        count += KWRunningOnJaguar ? 1 : 2;
    }
    const Value* filters = interface.get(kFilterList);
    if (filters != nullptr && filters->isArray()) {
        count += static_cast<std::int64_t>(filters->array()->size());
    }
    return count;
}

// The rule text; with unsafe given, each interface is first checked as findUnsafeRuleText checks
// it, and the first problem found ends the text (which is then empty).
std::string ruleText(const Value& setting, std::optional<std::string>* unsafe)
{
    const Value& s = settingDictionary(setting);
    if (isExpert(s)) {
        return std::string(strictTextOrEmpty(s.get(kExpertConfigText), kExpertConfigText));
    }
    const Value::Array* interfaces = optionalArray(s.get(kInterfaceList), kInterfaceList);

    std::string text;
    text.reserve(estimatedSize(interfaces));
    appendComment("Allow Loopback", text);
    // The fixed rules use numbers 1000–1006, below the first block at 2000.
    text += "add 1000 allow ip from any to any via lo*\n";
    appendComment("Allow packets from existing connections", text);
    if (KWRunningOnJaguar) {
        appendComment("Check Dynamic Rules Table", text);
        text += "add 1003 check-state\n";
    } else {
        text += "add 1004 allow tcp from any to any established\n";
    }
    text += "add 1005 allow all from any to any frag\n";
    appendComment("Allow Essential ICMP Traffic", text);
    text += "add 1006 allow icmp from any to any icmptype 0,3,4,11,12,13,14\n";

    if (interfaces != nullptr) {
        std::int64_t first = kFirstBlockNumber;
        // first advances for every entry, including skipped or disabled ones, so an interface's
        // numbers depend only on its position. findRuleNumberOverflow uses the same formula.
        for (size_t i = 0; i < interfaces->size(); ++i, first += kBlockSize) {
            const Value& interface = (*interfaces)[i];
            // The check runs before the block is appended, so a failing interface adds no rules.
            // Non-dictionary entries go unchecked to appendFirewallRules, which handles their
            // kind.
            if (unsafe != nullptr && interface.isDictionary()) {
                if (auto problem = checkInterface(interface)) {
                    *unsafe = std::move(*problem).within(entryLocation(kInterfaceList, i)).message();
                    // The slot holds the message and the text is empty; the caller gets both.
                    return {};
                }
            }
            try {
                IPFWInterface::appendFirewallRules(interface, text, first);
            } catch (const SettingTypeError& e) {
                throw e.within(entryLocation(kInterfaceList, i));
            }
        }
    }
    // The NAT dictionary is checked only after every interface block has been built.
    if (unsafe != nullptr) {
        const Value* natConfig = s.get(kNatConfig);
        if (natConfig != nullptr && natConfig->isDictionary()) {
            if (auto problem = checkNatConfig(*natConfig)) {
                *unsafe = std::move(*problem).within(kNatConfig).message();
                return {};
            }
        }
    }
    return text;
}

} // namespace

CheckedRuleText checkedIpfwTextForSetting(const Value& setting)
{
    CheckedRuleText checked;
    // unsafe stays empty when no problem is found.
    checked.text = ruleText(setting, &checked.unsafe);
    return checked;
}

std::optional<std::string> findUnsafeRuleText(const Value& setting)
{
    // An expert setting's two files are its own texts, written as they are.
    if (!setting.isDictionary() || isExpert(setting)) {
        return std::nullopt;
    }
    // Runs the same checks in the same order as ruleText with a problem slot, but builds no rule
    // text.
    if (auto problem = checkEntries(setting, kInterfaceList, checkInterface)) {
        return problem->message();
    }
    const Value* natConfig = setting.get(kNatConfig);
    if (natConfig == nullptr || !natConfig->isDictionary()) {
        return std::nullopt;
    }
    if (auto problem = checkNatConfig(*natConfig)) {
        return std::move(*problem).within(kNatConfig).message();
    }
    return std::nullopt;
}

std::optional<std::string> findRuleNumberOverflow(const Value& setting)
{
    if (!setting.isDictionary() || isExpert(setting)) {
        return std::nullopt;
    }
    const Value* list = setting.get(kInterfaceList);
    if (list == nullptr || !list->isArray()) {
        return std::nullopt;
    }
    const auto& interfaces = *list->array();
    for (size_t i = 0; i < interfaces.size(); ++i) {
        const Value& interface = interfaces[i];
        // A disabled interface is skipped, but it still uses up its block position through i.
        if (!interface.isDictionary() || integerOf(interface, kEnableFirewall) <= 0) {
            continue;
        }
        // Index 3 with 9 numbered rules gives first = 5000 and last = 5000 + 9 + 50000 + 1 =
        // 55010; the +1 is the second default rule. From index 14 on, first = 16000 overflows even
        // with no rules: 16000 + 50001 = 66001 > 65534.
        const std::int64_t first = kFirstBlockNumber + kBlockSize * static_cast<std::int64_t>(i);
        const std::int64_t last = first + numberedRules(interface) + kDefaultRuleOffset + 1;
        if (last > kHighestRuleNumber) {
            return entryLocation(kInterfaceList, i) + ": its rules would be numbered up to " + std::to_string(last) +
                   ", past " + std::to_string(kHighestRuleNumber) +
                   ", the highest rule number ipfw takes (each interface's block starts 1,000 numbers after the "
                   "previous one)";
        }
    }
    return std::nullopt;
}

} // namespace kw
