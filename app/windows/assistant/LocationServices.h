#pragma once

#include "adapters/Document.h"

#include <QStringList>

#include <optional>
#include <string>

namespace kw::app {

// The network services of the current location, as the setup assistant offers them: as the
// interfaces of a setting, as the interface and address it starts from, and in words.
class LocationServices {
public:
    // One copy of the interface template (the last element of "InterfaceDefaults") per service
    // that has a device, named after the device and labelled with the service's name.
    static Value::Array interfaceList();
    // The device of the current service; none without one.
    static std::optional<std::string> currentDevice();
    // The current service's fixed address: none when its address is assigned automatically (or
    // there is no current service), empty when it is fixed but names no address.
    static std::optional<std::string> currentFixedAddress();
    // One line per service: its name, its device and how it gets its address.
    static QStringList describe();
};

} // namespace kw::app
