// The log window: its table model over the archive, the search, the three export formats
// against golden files, unreadable logs, and the typical road on a sandbox with "log" rules and
// injected traffic: refresh, archive, delete two rows.
#include "AppTestSupport.h"

#include "base/Release.h"
#include "logarchive/KWLogManager.h"
#include "logarchive/SQLDatabase.h"
#include "widgets/MessageBox.h"
#include "widgets/ToolbarCustomizer.h"
#include "windows/log/ExportSaveDialog.h"
#include "windows/log/LogController.h"
#include "windows/log/LogExport.h"
#include "windows/log/LogTableModel.h"

#include <QAbstractItemModelTester>
#include <QAction>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableView>
#include <QtTest>

#include <set>
#include <sys/stat.h>

using namespace kw;
using namespace kw::app;
using namespace kw::apptest;

namespace {

// Builds a LogItem from plain arguments in field order, so each fixture row reads as one call;
// both port fields are optional so a row can be stored without a port.
LogItem item(const char* timestamp, const char* rule, const char* action, const char* proto, const char* src,
             std::optional<std::string> srcPort, const char* dst, std::optional<std::string> dstPort, const char* dir,
             const char* interface)
{
    return LogItem { timestamp, rule, action, proto, src, std::move(srcPort), dst, std::move(dstPort), dir, interface };
}

// The rows of the golden files: a TCP accept, an ICMP deny without ports, a divert, and a
// forward without a destination port on an interface whose name is not 8-bit text.
std::vector<LogItem> fixtureItems()
{
    // Written to a fresh archive these rows get log ids 1 to 4 in this order, which the sort and
    // search cases rely on: rules 100, 200, 300, 100; destination ports 80, none, 5353, none;
    // source ports 1234, none, 53, 40000.
    return {
        item("2026-12-05 14:02:03", "100", "Accept", "TCP", "10.0.0.1", "1234", "10.0.0.2", "80", "in", "en0"),
        item("2026-12-05 14:02:04", "200", "Deny", "ICMP:8.0", "10.0.0.5", std::nullopt, "192.168.1.2", std::nullopt,
             "in", "en0"),
        item("2026-12-06 09:15:00", "300", "Divert 8668", "UDP", "10.0.0.7", "53", "10.0.1.1", "5353", "out", "en1"),
        item("2026-12-07 23:59:59", "100", "FORWARD to 10.0.0.9:8080", "TCP", "10.0.1.1", "40000", "203.0.113.9",
             std::nullopt, "out", "wl\xC3\xA4n0"),
    };
}

// Writes an archive with the items at the sandbox's archive path.
void writeArchive(const std::vector<LogItem>& items)
{
    // Under a SandboxRoot this path points inside the sandbox tree, so each test that builds a
    // root gets an archive of its own.
    const std::string path = KWLogManager::logDBPath();
    // Creates the archive's parent folder first; everything before the last slash is taken as the
    // folder.
    QDir().mkpath(QString::fromStdString(path.substr(0, path.find_last_of('/'))));
    SQLDatabase database(path);
    // QVERIFY in a void helper records the failure and returns from the helper only; the calling
    // test goes on and fails at its own checks.
    QVERIFY(database.open());
    // Creates the table the inserts write to; the statement's result is not checked.
    database.performQuery(KWLogManager::kCreateTableStatement);
    KWLogManager manager;
    // Rows go in through the manager's own insert routine, one per item in vector order, so log
    // ids follow that order.
    for (const LogItem& i : items) {
        QVERIFY(manager.insertArchiveRow(i, database));
    }
}

std::set<std::int64_t> archiveIds()
{
    std::set<std::int64_t> ids;
    SQLDatabase database(KWLogManager::logDBPath());
    // Opens read-only and gives an empty set when the archive cannot be opened, so an unreadable
    // archive reads as having no rows.
    if (!database.openReadOnly()) {
        return ids;
    }
    const auto result = database.performQuery("SELECT log_id FROM log_archive");
    for (int i = 0; i < result->rowCount(); ++i) {
        // Each log_id is read as text and parsed; a null id counts as 0, and equal ids collapse
        // because they go into a set.
        ids.insert(std::stoll(std::string(result->rowAtIndex(i)->stringForColumnAtIndexNoCopy(0).value_or("0"))));
    }
    return ids;
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    // "<missing>" marks a file that cannot be opened, so it never equals the zero-byte file an
    // empty tab-delimited export must produce.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QByteArray golden(const char* name)
{
    // Golden files are looked up in the folder named by KW_LOG_TEST_DATA, joined to the name with
    // a slash.
    return fileBytes(QStringLiteral(KW_LOG_TEST_DATA "/") + QLatin1String(name));
}

void search(LogController& window, int columnTag, int operatorTag, const QString& text)
{
    // Menu entries are picked by their data tag with findData, not by position; the tests use
    // these tags, e.g. column 6 with operator 0 for rule number equals.
    window.columnMenu()->setCurrentIndex(window.columnMenu()->findData(columnTag));
    window.operationMenu()->setCurrentIndex(window.operationMenu()->findData(operatorTag));
    window.queryField()->setText(text);
    // The search runs only on this explicit call, after both menus and the text are set, and acts
    // on whichever tab is in front.
    window.searchLog();
}

QTabWidget* tabs(LogController& window)
{
    return window.findChild<QTabWidget*>(QStringLiteral("tabView"));
}

QString labelText(LogController& window, const char* name)
{
    // Labels and tabs are found by object name, so the tests depend on those names in the window.
    return window.findChild<QLabel*>(QString::fromLatin1(name))->text();
}

// The log window as these tests open it, over the sandbox's archive as it stands, with a
// gateway and a log manager of its own.
struct OpenedWindow {
    // Members are built in declaration order and the window's constructor is handed the gateway
    // and manager, so those must stay declared above it; destruction runs in reverse, taking the
    // window down first.
    AuthPanelController controller;
    IPFWManager gateway { controller };
    KWLogManager manager;
    LogController window { gateway, notificationBridge(), manager };

    // The archive tab in front, and exports naming the host "gateway".
    LogController& onArchiveTab()
    {
        // The host name is set before any export because exports write it into the text, and the
        // golden files expect "gateway".
        window.setHostName("gateway");
        // Searches act on the tab in front, so the archive tab is brought forward before them.
        tabs(window)->setCurrentIndex(LogController::kArchiveTab);
        return window;
    }
};

} // namespace

class LogWindowTest : public QObject {
    Q_OBJECT

private slots:
    // Reads the release flags from the environment once, before any test, so choices made by
    // release (which log file is read, whether rotation is offered) follow the run's setting.
    void initTestCase() { setReleaseFlagsFromEnvironment(); }
    void cleanup()
    {
        // Queued answers for the save dialog and message box are cleared after each test, so one
        // left unused by a failing test cannot answer the next test's dialog.
        ExportSaveDialog::clearNextAnswer();
        MessageBox::clearNextAnswer();
    }

