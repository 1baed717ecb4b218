/*
 * Runs the monitor window and its refreshes. A timer tick, the refresh button, a toolbar or menu
 * item, or a successful authentication leads to refreshData. refreshData authenticates, sets
 * m_fetching and lists the rules through the gateway on a single QThread. The thread parses the
 * listing into rule rows and dynamic filters, works out which loaded rules differ from the active
 * setting's, and posts the result back. On the window's thread, refreshEndedWith joins the thread,
 * feeds the rate tracker, replaces the model rows and restores the selection. Together, m_fetching
 * and m_isAuthorized decide which refresh and zero actions are enabled.
 */
#include "MonitorController.h"

#include "KeepwallController.h"
#include "adapters/Gateway.h"
#include "adapters/GatewayJob.h"
#include "adapters/NotificationBridge.h"
#include "adapters/Resources.h"
#include "adapters/Runtime.h"
#include "adapters/UserDefaults.h"
#include "models/MonitorListing.h"
#include "models/RuleDifference.h"
#include "models/RuleRateModel.h"
#include "models/RuleTableModel.h"
#include "ui_MonitorController.h"
#include "widgets/LockPattern.h"
#include "widgets/ToolbarCustomizer.h"
#include "widgets/ViewExtensions.h"
#include "windows/RuleRateChart.h"
#include "windows/WindowSet.h"
#include "windows/safety/LoadedRulesBar.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMenuBar>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QToolBar>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kw::app {

namespace {

QString toolbarText(const QString& key)
{
    // Looks the key up in the "Toolbars" string table.
    return Resources::localizedString(QStringLiteral("Toolbars"), key);
}

QString formatInterval(double minutes)
{
    // Uses up to four significant digits: 0.5 shows as "0.5", 1440 as "1440", and 1.23456 as
    // "1.235".
    return QString::number(minutes, 'g', 4);
}

// The refresh interval's bounds, in minutes: every half minute at most, once a day at least.
constexpr double kShortestInterval = 0.5;
// 24 × 60 = 1440 minutes.
constexpr double kLongestInterval = 24 * 60;

} // namespace

MonitorController& MonitorController::sharedInstance()
{
    // Reaches the monitor through the current window set rather than through a static instance.
    return WindowSet::current().monitor();
}

void MonitorController::releaseSharedInstance()
{
    // Deletes only a monitor that already exists; with no set, or no monitor made yet, nothing is
    // deleted.
    if (WindowSet* set = WindowSet::existing()) {
        delete set->existingMonitor();
    }
}

MonitorController::MonitorController(IPFWManager& gateway, NotificationBridge& bridge, QWidget* parent)
    : QMainWindow(parent)
    , m_gateway(gateway)
    , m_ui(std::make_unique<Ui::MonitorController>())
    , m_ruleModel(new RuleTableModel(this))
    , m_rateModel(new RuleRateModel(this))
    , m_dynamicModel(new DynamicRuleModel(this))
    , m_refreshTimer(new QTimer(this))
    , m_clock([] { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; })
{
    // The view shows the rate model, which wraps the rule model and reads its rates from m_rates,
    // so both links are set before windowDidLoad installs it.
    m_rateModel->setSourceModel(m_ruleModel);
    m_rateModel->setTracker(&m_rates);
    m_ui->setupUi(this);
    installCloseKeys(*this);
    m_ui->tableView->setAccessibleName(tr("Rules"));
    m_ui->dynamicTable->setAccessibleName(tr("Dynamic rules"));
    m_ui->intervalLabel->setBuddy(m_ui->refreshInterval);
    connect(&bridge, &NotificationBridge::userAuthenticated, this, &MonitorController::userAuthenticated);
    // The lock display and m_isAuthorized change only through these two handlers.
    connect(&bridge, &NotificationBridge::userDeauthenticated, this, &MonitorController::userDeauthenticated);
    windowDidLoad();
}

MonitorController::~MonitorController()
{
    // The timer is stopped so no new refresh starts. A running refresh thread is then joined
    // before the objects it uses are destroyed.
    m_refreshTimer->stop();
    if (m_refreshThread != nullptr) {
        m_refreshThread->wait();
        delete m_refreshThread;
    }
}

