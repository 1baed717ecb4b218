#pragma once

#include "adapters/Document.h"

#include <optional>
#include <string>

namespace kw::app {

class SettingsDocument;

// The answers on the setup assistant's pages that its setting is made from.
struct AssistantAnswers {
    // The key the setting is stored under.
    std::string settingKey;
    // The interface that faces the Internet; none when no item of the menu names one.
    std::optional<std::string> externalInterface;
    // How that interface gets its address: 0 assigned automatically, 1 fixed.
    int addressType = 0;
    // The fixed address as typed (without the blanks around it).
    std::string fixedAddress;
    // The local network's gateway address as typed; empty for the default one.
    std::string localAddress;
    // The interface that faces the local network; none when no item of the menu names one.
    std::optional<std::string> localInterface;
    // Whether IP sharing starts with the system.
    bool natdAtStartup = false;
};

// The complete quick setting the setup assistant writes, and the document it stores: the
// interfaces of the current network location with the firewall on for the external one and
// the checked services allowed there, IP sharing from the external interface to the local
// network, logging on, and the setting made current (and the default one when the store has
// none).
class AssistantSetting {
public:
    static constexpr const char* kDefaultKey = "Default";
    static constexpr const char* kDefaultLocalGateway = "192.168.1.1";

    // serviceRows: the rows of the assistant's service table.
    AssistantSetting(AssistantAnswers answers, Value::Array serviceRows);

    // The setting, keeping the stored name (and network set) of the setting it replaces.
    Value setting(const SettingsDocument& stored) const;
    // The document that stores the setting as the current one.
    Value document(const SettingsDocument& stored) const;

    // The filters of the checked services appended to the interface's FILTER_LIST, each letting
    // the Internet reach this computer ("any" of its addresses, or the fixed address).
    void addAllowRules(Value& interface) const;
    // The older NAT interface selector that names the interface (0 "en0", 1 "ppp0", 2 "pppoe0",
    // 3 "en1"); none for any other name.
    static std::optional<int> natdInterfaceSelector(const std::string& interfaceName);

private:
    // The host the allowed services are reached at: the fixed address when one is given.
    std::string destination() const;
    Value natConfig() const;

    AssistantAnswers m_answers;
    Value::Array m_serviceRows;
};

} // namespace kw::app
