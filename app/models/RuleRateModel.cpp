/*
 * Wraps a rule table model as an identity proxy and appends one column after the source's last.
 * That column has no source cells: index creates its indexes directly, mapToSource turns them into
 * an invalid index, and data answers them from the RuleRateTracker given to setTracker, read by
 * row number. The tracker is held by raw pointer and not owned. Rates line up with rows only when
 * the tracker was updated from the same listing the source shows.
 */
#include "RuleRateModel.h"

namespace kw::app {

RuleRateModel::RuleRateModel(QObject* parent)
    : QIdentityProxyModel(parent)
{}

QString RuleRateModel::rateText(int row) const
{
    // With no tracker or a negative row, the rate text is empty.
    if (m_tracker == nullptr || row < 0) {
        return {};
    }
    const std::optional<double> rate = m_tracker->rateAt(static_cast<std::size_t>(row));
    if (!rate) {
        // Also reached for a row past the tracker's last listing.
        return tr("No rate yet: it shows from the second refresh on, and not after the counter was reset.");
    }
    return tr("%1 since the last refresh").arg(QString::fromStdString(RuleRateTracker::rateText(*rate)));
}

int RuleRateModel::rateColumn() const
{
    // With ten source columns, for example, the rate column is column 10.
    return sourceModel() != nullptr ? sourceModel()->columnCount() : 0;
}

int RuleRateModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() || sourceModel() == nullptr ? 0 : rateColumn() + 1;
}

QModelIndex RuleRateModel::index(int row, int column, const QModelIndex& parent) const
{
    // The base index would ask the source for a column it lacks and get an invalid index back, so
    // the rate cells are created here.
    if (column == rateColumn() && !parent.isValid() && row >= 0 && row < rowCount()) {
        return createIndex(row, column);
    }
    return QIdentityProxyModel::index(row, column, parent);
}

QModelIndex RuleRateModel::sibling(int row, int column, const QModelIndex& idx) const
{
    // Routed through index, so a sibling in the rate column is created here too.
    return index(row, column, idx.parent());
}

QModelIndex RuleRateModel::mapToSource(const QModelIndex& proxyIndex) const
{
    if (proxyIndex.isValid() && proxyIndex.column() == rateColumn()) {
        // The source is never asked about the rate column.
        return {};
    }
    return QIdentityProxyModel::mapToSource(proxyIndex);
}

Qt::ItemFlags RuleRateModel::flags(const QModelIndex& index) const
{
    if (index.isValid() && index.column() == rateColumn()) {
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    }
    return QIdentityProxyModel::flags(index);
}

QVariant RuleRateModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && section == rateColumn()) {
        if (role == Qt::DisplayRole) {
            return tr("Packets/s");
        }
        if (role == Qt::ToolTipRole) {
            return tr("Packets per second since the last refresh");
        }
        return {};
    }
    return QIdentityProxyModel::headerData(section, orientation, role);
}

QVariant RuleRateModel::data(const QModelIndex& index, int role) const
{
    if (index.isValid() && index.column() == rateColumn()) {
        if (role == Qt::DisplayRole) {
            const auto rate = m_tracker != nullptr ? m_tracker->rateAt(static_cast<std::size_t>(index.row()))
                                                   : std::optional<double>();
            // An en dash stands in the cell until the rule has a rate.
            return rate ? QString::fromStdString(RuleRateTracker::rateNumberText(*rate)) : QStringLiteral("–");
        }
        if (role == Qt::ToolTipRole) {
            return rateText(index.row());
        }
        if (role == Qt::TextAlignmentRole) {
            return QVariant(Qt::AlignRight | Qt::AlignVCenter);
        }
        // The row's look (font, colours) as its other cells have it.
        if (role == Qt::FontRole || role == Qt::ForegroundRole || role == Qt::BackgroundRole) {
            // Column 0 of the same row supplies the style, so the rate cell follows the row's font
            // and alternating background.
            return QIdentityProxyModel::data(QIdentityProxyModel::index(index.row(), 0), role);
        }
        return {};
    }
    QVariant value = QIdentityProxyModel::data(index, role);
    // Each source cell's tool tip gains the rate on a new line, such as "12.5 packets/s since the
    // last refresh".
    if (role == Qt::ToolTipRole && index.isValid()) {
        const QString rate = rateText(index.row());
        const QString text = value.toString();
        return text.isEmpty() ? rate : text + QLatin1Char('\n') + rate;
    }
    return value;
}

} // namespace kw::app
