#pragma once

#include "models/RuleRateTracker.h"

#include <QWidget>

#include <vector>

class QChart;
class QLabel;
class QLineSeries;

namespace kw::app {

// The monitor's small chart of one rule's packet rate over the session.
class RuleRateChart : public QWidget {
    Q_OBJECT
public:
    explicit RuleRateChart(QWidget* parent = nullptr);

    // Times are seconds since the epoch.
    void showRule(const QString& title, const std::vector<RuleRateTracker::Point>& history);
    // No rule selected.
    void showNothing();

    QChart* chart() const { return m_chart; }
    QLineSeries* series() const { return m_series; }
    QString title() const;

private:
    QChart* m_chart;
    QLineSeries* m_series;
};

} // namespace kw::app