    void archiveTableShowsRowsImagesTimesAndSorts()
    {
        SandboxRoot root;
        writeArchive(fixtureItems());
        OpenedWindow opened;
        LogController& window = opened.window;
        LogTableModel& model = window.archiveModel();
        // The tester checks the model's consistency for as long as it lives, including through the
        // sorts below, and reports any broken rule as a QtTest failure.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(model.rowCount(), 4);
        // The archive tab is filled when the window opens; the current tab's count stays 0 because
        // it has not been refreshed.
        QCOMPARE(labelText(window, "archiveCountLabel"), QStringLiteral("4 items found"));
        QCOMPARE(labelText(window, "countLabel"), QStringLiteral("0 items found"));

        // The timestamp shows on two lines: the space in the stored value becomes a line break.
        QCOMPARE(model.data(model.index(0, LogTableModel::Timestamp)).toString(),
                 QStringLiteral("2026-12-05\n14:02:03"));
        QCOMPARE(model.data(model.index(2, LogTableModel::SrcHost)).toString(), QStringLiteral("10.0.0.7"));
        // The interface name stored as UTF-8 bytes comes back as the same text.
        QCOMPARE(model.data(model.index(3, LogTableModel::Interface)).toString(), QStringLiteral("wlän0"));
        // The action column has no display text, only an icon; the full action is in the tooltip,
        // as row 2 shows.
        QVERIFY(model.data(model.index(0, LogTableModel::Action)).isNull());
        QVERIFY(!model.data(model.index(0, LogTableModel::Action), Qt::DecorationRole).value<QIcon>().isNull());
        QCOMPARE(model.data(model.index(2, LogTableModel::Action), Qt::ToolTipRole).toString(),
                 QStringLiteral("Divert 8668"));
        struct ImageCase {
            const char* value;
            const char* action;
            const char* direction;
        };
        // Each value is passed to both mappings: Accept and Deny give the allow and deny images
        // with direction "all", while in and out give their own direction images and map to "deny"
        // as actions.
        const ImageCase images[] = {
            { "Accept", "allow", "all" }, { "Deny", "deny", "all" }, { "in", "deny", "in" }, { "out", "deny", "out" }
        };
        for (const ImageCase& c : images) {
            QCOMPARE(LogTableModel::actionImage(QString::fromLatin1(c.value)), QString::fromLatin1(c.action));
            QCOMPARE(LogTableModel::directionImage(QString::fromLatin1(c.value)), QString::fromLatin1(c.direction));
        }
        // Rows 0 and 1 have different backgrounds; row 0 uses red 0.7 with full green and blue.
        QCOMPARE(model.data(model.index(0, 0), Qt::BackgroundRole).value<QColor>(), QColor::fromRgbF(0.7f, 1, 1));
        QCOMPARE(model.data(model.index(1, 0), Qt::BackgroundRole).value<QColor>(), QColor(Qt::white));
        // Rows use an 11-point font.
        QCOMPARE(model.data(model.index(1, 0), Qt::FontRole).value<QFont>().pointSize(), 11);
        // UserRole on a column header gives the stored column name.
        QCOMPARE(model.headerData(LogTableModel::DstPort, Qt::Horizontal, Qt::UserRole).toString(),
                 QStringLiteral("dst_port"));

        // Sorting is by the column's values (rule numbers as numbers), ties in log order; a
        // second click on the header reverses it.
        auto* header = window.findChild<QTableView*>(QStringLiteral("archiveTable"))->horizontalHeader();
        // Emitting the header's signal acts as a click. Ascending by rule as numbers gives ids 1,
        // 4, 2, 3: rules 100, 100, 200, 300, the two 100s in log order.
        emit header->sectionClicked(LogTableModel::RuleNo);
        QCOMPARE(model.logIdAt(0), 1);
        QCOMPARE(model.logIdAt(1), 4);
        QCOMPARE(model.logIdAt(3), 3);
        // A second click on the same header turns the order to descending: rule 300 first, 100
        // last.
        emit header->sectionClicked(LogTableModel::RuleNo);
        QCOMPARE(model.sortOrder(), Qt::DescendingOrder);
        QCOMPARE(model.valueAt(0, LogField::RuleNo), QStringLiteral("300"));
        QCOMPARE(model.valueAt(3, LogField::RuleNo), QStringLiteral("100"));
        // A different column starts ascending; fixture timestamps rise with log id, so 1 is first
        // and 4 last.
        emit header->sectionClicked(LogTableModel::Timestamp);
        QCOMPARE(model.logIdAt(0), 1);
        QCOMPARE(model.logIdAt(3), 4);

        // Columns without an index are sorted in the window the way SQLite orders them: ports
        // as numbers before the stored "(null)", texts bytewise; what is exported follows the
        // shown order.
        struct SortCase {
            int column;
            Qt::SortOrder order;
            std::vector<std::int64_t> ids;
        };
        // Traced on the fixture: destination ports 80 and 5353 come before the two "(null)" rows 2
        // and 4, and descending reverses the whole order including that tie; source ports 53,
        // 1234, 40000 then null give 3, 1, 4, 2; bytewise, row 4's non-ASCII interface sorts after
        // en1 and en0.
        const SortCase sorts[] = {
            { LogTableModel::DstPort, Qt::AscendingOrder, { 1, 3, 2, 4 } },
            { LogTableModel::DstPort, Qt::DescendingOrder, { 4, 2, 3, 1 } },
            { LogTableModel::SrcPort, Qt::AscendingOrder, { 3, 1, 4, 2 } },
            { LogTableModel::Proto, Qt::AscendingOrder, { 2, 1, 4, 3 } },
            { LogTableModel::Interface, Qt::DescendingOrder, { 4, 3, 2, 1 } },
            { -1, Qt::AscendingOrder, { 1, 2, 3, 4 } },
        };
        for (const SortCase& c : sorts) {
            // Sorting goes through the model directly rather than through the header; the shown
            // order is then checked against the order forEachRecord hands to exports.
            model.sort(c.column, c.order);
            std::vector<std::int64_t> shown;
            for (int row = 0; row < model.rowCount(); ++row) {
                shown.push_back(model.logIdAt(row));
            }
            QCOMPARE(shown, c.ids);
            std::vector<std::int64_t> exported;
            // The callback returns true for every record and is expected to see each row; the
            // LogId field arrives as text and is parsed.
            model.forEachRecord([&](const LogRecordView& row) {
                exported.push_back(std::stoll(std::string(row[LogField::LogId])));
                return true;
            });
            QCOMPARE(exported, c.ids);
        }
    }

