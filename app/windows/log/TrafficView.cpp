#include "TrafficView.h"

#include "ui_TrafficView.h"

#include <QAreaSeries>
#include <QBarCategoryAxis>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QCoreApplication>
#include <QGraphicsItem>
#include <QHorizontalBarSeries>
#include <QLabel>
#include <QLineSeries>
#include <QLocale>
#include <QPainter>
#include <QSet>
#include <QStackedBarSeries>
#include <QValueAxis>

#include <algorithm>
#include <memory>

namespace kw::app {

namespace {

// The set menu's tags are the log window's tab numbers.
constexpr int kCurrentSet = 0;
constexpr int kArchiveSet = 1;
// Beyond this many periods the time labels would run into each other.
constexpr int kMaxTimeLabels = 120;
// Where the chart stacks its series: above the grid and the axes, below the legend.
constexpr qreal kSeriesZValue = 4;

QColor actionColor(const QString& kind, int index)
{
    static const std::pair<const char*, QColor> known[] = {
        { "Accept", QColor(0x3a, 0x9d, 0x4a) },  { "Allow", QColor(0x3a, 0x9d, 0x4a) },
        { "Deny", QColor(0xc8, 0x3c, 0x3c) },    { "Reset", QColor(0xe0, 0x6a, 0x3a) },
        { "Unreach", QColor(0xb8, 0x5a, 0x8a) }, { "Divert", QColor(0x3b, 0x74, 0xc4) },
        { "Forward", QColor(0xd0, 0x9a, 0x1e) }, { "Count", QColor(0x8a, 0x8a, 0x8a) },
        { "Skipto", QColor(0x7e, 0x55, 0xb8) },  { "Tee", QColor(0x2a, 0xa0, 0xa8) },
    };
    for (const auto& [name, color] : known) {
        if (kind == QLatin1String(name)) {
            return color;
        }
    }
    static const QColor others[] = { QColor(0x55, 0x6b, 0x2f), QColor(0x8b, 0x45, 0x13), QColor(0x46, 0x82, 0xb4),
                                     QColor(0x6a, 0x5a, 0xcd) };
    return others[index % 4];
}

QChart* makeChart(const QString& title)
{
    auto* chart = new QChart;
    chart->setTitle(title);
    chart->setAnimationOptions(QChart::NoAnimation);
    chart->setMargins(QMargins(4, 4, 4, 4));
    chart->setBackgroundRoundness(0);
    QFont font = chart->titleFont();
    font.setBold(true);
    chart->setTitleFont(font);
    return chart;
}

// Puts the chart into the view that the layout made, in place of the view's own empty chart.
void showChartIn(QChartView* view, QChart* chart)
{
    std::unique_ptr<QChart> empty(view->chart());
    view->setChart(chart);
    view->setRenderHint(QPainter::Antialiasing);
}

void removeEverything(QChart* chart)
{
    chart->removeAllSeries();
    for (QAbstractAxis* axis : chart->axes()) {
        chart->removeAxis(axis);
        delete axis;
    }
}

// A value axis from zero with whole-number labels.
QValueAxis* countAxis(std::int64_t largest)
{
    auto* axis = new QValueAxis;
    axis->setLabelFormat(QStringLiteral("%.0f"));
    axis->setRange(0, static_cast<double>(std::max<std::int64_t>(largest, 1)));
    axis->applyNiceNumbers();
    if (axis->max() < 4) {
        axis->setTickCount(static_cast<int>(axis->max()) + 1);
    }
    return axis;
}

// The ten largest as horizontal bars, the largest at the top.
void showTop(QChart* chart, const QStringList& labels, const std::vector<std::int64_t>& counts, const QColor& color)
{
    removeEverything(chart);
    if (labels.isEmpty()) {
        return;
    }
    auto* set = new QBarSet(QObject::tr("Entries"));
    set->setColor(color);
    set->setBorderColor(color.darker(120));
    QStringList categories;
    std::int64_t largest = 0;
    for (qsizetype i = labels.size() - 1; i >= 0; --i) {
        categories << labels[i];
        set->append(static_cast<qreal>(counts[static_cast<std::size_t>(i)]));
        largest = std::max(largest, counts[static_cast<std::size_t>(i)]);
    }
    auto* series = new QHorizontalBarSeries;
    series->append(set);
    series->setBarWidth(0.7);
    series->setLabelsVisible(true);
    series->setLabelsPosition(QAbstractBarSeries::LabelsInsideBase);
    chart->addSeries(series);
    auto* names = new QBarCategoryAxis;
    names->append(categories);
    QFont font = names->labelsFont();
    font.setPointSizeF(std::max(7.0, font.pointSizeF() - 1));
    names->setLabelsFont(font);
    // Otherwise the names shrink to "..." whenever the chart thinks itself short of room.
    names->setTruncateLabels(false);
    chart->addAxis(names, Qt::AlignLeft);
    series->attachAxis(names);
    QValueAxis* values = countAxis(largest);
    chart->addAxis(values, Qt::AlignBottom);
    series->attachAxis(values);
    chart->legend()->hide();
}

} // namespace

// The entries chart's stacked areas, painted beforehand into an image: the chart's own area
// series would build and stroke paths of thousands of points on the GUI thread. The image
// covers the chart's plot area; while one for a plot area of a new size is being painted, the
// one before is shown stretched to it.
class TrafficAreasItem : public QGraphicsItem {
public:
    explicit TrafficAreasItem(QGraphicsItem* chart)
        : QGraphicsItem(chart)
    {
        setZValue(kSeriesZValue);
        setAcceptedMouseButtons(Qt::NoButton);
        setVisible(false);
    }

