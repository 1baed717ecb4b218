/*
 * Builds the quick panel's filter table on ArrayTableDataSource. The constructor registers the
 * seven column identifiers and titles from kColumns, makes the model its own delegate and sets one
 * drag flavor for both dragging and dropping. For each column name, the data source asks the
 * delegate whether to compute the cell. columnNamed maps the name back to a Column, and
 * customValueForColumnName builds the cell from the row's filter dictionary through hostCell,
 * serviceCell and allows. Options is not computed here and keeps the data source's own value.
 */
#include "FilterTableModel.h"

#include "adapters/Resources.h"
#include "rules/ServiceFilter.h"

#include <QColor>
#include <QStringList>

namespace kw::app {

namespace {

// identifier is the name the data source knows the column by; title goes through tr in the
// constructor; width is what initialWidth hands out.
struct ColumnInfo {
    const char* identifier;
    const char* title;
    int width;
};

// Entries must stay in Column's order, because columnNamed and initialWidth index this table by
// the enum value; the static_assert below checks only the count.
constexpr ColumnInfo kColumns[] = {
    { "ruleNo", "No.", 48 },           { "ruleAction", "Action", 50 }, { "ruleServiceName", "Service", 220 },
    { "ruleSourceHost", "From", 130 }, { "directionArrow", "", 28 },   { "ruleDestHost", "To", 140 },
    { "ruleOptions", "Options", 120 },
};
static_assert(std::size(kColumns) == FilterTableModel::ColumnCount);

QString text(const Value& record, const char* key)
{
    return QString::fromStdString(stringValueOf(record.get(key)));
}

// A host cell: the kind of host (or the typed one) over its port.
QString hostCell(const Value& filter, bool sourceEnd)
{
    // Example: a source host type of kHostMyComputer with an empty source port gives "My
    // Computer\nSrc Port: Any". Any other type falls back to the typed host text.
    const std::int64_t type =
        integerValueOf(filter.get(sourceEnd ? ServiceFilterSrcHostType : ServiceFilterDstHostType));
    const QString host = type == kHostMyComputer ? QStringLiteral("My Computer")
                         : type == kHostInternet
                             ? QStringLiteral("The Internet")
                             : text(filter, sourceEnd ? ServiceFilterSrcHost : ServiceFilterDstHost);
    // The destination end reads ServiceFilterPort, the same port that serviceCell shows.
    const QString port = text(filter, sourceEnd ? ServiceFilterSourcePort : ServiceFilterPort);
    return host + (sourceEnd ? QStringLiteral("\nSrc Port: %1") : QStringLiteral("\nDst Port: %1"))
                      .arg(port.isEmpty() ? QStringLiteral("Any") : port);
}

// The service cell: the service's name over its port and protocol.
QString serviceCell(const Value& filter)
{
    // A filter without a label is named "Custom Filter". One labelled kCustomServiceLabel shows
    // its own custom label instead, when it has one.
    QString name =
        filter.get(ServiceFilterLabel) == nullptr ? QStringLiteral("Custom Filter") : text(filter, ServiceFilterLabel);
    if (name == QLatin1String(kCustomServiceLabel) && filter.get(ServiceFilterCustomLabel) != nullptr) {
        name = text(filter, ServiceFilterCustomLabel);
    }
    const QString port = text(filter, ServiceFilterPort);
    const QString protocol = text(filter, ServiceFilterProtocol);
    // Only tcp and udp carry a port: port "80" with protocol "tcp" gives "Port: 80", while the
    // same port with "icmp" gives "Port: All Ports".
    const bool ports = !port.isEmpty() && (protocol == QLatin1String("tcp") || protocol == QLatin1String("udp"));
    return name + QStringLiteral("\n") +
           (ports ? QStringLiteral("Port: %1").arg(port) : QStringLiteral("Port: All Ports")) +
           QStringLiteral("  Protocol: %1 ").arg(protocol);
}

// Any action other than exactly "allow" counts as deny, both for the action image and for the
// accessible text.
bool allows(const Value& filter)
{
    return text(filter, ServiceFilterAction) == QLatin1String("allow");
}

} // namespace

FilterTableModel::FilterTableModel(QObject* parent)
    : ArrayTableDataSource(parent)
{
    QStringList columns;
    QStringList titles;
    for (const ColumnInfo& column : kColumns) {
        columns << QString::fromLatin1(column.identifier);
        titles << tr(column.title);
    }
    setColumns(columns, titles);
    // The data source asks this model, through the three private overrides, which cells it
    // computes and what they hold.
    setDelegate(this);
    setRowColours(QColor(Qt::white), QColor(237, 243, 254));
    setDragFlavor(QString::fromLatin1(kDragFlavor));
    setAcceptFlavors({ QString::fromLatin1(kDragFlavor) });
    setAcceptDrops(true);
}

// A linear scan; the index found is the Column itself because kColumns follows the enum order. An
// unknown name gives nullopt.
std::optional<FilterTableModel::Column> FilterTableModel::columnNamed(const QString& name)
{
    for (int column = 0; column < ColumnCount; ++column) {
        if (name == QLatin1String(kColumns[column].identifier)) {
            return static_cast<Column>(column);
        }
    }
    return std::nullopt;
}

int FilterTableModel::initialWidth(Column column)
{
    // Out-of-range values, ColumnCount included, give 0 rather than reading past the table.
    return column >= 0 && column < ColumnCount ? kColumns[column].width : 0;
}

bool FilterTableModel::useCustomValueForColumnName(ArrayTableDataSource&, const QString& column)
{
    const std::optional<Column> known = columnNamed(column);
    // Every known column except Options is computed here; Options and unknown names keep the data
    // source's own value.
    return known && *known != Options;
}

QVariant FilterTableModel::customValueForColumnName(ArrayTableDataSource&, const QString& column, int row)
{
    const std::optional<Column> known = columnNamed(column);
    if (!known) {
        return {};
    }
    const Value filter = objectAtRow(row);
    switch (*known) {
    case Number:
        // Example: row 3 shows 3 * 10 + 1000 = 1030.
        return static_cast<int>(orderNumberOfRow(row));
    case Action:
        return Resources::image(allows(filter) ? QStringLiteral("allow") : QStringLiteral("deny"));
    case Direction:
        return Resources::image(QStringLiteral("arrow"));
    case Service:
        return serviceCell(filter);
    case Source:
        return hostCell(filter, true);
    case Destination:
        return hostCell(filter, false);
    // Options and ColumnCount are never claimed by useCustomValueForColumnName, so they fall
    // through to an empty value.
    case Options:
    case ColumnCount:
        break;
    }
    return {};
}

QString FilterTableModel::accessibleTextForColumnName(ArrayTableDataSource&, const QString& column, int row)
{
    const std::optional<Column> known = columnNamed(column);
    // A nullopt compares unequal to any Column. Only the two image columns get text, since their
    // cells show no words; every other column gives an empty string.
    if (known == Action) {
        return allows(objectAtRow(row)) ? tr("Allow") : tr("Deny");
    }
    if (known == Direction) {
        return tr("to");
    }
    return {};
}

} // namespace kw::app