void MonitorController::windowDidLoad()
{
    m_interval = UserDefaults::doubleValue(QString::fromLatin1(UserDefaults::kMonitorRefreshInterval));
    // A missing or non-finite stored value, or one below the bound, falls back to 0.5; 0.2 becomes
    // 0.5 and 3000 becomes 1440.
    if (!std::isfinite(m_interval) || m_interval < kShortestInterval) {
        m_interval = kShortestInterval;
    }
    m_interval = std::min(m_interval, kLongestInterval);

    m_ui->tableView->setModel(m_rateModel);
    m_ui->dynamicTable->setModel(m_dynamicModel);
    m_ui->tableView->verticalHeader()->hide();
    m_ui->dynamicTable->verticalHeader()->hide();
    m_ui->tableView->setIconSize(QSize(16, 16));
    // Two-line cells: source, destination, traffic and options each take two lines.
    const int lineHeight = QFontMetrics(m_ruleModel->textFont()).lineSpacing();
    // With a line spacing of 15 pixels, rule rows are 38 pixels high and dynamic rows are 21.
    m_ui->tableView->verticalHeader()->setDefaultSectionSize(lineHeight * 2 + 8);
    m_ui->dynamicTable->verticalHeader()->setDefaultSectionSize(lineHeight + 6);
    auto* header = m_ui->tableView->horizontalHeader();
    header->setHighlightSections(false);
    // Starting widths in pixels, one per column in model order.
    const int widths[] = { 52, 48, 34, 62, 124, 134, 70, 100, 160, 150 };
    for (int c = 0; c < RuleTableModel::ColumnCount; ++c) {
        m_ui->tableView->setColumnWidth(c, widths[c]);
    }
    // Rule numbers run to 65535: the column takes five digits in the table's font.
    const int ruleWidth = QFontMetrics(m_ruleModel->textFont()).horizontalAdvance(QStringLiteral("65535")) + 18;
    m_ui->tableView->setColumnWidth(RuleTableModel::Order, std::max(widths[0], ruleWidth));
    // The rate column reads best beside the counters it comes from.
    m_ui->tableView->setColumnWidth(m_rateModel->rateColumn(), 72);
    // moveSection changes only the visual order; model column numbers such as rateColumn stay the
    // same.
    header->moveSection(m_rateModel->rateColumn(), RuleTableModel::Traffic + 1);
    header->setStretchLastSection(true);
    m_ui->dynamicTable->horizontalHeader()->setStretchLastSection(true);
    m_dynamicModel->setHeaderText(
        Resources::localizedString(QStringLiteral("Messages"), QStringLiteral("DynamicFilters")));
    m_ui->splitView->setSizes({ 420, 140 });
    // Above the table: told when the kernel runs rules other than the active setting's.
    m_loadedRulesBar = new LoadedRulesBar;
    // The bar has no parent until the layout inserts it, which makes the window its parent.
    m_ui->mainLayout->insertWidget(0, m_loadedRulesBar);
    // Below the selected rule's text: its rate over the session.
    m_rateChart = new RuleRateChart;
    m_rateChart->setFixedHeight(150);
    // The chart sits directly after the filter label that shows the selected rule's text.
    m_ui->mainLayout->insertWidget(m_ui->mainLayout->indexOf(m_ui->filterLabel) + 1, m_rateChart);

    m_ui->refreshInterval->setText(formatInterval(m_interval));
    // Starts locked; the real state arrives through the authentication signals.
    showLockState(false);

    connect(m_refreshTimer, &QTimer::timeout, this, &MonitorController::timerFired);
    // The timer runs even while the window is hidden or unauthenticated; timerFired checks both
    // before it refreshes.
    startTimer(m_interval);

    // Each key in the "MonitorToolTips" list names a column, and its value is that column's header
    // tip.
    if (const auto* tips = Resources::propertyList(QStringLiteral("MonitorToolTips")).dictionary()) {
        for (const auto& [key, value] : *tips) {
            m_headerToolTips.insert(QString::fromStdString(key), QString::fromStdString(value.stringValue()));
        }
    }
    HeaderToolTips::of(header).setToolTipsFromDictionary(
        m_headerToolTips, [this](const QString& identifier) { return toolTipForColumn(identifier); });

    createToolbarItems();

    connect(m_ui->tableView, &QTableView::doubleClicked, this, &MonitorController::tableDoubleClicked);
    connect(m_ui->tableView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &MonitorController::selectionChanged);
    connect(m_rateModel, &QAbstractItemModel::modelReset, this, &MonitorController::selectionChanged);
    connect(m_ui->refreshButton, &QPushButton::clicked, this, &MonitorController::refreshView);
    connect(m_ui->zeroButton, &QPushButton::clicked, this, &MonitorController::zeroAllRuleCounters);
    connect(m_ui->refreshInterval, &QLineEdit::editingFinished, this, &MonitorController::refreshIntervalChanged);
    connect(m_ui->lockButton, &QToolButton::clicked, this,
            [this] { KeepwallController::toggleAuthentication(m_gateway); });

    // False means no frame was saved, so the default size is used.
    if (!restoreWindowFrame(*this, QString::fromLatin1(kFrameName))) {
        resize(1040, 720); // room for the rate chart below the tables
    }
    // Never wider or higher than the screen it opens on (a small screen, or a frame kept from a
    // larger one).
    if (const QScreen* display = screen()) {
        const QSize room = display->availableGeometry().size();
        // Each side is cut separately: 1040×720 on a 1024×700 area becomes 1024×700.
        resize(std::min(width(), room.width()), std::min(height(), room.height()));
    }
    restoreToolbarState(*this, QString::fromLatin1(kToolbarIdentifier));

    // The spinner shows only while a refresh runs.
    m_ui->spinner->hide();

    // Reports on stderr which of the two flags holds.
    std::fputs(KWRunningOnTiger    ? "Running on 10.4 or higher\n"
               : KWRunningOnJaguar ? "Running on 10.2 or higher\n"
                                   : "Running on 10.1 or lower\n",
               stderr);
    // Without KWRunningOnJaguar, this header text stays, because refreshEndedWith rewrites the
    // header only when that flag is set.
    if (!KWRunningOnJaguar) {
        m_dynamicModel->setHeaderText(
            Resources::localizedString(QStringLiteral("Messages"), QStringLiteral("DynamicJaguarOnly")));
    }
    // Sets every action's enabled state once both the toolbar and the menu exist.
    updateActions();
}

