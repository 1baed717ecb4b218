#pragma once

#include "TrafficSummary.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QChart;
class QChartView;
class QComboBox;
class QLabel;

namespace Ui {
class TrafficView;
}

namespace kw::app {

// The log window's traffic tab: which set it follows and how it groups time, the entries per
// period stacked by action, and the ten busiest source hosts and destination ports.
class TrafficView : public QWidget {
    Q_OBJECT
public:
    // Names a port's service ("ssh"), or nothing.
    using ServiceNamer = std::function<std::optional<QString>(int)>;

    explicit TrafficView(ServiceNamer serviceName, QWidget* parent = nullptr);
    ~TrafficView() override;

    // The set followed: LogController::kCurrentTab or kArchiveTab.
    int followedSet() const;
    void setFollowedSet(int set);
    TrafficPeriod chosenPeriod() const;

    void showComputing();
    // Shows the summary in two turns of the event loop (the entries chart, then the two top
    // charts), so that neither holds the window long; summaryShown follows the second. A newer
    // summary or problem supersedes a second turn still waiting.
    void showSummary(const TrafficSummary& summary, const QString& searchText);
    // Shows the reason and empty charts; an empty problem shows "no entries". Emits
    // summaryShown at once.
    void showNothing(const QString& problem);
    // Whether the second turn of a summary is still waiting.
    bool isShowing() const { return m_showing; }

    QComboBox* setMenu() const { return m_setMenu; }
    QComboBox* periodMenu() const { return m_periodMenu; }
    QChart* activityChart() const { return m_activityChart; }
    QChart* sourcesChart() const { return m_sourcesChart; }
    QChart* portsChart() const { return m_portsChart; }
    QLabel* summaryLabel() const { return m_summaryLabel; }
    // "22 (ssh)", or the number alone without a known service.
    QString portLabel(int port) const;

signals:
    // The user chose another set or period.
    void choiceChanged();
    // What was asked for last (a summary or a problem) is shown whole.
    void summaryShown();

private:
    void clearCharts();
    // Entries per period stacked by action: as bars, or for many periods as areas.
    void showActivityBars(const TrafficSummary& summary);
    void showActivityAreas(const TrafficSummary& summary);

    std::unique_ptr<Ui::TrafficView> m_ui;
    ServiceNamer m_serviceName;
    QComboBox* m_setMenu = nullptr;
    QComboBox* m_periodMenu = nullptr;
    QLabel* m_summaryLabel = nullptr;
    QChart* m_activityChart = nullptr;
    QChart* m_sourcesChart = nullptr;
    QChart* m_portsChart = nullptr;
    std::uint64_t m_generation = 0; // counts what was asked to be shown
    bool m_showing = false;
};

} // namespace kw::app
