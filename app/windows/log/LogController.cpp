/*
 * Drives the firewall log window: a current table and an archive table, each a LogTableModel
 * filled by LogSetLoader for an optional LogSearch, plus a traffic tab that summarizes whichever
 * table it follows. LogRefresher reads the current log and reports to currentLogRead. Archive
 * updates, deletions and logging switches go through runJob, which authenticates, runs a
 * GatewayJob and then a follow-up such as a new search or a fresh logging state. updateActions
 * enables toolbar and menu actions through validateAction, from m_isAuthorized, m_loggingEnabled
 * and the current tab. The traffic summary is recomputed lazily: changes set m_trafficOutOfDate,
 * and requestTraffic loads only while the traffic tab is shown.
 */
#include "LogController.h"

#include "LogRefresher.h"
#include "LogSetLoader.h"
#include "LogTableModel.h"
#include "TrafficLoader.h"
#include "TrafficView.h"

#include "adapters/Gateway.h"
#include "adapters/GatewayJob.h"
#include "adapters/NotificationBridge.h"
#include "adapters/Resources.h"
#include "adapters/Runtime.h"
#include "ui_LogController.h"
#include "ui_LogSearchView.h"
#include "widgets/ToolbarCustomizer.h"
#include "widgets/ViewExtensions.h"
#include "windows/KeepwallController.h"
#include "windows/WindowSet.h"
#include "windows/insight/LogRuleMenu.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressDialog>
#include <QStatusBar>
#include <QThread>

#include <utility>