    void toolbarItemsAreTheUsersChoice()
    {
        SandboxRoot root;
        AuthPanelController controller;
        IPFWManager gateway(controller);
        KWLogManager manager;
        const QString key = ToolbarCustomizer::settingsKey(QString::fromLatin1(LogController::kToolbarIdentifier));
        // The toolbar's settings key is removed first so the window starts from the default items,
        // and removed again at the end so no choice carries into other tests.
        QSettings().remove(key);
        const QStringList defaults { LogController::kRefreshView, LogController::kExportToTextFile,
                                     LogController::kIncorporateNewLogEntries, LogController::kSearchLog,
                                     LogController::kRotateSystemLog, LogController::kToggleLogging };
        {
            // The first window lives in its own scope; the choices made on it must be found by a
            // second window built after it is gone.
            LogController window(gateway, notificationBridge(), manager);
            QCOMPARE(window.toolbarOrdering(), defaults);
            // The search field stands in the toolbar; the rotation beyond a flexible space.
            window.show();
            // The window must be shown and exposed before isVisible can report the toolbar's
            // search field as visible.
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            QVERIFY(window.findChild<QLineEdit*>(QStringLiteral("queryField"))->isVisible());
            QVERIFY(window.toolbarCustomizer()->itemIdentifiers().contains(
                QString::fromLatin1(ToolbarCustomizer::kFlexibleSpace)));
            // Hides the text export and shows Enable Logging; the expected ordering below drops
            // the one and appends the other at the end.
            window.toolbarCustomizer()->setItemShown(QString::fromLatin1(LogController::kExportToTextFile), false);
            window.toolbarCustomizer()->setItemShown(QString::fromLatin1(LogController::kEnableLogging), true);
        }
        // A new window on the same gateway and manager reads the stored choice.
        LogController again(gateway, notificationBridge(), manager);
        QStringList chosen = defaults;
        chosen.removeAll(QString::fromLatin1(LogController::kExportToTextFile));
        chosen << QString::fromLatin1(LogController::kEnableLogging);
        QCOMPARE(again.toolbarOrdering(), chosen);
        // Restoring defaults brings back the default items in their default order.
        again.toolbarCustomizer()->restoreDefaultItems();
        QCOMPARE(again.toolbarOrdering(), defaults);
        QSettings().remove(key);
    }

