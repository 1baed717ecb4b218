/*
 * Turns the assistant's answers and the chosen service rows into one setting and into a whole
 * settings document. setting() starts from the interface list of LocationServices and keeps the
 * stored setting's name and associated scset when the key already exists. On the external
 * interface it adds allow filters for the chosen services, enables the firewall and stores the
 * address answers. natConfig() builds the NAT record from a bundled template, and document() puts
 * the new setting into the stored settings under the answers' key.
 */
#include "AssistantSetting.h"

#include "LocationServices.h"
#include "ServiceChoiceModel.h"
#include "adapters/QuickFilters.h"
#include "adapters/Resources.h"
#include "adapters/SettingsStore.h"
#include "models/KeyValueSorting.h"

#include <algorithm>
#include <iterator>

namespace kw::app {

using namespace kw::keys;

namespace {

// The order number every filter of the assistant carries; generation renumbers them.
constexpr std::int64_t kAssistantOrderNumber = 2000;

} // namespace

AssistantSetting::AssistantSetting(AssistantAnswers answers, Value::Array serviceRows)
    : m_answers(std::move(answers))
    , m_serviceRows(std::move(serviceRows))
{}

std::optional<int> AssistantSetting::natdInterfaceSelector(const std::string& interfaceName)
{
    // A name's position in this table is the number stored in the numeric NATD selector: en0 gives
    // 0, pppoe0 gives 2, and any other name gives no number.
    static const char* const kSelectors[] = { "en0", "ppp0", "pppoe0", "en1" };
    for (int tag = 0; tag < static_cast<int>(std::size(kSelectors)); ++tag) {
        if (interfaceName == kSelectors[tag]) {
            return tag;
        }
    }
    return std::nullopt;
}

std::string AssistantSetting::destination() const
{
    // Only a fixed-address answer (addressType 1) with a non-empty address narrows the
    // destination; every other answer gives any.
    return m_answers.addressType == 1 && !m_answers.fixedAddress.empty() ? m_answers.fixedAddress
                                                                          : std::string("any");
}

void AssistantSetting::addAllowRules(Value& interface) const
{
    const std::string host = destination();
    Value::Array filters;
    if (const Value* list = interface.get(kFilterList); list != nullptr && list->array() != nullptr) {
        filters = *list->array();
    }
    // Adds one allow filter, from anywhere to this computer, for each row whose value is positive;
    // rows with zero or no value are skipped. The new filters follow the interface's existing
    // ones, all with the same order number.
    for (const Value& row : m_serviceRows) {
        if (integerValueOf(row.get(ServiceChoiceModel::kValue)) <= 0) {
            continue;
        }
        Value filter(Value::Dictionary {});
        filter.set(ServiceFilterAction, Value("allow"));
        filter.set(ServiceFilterSrcHost, Value("any"));
        filter.set(ServiceFilterSrcHostType, Value::integer(kHostInternet));
        filter.set(ServiceFilterDstHost, Value(host));
        filter.set(ServiceFilterDstHostType, Value::integer(kHostMyComputer));
        filter.set(ServiceFilterLabel, Value(stringValueOf(row.get(ServiceChoiceModel::kName))));
        filter.set(ServiceFilterPort, Value(stringValueOf(row.get(ServiceChoiceModel::kPort))));
        filter.set(ServiceFilterProtocol, Value(stringValueOf(row.get(ServiceChoiceModel::kProtocol))));
        filter.set(ServiceFilterIPOptions, Value(""));
        filter.set(ServiceFilterOrderNumber, Value::integer(kAssistantOrderNumber));
        filter.set(ServiceFilterShouldLog, Value::integer(0));
        filters.push_back(std::move(filter));
    }
    interface.set(kFilterList, Value(std::move(filters)));
}

Value AssistantSetting::setting(const SettingsDocument& current) const
{
    Value::Array interfaces = LocationServices::interfaceList();
    const Value* stored = current.settingForKey(m_answers.settingKey);

    Value result(Value::Dictionary {});
    result.set(kConfigMode, Value::integer(0));
    // A new key, or a stored setting with an empty name, gets the default name.
    const std::string storedName = stored != nullptr ? stringValueOf(stored->get(kSettingName)) : std::string();
    result.set(kSettingName, Value(storedName.empty() ? std::string(kDefaultKey) : storedName));
    if (const Value* scset = stored != nullptr ? stored->get(kAssociatedScset) : nullptr) {
        result.set(kAssociatedScset, *scset);
    }
    result.set(kExpertConfigEdit, Value::integer(0));
    result.set(kExpertConfigText, Value(""));
    result.set(kNatdExpertText, Value(""));

    // When the external interface is not in the interface list, no interface gets filters or an
    // enabled firewall, though the NAT record below still names it.
    if (const auto& external = m_answers.externalInterface) {
        if (const Value* entry = KeyValueSorting::objectWithValue(interfaces, Value(*external), kInterfaceName)) {
            Value configured = *entry;
            addAllowRules(configured);
            configured.set(kEnableFirewall, Value::integer(1));
            configured.set(kIpHostAddressType, Value::integer(m_answers.addressType));
            configured.set(kIpHostAddress, Value(m_answers.fixedAddress));
            KeyValueSorting::updateObject(interfaces, std::move(configured), Value(*external), kInterfaceName);
        }
    }
    result.set(kInterfaceList, Value(std::move(interfaces)));
    result.set(kNatConfig, natConfig());
    return result;
}

Value AssistantSetting::natConfig() const
{
    const auto& external = m_answers.externalInterface;
    // A missing template, or one that is not a dictionary, is replaced by an empty dictionary, so
    // nat is a dictionary when its record is taken below.
    Value nat = Resources::propertyList(QStringLiteral("NatDefaults"));
    if (!nat.isDictionary()) {
        nat = Value(Value::Dictionary {});
    }
    Value::Array templateGateways;
    if (const Value* list = nat.get(kGateways); list != nullptr && list->array() != nullptr) {
        templateGateways = *list->array();
    }
    // Each gateway starts from the template's, so its other values (allowing the local network)
    // come along.
    Value outside = templateGateways.size() > 0 ? templateGateways[0] : Value(Value::Dictionary {});
    // Whatever the template held, the outside gateway gets an empty port map list and the default
    // gateway text as its address.
    outside.set(kPortmapList, Value(Value::Array {}));
    outside.set(kNatGatewayIp, Value(kDefaultGatewayText));
    if (external) {
        outside.set(kNatInterface, Value(*external));
    } else if (Value::Dictionary* record = outside.dictionary()) {
        record->erase(kNatInterface);
    }
    outside.set(kNatGatewayExternal, Value::integer(1));

    // The second template gateway, when there is one, seeds the inside gateway. Its address is the
    // local address answer, or the default local gateway when that answer is empty.
    Value inside = templateGateways.size() > 1 ? templateGateways[1] : Value(Value::Dictionary {});
    inside.set(kNatGatewayIp, Value(m_answers.localAddress.empty() ? std::string(kDefaultLocalGateway)
                                                                    : m_answers.localAddress));
    if (m_answers.localInterface) {
        inside.set(kNatInterface, Value(*m_answers.localInterface));
    } else if (Value::Dictionary* record = inside.dictionary()) {
        record->erase(kNatInterface);
    }
    inside.set(kNatGatewayExternal, Value::integer(0));
    nat.set(kGateways, Value(Value::Array { std::move(outside), std::move(inside) }));

    // The shared interface goes where every reader takes a name from: NATD_INTERFACENAME, which
    // wins over the older NATD_INTERFACE. That selector is a number, so it gets the number of the
    // same interface when the interface has one, and is left out otherwise (a template's 0
    // would name en0 to a reader that knows only the number).
    Value::Dictionary& natRecord = *nat.dictionary();
    natRecord.erase(kNatdInterfaceName);
    natRecord.erase(kNatdInterface);
    if (external) {
        nat.set(kNatdInterfaceName, Value(*external));
        if (const auto selector = natdInterfaceSelector(*external)) {
            nat.set(kNatdInterface, Value::integer(*selector));
        }
    }
    // The dynamic-address flag is 1 only when the address-type answer is 0, and 0 for every other
    // answer.
    nat.set(kNatDynAddress, Value::integer(m_answers.addressType == 0 ? 1 : 0));
    nat.set(kNatdStartup, Value::integer(m_answers.natdAtStartup ? 1 : 0));
    return nat;
}

Value AssistantSetting::document(const SettingsDocument& current) const
{
    // Every stored setting is kept; only the entry under the answers' key is replaced or added.
    Value::Dictionary stored = current.storedSettings();
    stored[m_answers.settingKey] = setting(current);
    Value result = SettingsStore::documentWith(std::move(stored), m_answers.settingKey);
    // Logging is switched on in every document the assistant writes.
    result.set(kEnableLogging, Value::integer(1));
    // The new key becomes the default configuration only when the current document has none;
    // otherwise the result keeps whatever documentWith gave it.
    if (current.valueForKey(kDefaultConfiguration) == nullptr) {
        result.set(kDefaultConfiguration, Value(m_answers.settingKey));
    }
    return result;
}

} // namespace kw::app