namespace kw::app {

namespace {

QString toolbarText(const QString& key)
{
    return Resources::localizedString(QStringLiteral("Toolbars"), key);
}

QString messageText(const char* key)
{
    return Resources::localizedString(QStringLiteral("Messages"), QString::fromLatin1(key));
}

} // namespace

LogController& LogController::sharedInstance()
{
    return WindowSet::current().log();
}

void LogController::releaseSharedInstance()
{
    if (WindowSet* set = WindowSet::existing()) {
        delete set->existingLog();
    }
}

// Authorization is read before windowDidLoad, so the updateActions reached through
// showLoggingState there already sees it.
LogController::LogController(IPFWManager& gateway, NotificationBridge& bridge, KWLogManager& logManager,
                             QWidget* parent)
    : QMainWindow(parent)
    , m_gateway(gateway)
    , m_logManager(logManager)
    , m_ui(std::make_unique<Ui::LogController>())
    , m_currentModel(new LogTableModel(this))
    , m_archiveModel(new LogTableModel(this))
    , m_sets(std::make_unique<LogSetLoader>(*m_currentModel, *m_archiveModel))
    , m_trafficLoader(new TrafficLoader(this))
    , m_hostName(LogSetLoader::machineHostName())
{
    m_ui->setupUi(this);
    installCloseKeys(*this);
    m_ui->tableView->setAccessibleName(tr("Current log entries"));
    m_ui->archiveTable->setAccessibleName(tr("Archived log entries"));
    connect(&bridge, &NotificationBridge::userAuthenticated, this, &LogController::userAuthenticated);
    connect(&bridge, &NotificationBridge::userDeauthenticated, this, &LogController::userDeauthenticated);
    m_isAuthorized = m_gateway.authorized();
    windowDidLoad();
}

LogController::~LogController() = default;

// m_refresher is created in windowDidLoad, so this is valid once the constructor has returned.
bool LogController::isRefreshing() const
{
    return m_refresher->isRunning();
}

// Order matters here. The traffic tab is added before createToolbarItems so the View menu counts
// it, and the refresher exists before its signal is connected. The archive is shown in full at
// once, while the current log is read only when showWindow finds no database.
void LogController::windowDidLoad()
{
    m_refresher = new LogRefresher(m_logManager, this);
    LogSetLoader::setUpTable(*m_ui->tableView, *m_currentModel);
    LogSetLoader::setUpTable(*m_ui->archiveTable, *m_archiveModel);
    installRuleFromLogMenu(m_ui->tableView);
    installRuleFromLogMenu(m_ui->archiveTable);
    m_ui->tableView->setSelectionMode(QAbstractItemView::SingleSelection);
    m_ui->archiveTable->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_ui->currentMessage->setStyleSheet(QStringLiteral("color: #b00000;"));
    m_ui->archiveMessage->setStyleSheet(QStringLiteral("color: #b00000;"));
    m_ui->currentMessage->hide();
    m_ui->archiveMessage->hide();

    m_trafficView = new TrafficView([](int port) { return KeepwallController::serviceNameForPort(port); });
    m_ui->tabView->addTab(m_trafficView, tr("Traffic"));
    // A new period or choice marks the summary stale; it is computed now only if the traffic tab
    // is shown.
    connect(m_trafficView, &TrafficView::choiceChanged, this, [this] {
        m_trafficOutOfDate = true;
        requestTraffic();
    });
    connect(m_trafficLoader, &TrafficLoader::loaded, this, &LogController::trafficLoaded);
    connect(m_trafficView, &TrafficView::summaryShown, this, &LogController::trafficShown);
    connect(m_refresher, &LogRefresher::finished, this, &LogController::currentLogRead);

    createSearchView();
    createToolbarItems();
    connect(m_ui->tabView, &QTabWidget::currentChanged, this, &LogController::tabChanged);
    connect(m_ui->archiveTable->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &LogController::updateActions);

    loadArchiveItemsForQuery(std::nullopt);
    showCount(kCurrentTab);

    if (!restoreWindowFrame(*this, QString::fromLatin1(kFrameName))) {
        resize(1000, 720); // room for the traffic tab's charts
    }
    restoreToolbarState(*this, QString::fromLatin1(kToolbarIdentifier));
    showLoggingState();
}

void LogController::createSearchView()
{
    m_searchView = new QWidget(this);
    m_searchUi = std::make_unique<Ui::LogSearchView>();
    m_searchUi->setupUi(m_searchView);
    m_columnMenu = m_searchUi->columnMenu;
    m_operationMenu = m_searchUi->operationMenu;
    m_queryField = m_searchUi->queryField;
    // The menus' tags are their items' positions: column and operator tags 0 to 6.
    for (QComboBox* menu : { m_columnMenu, m_operationMenu }) {
        for (int tag = 0; tag < menu->count(); ++tag) {
            // currentData() then equals the position that LogSearch::fromMenuTags receives in
            // searchLog, and findData in showRuleNumber finds items by it.
            menu->setItemData(tag, tag);
        }
    }
    m_queryField->setPlaceholderText(toolbarText(QStringLiteral("SearchLabel")));
    connect(m_queryField, &QLineEdit::returnPressed, this, &LogController::searchLog);
    m_searchView->setFixedSize(m_searchView->sizeHint());
}

// A non-null m_toolbar means the items already exist, so a second call returns. Toolbar items and
// menu items share identifiers, and updateActions passes each one to validateAction, with menu
// true for the menu items.
void LogController::createToolbarItems()
{
    if (m_toolbar != nullptr) {
        return;
    }
    ToolbarItem search = ToolbarItem::fromStrings(kSearchLog, "SearchLabel", "SearchPaletteLabel", "SearchToolTip",
                                                  nullptr, [this] { searchLog(); });
    search.widget = m_searchView;
    const std::vector<ToolbarItem> items = {
        ToolbarItem::fromStrings(kRefreshView, "RefreshLogLabel", "RefreshLogPaletteLabel", "RefreshLogToolTip",
                                 "Reload", [this] { refreshView(); }),
        ToolbarItem::fromStrings(kExportToTextFile, "ExportLabel", "ExportPaletteLabel", "ExportToolTip", "Disk",
                                 [this] { exportToTextFile(); }),
        ToolbarItem::fromStrings(kIncorporateNewLogEntries, "ArchiveLabel", "ArchivePaletteLabel", "ArchiveToolTip",
                                 "HistoryPreferences", [this] { incorporateNewLogEntries(); }),
        search,
        ToolbarItem::fromStrings(kRotateSystemLog, "RotateLog", "RotateLogPalette", "RotateSystemLog", "rotate_log",
                                 [this] { rotateSystemLog(); }),
        ToolbarItem::fromStrings(kToggleLogging, "ToggleLogLabel", "ToggleLogPaletteLabel", "ToggleLogToolTip",
                                 "HistoryPreferences", [this] { toggleLogging(); }),
        ToolbarItem::fromStrings(kEnableLogging, "EnableLogLabel", "EnableLogPaletteLabel", "EnableLogToolTip",
                                 "HistoryPreferences", [this] { enableLogging(); }),
        ToolbarItem::fromStrings(kDisableLogging, "DisableLogLabel", "DisableLogPaletteLabel", "DisbleLogToolTip",
                                 "delete", [this] { disableLogging(); }),
    };
    // The switch items for each direction are offered, not shown, by default.
    const QStringList defaultOrder = { QString::fromLatin1(kRefreshView),
                                       QString::fromLatin1(kExportToTextFile),
                                       QString::fromLatin1(kIncorporateNewLogEntries),
                                       QString::fromLatin1(kSearchLog),
                                       QString::fromLatin1(ToolbarCustomizer::kFlexibleSpace),
                                       QString::fromLatin1(kRotateSystemLog),
                                       QString::fromLatin1(kToggleLogging) };
    // The user may choose the items and their order from the toolbar's context menu.
    const WindowToolbar toolbar = buildWindowToolbar(*this, QString::fromLatin1(kToolbarIdentifier),
                                                     toolbarText(QStringLiteral("LogPaletteLabel")), items, defaultOrder);
    m_toolbar = toolbar.toolbar;
    m_toolbarItems = toolbar.items;
    m_toolbarCustomizer = toolbar.customizer;

    // The menu: the same actions with keys, and deleting archive rows.
    QMenu* menu = menuBar()->addMenu(tr("&Log"));
    auto addMenuItem = [&](const char* identifier, const QString& title, const QKeySequence& key,
                           void (LogController::*slot)()) {
        QAction* item = menu->addAction(title, this, slot);
        item->setShortcut(key);
        item->setObjectName(QStringLiteral("menu_%1").arg(QLatin1String(identifier)));
        m_menuItems.insert(QString::fromLatin1(identifier), item);
    };
    addMenuItem(kRefreshView, toolbarText(QStringLiteral("RefreshLogPaletteLabel")), QKeySequence::Refresh,
                &LogController::refreshView);
    addMenuItem(kExportToTextFile, toolbarText(QStringLiteral("ExportPaletteLabel")) + QStringLiteral("…"),
                QKeySequence(Qt::CTRL | Qt::Key_E), &LogController::exportToTextFile);
    addMenuItem(kIncorporateNewLogEntries, toolbarText(QStringLiteral("ArchivePaletteLabel")),
                QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_A), &LogController::incorporateNewLogEntries);
    addMenuItem(kDeleteSelectedItems, tr("Delete Selected Entries"), QKeySequence::Delete,
                &LogController::deleteSelectedItems);
    menu->addSeparator();
    QAction* find = menu->addAction(toolbarText(QStringLiteral("SearchPaletteLabel")), this, [this] {
        m_queryField->setFocus();
        m_queryField->selectAll();
    });
    find->setShortcut(QKeySequence::Find);
    // The window's keys work while the search field has focus (it would take Ctrl+E itself).
    passShortcutsThrough(*m_queryField, { m_menuItems.value(QString::fromLatin1(kExportToTextFile))->shortcut(),
                                          m_menuItems.value(QString::fromLatin1(kIncorporateNewLogEntries))->shortcut() });
    // Search Again is registered after the pass-through, so Ctrl+G is not in that list.
    addMenuItem(kSearchLog, tr("Search Again"), QKeySequence(Qt::CTRL | Qt::Key_G), &LogController::searchLog);
    menu->addSeparator();
    addMenuItem(kToggleLogging, tr("Enable Logging"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_T),
                &LogController::toggleLogging);
    addMenuItem(kEnableLogging, toolbarText(QStringLiteral("EnableLogPaletteLabel")), {},
                &LogController::enableLogging);
    addMenuItem(kDisableLogging, toolbarText(QStringLiteral("DisableLogPaletteLabel")), {},
                &LogController::disableLogging);
    addMenuItem(kRotateSystemLog, toolbarText(QStringLiteral("RotateLogPalette")), {}, &LogController::rotateSystemLog);

