// The log window's traffic tab: the summary of a known small archive (entries per hour and per
// day stacked by action, gaps shown as zero, top source hosts and destination ports with their
// service names), the charts it shows, following the table's search, and newer requests
// superseding older ones.
#include "AppTestSupport.h"

#include "base/Release.h"
#include "logarchive/KWLogManager.h"
#include "logarchive/SQLDatabase.h"
#include "windows/log/LogController.h"
#include "windows/log/LogTableModel.h"
#include "windows/log/TrafficAreas.h"
#include "windows/log/TrafficLoader.h"
#include "windows/log/TrafficSummary.h"
#include "windows/log/TrafficView.h"

#include <QAreaSeries>
#include <QBarCategoryAxis>
#include <QAction>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QGraphicsItem>
#include <QComboBox>
#include <QHorizontalBarSeries>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QSignalSpy>
#include <QStackedBarSeries>
#include <QTabWidget>
#include <QTimeZone>
#include <QtTest>

using namespace kw;
using namespace kw::app;
using namespace kw::apptest;

namespace {

// Fills a LogItem from the given time stamp, action, protocol, hosts and destination port; the
// remaining fields are fixed constants.
LogItem item(const char* timestamp, const char* action, const char* proto, const char* src, const char* dst,
             std::optional<std::string> dstPort)
{
    return LogItem { timestamp, "100", action, proto, src, "40000", dst, std::move(dstPort), "in", "en0" };
}

// Three hours of one day, the middle one without entries.
std::vector<LogItem> hourItems()
{
    return {
        item("2026-12-05 14:02:03", "Accept", "TCP", "10.0.0.1", "10.0.0.2", "22"),
        item("2026-12-05 14:10:00", "Deny", "TCP", "10.0.0.5", "10.0.0.2", "22"),
        item("2026-12-05 14:59:59", "Deny", "UDP", "10.0.0.5", "10.0.0.2", "53"),
        item("2026-12-05 16:00:00", "Accept", "TCP", "10.0.0.1", "10.0.0.2", "80"),
        item("2026-12-05 16:30:00", "Divert 8668", "UDP", "10.0.0.7", "10.0.0.2", "5353"),
        item("2026-12-05 16:31:00", "Deny", "ICMP:8.0", "10.0.0.5", "10.0.0.2", std::nullopt),
        item("2026-12-05 16:32:00", "FORWARD to 10.0.0.9:8080", "TCP", "10.0.0.1", "203.0.113.9", std::nullopt),
    };
}

void fill(SQLDatabase& database, const std::vector<LogItem>& items)
{
    // Creates the archive table before inserting, so a fresh or in-memory database gets the schema
    // first.
    database.performQuery(KWLogManager::kCreateTableStatement);
    KWLogManager manager;
    for (const LogItem& i : items) {
        QVERIFY(manager.insertArchiveRow(i, database));
    }
}

void writeArchive(const std::vector<LogItem>& items)
{
    const std::string path = KWLogManager::logDBPath();
    // Creates the folder above the archive path first, so the database file can be created in a
    // new sandbox.
    QDir().mkpath(QString::fromStdString(path.substr(0, path.find_last_of('/'))));
    SQLDatabase database(path);
    QVERIFY(database.open());
    fill(database, items);
}

using Pairs = std::vector<std::pair<std::string, std::int64_t>>;
using PortPairs = std::vector<std::pair<int, std::int64_t>>;
using Counts = std::vector<std::vector<std::int64_t>>;

std::vector<std::string> strings(const QStringList& list)
{
    std::vector<std::string> out;
    for (const QString& s : list) {
        out.push_back(s.toStdString());
    }
    return out;
}

// The bars of a chart's one series: per set its label and values, and the category axis.
struct Bars {
    std::vector<std::string> sets;
    Counts values;
    std::vector<std::string> categories;
};

// Reads only the first series, cast to a bar series, and returns an empty Bars when the chart has
// no series, which is how empty charts are compared. Bar values are truncated to integers.
Bars bars(QChart* chart)
{
    Bars b;
    if (chart->series().isEmpty()) {
        return b;
    }
    auto* series = qobject_cast<QAbstractBarSeries*>(chart->series().front());
    for (QBarSet* set : series->barSets()) {
        b.sets.push_back(set->label().toStdString());
        std::vector<std::int64_t> values;
        for (int i = 0; i < set->count(); ++i) {
            values.push_back(static_cast<std::int64_t>(set->at(i)));
        }
        b.values.push_back(values);
    }
    // Takes the category labels from the last QBarCategoryAxis among the chart's axes.
    for (QAbstractAxis* axis : chart->axes()) {
        if (auto* categories = qobject_cast<QBarCategoryAxis*>(axis)) {
            b.categories = strings(categories->categories());
        }
    }
    return b;
}

// Two actions over the given number of hours, their counts going up and down from hour to hour.
TrafficSummary stairs(std::size_t periods)
{
    TrafficSummary summary;
    summary.period = TrafficPeriod::Hour;
    summary.actions = { "Deny", "Accept" };
    summary.counts.assign(2, {});
    for (std::size_t p = 0; p < periods; ++p) {
        summary.periods.push_back("2026-11-01 " + std::to_string(p));
        // Deny is p % 7, except that 3 becomes a spike of 40; Accept is p % 3 + 1. For example, p
        // = 3 gives 40 and 1, and p = 17 gives 40 and 3, so the stack reaches 43. The first and
        // last stamps are fixed and do not follow the periods.
        summary.counts[0].push_back(static_cast<std::int64_t>(p % 7 == 3 ? 40 : p % 7));
        summary.counts[1].push_back(static_cast<std::int64_t>(p % 3 + 1));
        summary.total += summary.counts[0].back() + summary.counts[1].back();
    }
    summary.first = "2026-11-01 00:00:00";
    summary.last = "2026-12-05 16:00:00";
    return summary;
}

// The first figure in which two summaries differ, or nothing when they are the same.
QByteArray difference(const TrafficSummary& a, const TrafficSummary& b)
{
    // Fields are checked in this order, and the name of the first that differs becomes the failure
    // message.
    const std::pair<const char*, bool> figures[] = {
        { "period", a.period == b.period },        { "total", a.total == b.total },
        { "first", a.first == b.first },           { "last", a.last == b.last },
        { "periods", a.periods == b.periods },     { "actions", a.actions == b.actions },
        { "counts", a.counts == b.counts },        { "top sources", a.topSources == b.topSources },
        { "top ports", a.topPorts == b.topPorts },
    };
    for (const auto& [name, same] : figures) {
        if (!same) {
            return name;
        }
    }
    return {};
}

void search(LogController& window, int columnTag, int operatorTag, const QString& text)
{
    // Picks both menus by their data tags, fills the field and calls searchLog directly, as a user
    // search would.
    window.columnMenu()->setCurrentIndex(window.columnMenu()->findData(columnTag));
    window.operationMenu()->setCurrentIndex(window.operationMenu()->findData(operatorTag));
    window.queryField()->setText(text);
    window.searchLog();
}

} // namespace

class TrafficTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { setReleaseFlagsFromEnvironment(); }

    void summaryOfAKnownArchive()
    {
        QTemporaryDir folder;
        const std::string hoursPath = folder.filePath(QStringLiteral("hours.db")).toStdString();
        const std::string daysPath = folder.filePath(QStringLiteral("days.db")).toStdString();
        SQLDatabase database(hoursPath);
        QVERIFY(database.open());
        fill(database, hourItems());
        // Two more days later: the span is then beyond two days, and per day by default.
        SQLDatabase days(daysPath);
        QVERIFY(days.open());
        auto dayItems = hourItems();
        dayItems.push_back(item("2026-12-08 09:00:00", "Deny", "TCP", "10.0.0.9", "10.0.0.2", "443"));
        fill(days, dayItems);
        // Second connections for the way the archive is counted: on two at once, with
        // temporary tables.
        SQLDatabase hoursSecond(hoursPath);
        SQLDatabase daysSecond(daysPath);
        QVERIFY(hoursSecond.openReadOnly() && daysSecond.openReadOnly());

        // Menu tags 1 and 0 select source host and equals, so this matches rows whose source is
        // exactly 10.0.0.5.
        const auto bySource = LogSearch::fromMenuTags(1, 0, "10.0.0.5");
        struct Case {
            const char* what;
            SQLDatabase* database;
            SQLDatabase* second;
            std::optional<LogSearch> search;
            TrafficPeriod period;
            TrafficPeriod used;
            std::int64_t total;
            std::vector<std::string> periods;
            std::vector<std::string> actions;
            Counts counts;
            Pairs sources;
            PortPairs ports;
        };
        const Case cases[] = {
            { "every entry, by hour with the empty hour", &database, &hoursSecond, std::nullopt,
              TrafficPeriod::Automatic, TrafficPeriod::Hour, 7, { "2026-12-05 14", "2026-12-05 15", "2026-12-05 16" },
              { "Deny", "Accept", "Divert", "Forward" }, { { 2, 0, 1 }, { 1, 0, 1 }, { 0, 0, 1 }, { 0, 0, 1 } },
              { { "10.0.0.1", 3 }, { "10.0.0.5", 3 }, { "10.0.0.7", 1 } }, { { 22, 2 }, { 53, 1 }, { 80, 1 }, { 5353, 1 } } },
            { "every entry, per day", &database, &hoursSecond, std::nullopt, TrafficPeriod::Day, TrafficPeriod::Day, 7,
              { "2026-12-05" }, { "Deny", "Accept", "Divert", "Forward" }, { { 3 }, { 2 }, { 1 }, { 1 } },
              { { "10.0.0.1", 3 }, { "10.0.0.5", 3 }, { "10.0.0.7", 1 } }, { { 22, 2 }, { 53, 1 }, { 80, 1 }, { 5353, 1 } } },
            { "one source host", &database, &hoursSecond, bySource, TrafficPeriod::Automatic, TrafficPeriod::Hour, 3,
              { "2026-12-05 14", "2026-12-05 15", "2026-12-05 16" }, { "Deny" }, { { 2, 0, 1 } },
              { { "10.0.0.5", 3 } }, { { 22, 1 }, { 53, 1 } } },
            { "a hostile text is a value", &database, &hoursSecond, LogSearch::fromMenuTags(1, 0, "x' OR '1'='1"),
              TrafficPeriod::Hour, TrafficPeriod::Hour, 0, {}, {}, {}, {}, {} },
            { "four days, per day with the empty days", &days, &daysSecond, std::nullopt, TrafficPeriod::Automatic,
              TrafficPeriod::Day, 8, { "2026-12-05", "2026-12-06", "2026-12-07", "2026-12-08" },
              { "Deny", "Accept", "Divert", "Forward" }, { { 3, 0, 0, 1 }, { 2, 0, 0, 0 }, { 1, 0, 0, 0 }, { 1, 0, 0, 0 } },
              { { "10.0.0.1", 3 }, { "10.0.0.5", 3 }, { "10.0.0.7", 1 }, { "10.0.0.9", 1 } },
              { { 22, 2 }, { 53, 1 }, { 80, 1 }, { 443, 1 }, { 5353, 1 } } },
        };
        // All three computations of a case must give the same figures, including the period that
        // Automatic resolved to.
        for (const Case& c : cases) {
            // On one connection with GROUP BY, and on two with temporary tables, twice (the
            // tables are emptied between uses).
            for (const TrafficSummary& s :
                 { TrafficSummary::compute(*c.database, c.search, c.period),
                   TrafficSummary::compute(*c.database, c.search, c.period, c.second, true),
                   TrafficSummary::compute(*c.database, c.search, c.period, c.second, true) }) {
                QVERIFY2(s.period == c.used, c.what);
                QVERIFY2(s.total == c.total, c.what);
                QVERIFY2(s.periods == c.periods, c.what);
                QVERIFY2(s.actions == c.actions, c.what);
                QVERIFY2(s.counts == c.counts, c.what);
                QVERIFY2(s.topSources == c.sources, c.what);
                QVERIFY2(s.topPorts == c.ports, c.what);
            }
        }

        // Only the ten busiest hosts and ports are kept.
        SQLDatabase many;
        QVERIFY(many.open());
        std::vector<LogItem> manyItems;
        for (int host = 1; host <= 12; ++host) {
            for (int n = 0; n < host; ++n) {
                const std::string address = "10.0.1." + std::to_string(host);
                const std::string port = std::to_string(1000 + host);
                manyItems.push_back(item("2026-12-05 14:00:00", "Deny", "TCP", address.c_str(), "10.0.0.2", port));
            }
        }
        fill(many, manyItems);
        const TrafficSummary s = TrafficSummary::compute(many, std::nullopt, TrafficPeriod::Automatic);
        QCOMPARE(s.topSources.size(), std::size_t(10));
        QCOMPARE(s.topSources.front(), (std::pair<std::string, std::int64_t>("10.0.1.12", 12)));
        QCOMPARE(s.topSources.back(), (std::pair<std::string, std::int64_t>("10.0.1.3", 3)));
        QCOMPARE(s.topPorts.size(), std::size_t(10));
        QCOMPARE(s.topPorts.front(), (std::pair<int, std::int64_t>(1012, 12)));

        struct KindCase {
            const char* action;
            const char* kind;
        };
        // The kind is the action's first word with only its first letter upper case: "FORWARD to"
        // gives Forward and "SkipTo" gives Skipto. An empty action, or one starting with a space,
        // gives "(none)".
        const KindCase kinds[] = { { "Accept", "Accept" },       { "Divert 8668", "Divert" },
                                   { "FORWARD to 1.2.3.4", "Forward" }, { "SkipTo 300", "Skipto" },
                                   { "", "(none)" },              { " Deny", "(none)" } };
        for (const KindCase& k : kinds) {
            QCOMPARE(TrafficSummary::actionKind(k.action), std::string(k.kind));
        }
    }

    // Up to 240 periods are bars; more are one stacked area per action, a step a period wide,
    // whose heights are the same counts stacked in the same order. Bars are drawn antialiased
    // as they always were; the areas' upright and level edges without it. The areas are made
    // off the chart (the legend keeps one empty series per action) and shown once painted.
    void manyPeriodsAreDrawnAsStackedAreas()
    {
        // The view takes a function from port number to an optional service name; this one names
        // no port.
        TrafficView view([](int) { return std::optional<QString>(); });
        const auto* chartView = view.findChild<QChartView*>(QStringLiteral("activityChartView"));
        QVERIFY(chartView != nullptr);
        QSignalSpy shown(&view, &TrafficView::summaryShown);
        // 240 and 20 periods stay bars, while 241 and 833 switch to areas, so the limit sits
        // exactly between 240 and 241.
        for (const std::size_t periods :
             { std::size_t { 240 }, std::size_t { 241 }, std::size_t { 833 }, std::size_t { 20 } }) {
            const TrafficSummary summary = stairs(periods);
            shown.clear();
            view.showSummary(summary, QString());
            // Showing completes asynchronously, so the test waits for summaryShown before reading
            // the chart.
            QTRY_COMPARE(shown.count(), 1);
            QVERIFY(!view.isShowing());
            QChart* chart = view.activityChart();
            QCOMPARE(chart->title(), QStringLiteral("Entries per Hour"));
            QCOMPARE(chartView->renderHints().testFlag(QPainter::Antialiasing), periods <= 240);
            QCOMPARE(view.areasItem()->isVisible(), periods > 240);
            if (periods <= 240) {
                QVERIFY(!view.shownAreas());
                const Bars b = bars(chart);
                QCOMPARE(b.sets, (std::vector<std::string> { "Deny", "Accept" }));
                QCOMPARE(b.values, summary.counts);
                continue;
            }
            QCOMPARE(chart->series().size(), qsizetype(2));
            const std::shared_ptr<const TrafficAreas> areas = view.shownAreas();
            QVERIFY(areas);
            QCOMPARE(areas->periods, periods);
            std::vector<std::int64_t> below(periods, 0);
            for (int a = 0; a < 2; ++a) {
                auto* area = qobject_cast<QAreaSeries*>(chart->series().at(a));
                QVERIFY(area != nullptr);
                QCOMPARE(area->name(), QString::fromStdString(summary.actions[static_cast<std::size_t>(a)]));
                QVERIFY(area->upperSeries()->points().isEmpty());
                const QList<QPointF>& upper = areas->upper[static_cast<std::size_t>(a)];
                const QList<QPointF>& lower = areas->lower[static_cast<std::size_t>(a)];
                QCOMPARE(upper.size(), qsizetype(periods * 2));
                QCOMPARE(lower.size(), qsizetype(periods * 2));
                // Each period p has two points, at x = p - 0.5 and p + 0.5, with equal y, which
                // makes a flat step. Lower is the running sum of earlier actions and upper adds
                // this action: at p = 3, Deny spans 0 to 40 and Accept spans 40 to 41.
                for (std::size_t p = 0; p < periods; ++p) {
                    const auto i = static_cast<qsizetype>(p * 2);
                    QCOMPARE(lower[i].y(), static_cast<qreal>(below[p]));
                    QCOMPARE(lower[i + 1].y(), lower[i].y());
                    below[p] += summary.counts[static_cast<std::size_t>(a)][p];
                    QCOMPARE(upper[i].y(), static_cast<qreal>(below[p]));
                    QCOMPARE(upper[i + 1].y(), upper[i].y());
                    QCOMPARE(upper[i].x(), static_cast<qreal>(p) - 0.5);
                    QCOMPARE(upper[i + 1].x(), static_cast<qreal>(p) + 0.5);
                    QCOMPARE(lower[i].x(), upper[i].x());
                    QCOMPARE(lower[i + 1].x(), upper[i + 1].x());
                }
            }
            // highest is the tallest stacked total. For 241 or 833 periods that is 43, first
            // reached at p = 17.
            QCOMPARE(areas->highest, *std::max_element(below.begin(), below.end()));
            // The same points whether stacked on the loader's thread or by the view.
            const TrafficAreas again = TrafficAreas::stack(summary);
            QCOMPARE(again.upper, areas->upper);
            QCOMPARE(again.lower, areas->lower);
        }
        // Nothing to show forgets the areas.
        view.showNothing(QString());
        QVERIFY(!view.shownAreas());
        QVERIFY(!view.areasItem()->isVisible());
    }

    // The painted areas look exactly as the chart's own area series with the same points: the
    // same pixels, at sizes whose plot areas do not fall on whole pixels, after a resize too.
    void paintedAreasLookAsTheChartWouldDrawThem()
    {
        TrafficView view([](int) { return std::optional<QString>(); });
        auto* chartView = view.findChild<QChartView*>(QStringLiteral("activityChartView"));
        QVERIFY(chartView != nullptr);
        // Shown and exposed first, so grab reflects real painting at a known size.
        view.resize(1000, 720);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QSignalSpy shown(&view, &TrafficView::summaryShown);
        struct Case {
            std::size_t periods;
            QSize size;
        };
        // 2000 periods in a 1000-pixel view gives steps narrower than a pixel; the other two sizes
        // give plot areas that do not fall on whole pixels.
        for (const Case& c : { Case { 833, QSize(1000, 720) }, Case { 2000, QSize(1000, 720) },
                               Case { 500, QSize(913, 577) }, Case { 241, QSize(1187, 803) } }) {
            const TrafficSummary summary = stairs(c.periods);
            shown.clear();
            view.showSummary(summary, QString());
            QTRY_COMPARE(shown.count(), 1);
            // The chart lays itself out for the new size, then the areas are painted anew.
            view.resize(c.size);
            // Delivers the posted resize before waiting for the view to finish showing, so the
            // areas are painted for the new size.
            QCoreApplication::sendPostedEvents();
            QTRY_VERIFY(!view.isShowing());
            QCoreApplication::processEvents();
            const QImage painted = chartView->grab().toImage().convertToFormat(QImage::Format_RGB32);

            // The chart's own drawing of the same points, with the painted image hidden.
            QChart* chart = view.activityChart();
            const std::shared_ptr<const TrafficAreas> areas = view.shownAreas();
            QVERIFY(areas);
            for (qsizetype a = 0; a < chart->series().size(); ++a) {
                auto* area = qobject_cast<QAreaSeries*>(chart->series().at(a));
                // Loads the same points into the chart's own series and hides the painted item;
                // the next grab must match the painted one pixel for pixel.
                area->upperSeries()->replace(areas->upper[static_cast<std::size_t>(a)]);
                area->lowerSeries()->replace(areas->lower[static_cast<std::size_t>(a)]);
            }
            view.areasItem()->setVisible(false);
            QCoreApplication::processEvents();
            const QImage drawn = chartView->grab().toImage().convertToFormat(QImage::Format_RGB32);
            QCOMPARE(painted.size(), drawn.size());
            // Counts the differing pixels; the message reports the plot area, because its
            // fractional edges are where mismatches would show.
            int differing = 0;
            for (int y = 0; y < drawn.height(); ++y) {
                for (int x = 0; x < drawn.width(); ++x) {
                    differing += painted.pixel(x, y) != drawn.pixel(x, y) ? 1 : 0;
                }
            }
            QVERIFY2(differing == 0, qPrintable(QStringLiteral("%1 periods in %2x%3 (plot area %4,%5 %6x%7): %8 pixels differ")
                                                    .arg(c.periods)
                                                    .arg(c.size.width())
                                                    .arg(c.size.height())
                                                    .arg(chart->plotArea().x())
                                                    .arg(chart->plotArea().y())
                                                    .arg(chart->plotArea().width())
                                                    .arg(chart->plotArea().height())
                                                    .arg(differing)));
            // And the image painted at all: the chart without it differs.
            for (QAbstractSeries* series : chart->series()) {
                auto* area = qobject_cast<QAreaSeries*>(series);
                // Emptying the series leaves the chart with no areas at all, so a grab that
                // differs proves the painted image carried them.
                area->upperSeries()->clear();
                area->lowerSeries()->clear();
            }
            QCoreApplication::processEvents();
            QVERIFY(chartView->grab().toImage().convertToFormat(QImage::Format_RGB32) != painted);
            // Shows the painted item again so the next case starts as the view left it.
            view.areasItem()->setVisible(true);
        }
    }

    void readingEveryRowOnceCountsWhatTheQueriesCount()
    {
        // Rows the counting in one pass could get wrong: ties among the busiest sources (texts
        // order bytewise, "10..." before "9..."), addresses that are no plain dotted numbers,
        // missing values, ports that are no numbers or out of range, and time stamps that are
        // short, empty or not ASCII.
        QTemporaryDir folder;
        const std::string path = folder.filePath(QStringLiteral("odd.db")).toStdString();
        SQLDatabase database(path);
        QVERIFY(database.open());
        std::vector<LogItem> items;
        const char* const busy[] = { "9.0.0.1", "10.0.0.2", "10.0.0.1", "010.0.0.1", "::1" };
        for (const char* source : busy) {
            for (int n = 0; n < 3; ++n) {
                items.push_back(item("2026-12-05 14:00:00", n == 0 ? "Accept" : "Deny", "TCP", source, "10.0.0.2",
                                     n == 2 ? std::string("22") : std::string("80")));
            }
        }
        for (int host = 1; host <= 12; ++host) {
            // Hosts 1 to 12 give middle octets host % 3 and last octets 20 to 240, spread over
            // 12-06 at 03:00 and the last second of 12-07.
            const std::string source = "10.0." + std::to_string(host % 3) + "." + std::to_string(host * 20);
            items.push_back(item(host % 2 == 0 ? "2026-12-06 03:00:00" : "2026-12-07 23:59:59", "Divert 8668", "UDP",
                                 source.c_str(), "10.0.0.2", std::to_string(1000 + host % 4)));
        }
        const char* const oddSources[] = { "10.0.0.256", "1.2.3.4.5", "", "10.0.0", "255.255.255.255", "0.0.0.0" };
        for (const char* source : oddSources) {
            items.push_back(item("2026-12-05 15:00:00", "FORWARD to 10.0.0.9:8080", "TCP", source, "10.0.0.2",
                                 std::nullopt));
        }
        const char* const oddPorts[] = { "70000", "-5", "0", "08", "x1", "65535" };
        for (const char* port : oddPorts) {
            items.push_back(item("2026-12-05 16:00:00", "Deny", "UDP", "10.0.0.9", "10.0.0.2", std::string(port)));
        }
        const char* const oddStamps[] = { "", "short", "2026-12-0\xC3\xA4 14:00:00", "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4-12-05 "
                                                                                      "14:00:00" };
        for (const char* stamp : oddStamps) {
            items.push_back(item(stamp, "", "TCP", "10.0.0.9", "10.0.0.2", std::string("443")));
        }
        fill(database, items);
        // Adds three rows with NULL in every counted column, which the single pass must treat the
        // way the queries do.
        for (int n = 0; n < 3; ++n) {
            database.performQuery("INSERT INTO log_archive (timestamp, action, src_host, dst_port) VALUES "
                                  "(NULL, NULL, NULL, NULL)");
        }
        // A gap in the log_ids, as deleted rows leave.
        database.performQuery("DELETE FROM log_archive WHERE log_id BETWEEN 20 AND 22");
        SQLDatabase second(path);
        QVERIFY(second.openReadOnly());

        const std::optional<LogSearch> searches[] = {
            std::nullopt,
            LogSearch::fromMenuTags(1, 5, ".0"),        // source contains
            LogSearch::fromMenuTags(2, 2, "10"),        // destination port >
            LogSearch::fromMenuTags(5, 4, "2026-12-05"), // time stamp begins with
            LogSearch::fromMenuTags(4, 1, "Deny"),      // action !=
            LogSearch::fromMenuTags(1, 0, "nowhere"),   // nothing
        };
        for (const auto& search : searches) {
            for (const TrafficPeriod period : { TrafficPeriod::Automatic, TrafficPeriod::Hour, TrafficPeriod::Day }) {
                const QByteArray what = QByteArray::fromStdString(search ? search->displayText() : "every row") +
                                        " period " + QByteArray::number(static_cast<int>(period));
                const TrafficSummary queried = TrafficSummary::compute(database, search, period);
                // The single-pass count runs once without a second connection and once with one,
                // and both must equal the GROUP BY result.
                for (SQLDatabase* other : { static_cast<SQLDatabase*>(nullptr), &second }) {
                    const TrafficSummary s = TrafficSummary::compute(database, search, period, other, true);
                    QVERIFY2(s.period == queried.period, what.constData());
                    QVERIFY2(s.total == queried.total, what.constData());
                    QVERIFY2(s.first == queried.first && s.last == queried.last, what.constData());
                    QVERIFY2(s.periods == queried.periods, what.constData());
                    QVERIFY2(s.actions == queried.actions, what.constData());
                    QVERIFY2(s.counts == queried.counts, what.constData());
                    QVERIFY2(s.topSources == queried.topSources, what.constData());
                    QVERIFY2(s.topPorts == queried.topPorts, what.constData());
                }
            }
        }
    }

    void everySearchCountsWhatPlainSqlCounts()
    {
        // The counting in one pass, with "begins with", "contains" and "ends with" matched
        // without SQLite where it can be, against the GROUP BY queries with SQLite's own
        // condition: hosts in mixed case, IPv6 and names, NULL and "(null)" values, wildcards
        // typed in the text, rows out of time order; on one to three connections, and through
        // the loader on the archive file.
        SandboxRoot root;
        std::vector<LogItem> items;
        const char* const sources[] = { "10.0.1.5",         "10.0.0.1",        "Host.Example.COM",
                                        "host.example.com", "fe80::1",         "FE80::A1",
                                        "2001:db8::1",      "(null)",          "10.0.0.10",
                                        "a_b.example.com",  "a%b.example.com", "\xC3\xA9t\xC3\xA9.example",
                                        "192.168.1.1",      "10.1.1.1" };
        // Among them stamps that are not UTF-8: a byte 0x80 to 0xBF after an ASCII one is a
        // character of its own to SQLite's substr(), as it is after another such byte.
        const char* const stamps[] = {
            "2026-12-05 14:02:03", "2026-12-05 09:10:00",        "2026-12-06 23:59:59",
            "2026-12-04 00:00:00", "2026-12-05 14\x81:00:00",    "2026-12-05 10:00:00",
            "2026-12-05 14:59:59", "2026-12-05 1\x80\x80:00:00", "2026-12-05 14\xC3\xA4:00"
        };
        const char* const actions[] = { "Accept", "Deny", "DENY", "Divert 8668", "Forward to 10.0.0.9:8080" };
        int n = 0;
        for (const char* source : sources) {
            // The bound 1 + n % 3 is re-evaluated as n grows, so the first source gets one entry
            // (n = 0), the second two (n = 1, 2) and the third three (n = 3 to 5). Stamp, action,
            // protocol, destination host and port cycle with n, and the port is missing whenever n
            // % 7 == 0.
            for (int k = 0; k < 1 + n % 3; ++k, ++n) {
                items.push_back(
                    item(stamps[n % std::size(stamps)], actions[n % 5], n % 4 == 0 ? "UDP" : "TCP", source,
                         n % 2 == 0 ? "10.0.0.2" : "fe80::2",
                         n % 7 == 0 ? std::nullopt : std::optional<std::string>(std::to_string(20 + n % 4))));
            }
        }
        writeArchive(items);
        const std::string path = KWLogManager::logDBPath();
        {
            // This writing connection closes at the end of the block, before the read-only
            // connections below open the same file.
            SQLDatabase database(path);
            QVERIFY(database.open());
            for (int k = 0; k < 2; ++k) {
                database.performQuery(
                    "INSERT INTO log_archive (timestamp, action, src_host, dst_host, dst_port) VALUES "
                    "('2026-12-03 08:00:00', NULL, NULL, NULL, NULL)");
            }
        }
        struct Case {
            int column; // menu tags: 1 src_host, 3 dst_host, 4 action, 5 timestamp
            int op;     // 0 =, 4 begins with, 5 contains, 6 ends with
            const char* text;
            bool matches; // whether any row matches: the fixture has rows for the search
        };
        const Case cases[] = {
            { 1, 5, ".1", true },
            { 1, 5, "EXAMPLE", true },
            { 1, 4, "host", true },
            { 1, 4, "FE80", true },
            { 1, 6, ".com", true },
            { 1, 6, "::1", true },
            { 1, 5, "::", true },
            { 1, 5, "null", true },
            { 1, 0, "(null)", true },
            { 1, 0, "10.0.0.1", true },
            { 1, 0, "host.example.com", true },
            { 1, 0, "HOST.example.com", false },
            { 1, 5, "_", true },
            { 1, 5, "%", true },
            { 1, 5, "a_b", true },
            { 1, 4, "a%", true },
            { 1, 5, "\xC3\xA9", true },
            { 1, 5, "\xC3\x89", false }, // É is no é to LIKE
            { 1, 5, "nowhere", false },
            { 4, 5, "deny", true },
            { 4, 4, "FORWARD", true },
            { 4, 6, "8668", true },
            { 5, 4, "2026-12-05", true },
            { 5, 6, ":59", true },
            { 3, 5, "FE80", true },
            { 3, 4, "10.", true },
            { 1, 5, "1", true },
        };
        std::vector<std::pair<std::optional<LogSearch>, bool>> searches { { std::nullopt, true } };
        for (const Case& c : cases) {
            searches.emplace_back(LogSearch::fromMenuTags(c.column, c.op, c.text), c.matches);
        }
        SQLDatabase database(path);
        QVERIFY(database.openReadOnly());
        SQLDatabase second(path);
        QVERIFY(second.openReadOnly());
        SQLDatabase third(path);
        QVERIFY(third.openReadOnly());
        TrafficLoader loader;
        QSignalSpy loaded(&loader, &TrafficLoader::loaded);
        for (const auto& [s, matches] : searches) {
            const QByteArray what = QByteArray::fromStdString(s ? s->displayText() : "every row");
            const TrafficSummary queried = TrafficSummary::compute(database, s, TrafficPeriod::Hour);
            // Checks the fixture itself: a case marked as matching must find rows and the others
            // must find none, so each case really tests what it claims.
            QVERIFY2((queried.total > 0) == matches, what.constData());
            const std::vector<std::vector<SQLDatabase*>> connections = { { &database },
                                                                         { &database, &second },
                                                                         { &database, &second, &third } };
            for (const auto& on : connections) {
                // tally runs over one, two or three connections, and fromTally turns the raw tally
                // into a summary with hour periods.
                const TrafficSummary counted =
                    TrafficSummary::fromTally(*TrafficSummary::tally(on, s), TrafficPeriod::Hour);
                QVERIFY2(
                    difference(counted, queried).isEmpty(),
                    (what + " on " + QByteArray::number(on.size()) + ": " + difference(counted, queried)).constData());
            }
            TrafficRequest request;
            request.archivePath = path;
            request.search = s;
            request.period = TrafficPeriod::Hour;
            loaded.clear();
            loader.request(request);
            // waitUntilIdle covers the work; QTRY_COMPARE then waits for the loaded signal, which
            // can arrive after the loader is idle.
            QVERIFY(loader.waitUntilIdle(20000));
            QTRY_COMPARE(loaded.count(), 1);
            const auto result = loaded.front().front().value<TrafficResult>();
            QVERIFY2(result.summary, what.constData());
            QVERIFY2(difference(*result.summary, queried).isEmpty(),
                     (what + " by the loader: " + difference(*result.summary, queried)).constData());
        }
    }

    void emptyArchiveCountsNothing()
    {
        SandboxRoot root;
        writeArchive({});
        const std::string path = KWLogManager::logDBPath();
        SQLDatabase database(path);
        QVERIFY(database.openReadOnly());
        SQLDatabase second(path);
        QVERIFY(second.openReadOnly());
        // No search, a contains search and an equals search must all give total 0 on an empty
        // archive, with the tally agreeing with the queries.
        for (const auto& s : { std::optional<LogSearch>(), LogSearch::fromMenuTags(1, 5, ".1"),
                               LogSearch::fromMenuTags(1, 0, "10.0.0.1") }) {
            const TrafficSummary queried = TrafficSummary::compute(database, s, TrafficPeriod::Automatic);
            const TrafficSummary counted =
                TrafficSummary::compute(database, s, TrafficPeriod::Automatic, &second, true);
            QCOMPARE(counted.total, std::int64_t(0));
            QVERIFY2(difference(counted, queried).isEmpty(), difference(counted, queried).constData());
        }
    }

    void trafficTabChartsTheArchiveAndFollowsTheSearch()
    {
        SandboxRoot root;
        writeArchive(hourItems());
        AuthPanelController controller;
        IPFWManager gateway(controller);
        KWLogManager manager;
        LogController window(gateway, notificationBridge(), manager);
        auto* tabs = window.findChild<QTabWidget*>(QStringLiteral("tabView"));
        QCOMPARE(tabs->tabText(LogController::kTrafficTab), QStringLiteral("Traffic"));
        QSignalSpy shown(&window, &LogController::trafficShown);

        // Coming from the archive tab, the traffic tab follows the archive.
        tabs->setCurrentIndex(LogController::kArchiveTab);
        tabs->setCurrentIndex(LogController::kTrafficTab);
        TrafficView* view = window.trafficView();
        // Entering the traffic tab from the archive tab sets the archive as the followed set.
        QCOMPARE(view->followedSet(), LogController::kArchiveTab);
        QVERIFY(window.waitUntilIdle(20000));
        QCOMPARE(shown.count(), 1);

        Bars activity = bars(view->activityChart());
        QCOMPARE(view->activityChart()->title(), QStringLiteral("Entries per Hour"));
        QCOMPARE(activity.sets, (std::vector<std::string> { "Deny", "Accept", "Divert", "Forward" }));
        QCOMPARE(activity.values, (Counts { { 2, 0, 1 }, { 1, 0, 1 }, { 0, 0, 1 }, { 0, 0, 1 } }));
        // Categories are the period keys shown as "MM-dd HH:00", without the year.
        QCOMPARE(activity.categories, (std::vector<std::string> { "12-05 14:00", "12-05 15:00", "12-05 16:00" }));
        QVERIFY(qobject_cast<QStackedBarSeries*>(view->activityChart()->series().front()) != nullptr);
        // The busiest at the top: the axis lists them from the bottom.
        Bars sources = bars(view->sourcesChart());
        QCOMPARE(sources.categories, (std::vector<std::string> { "10.0.0.7", "10.0.0.5", "10.0.0.1" }));
        QCOMPARE(sources.values, (Counts { { 1, 3, 3 } }));
        Bars ports = bars(view->portsChart());
        // Known ports carry the service name in parentheses, while 5353 appears as a bare number.
        QCOMPARE(ports.categories, (std::vector<std::string> { "5353", "80 (http)", "53 (domain)", "22 (ssh)" }));
        QCOMPARE(ports.values, (Counts { { 1, 1, 1, 2 } }));
        QVERIFY(view->summaryLabel()->text().startsWith(QStringLiteral("7 entries from 2026-12-05 14:02:03")));

        // A search on the traffic tab searches the archive table and the charts follow it.
        search(window, 1, 0, QStringLiteral("10.0.0.5"));
        QVERIFY(window.waitUntilIdle(20000));
        // The search also filters the archive table, which keeps the three rows from 10.0.0.5.
        QCOMPARE(window.archiveModel().rowCount(), 3);
        activity = bars(view->activityChart());
        QCOMPARE(activity.sets, (std::vector<std::string> { "Deny" }));
        QCOMPARE(activity.values, (Counts { { 2, 0, 1 } }));
        QCOMPARE(bars(view->sourcesChart()).categories, (std::vector<std::string> { "10.0.0.5" }));
        QCOMPARE(bars(view->portsChart()).categories, (std::vector<std::string> { "53 (domain)", "22 (ssh)" }));
        QVERIFY2(view->summaryLabel()->text().contains(QStringLiteral("Source Host is \u201c10.0.0.5\u201d")),
                 qPrintable(view->summaryLabel()->text()));

        // Per day, chosen.
        view->periodMenu()->setCurrentIndex(view->periodMenu()->findData(static_cast<int>(TrafficPeriod::Day)));
        // setCurrentIndex does not emit activated, so the signal is emitted by hand to act as the
        // user's choice.
        emit view->periodMenu()->activated(view->periodMenu()->currentIndex());
        QVERIFY(window.waitUntilIdle(20000));
        QCOMPARE(view->activityChart()->title(), QStringLiteral("Entries per Day"));
        QCOMPARE(bars(view->activityChart()).values, (Counts { { 3 } }));
        QCOMPARE(bars(view->activityChart()).categories, (std::vector<std::string> { "12-05" }));

        // A search nothing matches empties the charts.
        search(window, 1, 0, QStringLiteral("x' OR '1'='1"));
        QVERIFY(window.waitUntilIdle(20000));
        QVERIFY(view->activityChart()->series().isEmpty());
        QVERIFY(view->sourcesChart()->series().isEmpty());
        QVERIFY(view->summaryLabel()->text().startsWith(QStringLiteral("No entries match")));

        // The current log has not been read: the tab says so.
        view->setMenu()->setCurrentIndex(view->setMenu()->findData(LogController::kCurrentTab));
        // Again activated is emitted by hand, this time to switch the followed set to the current
        // log.
        emit view->setMenu()->activated(view->setMenu()->currentIndex());
        QVERIFY(window.waitUntilIdle(20000));
        QVERIFY(view->activityChart()->series().isEmpty());
        QVERIFY(view->summaryLabel()->text().contains(QStringLiteral("not been read")));
        // Going to a table makes the traffic tab follow it; the View menu goes to each tab.
        tabs->setCurrentIndex(LogController::kArchiveTab);
        QCOMPARE(view->followedSet(), LogController::kArchiveTab);
        for (int tab : { LogController::kTrafficTab, LogController::kCurrentTab, LogController::kArchiveTab }) {
            // The View menu actions are named menuShowTab1 to menuShowTab3 with shortcuts Ctrl+1
            // to Ctrl+3, one more than the tab index.
            auto* item = window.findChild<QAction*>(QStringLiteral("menuShowTab%1").arg(tab + 1));
            QVERIFY(item != nullptr);
            QCOMPARE(item->shortcut(), QKeySequence(QStringLiteral("Ctrl+%1").arg(tab + 1)));
            item->trigger();
            QCOMPARE(tabs->currentIndex(), tab);
        }
        // Waits for loads started by the tab switches to finish before the window is destroyed.
        QVERIFY(window.waitUntilIdle(20000));
    }

    // The loader stacks the areas beside the summary when there are too many periods for bars,
    // the same as the view would from that summary; for few periods it hands none over.
    void loaderStacksTheAreasOfManyPeriods()
    {
        SandboxRoot root;
        std::vector<LogItem> items;
        const QDateTime start(QDate(2026, 11, 1), QTime(0, 0), QTimeZone::utc());
        // After any hour divisible by 5 the loop skips one hour, so hours 1, 6, 11 and so on have
        // no entries. Each covered hour gets hour % 4 + 1 entries, and hours 0 to 299 span 300
        // periods.
        for (int hour = 0; hour < 300; hour += (hour % 5 == 0 ? 2 : 1)) {
            const std::string stamp =
                start.addSecs(hour * 3600 + 61).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
            for (int n = 0; n <= hour % 4; ++n) {
                items.push_back(item(stamp.c_str(), n % 2 == 0 ? "Deny" : "Accept", "TCP", "10.0.0.1", "10.0.0.2", "22"));
            }
        }
        writeArchive(items);
        TrafficLoader loader;
        QSignalSpy loaded(&loader, &TrafficLoader::loaded);
        for (const TrafficPeriod period : { TrafficPeriod::Hour, TrafficPeriod::Day }) {
            TrafficRequest request;
            request.archivePath = KWLogManager::logDBPath();
            request.period = period;
            loaded.clear();
            loader.request(request);
            QVERIFY(loader.waitUntilIdle(20000));
            QTRY_COMPARE(loaded.count(), 1);
            const auto result = loaded.front().front().value<TrafficResult>();
            QVERIFY(result.summary);
            if (period == TrafficPeriod::Day) {
                // The 300 hours from 11-01 cover 13 days, far under the bar limit, so the loader
                // hands over no areas.
                QCOMPARE(result.summary->periods.size(), std::size_t(13));
                QVERIFY(!result.areas);
                continue;
            }
            // Hours without entries are zero in the chart, between the first and the last.
            QCOMPARE(result.summary->periods.size(), std::size_t(300));
            QVERIFY(result.areas);
            const TrafficAreas stacked = TrafficAreas::stack(*result.summary);
            QCOMPARE(result.areas->periods, stacked.periods);
            // Hours with hour % 4 == 3 have four entries, the most in any hour.
            QCOMPARE(result.areas->highest, std::int64_t(4));
            QCOMPARE(result.areas->upper, stacked.upper);
            QCOMPARE(result.areas->lower, stacked.lower);
        }
    }

    void newerRequestSupersedesOlder()
    {
        SandboxRoot root;
        writeArchive(hourItems());
        TrafficLoader loader;
        QSignalSpy loaded(&loader, &TrafficLoader::loaded);
        TrafficRequest all;
        all.archivePath = KWLogManager::logDBPath();
        TrafficRequest one = all;
        one.search = LogSearch::fromMenuTags(1, 0, "10.0.0.7");
        loader.request(all);
        loader.request(all);
        // Three requests are queued back to back, but only the newest yields a result; its
        // generation equals the value request returned.
        const std::uint64_t last = loader.request(one);
        QVERIFY(loader.waitUntilIdle(20000));
        QTRY_COMPARE(loaded.count(), 1);
        const auto result = loaded.front().front().value<TrafficResult>();
        QCOMPARE(result.generation, last);
        QVERIFY(result.summary);
        // Only one row has source 10.0.0.7.
        QCOMPARE(result.summary->total, std::int64_t(1));

        // A missing archive is nothing to show, not a problem; a file that is no database is.
        TrafficRequest missing;
        missing.archivePath = root.path().toStdString() + "/none.db";
        loader.request(missing);
        QVERIFY(loader.waitUntilIdle(20000));
        QTRY_COMPARE(loaded.count(), 2);
        QVERIFY(!loaded.back().front().value<TrafficResult>().summary);
        QVERIFY(loaded.back().front().value<TrafficResult>().problem.isEmpty());
        const QString junk = root.path() + QStringLiteral("/junk.db");
        QFile file(junk);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // 4096 bytes of 'x' are not an SQLite file, so opening it must report a problem.
        file.write(QByteArray(4096, 'x'));
        file.close();
        TrafficRequest bad;
        bad.archivePath = junk.toStdString();
        loader.request(bad);
        QVERIFY(loader.waitUntilIdle(20000));
        QTRY_COMPARE(loaded.count(), 3);
        QVERIFY(!loaded.back().front().value<TrafficResult>().problem.isEmpty());
    }
};

QTEST_MAIN(TrafficTest)
#include "tst_traffic.moc"
