/*
 * Presents the stored settings as a three-column table model for a view. setSettings replaces the
 * dictionary together with the active and default keys, and rebuilds the row-to-key list inside a
 * model reset. Every row lookup goes through that list, so row order is the dictionary's iteration
 * order. data shows the name, the type derived from the config mode, and the state in words, and
 * draws the active row blue and the default row bold.
 */
#include "SettingsTableModel.h"

#include <QColor>
#include <QFont>

namespace kw::app {

using namespace kw::keys;

void SettingsTableModel::setSettings(Value::Dictionary settings, std::string currentKey, std::string defaultKey)
{
    beginResetModel();
    m_settings = std::move(settings);
    m_currentKey = std::move(currentKey);
    m_defaultKey = std::move(defaultKey);
    // m_keys is rebuilt between beginResetModel and endResetModel, so views never see rows out of
    // step with m_settings.
    m_keys.clear();
    for (const auto& [key, setting] : m_settings) {
        m_keys.push_back(key);
    }
    endResetModel();
}

std::optional<std::string> SettingsTableModel::keyAtRow(int row) const
{
    // Any row outside 0 to size-1 answers none, including the -1 row of an invalid index.
    if (row < 0 || row >= static_cast<int>(m_keys.size())) {
        return std::nullopt;
    }
    return m_keys[static_cast<std::size_t>(row)];
}

int SettingsTableModel::rowOfKey(const std::string& key) const
{
    // Linear search that answers -1 when the key is not listed.
    for (std::size_t row = 0; row < m_keys.size(); ++row) {
        if (m_keys[row] == key) {
            return static_cast<int>(row);
        }
    }
    return -1;
}

QString SettingsTableModel::typeText(const Value& setting)
{
    // Only modes 0 and 2 have a label; any other value leaves the Type cell empty.
    switch (integerValueOf(setting.get(kConfigMode))) {
    case 0:
        return QStringLiteral("Quick");
    case 2:
        return QStringLiteral("Expert");
    default:
        return {};
    }
}

int SettingsTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_keys.size());
}

int SettingsTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant SettingsTableModel::data(const QModelIndex& index, int role) const
{
    const auto key = keyAtRow(index.row());
    // An invalid index already fails keyAtRow. The at() below cannot throw, because every key in
    // m_keys came from m_settings.
    if (!key || !index.isValid()) {
        return {};
    }
    const Value& setting = m_settings.at(*key);
    switch (role) {
    case Qt::DisplayRole:
        if (index.column() == SettingNameColumn) {
            return QString::fromStdString(stringValueOf(setting.get(kSettingName)));
        }
        if (index.column() == SettingStateColumn) {
            // Said in words too: the colour and the weight alone reach neither a screen reader
            // nor everyone's eyes.
            QStringList state;
            if (*key == m_currentKey) {
                state << tr("Active");
            }
            if (*key == m_defaultKey) {
                state << tr("At startup");
            }
            // A setting that is both active and default reads "Active, At startup"; one that is
            // neither gives an empty cell.
            return state.join(QStringLiteral(", "));
        }
        // Any column other than name and state is shown as the type column.
        return typeText(setting);
    case Qt::ForegroundRole:
        // The active setting is drawn in blue.
        return *key == m_currentKey ? QColor(Qt::blue) : QColor(Qt::black);
    case Qt::FontRole:
        if (*key == m_defaultKey) {
            QFont font;
            font.setBold(true);
            return font;
        }
        return {};
    case Qt::ToolTipRole:
        // Shows the key rather than the name, so settings that share a name can still be told
        // apart. UserRole hands the same key to code.
        return QString::fromStdString(*key);
    case Qt::UserRole:
        return QString::fromStdString(*key);
    default:
        return {};
    }
}

QVariant SettingsTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal) {
        return {};
    }
    if (role == Qt::DisplayRole) {
        // Any section other than name and type is labelled State.
        return section == SettingNameColumn ? tr("Name") : section == SettingTypeColumn ? tr("Type") : tr("State");
    }
    if (role == Qt::UserRole) {
        // Fixed identifiers that stay the same under translation, unlike the DisplayRole labels.
        return section == SettingNameColumn   ? QStringLiteral("SETTING_NAME")
               : section == SettingTypeColumn ? QStringLiteral("SETTING_TYPE")
                                              : QStringLiteral("SETTING_STATE");
    }
    return {};
}

} // namespace kw::app