    // The tabs by key, as the configuration window's pages.
    QMenu* view = menuBar()->addMenu(tr("&View"));
    for (int tab = 0; tab < m_ui->tabView->count(); ++tab) {
        QAction* item =
            view->addAction(m_ui->tabView->tabText(tab), this, [this, tab] { m_ui->tabView->setCurrentIndex(tab); });
        // Tab 0 gets Ctrl+1, tab 1 gets Ctrl+2, and so on.
        item->setShortcut(QKeyCombination(Qt::ControlModifier, static_cast<Qt::Key>(Qt::Key_1 + tab)));
        item->setObjectName(QStringLiteral("menuShowTab%1").arg(tab + 1));
    }
}

// The menu's toggle stays enabled without authorization, and choosing it reaches runJob's
// authentication; the toolbar's toggle needs authorization. Deleting needs the archive tab.
// Identifiers not listed here, such as refresh, export and search, are always enabled. The enable
// and disable items also depend on the cached m_loggingEnabled, so each is enabled in one state
// only.
bool LogController::validateAction(const QString& identifier, bool menu) const
{
    if (identifier == QLatin1String(kEnableLogging)) {
        return m_isAuthorized && !m_loggingEnabled;
    }
    if (identifier == QLatin1String(kDisableLogging)) {
        return m_isAuthorized && m_loggingEnabled;
    }
    if (identifier == QLatin1String(kRotateSystemLog)) {
        return m_isAuthorized && !KWRunningOnTiger;
    }
    if (identifier == QLatin1String(kIncorporateNewLogEntries)) {
        return m_isAuthorized;
    }
    if (identifier == QLatin1String(kToggleLogging)) {
        return menu || m_isAuthorized;
    }
    if (identifier == QLatin1String(kDeleteSelectedItems)) {
        return m_isAuthorized && m_ui->tabView->currentIndex() == kArchiveTab;
    }
    return true;
}