void MonitorController::createToolbarItems()
{
    // Keeps the toolbar and the Monitor menu from being built twice.
    if (m_toolbar != nullptr) {
        return;
    }
    std::vector<ToolbarItem> items = {
        ToolbarItem::fromStrings(kRefreshView, "RefreshLabel", "RefreshPaletteLabel", "RefreshToolTip", "Reload",
                                 [this] { refreshView(); }),
        ToolbarItem::fromStrings(kZeroRuleCounter, "ResetLabel", "ResetPaletteLabel", "ResetToolTip",
                                 "HistoryPreferences", [this] { zeroRuleCounter(); }),
    };
    // Resetting every counter from the toolbar is offered only before 10.2.
    if (!KWRunningOnJaguar) {
        items.push_back(ToolbarItem::fromStrings(kZeroAllRuleCounters, "ResetAllLabel", "ResetAllPaletteLabel",
                                                 "ResetAllToolTip", "HistoryPreferences",
                                                 [this] { zeroAllRuleCounters(); }));
    }
    // The default order is the order listed, so the reset-all item comes last when it is present.
    QStringList defaultOrder;
    for (const ToolbarItem& item : items) {
        defaultOrder << item.identifier;
    }
    // The user may choose the items and their order from the toolbar's context menu.
    const WindowToolbar toolbar = buildWindowToolbar(*this, QString::fromLatin1(kToolbarIdentifier),
                                                     toolbarText(QStringLiteral("MonitorToolbar")), items, defaultOrder);
    m_toolbar = toolbar.toolbar;
    m_toolbarItems = toolbar.items;
    m_toolbarCustomizer = toolbar.customizer;

    // The menu always offers reset-all, unlike the toolbar, and updateActions enables all three
    // menu items together.
    QMenu* menu = menuBar()->addMenu(tr("&Monitor"));
    m_menuRefresh =
        menu->addAction(Resources::image(QStringLiteral("Reload")), toolbarText(QStringLiteral("RefreshLabel")),
                        QKeySequence::Refresh, this, &MonitorController::refreshView);
    m_menuZero = menu->addAction(toolbarText(QStringLiteral("ResetLabel")), this, &MonitorController::zeroRuleCounter);
    m_menuZeroAll =
        menu->addAction(toolbarText(QStringLiteral("ResetAllLabel")), this, &MonitorController::zeroAllRuleCounters);
    m_menuRefresh->setObjectName(QStringLiteral("menuRefreshView"));
    m_menuZero->setObjectName(QStringLiteral("menuZeroRuleCounter"));
    m_menuZeroAll->setObjectName(QStringLiteral("menuZeroAllRuleCounters"));
    menu->addSeparator();
    // The packet tester is opened through the current window set, with this monitor passed along.
    menu->addAction(tr("Test a Packet…"), this, [this] { WindowSet::current().openPacketTesterFromMonitor(*this); })
        ->setObjectName(QStringLiteral("menuTestPacket"));
}