    void searchUsesTheMenusAndBindsTheText()
    {
        SandboxRoot root;
        writeArchive(fixtureItems());
        OpenedWindow opened;
        LogController& window = opened.onArchiveTab();

        struct Case {
            int column;
            int op;
            const char* text;
            std::vector<std::int64_t> ids;
        };
        // Traced on the fixture: dst_port > 100 sees 80, none, 5353, none and keeps only row 3;
        // src_port < 1000 sees 1234, none, 53, 40000 and again keeps only row 3.
        const Case cases[] = {
            { 6, 0, "", { 1, 2, 3, 4 } },      // no text: every row
            { 6, 0, "100", { 1, 4 } },         // rule_no = '100'
            { 1, 6, ".1", { 1, 4 } },          // source hosts ending in .1
            { 4, 4, "Div", { 3 } },            // action begins with
            { 5, 5, "12-06", { 3 } },          // timestamp contains
            { 2, 2, "100", { 3 } },            // dst_port > 100, missing ports left out
            { 0, 3, "1000", { 3 } },           // src_port < 1000
            { 1, 1, "10.0.0.1", { 2, 3, 4 } }, // src_host !=
            { 6, 0, "100' OR '1'='1", {} },    // hostile texts are values, never SQL
            { 1, 0, "'; DROP TABLE log_archive; --", {} },
            { 4, 5, "x'); DELETE FROM log_archive; --", {} },
            { 3, 4, "\"", {} },
        };
        for (const Case& c : cases) {
            // Case texts are read as UTF-8.
            search(window, c.column, c.op, QString::fromUtf8(c.text));
            std::vector<std::int64_t> ids;
            for (int row = 0; row < window.archiveModel().rowCount(); ++row) {
                ids.push_back(window.archiveModel().logIdAt(row));
            }
            // The case's text is the failure message, so a failing case names itself.
            QVERIFY2(ids == c.ids, c.text);
            // The label says "1 item found" for exactly one row and "N items found" for any other
            // count, zero included.
            QCOMPARE(labelText(window, "archiveCountLabel"),
                     c.ids.size() == 1 ? QStringLiteral("1 item found")
                                       : QStringLiteral("%1 items found").arg(static_cast<int>(c.ids.size())));
            // No search, the quoted texts included, leaves an error message under the archive
            // table.
            QVERIFY(labelText(window, "archiveMessage").isEmpty());
        }
        // Nothing was changed by any of them.
        QCOMPARE(archiveIds(), (std::set<std::int64_t> { 1, 2, 3, 4 }));

        // The current tab has no entries before its first refresh; the search acts on it alone.
        tabs(window)->setCurrentIndex(LogController::kCurrentTab);
        // The rule-100 search is made with the current tab in front, so only the current model is
        // searched.
        search(window, 6, 0, QStringLiteral("100"));
        QCOMPARE(window.currentModel().rowCount(), 0);
        QCOMPARE(window.archiveModel().rowCount(), 0); // the archive keeps its last search
    }

    void exportWritesTheThreeFormatsAtomically()
    {
        SandboxRoot root;
        writeArchive(fixtureItems());
        OpenedWindow opened;
        LogController& window = opened.onArchiveTab();
        // Every export here goes to the same file, so each check sees what the latest successful
        // export left.
        const QString out = root.file(QStringLiteral("/export.txt"));

        struct Case {
            int tag;
            const char* golden;
        };
        const Case cases[] = { { 0, "tab-delimited.txt" }, { 1, "system-log.txt" }, { 2, "doorstop.txt" } };
        for (const Case& c : cases) {
            // The queued answer is what the save dialog returns next: a path and a format tag, 0,
            // 1 and 2 matching the tab-delimited, system-log and DoorStop golden files.
            ExportSaveDialog::setNextAnswer(ExportSaveDialog::Answer { out, c.tag });
            window.exportToTextFile();
            QCOMPARE(fileBytes(out), golden(c.golden));
            // After each export the status bar gives the row count and the path.
            QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("4 entries exported to %1.").arg(out));
        }

        // Cancelling and an unknown format write nothing.
        ExportSaveDialog::setNextAnswer(std::nullopt);
        window.exportToTextFile();
        ExportSaveDialog::setNextAnswer(ExportSaveDialog::Answer { out, 3 });
        window.exportToTextFile();
        // The file still holds the DoorStop text from the last loop pass, so neither the cancelled
        // dialog nor format tag 3 touched it.
        QCOMPARE(fileBytes(out), golden("doorstop.txt"));

        // The set as searched and sorted is what is exported; an empty set gives an empty
        // tab-delimited file and only the DoorStop header.
        search(window, 6, 0, QStringLiteral("100"));
        ExportSaveDialog::setNextAnswer(ExportSaveDialog::Answer { out, 1 });
        window.exportToTextFile();
        const QList<QByteArray> lines = golden("system-log.txt").split('\n');
        // With rule 100 searched, rows 1 and 4 remain; the system-log export is then the golden
        // file's first and fourth lines, each ending in a newline: one line per row in row order.
        QCOMPARE(fileBytes(out), lines[0] + '\n' + lines[3] + '\n');
        search(window, 6, 0, QStringLiteral("999"));
        ExportSaveDialog::setNextAnswer(ExportSaveDialog::Answer { out, 0 });
        window.exportToTextFile();
        // No rows give a zero-byte tab-delimited file rather than no file, which fileBytes would
        // show as "<missing>".
        QCOMPARE(fileBytes(out), QByteArray());
        ExportSaveDialog::setNextAnswer(ExportSaveDialog::Answer { out, 2 });
        window.exportToTextFile();
        // DoorStop writes its header line even with no rows.
        QCOMPARE(fileBytes(out), QByteArray("!!LOG FORMAT DATE TIME RESULT HOSTNAME SERVER_PORT METHOD\n"));
        // None of these exports raised an alert.
        QCOMPARE(MessageBox::shownCount(), 0);

