#pragma once

#include "TrafficAreas.h"
#include "TrafficSummary.h"

#include <QThreadPool>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QChart;
class QChartView;
class QComboBox;
class QGraphicsItem;
class QLabel;

namespace Ui {
class TrafficView;
}

namespace kw::app {

class TrafficAreasItem;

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
    // Shows the summary in turns of the event loop (the entries chart, then each top chart),
    // so that none holds the window long; summaryShown follows the last. A newer summary or
    // problem supersedes turns still waiting. For many periods the entries chart's areas are
    // painted into an image on a thread of its own (again whenever the chart's plot area
    // changes), and summaryShown waits for it too; areas made beforehand (TrafficAreas::stack
    // of the same summary) save their arithmetic here.
    void showSummary(const TrafficSummary& summary, const QString& searchText,
                     std::shared_ptr<const TrafficAreas> areas = {});
    // Shows the reason and empty charts; an empty problem shows "no entries". Emits
    // summaryShown at once.
    void showNothing(const QString& problem);
    // Whether a turn of a summary or a painting of its areas (after a new summary, or for a
    // plot area of a new size) is still waiting.
    bool isShowing() const { return m_showing || m_paintQueued || m_painting; }
    // The areas of the entries chart as they are painted now (none while bars are shown).
    std::shared_ptr<const TrafficAreas> shownAreas() const { return m_areasPainting.areas; }
    // What shows them in the entries chart: an item of its own, over the chart's empty series.
    QGraphicsItem* areasItem() const;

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
    void showActivityAreas(const TrafficSummary& summary, std::shared_ptr<const TrafficAreas> areas);
    // Paints the areas for the chart's plot area as it is laid out now, off the GUI thread.
    void paintAreas();
    void areasPainted(std::uint64_t generation, const QImage& image, const QRectF& plotArea);
    void forgetAreas();
    // Emits summaryShown once the top charts and the areas are both shown.
    void finishShowing();

    std::unique_ptr<Ui::TrafficView> m_ui;
    ServiceNamer m_serviceName;
    QComboBox* m_setMenu = nullptr;
    QComboBox* m_periodMenu = nullptr;
    QLabel* m_summaryLabel = nullptr;
    QChart* m_activityChart = nullptr;
    QChart* m_sourcesChart = nullptr;
    QChart* m_portsChart = nullptr;
    TrafficAreasItem* m_areasItem = nullptr; // owned by the entries chart
    TrafficAreasPainting m_areasPainting;    // what the areas are painted of now
    std::uint64_t m_generation = 0;          // counts what was asked to be shown
    std::uint64_t m_paintGeneration = 0;     // counts the paintings of areas asked for
    bool m_showing = false;
    bool m_topsWaiting = false;
    bool m_areasWaiting = false;
    bool m_paintQueued = false;
    bool m_painting = false; // a painting runs whose image is awaited
    // Paints the areas, one painting at a time; waited for before the view goes.
    QThreadPool m_painters;
};

} // namespace kw::app
