#pragma once

#include "adapters/Document.h"

#include <QString>

#include <cstdint>

namespace kw::app::sharing {

// Reading the records of the sharing dictionary (gateways and their port maps) as the page and
// its sheets show them: a missing key reads as 0 or as empty text.
inline std::int64_t integerOf(const Value::Dictionary& record, const char* key)
{
    const auto it = record.find(key);
    return it == record.end() ? 0 : it->second.integerValue();
}

inline QString textOf(const Value::Dictionary& record, const char* key)
{
    const auto it = record.find(key);
    return it == record.end() ? QString() : QString::fromStdString(it->second.stringValue());
}

// Dial-up links: they get their address from the other end and never face the local network.
inline bool isDialUp(const QString& interfaceName)
{
    return interfaceName == QLatin1String("ppp0") || interfaceName == QLatin1String("pppoe0");
}

} // namespace kw::app::sharing