        // A write that fails is reported in an alert and leaves what was there.
        QDir().mkpath(root.file(QStringLiteral("/folder/kept")));
        QFile(root.file(QStringLiteral("/plain"))).open(QIODevice::WriteOnly);
        // Two targets that cannot be written: an existing folder, and a path whose parent is a
        // regular file.
        const QString failing[] = { root.file(QStringLiteral("/folder")), root.file(QStringLiteral("/plain/log.txt")) };
        for (const QString& path : failing) {
            const int before = MessageBox::shownCount();
            MessageBox::setNextAnswer(QMessageBox::Ok);
            ExportSaveDialog::setNextAnswer(ExportSaveDialog::Answer { path, 0 });
            window.exportToTextFile();
            // Each failure shows exactly one alert, and its text names the path.
            QCOMPARE(MessageBox::shownCount(), before + 1);
            QVERIFY(MessageBox::lastShown()->text.contains(path));
        }
        // The failed export onto the folder left the folder and its content in place.
        QVERIFY(QFileInfo(root.file(QStringLiteral("/folder/kept"))).isDir());
        // Root ignores a folder's write permission, so the locked-folder case runs only for other
        // users.
        if (::geteuid() != 0) {
            // A folder the user may not write: the old export stays as it was.
            QDir().mkpath(root.file(QStringLiteral("/locked")));
            const QString kept = root.file(QStringLiteral("/locked/firewall-log.txt"));
            QFile file(kept);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("old export\n");
            file.close();
            ::chmod(QFile::encodeName(root.file(QStringLiteral("/locked"))).constData(), 0555);
            MessageBox::setNextAnswer(QMessageBox::Ok);
            ExportSaveDialog::setNextAnswer(ExportSaveDialog::Answer { kept, 0 });
            window.exportToTextFile();
            ::chmod(QFile::encodeName(root.file(QStringLiteral("/locked"))).constData(), 0755);
            // The old file is kept byte for byte, and the alert names it.
            QCOMPARE(fileBytes(kept), QByteArray("old export\n"));
            QVERIFY(MessageBox::lastShown()->text.contains(kept));
        }
    }

    void exportsInEveryOrderAreTheRowsAsTheTableReadsThem()
    {
        // The export reads the rows apart from the shown order and puts them back in it; the
        // text must be the one the rows give read one by one in that order, for each format,
        // each column in both orders, a dense and a sparse search, and the whole set.
        SandboxRoot root;
        // The table holds the four fixture rows plus 36 generated ones, 40 in all, with ids in
        // this order.
        std::vector<LogItem> items = fixtureItems();
        const char* const actions[] = { "Accept", "Deny", "Divert 8668", "Accept" };
        const char* const protos[] = { "TCP", "UDP", "ICMP:8.0", "tcp" };
        // Values cycle with i so columns mix ties, missing ports and upper- and lower-case
        // protocols: source port is missing when i % 3 == 0, else i * 37 (i = 5 gives 185);
        // destination port is missing when i % 4 == 2, else (i % 8) * 11 (i = 5 gives 55); rule is
        // 100 when i % 6 == 0, else 400.
        for (int i = 0; i < 36; ++i) {
            const std::string stamp = "2026-12-0" + std::to_string(5 + i % 3) + " 1" + std::to_string(i % 4) + ":00:0" +
                                      std::to_string(i % 7);
            const std::string source = "10.0." + std::to_string(i % 5) + "." + std::to_string(i % 9);
            items.push_back(item(stamp.c_str(), i % 6 == 0 ? "100" : "400", actions[i % 4], protos[i % 4],
                                 source.c_str(), i % 3 == 0 ? std::nullopt : std::optional(std::to_string(i * 37)),
                                 "10.0.0.2", i % 4 == 2 ? std::nullopt : std::optional(std::to_string(i % 8 * 11)),
                                 i % 2 == 0 ? "in" : "out", i % 3 == 0 ? "en0" : "en1"));
        }
        // Rules only the first and the last row carry: a set sparse over the table.
        items.front().ruleNo = "777";
        items.back().ruleNo = "777";
        writeArchive(items);
        OpenedWindow opened;
        LogController& window = opened.onArchiveTab();
        LogTableModel& model = window.archiveModel();
        const QString out = root.file(QStringLiteral("/export.txt"));

        struct Search {
            int column;
            int operation;
            const char* text;
            int rows;
        };
        // rows -1 means the count is not checked; the whole set has 40 rows and rule 777 only its
        // two marked rows. The ".1" search uses operator 5, contains, on source hosts.
        const Search searches[] = { { 6, 0, "", 40 }, { 1, 5, ".1", -1 }, { 6, 0, "777", 2 } };
        for (const Search& s : searches) {
            search(window, s.column, s.operation, QString::fromLatin1(s.text));
            if (s.rows >= 0) {
                QCOMPARE(model.rowCount(), s.rows);
            }
            // Column -1 gives the unsorted log order, then each real column follows; every column
            // is tried ascending and descending.
            for (int column = -1; column < LogTableModel::ColumnCount; ++column) {
                for (const Qt::SortOrder order : { Qt::AscendingOrder, Qt::DescendingOrder }) {
                    model.sort(column, order);
                    for (int format = 0; format < 3; ++format) {
                        // The reference text is built with the same writer and host name the
                        // window uses, fed the rows one at a time in forEachRecord's order; the
                        // window's export must match it byte for byte.
                        LogExportWriter writer(static_cast<LogExportWriter::Format>(format), "gateway");
                        int rows = 0;
                        model.forEachRecord([&](const LogRecordView& row) {
                            writer.append(row);
                            ++rows;
                            return true;
                        });
                        ExportSaveDialog::setNextAnswer(ExportSaveDialog::Answer { out, format });
                        window.exportToTextFile();
                        // The failure message names the search text, column, order and format of
                        // the failing combination.
                        const QByteArray what = QByteArray(s.text) + " column " + QByteArray::number(column) +
                                                (order == Qt::AscendingOrder ? " up" : " down") + " format " +
                                                QByteArray::number(format);
                        QVERIFY2(fileBytes(out) == QByteArray::fromStdString(writer.text()), what.constData());
                        // The status message must begin with the number of rows the reference
                        // writer was fed, followed by a space.
                        QVERIFY2(window.statusBar()->currentMessage().startsWith(QString::number(rows) + QLatin1Char(' ')),
                                 what.constData());
                    }
                }
            }
        }
        // None of the exports across all these combinations raised an alert.
        QCOMPARE(MessageBox::shownCount(), 0);
    }

