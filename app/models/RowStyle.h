#pragma once

#include <QColor>
#include <QFont>
#include <QVariant>

namespace kw::app {

// The look of a plain table row, the same in every table model: the row's background, black
// text and the model's font. Invalid for any other role, so a model answers its own roles and
// hands the rest here.
inline QVariant rowStyleData(int role, const QColor& background, const QFont& font)
{
    switch (role) {
    case Qt::BackgroundRole:
        return background;
    case Qt::ForegroundRole:
        return QColor(Qt::black);
    case Qt::FontRole:
        return font;
    default:
        return {};
    }
}

} // namespace kw::app
