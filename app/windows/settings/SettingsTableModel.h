#pragma once

#include "adapters/Document.h"

#include <QAbstractTableModel>

#include <optional>
#include <string>
#include <vector>

namespace kw::app {

// The stored settings window's table: one row per stored setting, in the order in which the
// document lists its keys (the order "wallctl list" prints and its indexes count), with its
// name, its kind and whether it is active or loaded at startup.
class SettingsTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { SettingNameColumn, SettingTypeColumn, SettingStateColumn, ColumnCount };

    using QAbstractTableModel::QAbstractTableModel;

    void setSettings(Value::Dictionary settings, std::string currentKey, std::string defaultKey);
    const Value::Dictionary& settings() const { return m_settings; }
    const std::vector<std::string>& keys() const { return m_keys; }
    // The key of a row; none outside the table.
    std::optional<std::string> keyAtRow(int row) const;
    int rowOfKey(const std::string& key) const;

    // "Quick" for CONFIG_MODE 0 (or absent), "Expert" for 2, empty otherwise.
    static QString typeText(const Value& setting);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    Value::Dictionary m_settings;
    std::vector<std::string> m_keys;
    std::string m_currentKey;
    std::string m_defaultKey;
};

} // namespace kw::app