    void setPlotArea(const QRectF& plotArea)
    {
        if (plotArea != m_plotArea) {
            prepareGeometryChange();
            m_plotArea = plotArea;
            update();
        }
    }
    void setImage(const QImage& image, const QRectF& paintedFor)
    {
        prepareGeometryChange();
        m_image = image;
        m_paintedFor = paintedFor;
        update();
    }
    void clear() { setImage(QImage(), QRectF()); }

    QRectF boundingRect() const override { return QRectF(m_plotArea.toAlignedRect()) | QRectF(target()); }
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* /*option*/, QWidget* /*widget*/) override
    {
        if (!m_image.isNull()) {
            painter->drawImage(target(), m_image);
        }
    }

private:
    // Where the image goes: its own pixels when painted for this plot area.
    QRectF target() const
    {
        if (m_image.isNull()) {
            return {};
        }
        const QRect pixels = m_paintedFor.toAlignedRect();
        if (m_paintedFor == m_plotArea || m_paintedFor.isEmpty()) {
            return QRectF(pixels);
        }
        const qreal sx = m_plotArea.width() / m_paintedFor.width();
        const qreal sy = m_plotArea.height() / m_paintedFor.height();
        return QRectF(m_plotArea.x() + (pixels.x() - m_paintedFor.x()) * sx,
                      m_plotArea.y() + (pixels.y() - m_paintedFor.y()) * sy, pixels.width() * sx, pixels.height() * sy);
    }

    QImage m_image;
    QRectF m_paintedFor;
    QRectF m_plotArea;
};

TrafficView::TrafficView(ServiceNamer serviceName, QWidget* parent)
    : QWidget(parent)
    , m_ui(std::make_unique<Ui::TrafficView>())
    , m_serviceName(std::move(serviceName))
{
    m_ui->setupUi(this);
    m_setMenu = m_ui->trafficSetMenu;
    m_setMenu->setItemData(0, kCurrentSet);
    m_setMenu->setItemData(1, kArchiveSet);
    m_periodMenu = m_ui->trafficPeriodMenu;
    const TrafficPeriod periods[] = { TrafficPeriod::Automatic, TrafficPeriod::Hour, TrafficPeriod::Day };
    for (int i = 0; i < 3; ++i) {
        m_periodMenu->setItemData(i, static_cast<int>(periods[i]));
    }
    m_summaryLabel = m_ui->trafficSummaryLabel;

    m_activityChart = makeChart(tr("Entries"));
    m_sourcesChart = makeChart(tr("Top Source Hosts"));
    m_portsChart = makeChart(tr("Top Destination Ports"));
    showChartIn(m_ui->activityChartView, m_activityChart);
    // Ten bars with their names want about 22 pixels each: the layout gives these two 250.
    showChartIn(m_ui->sourcesChartView, m_sourcesChart);
    showChartIn(m_ui->portsChartView, m_portsChart);
    m_areasItem = new TrafficAreasItem(m_activityChart);
    m_painters.setMaxThreadCount(1);
    connect(m_activityChart, &QChart::plotAreaChanged, this, [this](const QRectF& plotArea) {
        if (m_areasPainting.areas) {
            m_areasItem->setPlotArea(plotArea);
            if (!m_paintQueued) {
                m_paintQueued = true;
                QMetaObject::invokeMethod(this, &TrafficView::paintAreas, Qt::QueuedConnection);
            }
        }
    });

    connect(m_setMenu, &QComboBox::activated, this, &TrafficView::choiceChanged);
    connect(m_periodMenu, &QComboBox::activated, this, &TrafficView::choiceChanged);
}