    void exportWriterCases()
    {
        struct Case {
            const char* text;
            const char* capitalized;
        };
        // Each word gets its first letter in capitals and the rest in small letters, as "FORWARD
        // to" becoming "Forward To" shows; in the fourth case the non-ASCII bytes are left as they
        // are while the ASCII letters around them change; empty text stays empty.
        const Case cases[] = { { "Accept", "Accept" },
                               { "FORWARD to 10.0.0.1", "Forward To 10.0.0.1" },
                               { "unreach host", "Unreach Host" },
                               { "d\xC3\xA9NY", "D\xC3\xA9ny" },
                               { "", "" } };
        for (const Case& c : cases) {
            QCOMPARE(LogExportWriter::capitalized(c.text), std::string(c.capitalized));
        }
        // A time stamp of another form is written as stored rather than as a wrong date.
        LogRecordView row;
        // Thirteen field values in LogRecordView order; the timestamp "yesterday" is not in the
        // stored date form.
        row.values = { "7", "yesterday", "5", "Deny", "icmp", "", "h", "(null)", "", "d", "0", "in", "en0" };
        LogExportWriter systemLog(LogExportWriter::SystemLog, "host");
        systemLog.append(row);
        // The system-log line keeps "yesterday" as the time and writes the hosts h and d with no
        // ports attached.
        QCOMPARE(systemLog.text(), std::string("yesterday host mach_kernel: ipfw: 5 Deny icmp h d in via en0\n"));
        LogExportWriter doorStop(LogExportWriter::DoorStop, "host");
        doorStop.append(row);
        // DoorStop also keeps the time text as stored, leaves the next column empty, writes the
        // Deny result as "!ERR" and puts the protocol in capitals.
        QCOMPARE(doorStop.text(), std::string("!!LOG FORMAT DATE TIME RESULT HOSTNAME SERVER_PORT METHOD\n"
                                              "yesterday\t\t!ERR\th\t\tICMP\n"));
    }

    void unreadableLogAndArchiveShowTheirErrors()
    {
        SandboxRoot root;
        const std::string archive = KWLogManager::logDBPath();
        QDir().mkpath(QString::fromStdString(archive.substr(0, archive.find_last_of('/'))));
        {
            QFile file(QString::fromStdString(archive));
            QVERIFY(file.open(QIODevice::WriteOnly));
            // 4096 bytes of 'x' make a file the window must report as "not a database".
            file.write(QByteArray(4096, 'x'));
        }
        // The firewall log of either release replaced by a folder.
        for (const char* log : { "/var/log/ipfw.log", "/var/log/system.log" }) {
            // Each log path is removed and replaced by a folder, so whichever path the release
            // flag selects, the refresh meets a folder.
            QFile::remove(root.file(QString::fromLatin1(log)));
            QDir().mkpath(root.file(QString::fromLatin1(log)));
        }
        OpenedWindow opened;
        LogController& window = opened.window;
        window.show();
        // The archive error shows once the window is up, without any search.
        QVERIFY(labelText(window, "archiveMessage").contains(QStringLiteral("not a database")));
        QCOMPARE(window.archiveModel().rowCount(), 0);

        window.refreshView();
        // refreshView returns while the read is still running; waitUntilIdle then waits up to
        // 20000 ms for it.
        QVERIFY(window.isRefreshing());
        QVERIFY(window.waitUntilIdle(20000));
        QVERIFY(labelText(window, "currentMessage").contains(QStringLiteral("not a regular file")));
        // The failed read leaves the current tab at zero rows.
        QCOMPARE(labelText(window, "countLabel"), QStringLiteral("0 items found"));

        // The window goes on working: once the files are good again, both tabs show entries.
        QFile::remove(QString::fromStdString(archive));
        writeArchive(fixtureItems());
        tabs(window)->setCurrentIndex(LogController::kArchiveTab);
        // An empty search on the archive tab loads every row again.
        search(window, 6, 0, QString());
        QCOMPARE(window.archiveModel().rowCount(), 4);
        QVERIFY(labelText(window, "archiveMessage").isEmpty());
        // Only the log path the release flag selects is read, so only that one is turned back into
        // a file.
        const QString log =
            root.file(QString::fromLatin1(KWRunningOnTiger ? "/var/log/ipfw.log" : "/var/log/system.log"));
        QDir(log).removeRecursively();
        QFile file(log);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // One line in that release's format; the two differ only in the "kernel:" tag before
        // "ipfw:".
        file.write(KWRunningOnTiger
                       ? "Dec  5 14:02:03 gateway ipfw: 100 Accept TCP 10.0.0.1:1234 10.0.0.2:80 in via en0\n"
                       : "Dec  5 14:02:03 gateway kernel: ipfw: 100 Accept TCP 10.0.0.1:1234 10.0.0.2:80 in via en0\n");
        file.close();
        window.refreshView();
        QVERIFY(window.waitUntilIdle(20000));
        QVERIFY(labelText(window, "currentMessage").isEmpty());
        // The single line gives one current row and clears the error message.
        QCOMPARE(window.currentModel().rowCount(), 1);
    }

