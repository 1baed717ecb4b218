#pragma once

// Readers of filter and interface dictionaries and helpers of the radio groups, shared by the
// quick panel and its two sheets.

#include "adapters/Document.h"
#include "adapters/Resources.h"
#include "widgets/SheetResult.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QString>

#include <algorithm>
#include <cstdint>

namespace kw::app::quick {

using app::kSheetOk;

inline QString textOf(const Value& record, const char* key)
{
    return QString::fromStdString(stringValueOf(record.get(key)));
}

inline std::int64_t integerOf(const Value& record, const char* key)
{
    return integerValueOf(record.get(key));
}

// Checks the group's button with the tag; a tag no button has leaves the group as it is.
inline void selectTag(QButtonGroup* group, int tag)
{
    if (QAbstractButton* button = group->button(tag)) {
        button->setChecked(true);
    }
}

// The tag of the checked button; 0 when none is checked.
inline int checkedTag(const QButtonGroup* group)
{
    return std::max(group->checkedId(), 0);
}

// The tag a fresh group holds after selectTag(group, tag): only its buttons' tags (0 and 1) are
// taken, anything else leaves the group's first choice.
inline std::int64_t selectedTag(int tag, std::int64_t initial)
{
    return tag == 0 || tag == 1 ? tag : initial;
}

// An explanation from the "FirewallLabels" strings table.
inline QString firewallLabel(const char* key)
{
    return Resources::localizedString(QStringLiteral("FirewallLabels"), QString::fromLatin1(key));
}

} // namespace kw::app::quick
