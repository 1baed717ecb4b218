#pragma once

#include "RuleRateTracker.h"

#include <QIdentityProxyModel>

namespace kw::app {

class RuleTableModel;

// The monitor's rule table as shown: the rule model with each rule's packet rate since the
// last refresh added to its tool tip.
class RuleRateModel : public QIdentityProxyModel {
    Q_OBJECT
public:
    explicit RuleRateModel(QObject* parent = nullptr);

    void setTracker(const RuleRateTracker* tracker) { m_tracker = tracker; }
    // The rate text of a row: "12.5 packets/s since the last refresh", or why there is none.
    QString rateText(int row) const;

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    const RuleRateTracker* m_tracker = nullptr;
};

} // namespace kw::app