    // An archive that cannot be opened (a symbolic link is never followed) empties the table and
    // says so beside it; once it is a plain file again, a search shows its rows.
    void archiveThatCannotBeOpenedIsSaid()
    {
        SandboxRoot root;
        writeArchive(fixtureItems());
        const QString archive = QString::fromStdString(KWLogManager::logDBPath());
        const QString real = archive + QStringLiteral(".real");
        // The archive is moved aside and a symbolic link to it put in its place.
        QVERIFY(QFile::rename(archive, real));
        QVERIFY(QFile::link(real, archive));
        OpenedWindow opened;
        LogController& window = opened.onArchiveTab();
        const QString cannotOpen = QStringLiteral("The log archive %1 cannot be opened.").arg(archive);
        // Opening the window already reports the link as an archive that cannot be opened.
        QCOMPARE(labelText(window, "archiveMessage"), cannotOpen);
        QCOMPARE(window.archiveModel().rowCount(), 0);
        QCOMPARE(labelText(window, "archiveCountLabel"), QStringLiteral("0 items found"));
        search(window, 6, 0, QStringLiteral("100"));
        QCOMPARE(labelText(window, "archiveMessage"), cannotOpen);
        QCOMPARE(window.archiveModel().rowCount(), 0);
        // A search repeats the same message, and search() on the model reports false.
        QVERIFY(!window.archiveModel().search());

        QVERIFY(QFile::remove(archive));
        // Putting the real file back lets the next search open it; rule 100 gives rows 1 and 4, so
        // row index 1 is the fourth fixture row.
        QVERIFY(QFile::rename(real, archive));
        search(window, 6, 0, QStringLiteral("100"));
        QVERIFY(labelText(window, "archiveMessage").isEmpty());
        std::vector<std::int64_t> ids;
        for (int row = 0; row < window.archiveModel().rowCount(); ++row) {
            ids.push_back(window.archiveModel().logIdAt(row));
        }
        QCOMPARE(ids, (std::vector<std::int64_t> { 1, 4 }));
        QCOMPARE(window.archiveModel().valueAt(1, LogField::SrcHost), QStringLiteral("10.0.1.1"));
    }

    // Opened after entries were logged and after logging was switched on elsewhere, the window
    // shows both at once, without a Refresh.
    void theWindowOpensOnTheLogAsItIs()
    {
        SandboxGateway sandbox;
        SandboxRoot& root = sandbox.root;
        // A logging rule is added inside the sandbox before the window exists; runAsRoot must
        // return 0.
        QCOMPARE(root.runAsRoot(root.file(QStringLiteral("/sbin/ipfw")),
                                { QStringLiteral("add"), QStringLiteral("100"), QStringLiteral("allow"),
                                  QStringLiteral("log"), QStringLiteral("tcp"), QStringLiteral("from"),
                                  QStringLiteral("any"), QStringLiteral("to"), QStringLiteral("any"),
                                  QStringLiteral("80") }),
                 0);
        KWLogManager manager;
        LogController window(sandbox.gateway, notificationBridge(), manager);
        // Built while logging is still off, the window says so.
        QCOMPARE(labelText(window, "statusLabel"), QStringLiteral("Firewall logging is off."));

        sandbox.gateway.enableFWLogging(); // from another window
        // Two TCP packets to port 80 are injected after logging is on, so rule 100 logs both.
        QCOMPARE(root.inject("in via en0 tcp 203.0.113.9:40000 -> 192.168.1.2:80 syn\n"
                             "in via en0 tcp 203.0.113.10:40001 -> 192.168.1.2:80 syn\n"),
                 0);
        // showWindow reads the log and the logging state itself; the test waits up to 30000 ms for
        // that work.
        window.showWindow();
        QVERIFY(window.waitUntilIdle(30000));
        QCOMPARE(labelText(window, "statusLabel"), QStringLiteral("Firewall logging is on."));
        QCOMPARE(window.currentModel().rowCount(), 2);
        QCOMPARE(labelText(window, "countLabel"), QStringLiteral("2 items found"));
        // Column 1 with operator 0 searches source host equals on the current tab; one of the two
        // packets matches.
        search(window, 1, 0, QStringLiteral("203.0.113.9")); // Source Host is
        QCOMPARE(labelText(window, "countLabel"), QStringLiteral("1 item found"));
        // Logging is switched off again through the gateway before the sandbox goes away.
        sandbox.gateway.disableFWLogging();
    }