QStringList LogController::toolbarOrdering() const
{
    return m_toolbarCustomizer->shownItems();
}

void LogController::updateActions()
{
    for (auto it = m_toolbarItems.begin(); it != m_toolbarItems.end(); ++it) {
        it.value()->setEnabled(validateAction(it.key(), false));
    }
    for (auto it = m_menuItems.begin(); it != m_menuItems.end(); ++it) {
        it.value()->setEnabled(validateAction(it.key(), true));
    }
    // The toggle shows the switch it will make.
    if (QAction* toggle = m_toolbarItems.value(QString::fromLatin1(kToggleLogging))) {
        toggle->setText(toolbarText(QString::fromLatin1(m_loggingEnabled ? "DisableLogLabel" : "EnableLogLabel")));
        toggle->setIcon(Resources::image(QString::fromLatin1(m_loggingEnabled ? "delete" : "HistoryPreferences")));
    }
    if (QAction* toggle = m_menuItems.value(QString::fromLatin1(kToggleLogging))) {
        toggle->setText(m_loggingEnabled ? tr("Disable Logging") : tr("Enable Logging"));
    }
}

// Tab indices double as set numbers. On the traffic tab the followed table counts, so searching
// and exporting there act on that table.
int LogController::shownSet() const
{
    const int tab = m_ui->tabView->currentIndex();
    return tab == kTrafficTab ? m_trafficView->followedSet() : tab;
}

// Entering the traffic tab computes only if something marked the summary stale. Switching to
// another table retargets the traffic view and marks it stale without computing.
void LogController::tabChanged(int tab)
{
    if (tab == kTrafficTab) {
        requestTraffic();
    } else if (m_trafficView->followedSet() != tab) {
        // The traffic tab follows the table looked at last.
        m_trafficView->setFollowedSet(tab);
        m_trafficOutOfDate = true;
    }
    updateActions();
}

void LogController::trafficSetChanged(int set)
{
    const LogTableModel& model = set == kCurrentTab ? *m_currentModel : *m_archiveModel;
    trafficSetChanged(set, model.search());
}

