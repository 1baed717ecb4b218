// The monitor: its models and view extensions, and the typical road on a real sandbox:
// authenticate, refresh, packets counted, counters grow, zero, counters read 0; each rule's
// packet rate between refreshes and the selected rule's rate chart.
#include "AppTestSupport.h"

#include "adapters/Gateway.h"
#include "adapters/NotificationBridge.h"
#include "base/Release.h"
#include "models/MonitorListing.h"
#include "models/RuleRateModel.h"
#include "models/RuleRateTracker.h"
#include "models/RuleTableModel.h"
#include "widgets/ToolbarCustomizer.h"
#include "widgets/ViewExtensions.h"
#include "windows/MonitorController.h"
#include "windows/RuleRateChart.h"

#include <QAbstractItemModelTester>
#include <QChart>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QScreen>
#include <QSettings>
#include <QTableView>
#include <QToolBar>
#include <QtTest>

#include <atomic>
#include <memory>

using namespace kw;
using namespace kw::app;
using namespace kw::apptest;

namespace {

// Four numbered rules and one dynamic line after the "## Dynamic rules:" marker. The tests expect
// three table rows, because the check-state rule is not shown, and one dynamic rule. Rule 00200
// has zero counts and no date, which is why its Date cell is expected to be empty.
const char* const kListing = "00100 12 345 Thu Dec 11 14:48:46 2026 allow tcp from any to 10.0.0.1 80 in recv en0\n"
                             "00200 0 0                          deny log ip from any to any\n"
                             "00300 0 0                          check-state\n"
                             "00400 3 120 Thu Dec 11 14:48:47 2026 divert 8668 ip from any to any via en1\n"
                             "## Dynamic rules:\n"
                             "00400 5 320 (T 295, # 17) ty 0 tcp 10.0.0.5 1234 <-> 10.0.0.1 22\n";

// Sums the PacketItem counter of every row except one numbered 65535. A missing number or counter
// counts as 0, so a row without an order number is still added. For example, rows 100 with 12
// packets and 400 with 3 packets give 15.
std::int64_t totalPackets(const RuleTableModel& model)
{
    std::int64_t total = 0;
    for (const RuleRow& row : model.rows()) {
        if (row.number(RuleKey::OrderItem).value_or(0) != 65535) {
            total += row.number(RuleKey::PacketItem).value_or(0);
        }
    }
    return total;
}

// Every row built without a text shares the same default filter text. Two calls with the same
// number therefore give rows the tracker can tell apart only by their place in the listing.
RuleRow rule(std::int64_t number, std::int64_t packets, const char* text = "allow ip from any to any")
{
    RuleRow row;
    row.setNumber(RuleKey::OrderItem, number);
    row.setNumber(RuleKey::PacketItem, packets);
    row.setString(RuleKey::FilterItem, text);
    return row;
}

using Rates = std::vector<std::optional<double>>;

// Collects rateAt for each row index in order. Comparing the result with an expected vector checks
// the row count, the order and each rate at once.
Rates ratesOf(const RuleRateTracker& tracker)
{
    Rates rates;
    for (std::size_t i = 0; i < tracker.rowCount(); ++i) {
        rates.push_back(tracker.rateAt(i));
    }
    return rates;
}

// A monitor on a fresh sandbox root, its refresh interval field unlocked for typing.
struct IntervalFixture {
    // Members are built in declaration order: the gateway needs the controller and the monitor
    // needs the gateway. Reordering these fields would pass objects that are not yet constructed.
    SandboxRoot root;
    AuthPanelController controller;
    IPFWManager gateway { controller };
    MonitorController monitor { gateway, notificationBridge() };
    QLineEdit* field = nullptr;

    IntervalFixture()
    {
        // findChild returns nullptr if no line edit has this object name, and the next line
        // dereferences it. The monitor must keep that name.
        field = monitor.findChild<QLineEdit*>(QStringLiteral("refreshInterval"));
        field->setEnabled(true);
    }

    // Types an interval and lets the monitor take it, as leaving the field does.
    void type(const QString& text)
    {
        // setText alone triggers nothing in the monitor. refreshIntervalChanged then reads the
        // field and may rewrite it; for example, "0.2" becomes "0.5".
        field->setText(text);
        monitor.refreshIntervalChanged();
    }
};

} // namespace

class MonitorTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls initTestCase once before any other slot, so the release flags are set before
    // every test below.
    void initTestCase() { setReleaseFlagsFromEnvironment(); }

    void ruleModelShowsRowsImagesAndColours()
    {
        RuleTableModel model;
        // The tester checks the model's consistency on every change and reports any breach as a
        // QtTest failure.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        auto result = IPFWListingParser().parseOutput(std::string_view(kListing));
        model.setRows(std::move(result.ruleRows));
        QCOMPARE(model.rowCount(), 3); // the check-state rule is not shown

        struct Case {
            int row;
            const char* action;
            const char* direction;
        };
        // Row 2 holds rule 00400, because the check-state rule is dropped. Its divert action maps
        // to the "arrow" image. A rule without "in" or "out" gets the "all" direction, while rule
        // 00100's "in recv en0" gives "in".
        const Case cases[] = { { 0, "allow", "in" }, { 1, "deny", "all" }, { 2, "arrow", "all" } };
        for (const Case& c : cases) {
            QCOMPARE(RuleTableModel::actionImage(*model.rowAt(c.row)), QString::fromLatin1(c.action));
            QCOMPARE(RuleTableModel::directionImage(*model.rowAt(c.row)), QString::fromLatin1(c.direction));
            // Each image name must also yield a loadable icon in the Action column's decoration.
            QVERIFY(
                !model.data(model.index(c.row, RuleTableModel::Action), Qt::DecorationRole).value<QIcon>().isNull());
        }
        QCOMPARE(model.data(model.index(0, RuleTableModel::Order)).toString(), QStringLiteral("100"));
        // The 345 bytes of rule 00100 are shown in K with one decimal, as 0.3K, under the packet
        // count.
        QCOMPARE(model.data(model.index(0, RuleTableModel::Traffic)).toString(),
                 QStringLiteral("12 packets\n0.3K bytes"));
        QCOMPARE(model.data(model.index(1, RuleTableModel::Date)).toString(), QString()); // never matched
        // "from any" with no port is shown as two lines for host and port.
        QCOMPARE(model.data(model.index(0, RuleTableModel::Source)).toString(), QStringLiteral("Any Host\nAny Port"));
        // The tool tip is the rule's filter text alone, without its number, counters or date.
        QCOMPARE(model.data(model.index(0, RuleTableModel::Proto), Qt::ToolTipRole).toString(),
                 QStringLiteral("allow tcp from any to 10.0.0.1 80 in recv en0"));
        // Row 0 is tinted and row 1 is plain white.
        QCOMPARE(model.data(model.index(0, 0), Qt::BackgroundRole).value<QColor>(), QColor(237, 243, 254));
        QCOMPARE(model.data(model.index(1, 0), Qt::BackgroundRole).value<QColor>(), QColor(Qt::white));
        // The ExpertOpts column uses a smaller font (10 pt) than the other columns, such as Proto
        // (11 pt).
        QCOMPARE(model.data(model.index(0, RuleTableModel::ExpertOpts), Qt::FontRole).value<QFont>().pointSize(), 10);
        QCOMPARE(model.data(model.index(0, RuleTableModel::Proto), Qt::FontRole).value<QFont>().pointSize(), 11);
        // UserRole header data carries the column identifier. HeaderToolTips below looks columns
        // up by identifiers such as ACTION and ORDER_ITEM.
        QCOMPARE(model.headerData(RuleTableModel::ExpertOpts, Qt::Horizontal, Qt::UserRole).toString(),
                 QStringLiteral("EXPERT_OPTS"));

        // Counts say one packet, not "1 packets".
        RuleTableModel single;
        single.setRows(
            IPFWListingParser()
                .parseOutput(std::string_view("00100 1 40 Thu Dec 11 14:48:46 2026 allow ip from any to any\n"))
                .ruleRows);
        // With 40 bytes, the byte figure rounds down to 0.0K.
        QCOMPARE(single.data(single.index(0, RuleTableModel::Traffic)).toString(),
                 QStringLiteral("1 packet\n0.0K bytes"));

        DynamicRuleModel dynamic;
        QAbstractItemModelTester dynamicTester(&dynamic, QAbstractItemModelTester::FailureReportingMode::QtTest);
        dynamic.setLines(IPFWListingParser().parseOutput(std::string_view(kListing)).dynamicFilters);
        // Only the single line under the marker is kept as a dynamic rule.
        QCOMPARE(dynamic.rowCount(), 1); // the listing's last line break is no dynamic rule
        QCOMPARE(dynamic.data(dynamic.index(0, 0)).toString(),
                 QStringLiteral("00400 5 320 (T 295, # 17) ty 0 tcp 10.0.0.5 1234 <-> 10.0.0.1 22"));
    }

    void splitFractionAndHeaderToolTips()
    {
        // With one pane, the fraction reads 0 and setting a fraction leaves the splitter
        // unchanged.
        QSplitter one(Qt::Vertical);
        one.addWidget(new QWidget);
        QCOMPARE(splitFraction(one), 0.0);
        setSplitFraction(one, 0.5); // nothing happens
        QCOMPARE(one.count(), 1);

        QSplitter two(Qt::Vertical);
        two.addWidget(new QWidget);
        two.addWidget(new QWidget);
        // The height is 400 pixels plus the handle, so the two panes share exactly 400. Sizes 300
        // and 100 give 100 / 400 = 0.25, the second pane's share. Setting 0.5 then splits the
        // panes 200 and 200.
        two.resize(200, 400 + two.handleWidth());
        // The splitter is shown before setSizes, so the sizes apply to a laid-out widget.
        two.show();
        two.setSizes({ 300, 100 });
        QCOMPARE(splitFraction(two), 0.25);
        setSplitFraction(two, 0.5);
        QCOMPARE(two.sizes(), (QList<int> { 200, 200 }));

        KWSplitView split(Qt::Vertical);
        split.addWidget(new QWidget);
        split.addWidget(new QWidget);
        // The saved state also carries the orientation. It is taken while vertical, the splitter
        // is switched to horizontal, and restoring brings back vertical.
        const QByteArray state = split.saveState();
        split.setOrientation(Qt::Horizontal);
        QVERIFY(split.restoreState(state));
        QCOMPARE(split.orientation(), Qt::Vertical);

        QTableView table;
        RuleTableModel model;
        table.setModel(&model);
        // Returns the header's tool tip holder by reference. The calls below act on the same
        // object that answers toolTipAt.
        auto& tips = HeaderToolTips::of(table.horizontalHeader());
        const auto owner = [](const QString& id) { return QStringLiteral("tip of %1").arg(id); };
        // An unknown identifier gives -1, and a known one gives a value above 0.
        QCOMPARE(tips.addToolTipForColumnIdentifier(QStringLiteral("NO_SUCH_COLUMN"), owner), -1);
        QVERIFY(tips.addToolTipForColumnIdentifier(QStringLiteral("ACTION"), owner) > 0);
        // BOGUS names no column and is dropped. The count of 1 afterwards shows the dictionary
        // replaced the ACTION tip added above. Because the dictionary's value is empty, the tip
        // text comes from the owner function.
        tips.setToolTipsFromDictionary(
            { { QStringLiteral("ORDER_ITEM"), QString() }, { QStringLiteral("BOGUS"), QString() } }, owner);
        QCOMPARE(tips.toolTipCount(), 1);
        // The table is sized and shown so that header sections have viewport positions. x =
        // section 0 plus 2 pixels falls inside the Order column.
        table.resize(800, 300);
        table.show();
        QCOMPARE(tips.toolTipAt(table.horizontalHeader()->sectionViewportPosition(0) + 2),
                 QStringLiteral("tip of ORDER_ITEM"));
    }

    void ratesFromTwoListings()
    {
        // Listings in order, each with its time and the rates expected after it.
        struct Step {
            const char* what;
            std::vector<RuleRow> rows;
            double time;
            Rates rates;
        };
        // Worked trace. Step 2: rule 100 goes (130 - 10) / 60 = 2.0 and the deny rule goes (10 -
        // 4) / 60 = 0.1. Step 3: rule 100 falls from 130 to 3, so it has no rate; rule 200 goes
        // (30 - 0) / 30 = 1.0. Step 5 has the same time as step 4, so no rates, yet it becomes the
        // base for step 6: (153 - 93) / 30 = 2.0 and (60 - 30) / 30 = 1.0. The second rule 200 has
        // no counterpart in step 5.
        const Step steps[] = {
            { "first listing: no rate yet",
              { rule(100, 10), rule(200, 0), rule(200, 4, "deny ip from any to any") },
              1000,
              { std::nullopt, std::nullopt, std::nullopt } },
            { "a minute later",
              { rule(100, 130), rule(200, 0), rule(200, 10, "deny ip from any to any") },
              1060,
              { 2.0, 0.0, 0.1 } },
            { "rule 100 zeroed: no rate, never a negative one; a new rule has none either",
              { rule(100, 3), rule(200, 30), rule(200, 10, "deny ip from any to any"), rule(300, 7) },
              1090,
              { std::nullopt, 1.0, 0.0, std::nullopt } },
            { "after the zero, rates again",
              { rule(100, 63), rule(200, 30), rule(200, 40, "deny ip from any to any"), rule(300, 7) },
              1120,
              { 2.0, 0.0, 1.0, 0.0 } },
            { "a listing not later than the last has no rates",
              { rule(100, 93), rule(200, 30) },
              1120,
              { std::nullopt, std::nullopt } },
            { "two rules of one number and text are told apart by place",
              { rule(100, 153), rule(200, 60), rule(200, 90) },
              1150,
              { 2.0, 1.0, std::nullopt } },
        };
        RuleRateTracker tracker;
        for (const Step& step : steps) {
            tracker.update(step.rows, step.time);
            QVERIFY2(ratesOf(tracker) == step.rates, step.what);
        }
        // Rule 100 gets a point only in steps 2, 4 and 6, each at 2.0. Steps 3 (zeroed counter)
        // and 5 (time not later) add none.
        QCOMPARE(tracker.historyAt(0).size(), std::size_t(3)); // rule 100: no point for the zeroed listing
        QCOMPARE(tracker.historyAt(0).back().rate, 2.0);
        QCOMPARE(tracker.historyAt(0).back().time, 1150.0);
        // An index past the tracker's rows gives an empty history instead of failing.
        QCOMPARE(tracker.historyAt(9).size(), std::size_t(0));

        // The model shows the rate in every cell's tool tip, after the rule's text.
        RuleTableModel model;
        RuleRateModel rates;
        // The proxy wraps the table model and takes its rates from the tracker. Its row i pairs
        // with tracker row i, so both must hold the same listing.
        rates.setSourceModel(&model);
        rates.setTracker(&tracker);
        QAbstractItemModelTester tester(&rates, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // These are the same rows as the tracker's last update, so rows 0, 1 and 2 carry rates
        // 2.0, 1.0 and none.
        model.setRows({ rule(100, 153), rule(200, 60), rule(200, 90) });
        QCOMPARE(rates.data(rates.index(0, RuleTableModel::Traffic), Qt::ToolTipRole).toString(),
                 QStringLiteral("allow ip from any to any\n2.0 packets/s since the last refresh"));
        // A row without a rate ends its tool tip with this explanation instead of a rate.
        QVERIFY(rates.data(rates.index(2, RuleTableModel::Source), Qt::ToolTipRole)
                    .toString()
                    .endsWith(QStringLiteral("No rate yet: it shows from the second refresh on, and not after the "
                                             "counter was reset.")));
        // Columns other than the rate column pass the source model's data through unchanged.
        QCOMPARE(rates.data(rates.index(1, RuleTableModel::Order)).toString(),
                 model.data(model.index(1, RuleTableModel::Order)).toString());
        // And in a column of its own after the rule's, a dash where there is no rate.
        QCOMPARE(rates.columnCount(), static_cast<int>(RuleTableModel::ColumnCount) + 1);
        // The rate column is appended at index ColumnCount, one past the table model's last
        // column.
        QCOMPARE(rates.rateColumn(), static_cast<int>(RuleTableModel::ColumnCount));
        QCOMPARE(rates.headerData(rates.rateColumn(), Qt::Horizontal).toString(), QStringLiteral("Packets/s"));
        QCOMPARE(rates.data(rates.index(0, rates.rateColumn())).toString(), QStringLiteral("2.0"));
        // A row without a rate shows an en dash, not an empty cell.
        QCOMPARE(rates.data(rates.index(2, rates.rateColumn())).toString(), QStringLiteral("–"));
        // The rate column takes the same font as the Order column.
        QCOMPARE(rates.data(rates.index(0, rates.rateColumn()), Qt::FontRole),
                 model.data(model.index(0, RuleTableModel::Order), Qt::FontRole));
        // The rate column has no source column, so mapping it to the source gives an invalid
        // index.
        QVERIFY(!rates.mapToSource(rates.index(0, rates.rateColumn())).isValid());

        struct TextCase {
            double rate;
            const char* text;
        };
        // Expected texts: 0 and 100 carry no decimals, small rates keep three decimals, 2.5 keeps
        // one, and 1234.4 loses its fraction.
        const TextCase texts[] = { { 0, "0 packets/s" },
                                   { 0.0166667, "0.017 packets/s" },
                                   { 2.5, "2.5 packets/s" },
                                   { 99.96, "100 packets/s" },
                                   { 1234.4, "1234 packets/s" } };
        for (const TextCase& t : texts) {
            QCOMPARE(RuleRateTracker::rateText(t.rate), std::string(t.text));
        }
    }

    void rateHistoryIsBounded()
    {
        RuleRateTracker tracker;
        // Listings run from 0 to kHistoryLength + 11, which is kHistoryLength + 12 updates.
        // Listing 0 gives no rate, so kHistoryLength + 11 points are produced and the oldest 11
        // are dropped.
        const std::size_t listings = RuleRateTracker::kHistoryLength + 11;
        for (std::size_t i = 0; i <= listings; ++i) {
            // The counter is i squared and listings are 30 s apart, so the rate at listing i is
            // (2i - 1) / 30; for listing 12 that is 23 / 30.
            tracker.update({ rule(100, static_cast<std::int64_t>(i * i)) }, 30.0 * static_cast<double>(i));
        }
        const auto history = tracker.historyAt(0);
        QCOMPARE(history.size(), RuleRateTracker::kHistoryLength);
        // The oldest were dropped: the first kept is of listing 12 (rates start with listing 1).
        QCOMPARE(history.front().time, 30.0 * 12);
        QCOMPARE(history.front().rate, (12.0 * 12 - 11 * 11) / 30.0);
        QCOMPARE(history.back().time, 30.0 * static_cast<double>(listings));

        // The chart shows what it is given, and nothing without a rule.
        RuleRateChart chart;
        chart.showRule(QStringLiteral("Rule 100: 8.0 packets/s"), history);
        QCOMPARE(chart.series()->count(), static_cast<int>(RuleRateTracker::kHistoryLength));
        // The x value is the listing time in milliseconds (seconds times 1000), and y is the rate.
        QCOMPARE(chart.series()->at(0), QPointF(30.0 * 12 * 1000, history.front().rate));
        QCOMPARE(chart.title(), QStringLiteral("Rule 100: 8.0 packets/s"));
        // Clearing the rule empties the series.
        chart.showNothing();
        QCOMPARE(chart.series()->count(), 0);
    }

    void toolbarItemsAreTheUsersChoice()
    {
        SandboxRoot root;
        AuthPanelController controller;
        IPFWManager gateway(controller);
        const QString key = ToolbarCustomizer::settingsKey(QString::fromLatin1(MonitorController::kToolbarIdentifier));
        // Removes any stored toolbar choice so the first monitor starts with the defaults. It is
        // removed again at the end so the choice made here does not reach later runs.
        QSettings().remove(key);
        const QString refresh = QString::fromLatin1(MonitorController::kRefreshView);
        const QString zero = QString::fromLatin1(MonitorController::kZeroRuleCounter);
        QStringList defaults { refresh, zero };
        // The item that zeroes all counters is a default only when KWRunningOnJaguar is false.
        if (!KWRunningOnJaguar) {
            defaults << QString::fromLatin1(MonitorController::kZeroAllRuleCounters);
        }
        {
            // This monitor is destroyed at the end of the block. The hidden item must be stored in
            // QSettings for the second monitor to start without it.
            MonitorController monitor(gateway, notificationBridge());
            QCOMPARE(monitor.toolbarOrdering(), defaults);
            monitor.toolbarCustomizer()->setItemShown(zero, false);
            // Hiding an item takes its action off the toolbar itself, not just out of the
            // ordering.
            QVERIFY(!monitor.findChild<QToolBar*>()->actions().contains(monitor.toolbarItem(zero)));
        }
        MonitorController again(gateway, notificationBridge());
        QStringList without = defaults;
        without.removeAll(zero);
        QCOMPARE(again.toolbarOrdering(), without);
        // Restoring the defaults brings back the full list, including the hidden item.
        again.toolbarCustomizer()->restoreDefaultItems();
        QCOMPARE(again.toolbarOrdering(), defaults);
        QSettings().remove(key);
    }

    void intervalIsKeptAboveHalfAMinute()
    {
        IntervalFixture f;

        // The field is in minutes. Anything under 0.5 is raised to 0.5 and written back to the
        // field, giving a 30000 ms timer (0.5 × 60000).
        f.type(QStringLiteral("0.2"));
        QCOMPARE(f.field->text(), QStringLiteral("0.5"));
        QCOMPARE(f.monitor.refreshTimer().interval(), 30000);

        f.type(QStringLiteral("-1"));
        QCOMPARE(f.field->text(), QStringLiteral("0.5"));
        QCOMPARE(f.monitor.refreshTimer().interval(), 30000);

        f.type(QStringLiteral("2"));
        // 2 minutes is 2 × 60000 = 120000 ms.
        QCOMPARE(f.monitor.refreshTimer().interval(), 120000);
        auto* unit = f.monitor.findChild<QLabel*>(QStringLiteral("minutesLabel"));
        // The unit label follows the number: plural for 2, singular for 1.
        QCOMPARE(unit->text(), QStringLiteral("minutes"));
        f.type(QStringLiteral("1"));
        QCOMPARE(unit->text(), QStringLiteral("minute"));
    }

    // Text that is no usable number never stops the automatic refresh.
    void intervalRefusesWhatWouldStopTheRefresh_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("milliseconds");
        // Infinity and NaN are refused, and the timer keeps the 2 minutes typed before them.
        QTest::newRow("inf") << QStringLiteral("inf") << 120000;
        QTest::newRow("nan") << QStringLiteral("nan") << 120000;
        // Very large values are capped at one day, 24 × 60 × 60000 = 86400000 ms. 100000 minutes
        // is beyond the 1440 minutes of a day.
        QTest::newRow("huge") << QStringLiteral("1e300") << 24 * 60 * 60000;
        QTest::newRow("beyond a day") << QStringLiteral("100000") << 24 * 60 * 60000;
    }

    void intervalRefusesWhatWouldStopTheRefresh()
    {
        QFETCH(QString, typed);
        QFETCH(int, milliseconds);
        IntervalFixture f;
        // The field is set to 2 first, so a refused entry must leave exactly 120000 ms.
        f.type(QStringLiteral("2"));
        f.type(typed);
        QVERIFY(f.monitor.refreshTimer().isActive());
        QCOMPARE(f.monitor.refreshTimer().interval(), milliseconds);
        // The field is rewritten, so neither "inf" nor "nan" stays visible.
        QVERIFY(!f.field->text().contains(QStringLiteral("inf")) && !f.field->text().contains(QStringLiteral("nan")));
    }

    // The monitor's reading of a listing: no listing reads as two empty tables, and the empty
    // lines a listing ends with are no dynamic rules.
    void listingIsReadWithoutEmptyDynamicRules_data()
    {
        QTest::addColumn<bool>("listed");
        QTest::addColumn<QString>("tail");
        QTest::addColumn<int>("ruleRows");
        QTest::addColumn<int>("dynamicRules");
        // A missing listing (nullopt) gives two empty tables instead of failing.
        QTest::newRow("no listing") << false << QString() << 0 << 0;
        QTest::newRow("as listed") << true << QString() << 3 << 1;
        // Trailing lines made only of spaces, tabs and carriage returns must not become dynamic
        // rules.
        QTest::newRow("blank lines after") << true << QStringLiteral("\n   \n\t\r\n") << 3 << 1;
    }

    void listingIsReadWithoutEmptyDynamicRules()
    {
        QFETCH(bool, listed);
        QFETCH(QString, tail);
        QFETCH(int, ruleRows);
        QFETCH(int, dynamicRules);
        std::optional<std::string> listing;
        if (listed) {
            listing = std::string(kListing) + tail.toStdString();
        }
        const ListingResult result = readMonitorListing(listing, {});
        QCOMPARE(static_cast<int>(result.ruleRows.size()), ruleRows);
        QCOMPARE(static_cast<int>(result.dynamicFilters.size()), dynamicRules);
        for (const std::string& line : result.dynamicFilters) {
            // Each dynamic line that is kept has at least one character other than space, tab or
            // CR.
            QVERIFY(line.find_first_not_of(" \t\r") != std::string::npos);
        }
    }

    // Five-digit rule numbers fit their column, and the window fits a small screen.
    void ruleNumbersAndTheWindowFit()
    {
        SandboxRoot root;
        AuthPanelController controller;
        IPFWManager gateway(controller);
        MonitorController monitor(gateway, notificationBridge());
        auto* table = monitor.findChild<QTableView*>(QStringLiteral("tableView"));
        const QFontMetrics metrics(monitor.ruleModel().textFont());
        // The Order column must leave more than 8 pixels beyond the width of "65535" in the rule
        // font.
        QVERIFY(table->columnWidth(RuleTableModel::Order) > metrics.horizontalAdvance(QStringLiteral("65535")) + 8);
        monitor.show();
        // Waits for the window to be shown, so that screen() and the window size reflect the real
        // window.
        QVERIFY(QTest::qWaitForWindowExposed(&monitor));
        // availableGeometry leaves out screen areas the system reserves, so the window must fit in
        // what remains.
        const QRect room = monitor.screen()->availableGeometry();
        QVERIFY2(monitor.width() <= room.width(),
                 qPrintable(QStringLiteral("%1 > %2").arg(monitor.width()).arg(room.width())));
        QVERIFY(monitor.height() <= room.height());
    }

    void typicalRoad()
    {
        SandboxRoot root;
        AuthPanelController controller;
        IPFWManager gateway(controller);
        gateway.setToolPath(KW_BIN_DIR "/wallctl");
        TypingPanel panel;
        // The typing panel answers the authentication prompt and counts how often it was asked.
        // That count is checked at the end.
        controller.setPanelRunner(panel.runner());

        // The example settings stored and activated, as the configuration window's Apply does.
        const std::optional<Value> settings = exampleDocument();
        QVERIFY(settings && gateway.storeConfiguration(*settings));
        gateway.applyCurrentSetting();
        // Deauthenticating after the apply makes the monitor start locked.
        gateway.deauthenticate();

        MonitorController monitor(gateway, notificationBridge());
        // Every listing is stamped half a minute after the one before.
        auto clock = std::make_shared<std::atomic<int>>(0);
        // The counter lives in a shared_ptr so that every copy of the lambda advances the same
        // count. Listings are stamped 1030, 1060 and so on, which is why rates below are divided
        // by 30.
        monitor.setClock([clock] { return 1000.0 + 30.0 * ++*clock; });
        int shownRule = -1;
        // Records the rule number the monitor passes on a double click; -1 means nothing was
        // passed.
        monitor.setShowRuleNumberHandler([&](int number) { shownRule = number; });
        monitor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&monitor));
        // Locked: the timer does nothing and no refresh starts without the user's consent.
        monitor.timerFired();
        QCOMPARE(monitor.refreshesStarted(), 0);

        // Authenticating announces itself; the visible monitor refreshes.
        QVERIFY(gateway.fetchPassword());
        QTRY_VERIFY(monitor.isAuthorized());
        // Waits up to 20 s for the refresh that the authentication set off.
        QVERIFY(monitor.waitForRefresh(20000));
        QCOMPARE(monitor.refreshesStarted(), 1);
        QVERIFY(monitor.ruleModel().rowCount() > 3);
        // The freshly applied rules have not yet counted any packets.
        QCOMPARE(totalPackets(monitor.ruleModel()), 0);

        // A request while a refresh runs starts no second one.
        monitor.refreshData();
        monitor.refreshData();
        monitor.timerFired();
        QCOMPARE(monitor.refreshesStarted(), 2);
        // The refresh action is disabled while a refresh runs and enabled again after it.
        QVERIFY(!monitor.validateAction(QString::fromLatin1(MonitorController::kRefreshView)));
        QVERIFY(monitor.waitForRefresh(20000));
        QVERIFY(monitor.validateAction(QString::fromLatin1(MonitorController::kRefreshView)));

        // Traffic through the sandbox's packet filter is counted.
        const std::vector<RuleRow> listedBefore = monitor.ruleModel().rows();
        QCOMPARE(root.inject("in via en0 tcp 203.0.113.9:40000 -> 10.0.0.1:22 syn\n"
                             "out via en0 tcp 10.0.0.1:22 -> 203.0.113.9:40000 syn,ack\n"
                             "in via en0 udp 203.0.113.9:5000 -> 10.0.0.1:9999\n"),
                 0);
        monitor.refreshView();
        QVERIFY(monitor.waitForRefresh(20000));
        const std::int64_t first = totalPackets(monitor.ruleModel());
        QVERIFY(first > 0);
        // The rate is the counter's growth since the listing before, over the 30 s between them.
        int counting = -1;
        // The rule count is unchanged, so row r of both listings is the same rule.
        QCOMPARE(monitor.ruleModel().rows().size(), listedBefore.size());
        for (int r = 0; r < monitor.ruleModel().rowCount(); ++r) {
            const std::int64_t packets =
                monitor.ruleModel().rowAt(r)->number(RuleKey::PacketItem).value_or(0) -
                listedBefore[static_cast<std::size_t>(r)].number(RuleKey::PacketItem).value_or(0);
            // A missing rate becomes -1, which can never equal growth / 30 when the growth is 0 or
            // more. The first row that gained packets is kept in counting.
            QCOMPARE(monitor.rates().rateAt(static_cast<std::size_t>(r)).value_or(-1),
                     static_cast<double>(packets) / 30.0);
            if (packets > 0 && counting < 0) {
                counting = r;
            }
        }
        QVERIFY(counting >= 0);
        const QString rateTip = QString::fromStdString(
            RuleRateTracker::rateText(*monitor.rates().rateAt(static_cast<std::size_t>(counting))));
        QVERIFY(monitor.rateModel()
                    .data(monitor.rateModel().index(counting, RuleTableModel::Traffic), Qt::ToolTipRole)
                    .toString()
                    .endsWith(rateTip + QStringLiteral(" since the last refresh")));
        // The selected rule's chart, kept selected across refreshes.
        auto* rulesTable = monitor.findChild<QTableView*>(QStringLiteral("tableView"));
        rulesTable->selectRow(counting);
        // Rates of the two listings since the first: 0, then this one.
        QCOMPARE(monitor.rateChart()->series()->count(), 2);
        // The chart title ends with the selected rule's current rate text.
        QVERIFY2(monitor.rateChart()->title().endsWith(rateTip), qPrintable(monitor.rateChart()->title()));
        QVERIFY(monitor.dynamicModel().rowCount() >= 1);
        // The dynamic table's header text ends with its row count in parentheses.
        QVERIFY(monitor.dynamicModel().headerText().endsWith(QStringLiteral(")")));
        // The count in the header is the number of rows shown, none of them empty.
        QVERIFY2(
            monitor.dynamicModel().headerText().endsWith(QStringLiteral("(%1)").arg(monitor.dynamicModel().rowCount())),
            qPrintable(monitor.dynamicModel().headerText()));
        for (int row = 0; row < monitor.dynamicModel().rowCount(); ++row) {
            QVERIFY(!monitor.dynamicModel().index(row, 0).data().toString().trimmed().isEmpty());
        }

        // More traffic, so that the next listing grows again and the chart gains a third point.
        QCOMPARE(root.inject("in via en0 udp 203.0.113.9:5000 -> 10.0.0.1:9999\n"
                             "in via en0 udp 203.0.113.9:5001 -> 10.0.0.1:9999\n"),
                 0);
        monitor.refreshView();
        QVERIFY(monitor.waitForRefresh(20000));
        QVERIFY(totalPackets(monitor.ruleModel()) > first);
        // The refresh keeps the selection on the same row, so the chart still follows that rule.
        QCOMPARE(rulesTable->selectionModel()->selectedRows().value(0).row(), counting);
        QCOMPARE(monitor.rateChart()->series()->count(), 3);

        // Selecting a rule shows its text; selecting nothing clears it; a double click goes on
        // to the log window with the rule's number.
        auto* table = monitor.findChild<QTableView*>(QStringLiteral("tableView"));
        auto* label = monitor.findChild<QLabel*>(QStringLiteral("filterLabel"));
        table->selectRow(0);
        QCOMPARE(label->text(), QString::fromStdString(monitor.ruleModel().rowAt(0)->text(RuleKey::FilterItem)));
        // A double click on a valid index passes that row's rule number on. An invalid index, as
        // on the next lines, passes nothing.
        monitor.tableDoubleClicked(monitor.ruleModel().index(0, 0));
        QCOMPARE(shownRule, static_cast<int>(*monitor.ruleModel().rowAt(0)->number(RuleKey::OrderItem)));
        shownRule = -1;
        monitor.tableDoubleClicked(QModelIndex());
        QCOMPARE(shownRule, -1);
        table->clearSelection();
        // Clearing the selection empties the filter label. It also leaves nothing selected for the
        // single-rule zero below.
        QVERIFY(label->text().isEmpty());

        // Zeroing with nothing selected sends nothing; zeroing all brings every counter to 0.
        const int before = monitor.refreshesStarted();
        // With no rule selected, nothing is sent. The short wait gives any refresh time to start
        // before the count is checked.
        monitor.zeroRuleCounter();
        QTest::qWait(100);
        QCOMPARE(monitor.refreshesStarted(), before);
        monitor.zeroAllRuleCounters();
        // Zeroing all counters sets off a refresh, which may start a little later, so the test
        // polls for up to 20 s.
        QTRY_VERIFY_WITH_TIMEOUT(monitor.refreshesStarted() > before, 20000);
        QVERIFY(monitor.waitForRefresh(20000));
        QCOMPARE(totalPackets(monitor.ruleModel()), 0);
        // Rules whose counter went down show no rate; those that stood at 0 show 0.
        QVERIFY(!monitor.rates().rateAt(static_cast<std::size_t>(counting)));
        for (int r = 0; r < monitor.ruleModel().rowCount(); ++r) {
            const auto rate = monitor.rates().rateAt(static_cast<std::size_t>(r));
            QVERIFY(!rate || *rate == 0);
        }

        // Deauthenticating locks the window again.
        gateway.deauthenticate();
        QTRY_VERIFY(!monitor.isAuthorized());
        // Once locked, the zero-all action is disabled.
        QVERIFY(!monitor.validateAction(QString::fromLatin1(MonitorController::kZeroAllRuleCounters)));
        QCOMPARE(panel.asked, 2);
    }
};

QTEST_MAIN(MonitorTest)
#include "tst_monitor.moc"
