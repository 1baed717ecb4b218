#pragma once

#include "models/ArrayTableDataSource.h"

#include <cstdint>
#include <optional>

namespace kw::app {

// The quick panel's table of service filters: one filter dictionary per row, in the order their
// rules are generated. The number, action, service, host and arrow cells are computed from the
// filter; the options column shows the filter's own "ruleOptions" value. Rows are reordered by
// dragging them within the table.
class FilterTableModel : public ArrayTableDataSource, private ArrayDataSourceDelegate {
    Q_OBJECT
public:
    enum Column { Number, Action, Service, Source, Direction, Destination, Options, ColumnCount };

    // The public drag type of the rows; the table takes drops of this type only.
    static constexpr const char* kDragFlavor = "IPFWRulePasteboardType";

    explicit FilterTableModel(QObject* parent = nullptr);

    // The column whose identifier is name (the key its cells are known by).
    static std::optional<Column> columnNamed(const QString& name);
    // The width the panel's table gives a column at first.
    static int initialWidth(Column column);
    // The number a row's filter is shown with and stored under: its place, in tens from 1000.
    static std::int64_t orderNumberOfRow(int row) { return std::int64_t { row } * 10 + 1000; }

private:
    bool useCustomValueForColumnName(ArrayTableDataSource& source, const QString& column) override;
    QVariant customValueForColumnName(ArrayTableDataSource& source, const QString& column, int row) override;
    QString accessibleTextForColumnName(ArrayTableDataSource& source, const QString& column, int row) override;
};

} // namespace kw::app