// The search is passed apart from the model so the summary can use a search the table has not
// taken on yet, as loadArchiveItemsForQuery does first.
void LogController::trafficSetChanged(int set, const std::optional<LogSearch>& search)
{
    if (m_trafficView != nullptr && m_trafficView->followedSet() == set) {
        m_trafficOutOfDate = true;
        requestTraffic(search);
    }
}

void LogController::requestTraffic()
{
    if (m_trafficView == nullptr) {
        return;
    }
    const LogTableModel& model = m_trafficView->followedSet() == kCurrentTab ? *m_currentModel : *m_archiveModel;
    requestTraffic(model.search());
}

// Runs only with a traffic view, a stale summary and the traffic tab on screen. Clearing the flag
// first makes repeated calls for one change compute once. The search is kept in m_trafficSearch
// because trafficLoaded describes it when the result arrives. A null request means the current log
// has no database yet.
void LogController::requestTraffic(const std::optional<LogSearch>& search)
{
    if (m_trafficView == nullptr || !m_trafficOutOfDate || m_ui->tabView->currentIndex() != kTrafficTab) {
        return;
    }
    m_trafficOutOfDate = false;
    // Exactly what the followed table shows: its database and its search.
    m_trafficSearch = search;
    auto request = m_sets->trafficRequest(m_trafficView->followedSet() == kCurrentTab, search);
    if (!request) {
        m_trafficView->showNothing(tr("The current log has not been read yet: choose Refresh."));
        return;
    }
    request->period = m_trafficView->chosenPeriod();
    m_trafficView->showComputing();
    m_trafficLoader->request(std::move(*request));
}

// A result without a summary shows its problem text instead.
void LogController::trafficLoaded(const TrafficResult& result)
{
    if (result.summary) {
        const QString description =
            m_trafficSearch ? LogSetLoader::describeSearch(*m_trafficSearch, *m_columnMenu, *m_operationMenu) : QString();
        m_trafficView->showSummary(*result.summary, description, result.areas);
    } else {
        m_trafficView->showNothing(result.problem);
    }
}

void LogController::showLoggingState()
{
    m_loggingEnabled = m_gateway.fwLoggingIsEnabled();
    m_ui->statusLabel->setText(messageText(m_loggingEnabled ? "FWLoggingEnabled" : "FWLoggingDisabled"));
    updateActions();
}

void LogController::showCount(int tab)
{
    const LogTableModel& model = tab == kCurrentTab ? *m_currentModel : *m_archiveModel;
    QLabel* label = tab == kCurrentTab ? m_ui->countLabel : m_ui->archiveCountLabel;
    // One row reads "1 item found"; any other count, zero included, reads "N items found".
    label->setText(model.rowCount() == 1 ? tr("1 item found") : tr("%1 items found").arg(model.rowCount()));
}

void LogController::showMessage(int tab, const QString& text)
{
    QLabel* label = tab == kCurrentTab ? m_ui->currentMessage : m_ui->archiveMessage;
    label->setText(text);
    // An empty text hides the label.
    label->setVisible(!text.isEmpty());
}

void LogController::loadArchiveItemsForQuery(const std::optional<LogSearch>& search)
{
    // The traffic tab, when it shows the archive, counts under the new search meanwhile.
    trafficSetChanged(kArchiveTab, search);
    const LogSetShown shown = m_sets->showArchive(search);
    // The message is set each time, so an empty one hides an earlier archive problem.
    showMessage(kArchiveTab, shown.message);
    if (shown.emptied || shown.failed) {
        // The traffic tab follows what the table shows now.
        trafficSetChanged(kArchiveTab);
    }
    showCount(kArchiveTab);
}

// Unlike the archive path, only a failure sets the message here, so a read problem shown by
// currentLogRead stays. The traffic tab is updated afterwards from the model's own search.
void LogController::loadCurrentItemsForQuery(const std::optional<LogSearch>& search)
{
    const LogSetShown shown = m_sets->showCurrent(search);
    if (shown.failed) {
        showMessage(kCurrentTab, shown.message);
    }
    showCount(kCurrentTab);
    trafficSetChanged(kCurrentTab);
}

