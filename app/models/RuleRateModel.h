#pragma once

#include "RuleRateTracker.h"

#include <QIdentityProxyModel>

namespace kw::app {

class RuleTableModel;

// The monitor's rule table as shown: the rule model with one more column, each rule's packet
// rate since the last refresh, which every cell's tool tip also tells.
class RuleRateModel : public QIdentityProxyModel {
    Q_OBJECT
public:
    explicit RuleRateModel(QObject* parent = nullptr);

    // The added column, after the rule model's own.
    int rateColumn() const;

    void setTracker(const RuleRateTracker* tracker) { m_tracker = tracker; }
    // The rate text of a row: "12.5 packets/s since the last refresh", or why there is none.
    QString rateText(int row) const;

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex sibling(int row, int column, const QModelIndex& index) const override;
    QModelIndex mapToSource(const QModelIndex& proxyIndex) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    const RuleRateTracker* m_tracker = nullptr;
};

} // namespace kw::app
