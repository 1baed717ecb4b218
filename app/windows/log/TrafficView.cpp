#include "TrafficView.h"

#include <QBarCategoryAxis>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHorizontalBarSeries>
#include <QLabel>
#include <QLocale>
#include <QSet>
#include <QStackedBarSeries>
#include <QVBoxLayout>
#include <QValueAxis>

#include <algorithm>

namespace kw::app {

namespace {

// The set menu's tags are the log window's tab numbers.
constexpr int kCurrentSet = 0;
constexpr int kArchiveSet = 1;
// Beyond this many periods the time labels would run into each other.
constexpr int kMaxTimeLabels = 120;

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

QChartView* makeView(QChart* chart, QWidget* parent, const char* name)
{
    auto* view = new QChartView(chart, parent);
    view->setObjectName(QString::fromLatin1(name));
    view->setRenderHint(QPainter::Antialiasing);
    view->setMinimumHeight(160);
    return view;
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

TrafficView::TrafficView(ServiceNamer serviceName, QWidget* parent)
    : QWidget(parent)
    , m_serviceName(std::move(serviceName))
{
    setObjectName(QStringLiteral("trafficView"));
    auto* layout = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout;
    auto* setLabel = new QLabel(tr("Show:"), this);
    m_setMenu = new QComboBox(this);
    m_setMenu->setObjectName(QStringLiteral("trafficSetMenu"));
    m_setMenu->addItem(tr("Current Log"), kCurrentSet);
    m_setMenu->addItem(tr("Archive"), kArchiveSet);
    setLabel->setBuddy(m_setMenu);
    auto* periodLabel = new QLabel(tr("Entries per:"), this);
    m_periodMenu = new QComboBox(this);
    m_periodMenu->setObjectName(QStringLiteral("trafficPeriodMenu"));
    m_periodMenu->addItem(tr("Hour or Day, by Span"), static_cast<int>(TrafficPeriod::Automatic));
    m_periodMenu->addItem(tr("Hour"), static_cast<int>(TrafficPeriod::Hour));
    m_periodMenu->addItem(tr("Day"), static_cast<int>(TrafficPeriod::Day));
    periodLabel->setBuddy(m_periodMenu);
    m_summaryLabel = new QLabel(this);
    m_summaryLabel->setObjectName(QStringLiteral("trafficSummaryLabel"));
    m_summaryLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_summaryLabel->setWordWrap(true);
    bar->addWidget(setLabel);
    bar->addWidget(m_setMenu);
    bar->addSpacing(12);
    bar->addWidget(periodLabel);
    bar->addWidget(m_periodMenu);
    bar->addSpacing(12);
    bar->addWidget(m_summaryLabel, 1);
    layout->addLayout(bar);

    m_activityChart = makeChart(tr("Entries"));
    m_sourcesChart = makeChart(tr("Top Source Hosts"));
    m_portsChart = makeChart(tr("Top Destination Ports"));
    layout->addWidget(makeView(m_activityChart, this, "activityChartView"), 1);
    auto* bottom = new QHBoxLayout;
    // Ten bars with their names want about 22 pixels each.
    for (auto [chart, name] : { std::pair(m_sourcesChart, "sourcesChartView"), std::pair(m_portsChart, "portsChartView") }) {
        QChartView* view = makeView(chart, this, name);
        view->setMinimumHeight(250);
        bottom->addWidget(view);
    }
    layout->addLayout(bottom, 1);

    connect(m_setMenu, &QComboBox::activated, this, &TrafficView::choiceChanged);
    connect(m_periodMenu, &QComboBox::activated, this, &TrafficView::choiceChanged);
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
    clearCharts();
    m_summaryLabel->setText(problem.isEmpty() ? tr("No entries to show.") : problem);
}

void TrafficView::showSummary(const TrafficSummary& summary, const QString& searchText)
{
    if (summary.total == 0) {
        showNothing(searchText.isEmpty() ? QString() : tr("No entries match %1.").arg(searchText));
        return;
    }
    const QLocale locale;
    const bool hourly = summary.period == TrafficPeriod::Hour;
    QString text = tr("%1 entries from %2 to %3")
                       .arg(locale.toString(static_cast<qlonglong>(summary.total)),
                            QString::fromStdString(summary.first), QString::fromStdString(summary.last));
    if (!searchText.isEmpty()) {
        text += tr(", matching %1").arg(searchText);
    }
    m_summaryLabel->setText(text);

    // Entries per period, stacked by action.
    removeEverything(m_activityChart);
    m_activityChart->setTitle(hourly ? tr("Entries per Hour") : tr("Entries per Day"));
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
    m_activityChart->legend()->setVisible(true);
    m_activityChart->legend()->setAlignment(Qt::AlignRight);

    QStringList hosts;
    std::vector<std::int64_t> hostCounts;
    for (const auto& [host, count] : summary.topSources) {
        hosts << (host.empty() ? tr("(none)") : QString::fromStdString(host));
        hostCounts.push_back(count);
    }
    showTop(m_sourcesChart, hosts, hostCounts, QColor(0x3b, 0x74, 0xc4));

    QStringList ports;
    std::vector<std::int64_t> portCounts;
    for (const auto& [port, count] : summary.topPorts) {
        ports << portLabel(port);
        portCounts.push_back(count);
    }
    showTop(m_portsChart, ports, portCounts, QColor(0xd0, 0x9a, 0x1e));
}

} // namespace kw::app
