#pragma once

// The checks a window runs on what the user typed before it goes into a setting or a rule: the
// same functions wallctl's rule generator uses, taking the text as the field holds it.
#include "fields/FieldChecks.h"

#include <QString>

#include <optional>

namespace kw::app {

using kw::FieldFault;
using kw::FieldRules;

inline FieldFault fieldFault(const QString& text, FieldRules rules = {})
{
    return kw::fieldFault(text.toStdString(), rules);
}

// The message for a field that holds a control character (tabs and line breaks included) or
// the comment sign; none when it is clean.
inline std::optional<QString> unsafeFieldText(const QString& text)
{
    if (auto problem = kw::unsafeFieldText(text.toStdString())) {
        return QString::fromStdString(*problem);
    }
    return std::nullopt;
}

// The message when the text is not an IPv4 address (or, with allowNetwork, a CIDR network)
// that the packet filter and natd take; none when it is one.
inline std::optional<QString> addressProblem(const QString& text, bool allowNetwork)
{
    if (auto problem = kw::addressProblem(text.toStdString(), allowNetwork)) {
        return QString::fromStdString(*problem);
    }
    return std::nullopt;
}

// A port as a field holds it: decimal digits only, 1 to 65535. None for anything else.
inline std::optional<int> portNumber(const QString& text)
{
    return kw::portNumber(text.toStdString());
}

} // namespace kw::app