    void typicalRoadWithInjectedTraffic()
    {
        SandboxGateway sandbox;
        SandboxRoot& root = sandbox.root;
        const QString ipfw = root.file(QStringLiteral("/sbin/ipfw"));
        for (const QStringList& rule :
             { QStringList { QStringLiteral("add"), QStringLiteral("100"), QStringLiteral("allow"),
                             QStringLiteral("log"), QStringLiteral("tcp"), QStringLiteral("from"),
                             QStringLiteral("any"), QStringLiteral("to"), QStringLiteral("any"), QStringLiteral("80") },
               QStringList { QStringLiteral("add"), QStringLiteral("200"), QStringLiteral("deny"),
                             QStringLiteral("log"), QStringLiteral("udp"), QStringLiteral("from"),
                             QStringLiteral("any"), QStringLiteral("to"), QStringLiteral("any") } }) {
            // Rule 100 logs TCP to port 80 and rule 200 denies and logs all UDP, so injected
            // packets can be told apart by rule.
            QCOMPARE(root.runAsRoot(ipfw, rule), 0);
        }

        KWLogManager manager;
        LogController window(sandbox.gateway, notificationBridge(), manager);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(labelText(window, "statusLabel"), QStringLiteral("Firewall logging is off."));
        // With logging off, incorporating new entries is disabled while the toggle stays enabled.
        QVERIFY(!window.validateAction(QString::fromLatin1(LogController::kIncorporateNewLogEntries), false));
        QVERIFY(window.validateAction(QString::fromLatin1(LogController::kToggleLogging), true));

        // Logging switched on through the gateway (the panel is asked once).
        window.toggleLogging();
        QVERIFY(window.waitUntilIdle(30000));
        QTRY_VERIFY(window.isAuthorized());
        QVERIFY(window.loggingEnabled());
        QCOMPARE(labelText(window, "statusLabel"), QStringLiteral("Firewall logging is on."));
        // The toggle's toolbar item now offers to disable logging.
        QCOMPARE(window.toolbarItem(QString::fromLatin1(LogController::kToggleLogging))->text(),
                 QStringLiteral("Disable Logging"));
        QVERIFY(window.validateAction(QString::fromLatin1(LogController::kDisableLogging), false));
        QVERIFY(!window.validateAction(QString::fromLatin1(LogController::kEnableLogging), false));
        // Log rotation is enabled only when the release flag is not set.
        QCOMPARE(window.validateAction(QString::fromLatin1(LogController::kRotateSystemLog), false), !KWRunningOnTiger);

        // Two TCP packets to port 80 match rule 100 and two UDP packets match rule 200: four
        // entries.
        QCOMPARE(root.inject("in via en0 tcp 203.0.113.9:40000 -> 192.168.1.2:80 syn\n"
                             "in via en0 tcp 203.0.113.10:40001 -> 192.168.1.2:80 syn\n"
                             "in via en0 udp 203.0.113.9:5000 -> 192.168.1.2:9999\n"
                             "in via en0 udp 203.0.113.11:5001 -> 192.168.1.2:9998\n"),
                 0);
        window.refreshView();
        QVERIFY(window.waitUntilIdle(30000));
        LogTableModel& current = window.currentModel();
        QCOMPARE(current.rowCount(), 4);
        QCOMPARE(labelText(window, "countLabel"), QStringLiteral("4 items found"));
        std::multiset<QString> rules;
        // A multiset checks the rules regardless of row order, two of each.
        for (int row = 0; row < current.rowCount(); ++row) {
            rules.insert(current.valueAt(row, LogField::RuleNo));
        }
        QCOMPARE(rules, (std::multiset<QString> { QStringLiteral("100"), QStringLiteral("100"), QStringLiteral("200"),
                                                  QStringLiteral("200") }));

        // The monitor's double click: that rule's current entries.
        tabs(window)->setCurrentIndex(LogController::kArchiveTab);
        // showRuleNumber switches from the archive tab to the current tab, sets rule number equals
        // 200 in the search and runs it, leaving the two UDP rows, both Deny.
        window.showRuleNumber(200);
        QCOMPARE(tabs(window)->currentIndex(), LogController::kCurrentTab);
        QCOMPARE(window.queryField()->text(), QStringLiteral("200"));
        QCOMPARE(window.columnMenu()->currentData().toInt(), 6);
        QCOMPARE(window.operationMenu()->currentData().toInt(), 0);
        QCOMPARE(current.rowCount(), 2);
        QCOMPARE(current.valueAt(0, LogField::Action), QStringLiteral("Deny"));
        QCOMPARE(current.valueAt(1, LogField::Proto), QStringLiteral("UDP"));

        // Deleting acts only on the archive tab.
        window.deleteSelectedItems();
        // With the current tab in front, delete starts no job.
        QCOMPARE(window.runningJobs(), 0);

        // Archive: the tool adds the entries; the archive tab shows them.
        window.queryField()->clear();
        // The query is cleared so the archive tab, to which incorporating switches, shows every
        // archived row.
        window.incorporateNewLogEntries();
        // The tab switches at once, before the job finishes.
        QCOMPARE(tabs(window)->currentIndex(), LogController::kArchiveTab);
        QVERIFY(window.waitUntilIdle(30000));
        LogTableModel& archive = window.archiveModel();
        QCOMPARE(archive.rowCount(), 4);
        QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("The new log entries are in the archive."));
        // The archive database itself holds four rows.
        QCOMPARE(archiveIds().size(), std::size_t { 4 });

        // Delete two rows: they are gone from the archive database and from the table.
        auto* table = window.findChild<QTableView*>(QStringLiteral("archiveTable"));
        // The ids of rows 0 and 2 are read before deleting, since rows shift once entries go.
        const std::int64_t first = archive.logIdAt(0);
        const std::int64_t third = archive.logIdAt(2);
        // Two whole rows are selected, with row 1 left between them.
        table->selectionModel()->select(archive.index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        table->selectionModel()->select(archive.index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        window.deleteSelectedItems();
        QVERIFY(window.waitUntilIdle(30000));
        const std::set<std::int64_t> left = archiveIds();
        QCOMPARE(left.size(), std::size_t { 2 });
        QVERIFY(!left.contains(first) && !left.contains(third));
        QCOMPARE(archive.rowCount(), 2);
        QCOMPARE(labelText(window, "archiveCountLabel"), QStringLiteral("2 items found"));

        window.disableLogging();
        QVERIFY(window.waitUntilIdle(30000));
        QCOMPARE(labelText(window, "statusLabel"), QStringLiteral("Firewall logging is off."));
        // The authorization panel was asked only once across enabling, deleting and disabling.
        QCOMPARE(sandbox.panel.asked, 1);
    }
};

QTEST_MAIN(LogWindowTest)
#include "tst_logwindow.moc"