// When start() declines, nothing else happens. Otherwise a busy panel blocks the window until
// currentLogRead removes it. The panel has range 0 to 0 and no cancel button, shows at once and
// never closes by itself.
void LogController::refreshView()
{
    if (!m_refresher->start()) {
        return;
    }
    m_progressPanel = new QProgressDialog(tr("Reading the firewall log…"), QString(), 0, 0, this);
    m_progressPanel->setObjectName(QStringLiteral("progressPanel"));
    m_progressPanel->setWindowModality(Qt::WindowModal);
    m_progressPanel->setMinimumDuration(0);
    m_progressPanel->setAutoClose(false);
    m_progressPanel->show();
    updateActions();
}

void LogController::currentLogRead(const LogRefresh& result)
{
    // A result without a database keeps the one already loaded, and the message is cleared when
    // there is no problem.
    if (result.database) {
        m_sets->setCurrentDatabase(result.database);
    }
    showMessage(kCurrentTab, result.problem ? QString::fromStdString(*result.problem) : QString());
    // A reading shows every current entry, unless the window was asked for one rule's
    // entries before it had read them.
    loadCurrentItemsForQuery(std::exchange(m_searchAfterRead, std::nullopt));
    showLoggingState();
    // refreshEnded is emitted after each read, even when no panel was shown.
    if (m_progressPanel != nullptr) {
        m_progressPanel->hide();
        m_progressPanel->deleteLater();
        m_progressPanel = nullptr;
    }
    emit refreshEnded();
}

void LogController::searchLog()
{
    // The user's own search replaces one still waiting for the first reading.
    m_searchAfterRead.reset();
    // Uses the menus' position tags and the field text. The search goes to the shown table, or to
    // the one the traffic tab follows.
    const auto search =
        LogSearch::fromMenuTags(m_columnMenu->currentData().toInt(), m_operationMenu->currentData().toInt(),
                                m_queryField->text().toStdString());
    if (shownSet() == kCurrentTab) {
        loadCurrentItemsForQuery(search);
    } else {
        loadArchiveItemsForQuery(search);
    }
}

// Fills the search controls with the items tagged 6 and 0 and the number, so Search Again repeats
// this search. It then filters the current table at once with what it already holds. The search is
// also queued in m_searchAfterRead, but only when no database is loaded or a read is running, so
// the read that brings the entries applies it.
void LogController::showRuleNumber(int ruleNumber)
{
    const QString number = QString::number(ruleNumber);
    m_queryField->setText(number);
    m_columnMenu->setCurrentIndex(m_columnMenu->findData(6));
    m_operationMenu->setCurrentIndex(m_operationMenu->findData(0));
    const auto search = LogSearch::fromMenuTags(6, 0, number.toStdString());
    // The current entries are not read again for this; but when they have not been read yet,
    // or are being read, the reading that brings them shows this rule's entries too.
    if (!m_sets->currentDatabase() || m_refresher->isRunning()) {
        m_searchAfterRead = search;
    }
    loadCurrentItemsForQuery(search);
    m_ui->tabView->setCurrentIndex(kCurrentTab);
    showWindow();
}

void LogController::showWindow()
{
    show();
    raise();
    activateWindow();
    // The window opens on the log as it is: the entries are read the first time, and the
    // logging state is asked again (it may have been switched elsewhere since the last look).
    showLoggingState();
    // A read starts only when nothing has been read yet and none is running.
    if (!m_sets->currentDatabase() && !m_refresher->isRunning()) {
        refreshView();
    }
}

// A refused authentication returns before any job is counted or next is called. m_runningJobs
// rises here and falls on done, and waitUntilIdle watches it. The done message shows on finished
// and the follow-up runs on done. An empty next is skipped, as with the one rotateSystemLog
// passes.
void LogController::runJob(std::function<void(IPFWManager&)> work, std::function<void()> next,
                           QString doneMessage)
{
    // May show the panel; without the user's consent nothing runs.
    if (!m_gateway.authenticate()) {
        return;
    }
    ++m_runningJobs;
    auto* job = GatewayJob::start(m_gateway, std::move(work), this);
    if (!doneMessage.isEmpty()) {
        connect(job, &GatewayJob::finished, this, [this, doneMessage] { statusBar()->showMessage(doneMessage); });
    }
    connect(job, &GatewayJob::done, this, [this, next = std::move(next)] {
        --m_runningJobs;
        if (next) {
            next();
        }
    });
}