TrafficView::~TrafficView()
{
    // A painting still running hands its image to this view: it ends first.
    m_painters.clear();
    m_painters.waitForDone();
}

int TrafficView::followedSet() const
{
    return m_setMenu->currentData().toInt();
}

void TrafficView::setFollowedSet(int set)
{
    m_setMenu->setCurrentIndex(m_setMenu->findData(set == kArchiveSet ? kArchiveSet : kCurrentSet));
}

TrafficPeriod TrafficView::chosenPeriod() const
{
    return static_cast<TrafficPeriod>(m_periodMenu->currentData().toInt());
}

QString TrafficView::portLabel(int port) const
{
    const std::optional<QString> name = m_serviceName ? m_serviceName(port) : std::nullopt;
    return name && !name->isEmpty() ? QStringLiteral("%1 (%2)").arg(port).arg(*name) : QString::number(port);
}

void TrafficView::clearCharts()
{
    forgetAreas();
    for (QChart* chart : { m_activityChart, m_sourcesChart, m_portsChart }) {
        removeEverything(chart);
    }
    m_activityChart->setTitle(tr("Entries"));
}

void TrafficView::showComputing()
{
    m_summaryLabel->setText(tr("Counting the entries…"));
}

void TrafficView::showNothing(const QString& problem)
{
    ++m_generation;
    m_showing = false;
    m_topsWaiting = false;
    clearCharts();
    m_summaryLabel->setText(problem.isEmpty() ? tr("No entries to show.") : problem);
    emit summaryShown();
}

void TrafficView::showActivityBars(const TrafficSummary& summary)
{
    const bool hourly = summary.period == TrafficPeriod::Hour;
    // Entries per period, stacked by action.
    auto* series = new QStackedBarSeries;
    series->setBarWidth(0.85);
    std::vector<std::int64_t> heights(summary.periods.size(), 0);
    for (std::size_t a = 0; a < summary.actions.size(); ++a) {
        const QString kind = QString::fromStdString(summary.actions[a]);
        auto* set = new QBarSet(kind);
        const QColor color = actionColor(kind, static_cast<int>(a));
        set->setColor(color);
        set->setBorderColor(color.darker(115));
        // All values in one call: one by one, the set announces every value it takes.
        QList<qreal> values;
        values.reserve(static_cast<qsizetype>(summary.periods.size()));
        for (std::size_t p = 0; p < summary.periods.size(); ++p) {
            values.append(static_cast<qreal>(summary.counts[a][p]));
            heights[p] += summary.counts[a][p];
        }
        set->append(values);
        series->append(set);
    }
    m_activityChart->addSeries(series);
    QStringList categories;
    for (const std::string& period : summary.periods) {
        const QString p = QString::fromStdString(period);
        // "2026-12-05 14" reads "12-05 14:00"; a day "2026-12-05" reads "12-05". The full
        // range stands in the line above the chart.
        if (hourly && p.size() == 13) {
            categories << p.mid(5, 5) + QLatin1Char(' ') + p.mid(11) + QStringLiteral(":00");
        } else if (!hourly && p.size() == 10) {
            categories << p.mid(5);
        } else {
            categories << p;
        }
    }
    // Labels must differ; a set spanning years would otherwise repeat month and day.
    if (QSet<QString>(categories.begin(), categories.end()).size() != categories.size()) {
        categories.clear();
        for (const std::string& period : summary.periods) {
            categories << QString::fromStdString(period);
        }
    }
    auto* timeAxis = new QBarCategoryAxis;
    timeAxis->append(categories);
    if (categories.size() > 12) {
        timeAxis->setLabelsAngle(-90);
    }
    timeAxis->setLabelsVisible(categories.size() <= kMaxTimeLabels);
    QFont small = timeAxis->labelsFont();
    small.setPointSizeF(std::max(6.0, small.pointSizeF() - 1));
    timeAxis->setLabelsFont(small);
    m_activityChart->addAxis(timeAxis, Qt::AlignBottom);
    series->attachAxis(timeAxis);
    QValueAxis* countsAxis = countAxis(heights.empty() ? 0 : *std::max_element(heights.begin(), heights.end()));
    m_activityChart->addAxis(countsAxis, Qt::AlignLeft);
    series->attachAxis(countsAxis);
}

