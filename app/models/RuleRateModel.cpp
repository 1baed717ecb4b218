#include "RuleRateModel.h"

namespace kw::app {

RuleRateModel::RuleRateModel(QObject* parent)
    : QIdentityProxyModel(parent)
{
}

QString RuleRateModel::rateText(int row) const
{
    if (m_tracker == nullptr || row < 0) {
        return {};
    }
    const std::optional<double> rate = m_tracker->rateAt(static_cast<std::size_t>(row));
    if (!rate) {
        return tr("No rate yet: it shows from the second refresh on, and not after the counter was reset.");
    }
    return tr("%1 since the last refresh").arg(QString::fromStdString(RuleRateTracker::rateText(*rate)));
}

QVariant RuleRateModel::data(const QModelIndex& index, int role) const
{
    QVariant value = QIdentityProxyModel::data(index, role);
    if (role == Qt::ToolTipRole && index.isValid()) {
        const QString rate = rateText(index.row());
        const QString text = value.toString();
        return text.isEmpty() ? rate : text + QLatin1Char('\n') + rate;
    }
    return value;
}

} // namespace kw::app