bool MonitorController::validateAction(const QString& identifier) const
{
    // The three refresh and zero identifiers need authorization and no running refresh; any other
    // identifier is always enabled.
    if (identifier == QLatin1String(kRefreshView) || identifier == QLatin1String(kZeroRuleCounter) ||
        identifier == QLatin1String(kZeroAllRuleCounters)) {
        return m_isAuthorized && !m_fetching;
    }
    return true;
}

void MonitorController::updateActions()
{
    for (auto it = m_toolbarItems.begin(); it != m_toolbarItems.end(); ++it) {
        it.value()->setEnabled(validateAction(it.key()));
    }
    const bool enabled = validateAction(QString::fromLatin1(kRefreshView));
    // All three menu items share the refresh condition; the pointers are null only before
    // createToolbarItems has run.
    for (QAction* item : { m_menuRefresh, m_menuZero, m_menuZeroAll }) {
        if (item != nullptr) {
            item->setEnabled(enabled);
        }
    }
}

QStringList MonitorController::toolbarOrdering() const
{
    return m_toolbarCustomizer->shownItems();
}

void MonitorController::startTimer(double minutes)
{
    // Only exactly 1.0 reads "minute"; 0.5 and 2 both read "minutes".
    m_ui->minutesLabel->setText(minutes == 1.0 ? tr("minute") : tr("minutes"));
    m_refreshTimer->stop();
    // Minutes become milliseconds: 0.5 gives 30000 and 1440 gives 86400000, which fits in an int.
    m_refreshTimer->setInterval(static_cast<int>(minutes * 60.0 * 1000.0));
    m_refreshTimer->start();
}

std::optional<QString> MonitorController::serviceNameForPort(int port) const
{
    return KeepwallController::serviceNameForPort(port);
}

void MonitorController::refreshView()
{
    refreshData();
}

void MonitorController::refreshData()
{
    // Checked here and again after authenticating. authenticate may show the panel, and its
    // success can reach userAuthenticated, which may start a refresh of its own; the second check
    // keeps that from being doubled.
    if (m_fetching) {
        return;
    }
    // May show the panel; its success announces itself, which may already start a refresh.
    if (!m_gateway.authenticate()) {
        return;
    }
    if (m_fetching) {
        return;
    }
    m_fetching = true;
    ++m_refreshesStarted;
    updateActions();
    m_ui->spinner->show();

    // The clock is copied into the thread, so a setClock call during a refresh does not change the
    // clock the running thread uses.
    IPFWManager* gateway = &m_gateway;
    m_refreshThread = QThread::create([this, gateway, clock = m_clock] {
        // The results sit in shared pointers, so the queued call still owns them after the thread
        // function returns. Empty optionals stand for a failed listing.
        auto result = std::make_shared<std::optional<ListingResult>>();
        auto difference = std::make_shared<std::optional<std::string>>();
        double time = 0;
        try {
            const auto text = gateway->runIPFWTask(listingArguments(), true);
            // Stamped after the listing returns, so each rate covers the time between two counter
            // reads.
            time = clock(); // when the counters were read
            if (text) {
                *difference = RuleDifference::loadedRules(*text);
            }
            *result = readMonitorListing(text, [](int port) -> std::optional<std::string> {
                if (auto name = KeepwallController::serviceNameForPort(port)) {
                    return name->toStdString();
                }
                return std::nullopt;
            });
        } catch (const std::exception& e) {
            // An exception leaves both results empty; the queued call still runs, so m_fetching is
            // cleared.
            logf("Error fetching Monitor data:%s", e.what());
        }
        // The models and widgets change only on the window's thread. With this as the context, the
        // call is dropped if the window is gone.
        QMetaObject::invokeMethod(
            this,
            [this, result, difference, time] {
                // The bar changes only when a difference was computed; a failed listing leaves its
                // last text in place.
                if (*difference) {
                    m_loadedRulesBar->setDifference(QString::fromStdString(**difference));
                }
                refreshEndedWith(std::move(*result), time);
            },
            Qt::QueuedConnection);
    });
    m_refreshThread->start();
}

