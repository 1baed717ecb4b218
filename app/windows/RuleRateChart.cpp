/*
 * Builds a line chart of one rule's packet rate and redraws it from a history of time and rate
 * points. The constructor sets up the chart, one line series and two axes (date-time below, value
 * on the left), then starts in the empty state. showRule replaces all the points at once and
 * recomputes both axis ranges from the history. showNothing is showRule with a prompt title and no
 * points. showRule reaches the axes as the chart's first horizontal and first vertical axis, which
 * are the two the constructor adds.
 */
#include "RuleRateChart.h"

#include <QChart>
#include <QChartView>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QLineSeries>
#include <QVBoxLayout>
#include <QValueAxis>

#include <algorithm>

namespace kw::app {

RuleRateChart::RuleRateChart(QWidget* parent)
    : QWidget(parent)
    , m_chart(new QChart)
    , m_series(new QLineSeries)
{
    setObjectName(QStringLiteral("ruleRateChart"));
    m_chart->setAnimationOptions(QChart::NoAnimation);
    m_chart->setMargins(QMargins(2, 2, 2, 2));
    m_chart->setBackgroundRoundness(0);
    m_chart->legend()->hide();
    QFont font = m_chart->titleFont();
    font.setBold(true);
    m_chart->setTitleFont(font);
    m_series->setName(tr("Packets per second"));
    QPen pen(QColor(0x3b, 0x74, 0xc4));
    pen.setWidth(2);
    m_series->setPen(pen);
    m_series->setPointsVisible(true);
    m_chart->addSeries(m_series);
    auto* time = new QDateTimeAxis;
    time->setFormat(QStringLiteral("HH:mm"));
    time->setTickCount(5);
    m_chart->addAxis(time, Qt::AlignBottom);
    m_series->attachAxis(time);
    auto* rate = new QValueAxis;
    rate->setLabelFormat(QStringLiteral("%.3g"));
    rate->setTickCount(3);
    m_chart->addAxis(rate, Qt::AlignLeft);
    m_series->attachAxis(rate);

    auto* view = new QChartView(m_chart, this);
    view->setObjectName(QStringLiteral("ruleRateChartView"));
    view->setRenderHint(QPainter::Antialiasing);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    showNothing();
}

QString RuleRateChart::title() const
{
    return m_chart->title();
}

void RuleRateChart::showNothing()
{
    showRule(tr("Select a rule to see its packet rate"), {});
}

void RuleRateChart::showRule(const QString& title, const std::vector<RuleRateTracker::Point>& history)
{
    m_chart->setTitle(title);
    QList<QPointF> points;
    points.reserve(static_cast<qsizetype>(history.size()));
    double largest = 0;
    for (const RuleRateTracker::Point& p : history) {
        // History times are in seconds, but the date-time axis works in milliseconds since the
        // epoch, hence the factor of 1000: a time of 1.5 becomes 1500.
        points.append(QPointF(p.time * 1000.0, p.rate));
        largest = std::max(largest, p.rate);
    }
    m_series->replace(points);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // With no history the axis still spans something: the ten minutes (600000 ms) up to now.
    const qint64 first = history.empty() ? now - 600000 : static_cast<qint64>(history.front().time * 1000.0);
    qint64 last = history.empty() ? now : static_cast<qint64>(history.back().time * 1000.0);
    // A single point at time t gives first == last, so the range becomes t to t + 10000 ms instead
    // of a zero-width axis.
    if (last - first < 10000) {
        last = first + 10000; // at least ten seconds wide, so one point is not the whole axis
    }
    auto* time = qobject_cast<QDateTimeAxis*>(m_chart->axes(Qt::Horizontal).value(0));
    // Seconds matter in a session of a few minutes.
    time->setFormat(last - first < 600000 ? QStringLiteral("HH:mm:ss") : QStringLiteral("HH:mm"));
    time->setRange(QDateTime::fromMSecsSinceEpoch(first), QDateTime::fromMSecsSinceEpoch(last));
    auto* rate = qobject_cast<QValueAxis*>(m_chart->axes(Qt::Vertical).value(0));
    // The top sits 10% above the largest rate, so a peak of 50 gives 55 and the highest point is
    // off the frame. With no points or only zero rates the axis runs 0 to 1. applyNiceNumbers may
    // then widen the range to round tick values.
    rate->setRange(0, largest > 0 ? largest * 1.1 : 1.0);
    rate->applyNiceNumbers();
}

} // namespace kw::app