void LogController::incorporateNewLogEntries()
{
    // The archive tab is selected first so the follow-up searchLog, going by shownSet, reloads the
    // archive with the current search fields.
    m_ui->tabView->setCurrentIndex(kArchiveTab);
    runJob([](IPFWManager& gateway) { gateway.updateLogArchive(); }, [this] { searchLog(); },
           tr("The new log entries are in the archive."));
}

void LogController::deleteSelectedItems()
{
    if (m_ui->tabView->currentIndex() != kArchiveTab) {
        return;
    }
    // Collects the ids of every row in every selected range. Rows whose logIdAt is negative are
    // skipped, and an empty list runs nothing. The selection is cleared before the job starts, and
    // the job's follow-up reloads the archive.
    Value::Array ids;
    for (const QItemSelectionRange& range : m_ui->archiveTable->selectionModel()->selection()) {
        for (int row = range.top(); row <= range.bottom(); ++row) {
            const std::int64_t id = m_archiveModel->logIdAt(row);
            if (id >= 0) {
                ids.push_back(Value::integer(id));
            }
        }
    }
    if (ids.empty()) {
        return;
    }
    m_ui->archiveTable->clearSelection();
    runJob([ids = std::move(ids)](IPFWManager& gateway) { gateway.deleteLogItems(ids); }, [this] { searchLog(); });
}

void LogController::enableLogging()
{
    runJob([](IPFWManager& gateway) { gateway.enableFWLogging(); }, [this] { showLoggingState(); });
}

void LogController::disableLogging()
{
    runJob([](IPFWManager& gateway) { gateway.disableFWLogging(); }, [this] { showLoggingState(); });
}

void LogController::toggleLogging()
{
    // Chooses by the cached state, which showLoggingState refreshes after each switch.
    if (m_loggingEnabled) {
        disableLogging();
    } else {
        enableLogging();
    }
}

void LogController::rotateSystemLog()
{
    runJob([](IPFWManager& gateway) { gateway.rotateSystemLog(); }, {});
}

void LogController::exportToTextFile()
{
    // m_exporting keeps a second export from starting while exportRows is still running. A nullopt
    // result leaves the status bar as it was.
    if (m_exporting) {
        return;
    }
    const LogTableModel& model = shownSet() == kCurrentTab ? *m_currentModel : *m_archiveModel;
    m_exporting = true;
    const std::optional<QString> done = LogSetLoader::exportRows(this, model, m_hostName);
    m_exporting = false;
    if (done) {
        statusBar()->showMessage(*done);
    }
}

void LogController::userAuthenticated()
{
    m_isAuthorized = true;
    updateActions();
}

void LogController::userDeauthenticated()
{
    m_isAuthorized = false;
    updateActions();
}

// Polls four busy sources: the refresher, jobs counted by runJob, the traffic loader and a traffic
// view still showing. It handles events in 20 ms slices with 5 ms sleeps until all are idle or the
// deadline passes. Returns whether all were idle at the end.
bool LogController::waitUntilIdle(int milliseconds)
{
    QDeadlineTimer deadline(milliseconds);
    const auto busy = [this] {
        return m_refresher->isRunning() || m_runningJobs > 0 || m_trafficLoader->isBusy() || m_trafficView->isShowing();
    };
    while (busy() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    QCoreApplication::processEvents();
    return !busy();
}

void LogController::saveFrame()
{
    saveWindowFrame(*this, QString::fromLatin1(kFrameName));
    saveToolbarState(*this, QString::fromLatin1(kToolbarIdentifier));
}

void LogController::closeEvent(QCloseEvent* event)
{
    // Frame and toolbar layout are saved on each close.
    saveFrame();
    QMainWindow::closeEvent(event);
}

} // namespace kw::app