void MonitorController::refreshEndedWith(std::optional<ListingResult> result, double time)
{
    // The thread posts this call as its last step, so wait returns promptly. The pointer is
    // cleared before the next refresh can set it again.
    if (m_refreshThread != nullptr) {
        m_refreshThread->wait();
        delete m_refreshThread;
        m_refreshThread = nullptr;
    }
    if (result) {
        // Counted before the filters are moved out.
        const int dynamicCount = static_cast<int>(result->dynamicFilters.size());
        // The selected rule stays selected across the refresh when it is still loaded.
        std::optional<std::pair<std::string, std::string>> selected;
        // The selection is remembered by rule number and text rather than by row: rule 100 that
        // moves from row 3 to row 4 is reselected at row 4.
        if (const RuleRow* row = m_ruleModel->rowAt(selectedRow())) {
            selected.emplace(row->text(RuleKey::OrderItem), row->text(RuleKey::FilterItem));
        }
        // The tracker is fed before setRows takes the rows, so its indices follow the same row
        // order as the model.
        m_rates.update(result->ruleRows, time);
        m_ruleModel->setRows(std::move(result->ruleRows));
        if (selected) {
            for (int r = 0; r < m_ruleModel->rowCount(); ++r) {
                const RuleRow* row = m_ruleModel->rowAt(r);
                // The first row matching both number and text is selected.
                if (row->text(RuleKey::OrderItem) == selected->first &&
                    row->text(RuleKey::FilterItem) == selected->second) {
                    m_ui->tableView->selectRow(r);
                    break;
                }
            }
        }
        m_dynamicModel->setLines(std::move(result->dynamicFilters));
        // With the flag set, the header also shows the count, for example with " (3)" appended.
        if (KWRunningOnJaguar) {
            m_dynamicModel->setHeaderText(
                Resources::localizedString(QStringLiteral("Messages"), QStringLiteral("DynamicFilters")) +
                QStringLiteral(" (%1)").arg(dynamicCount));
        }
    }
    // This also runs after a failed listing, so the spinner hides and the actions are enabled
    // again.
    m_ui->spinner->hide();
    m_fetching = false;
    updateActions();
    emit refreshEnded();
}