void TrafficView::showActivityAreas(const TrafficSummary& summary, std::shared_ptr<const TrafficAreas> areas)
{
    if (!areas) {
        areas = std::make_shared<const TrafficAreas>(TrafficAreas::stack(summary));
    }
    auto* timeAxis = new QValueAxis;
    timeAxis->setRange(-0.5, static_cast<double>(areas->periods) - 0.5);
    timeAxis->setLabelsVisible(false);
    timeAxis->setGridLineVisible(false);
    timeAxis->setTickCount(2);
    m_activityChart->addAxis(timeAxis, Qt::AlignBottom);
    QValueAxis* countsAxis = countAxis(areas->highest);
    m_activityChart->addAxis(countsAxis, Qt::AlignLeft);
    // One area series per action without points: the legend shows each action with its colours
    // and the axes stand as they would; the areas themselves are painted into an image.
    TrafficAreasPainting painting;
    painting.areas = areas;
    for (std::size_t a = 0; a < summary.actions.size(); ++a) {
        auto* upper = new QLineSeries;
        auto* lower = new QLineSeries;
        auto* area = new QAreaSeries(upper, lower);
        // The area does not own its edges; they go with it.
        upper->setParent(area);
        lower->setParent(area);
        const QString kind = QString::fromStdString(summary.actions[a]);
        area->setName(kind);
        const QColor color = actionColor(kind, static_cast<int>(a));
        area->setColor(color);
        area->setBorderColor(color.darker(115));
        m_activityChart->addSeries(area);
        area->attachAxis(timeAxis);
        area->attachAxis(countsAxis);
        // As the chart has made them up once the series is in it.
        painting.pens.push_back(area->pen());
        painting.brushes.push_back(area->brush());
    }
    painting.minX = timeAxis->min();
    painting.maxX = timeAxis->max();
    painting.minY = countsAxis->min();
    painting.maxY = countsAxis->max();
    m_areasPainting = std::move(painting);
    ++m_paintGeneration;
    m_areasItem->clear();
    m_areasItem->setVisible(true);
    m_areasWaiting = true;
    // After the chart has laid itself out for the new axes and legend.
    if (!m_paintQueued) {
        m_paintQueued = true;
        QMetaObject::invokeMethod(this, &TrafficView::paintAreas, Qt::QueuedConnection);
    }
}

QGraphicsItem* TrafficView::areasItem() const
{
    return m_areasItem;
}

void TrafficView::forgetAreas()
{
    ++m_paintGeneration;
    m_painting = false;
    m_painters.clear();
    m_areasPainting = TrafficAreasPainting();
    m_areasItem->clear();
    m_areasItem->setVisible(false);
    m_areasWaiting = false;
}

