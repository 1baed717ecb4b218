/*
 * Reads the current network location's services through KWLocation and KWService for the setup
 * assistant. interfaceList copies the last entry of the InterfaceDefaults resource once per
 * service that has a device, setting its label and name. The other functions read the current
 * service's device and fixed address, or describe every service in one line of text. Nothing is
 * cached, so each call reflects the location at the time of the call.
 */
#include "LocationServices.h"

#include "adapters/Network.h"
#include "adapters/Resources.h"

#include <QObject>

namespace kw::app {

using namespace kw::keys;

Value::Array LocationServices::interfaceList()
{
    // An empty dictionary is the template when the resource has no array, or an empty one.
    Value templateInterface(Value::Dictionary {});
    if (const Value::Array* defaults = Resources::propertyList(QStringLiteral("InterfaceDefaults")).array();
        defaults != nullptr && !defaults->empty()) {
        templateInterface = defaults->back();
    }
    Value::Array interfaces;
    for (const KWService& service : KWLocation::currentLocation().services()) {
        const auto device = service.deviceName();
        // A service without a device has no interface the rules could name.
        if (!device || device->empty()) {
            continue;
        }
        Value interface = templateInterface;
        // Example: a service named "Ethernet" on "en0" gets the label "Ethernet" and the name
        // "en0"; an unnamed service gets "en0" as both.
        interface.set(kInterfaceLabel, Value(service.name().value_or(*device)));
        interface.set(kInterfaceName, Value(*device));
        interfaces.push_back(std::move(interface));
    }
    return interfaces;
}

std::optional<std::string> LocationServices::currentDevice()
{
    if (const auto service = KWService::currentService()) {
        return service->deviceName();
    }
    return std::nullopt;
}

std::optional<std::string> LocationServices::currentFixedAddress()
{
    const auto service = KWService::currentService();
    if (!service || !service->hasStaticAddress()) {
        return std::nullopt;
    }
    // A fixed service whose address list is missing or empty yields an empty string rather than
    // none, so the caller still switches to fixed addressing.
    if (const auto addresses = service->IPAddresses(); addresses && !addresses->empty()) {
        return addresses->front();
    }
    return std::string();
}

QStringList LocationServices::describe()
{
    QStringList lines;
    for (const KWService& service : KWLocation::currentLocation().services()) {
        // Example: a service with no name and no device begins "? (-): ", and an automatic one
        // ends with its config method, or "-" when it has none.
        QString line = QStringLiteral("%1 (%2): ")
                           .arg(QString::fromStdString(service.name().value_or("?")),
                                QString::fromStdString(service.deviceName().value_or("-")));
        if (service.hasStaticAddress()) {
            QStringList addresses;
            for (const std::string& address : service.IPAddresses().value_or(std::vector<std::string> {})) {
                addresses << QString::fromStdString(address);
            }
            line += QObject::tr("fixed address %1").arg(addresses.join(QStringLiteral(", ")));
        } else {
            line += QObject::tr("address assigned automatically (%1)")
                        .arg(QString::fromStdString(service.configMethod().value_or("-")));
        }
        lines << line;
    }
    return lines;
}

} // namespace kw::app