bool MonitorController::waitForRefresh(int milliseconds)
{
    QDeadlineTimer deadline(milliseconds);
    // Pumps the event loop so the queued refreshEndedWith can run; when no refresh is running, it
    // returns true at once.
    while (m_fetching && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return !m_fetching;
}

void MonitorController::timerFired()
{
    // Skips the tick when the window is hidden or not authenticated; otherwise refreshData could
    // ask the user to authenticate on a timer.
    if (m_gateway.isAuthenticated() && isVisible()) {
        refreshData();
    }
}

void MonitorController::refreshIntervalChanged()
{
    bool ok = false;
    double v = m_ui->refreshInterval->text().trimmed().toDouble(&ok);
    // "inf", "nan" and numbers beyond a timer's reach would stop the refresh for good.
    if (!ok || !std::isfinite(v) || v < 0) {
        QApplication::beep();
        m_ui->refreshInterval->setText(formatInterval(m_interval));
        return;
    }
    // Out-of-bound values are clamped, shown and announced with a beep: 0.1 becomes 0.5 and 2000
    // becomes 1440; the clamped value is the one stored.
    if (v < kShortestInterval || v > kLongestInterval) {
        v = std::clamp(v, kShortestInterval, kLongestInterval);
        m_ui->refreshInterval->setText(formatInterval(v));
        QApplication::beep();
    }
    m_interval = v;
    // windowDidLoad reads this value back the next time the window is made.
    UserDefaults::setValue(QString::fromLatin1(UserDefaults::kMonitorRefreshInterval), v);
    startTimer(v);
}

void MonitorController::runZero(std::vector<std::string> args)
{
    // May show the panel; nothing runs if authentication fails.
    if (!m_gateway.authenticate()) {
        return;
    }
    auto* job = GatewayJob::start(
        m_gateway, [args = std::move(args)](IPFWManager& gateway) { gateway.runIPFWTask(args, false); }, this);
    // The refresh after the job finishes shows the zeroed counters.
    connect(job, &GatewayJob::done, this, &MonitorController::refreshData);
}

void MonitorController::zeroRuleCounter()
{
    const RuleRow* row = m_ruleModel->rowAt(selectedRow());
    if (row == nullptr) {
        return;
    }
    // With rule 100 selected, this runs "-q zero 100".
    runZero({ "-q", "zero", row->text(RuleKey::OrderItem) });
}

void MonitorController::zeroAllRuleCounters()
{
    // With no rule number, every counter is zeroed.
    runZero({ "-q", "zero" });
}

void MonitorController::tableDoubleClicked(const QModelIndex& index)
{
    const RuleRow* row = index.isValid() ? m_ruleModel->rowAt(index.row()) : nullptr;
    if (row == nullptr || !m_showRuleNumber) {
        return;
    }
    // A row without a number passes 0.
    m_showRuleNumber(static_cast<int>(row->number(RuleKey::OrderItem).value_or(0)));
}

int MonitorController::selectedRow() const
{
    const QModelIndexList selected = m_ui->tableView->selectionModel()->selectedRows();
    // Only the first selected row counts; with no selection the result is -1.
    return selected.isEmpty() ? -1 : selected.first().row();
}

void MonitorController::selectionChanged()
{
    const int index = selectedRow();
    const RuleRow* row = m_ruleModel->rowAt(index);
    m_ui->filterLabel->setText(row != nullptr ? QString::fromStdString(row->text(RuleKey::FilterItem)) : QString());
    if (row == nullptr) {
        m_rateChart->showNothing();
        return;
    }
    // Row indices match the tracker's, because both received the same rows in the same order; an
    // empty rate is shown as "no rate yet".
    const std::optional<double> rate = m_rates.rateAt(static_cast<std::size_t>(index));
    m_rateChart->showRule(tr("Rule %1: %2")
                              .arg(QString::fromStdString(row->text(RuleKey::OrderItem)),
                                   rate ? QString::fromStdString(RuleRateTracker::rateText(*rate)) : tr("no rate yet")),
                          m_rates.historyAt(static_cast<std::size_t>(index)));
}

void MonitorController::userAuthenticated()
{
    // Guards against re-entry: refreshData's authenticate can announce authentication again while
    // this handler runs, and the nested call then only sets the flag instead of starting a second
    // refresh.
    if (m_handlingAuthentication) {
        m_isAuthorized = true;
        return;
    }
    m_handlingAuthentication = true;
    showLockState(true);
    m_isAuthorized = true;
    updateActions();
    if (isVisible()) {
        refreshData();
    }
    m_handlingAuthentication = false;
}

void MonitorController::showLockState(bool authenticated)
{
    // Passes the two string keys for the lock label and the widgets that follow the lock state.
    app::showLockState(authenticated, m_ui->lockButton, m_ui->lockLabel, { "ClickToMonitor", "ClickToDemonitor" },
                       { m_ui->refreshInterval, m_ui->refreshButton, m_ui->zeroButton });
}

void MonitorController::userDeauthenticated()
{
    showLockState(false);
    m_isAuthorized = false;
    updateActions();
}

void MonitorController::saveFrame()
{
    // Saves both the frame and the toolbar layout under their identifiers; windowDidLoad restores
    // them.
    saveWindowFrame(*this, QString::fromLatin1(kFrameName));
    saveToolbarState(*this, QString::fromLatin1(kToolbarIdentifier));
}

void MonitorController::closeEvent(QCloseEvent* event)
{
    saveFrame();
    QMainWindow::closeEvent(event);
}

} // namespace kw::app