void TrafficView::paintAreas()
{
    if (!m_areasPainting.areas) {
        m_paintQueued = false;
        return;
    }
    // The chart's layout for what it shows now, if it still waits: its plot area is needed (a
    // change of it meanwhile asks for no painting of its own: this one is for it).
    QCoreApplication::sendPostedEvents(m_activityChart, QEvent::LayoutRequest);
    m_paintQueued = false;
    TrafficAreasPainting painting = m_areasPainting;
    painting.plotArea = m_activityChart->plotArea();
    painting.devicePixelRatio = m_ui->activityChartView->devicePixelRatioF();
    painting.antialiased = m_ui->activityChartView->renderHints().testFlag(QPainter::Antialiasing);
    m_areasItem->setPlotArea(painting.plotArea);
    const std::uint64_t generation = ++m_paintGeneration;
    if (painting.imageRect().isEmpty()) {
        // Not laid out yet: painted once the chart has a plot area.
        areasPainted(generation, QImage(), painting.plotArea);
        return;
    }
    // A painting for an older plot area that has not begun is not needed any more.
    m_painters.clear();
    m_painting = true;
    m_painters.start([this, generation, painting = std::move(painting)] {
        const QImage image = painting.paint();
        QMetaObject::invokeMethod(
            this,
            [this, generation, image, plotArea = painting.plotArea] { areasPainted(generation, image, plotArea); },
            Qt::QueuedConnection);
    });
}

void TrafficView::areasPainted(std::uint64_t generation, const QImage& image, const QRectF& plotArea)
{
    if (generation != m_paintGeneration) {
        return; // a newer painting is on its way
    }
    m_painting = false;
    m_areasItem->setImage(image, plotArea);
    if (m_areasWaiting) {
        m_areasWaiting = false;
        finishShowing();
    }
}

void TrafficView::finishShowing()
{
    if (m_showing && !m_topsWaiting && !m_areasWaiting) {
        m_showing = false;
        emit summaryShown();
    }
}

void TrafficView::showSummary(const TrafficSummary& summary, const QString& searchText,
                              std::shared_ptr<const TrafficAreas> areas)
{
    if (summary.total == 0) {
        showNothing(searchText.isEmpty() ? QString() : tr("No entries match %1.").arg(searchText));
        return;
    }
    const QLocale locale;
    QString text = tr("%1 entries from %2 to %3")
                       .arg(locale.toString(static_cast<qlonglong>(summary.total)),
                            QString::fromStdString(summary.first), QString::fromStdString(summary.last));
    if (!searchText.isEmpty()) {
        text += tr(", matching %1").arg(searchText);
    }
    m_summaryLabel->setText(text);

    const std::uint64_t generation = ++m_generation;
    m_showing = true;
    m_topsWaiting = true;
    forgetAreas();
    removeEverything(m_activityChart);
    m_activityChart->setTitle(summary.period == TrafficPeriod::Hour ? tr("Entries per Hour") : tr("Entries per Day"));
    const bool drawnAsAreas = TrafficAreas::drawnAsAreas(summary);
    // The stepped areas have only upright and level edges, which antialiasing barely changes;
    // without it they paint in about half the time when the counts change little from period to
    // period (and somewhat faster when they jump up and down, which costs most either way).
    m_ui->activityChartView->setRenderHint(QPainter::Antialiasing, !drawnAsAreas);
    if (drawnAsAreas) {
        showActivityAreas(summary, std::move(areas));
    } else {
        showActivityBars(summary);
    }
    m_activityChart->legend()->setVisible(true);
    m_activityChart->legend()->setAlignment(Qt::AlignRight);

    QStringList hosts;
    std::vector<std::int64_t> hostCounts;
    for (const auto& [host, count] : summary.topSources) {
        hosts << (host.empty() ? tr("(none)") : QString::fromStdString(host));
        hostCounts.push_back(count);
    }
    QStringList ports;
    std::vector<std::int64_t> portCounts;
    for (const auto& [port, count] : summary.topPorts) {
        ports << portLabel(port);
        portCounts.push_back(count);
    }
    // Each top chart on a turn of the event loop of its own: the window paints and answers
    // between them.
    QMetaObject::invokeMethod(
        this,
        [this, generation, hosts, hostCounts, ports, portCounts] {
            if (generation != m_generation) {
                return;
            }
            showTop(m_sourcesChart, hosts, hostCounts, QColor(0x3b, 0x74, 0xc4));
            QMetaObject::invokeMethod(
                this,
                [this, generation, ports, portCounts] {
                    if (generation != m_generation) {
                        return;
                    }
                    showTop(m_portsChart, ports, portCounts, QColor(0xd0, 0x9a, 0x1e));
                    m_topsWaiting = false;
                    finishShowing();
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

} // namespace kw::app
