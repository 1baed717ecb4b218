#pragma once

#include "adapters/LogArchive.h"

#include <QHash>
#include <QMainWindow>
#include <QStringList>

#include <memory>
#include <optional>
#include <string>

class QAction;
class QComboBox;
class QLineEdit;
class QProgressDialog;
class QTableView;
class QToolBar;

namespace Ui {
class LogController;
class LogSearchView;
} // namespace Ui

namespace kw {
class IPFWManager;
} // namespace kw

namespace kw::app {

class LogRefresher;
class LogSetLoader;
class LogTableModel;
class NotificationBridge;
class ToolbarCustomizer;
class TrafficLoader;
class TrafficView;
struct LogRefresh;
struct TrafficResult;

// The log window: the current entries (read from the system log by a LogRefresher into a
// private database) and the archive, each searchable with one condition, sortable by column
// and exportable in three formats, with a traffic tab charting the current entries or the
// archive under the same search; archiving, deleting archive rows, the logging switches and
// the log rotation go through the gateway as jobs.
class LogController : public QMainWindow {
    Q_OBJECT
public:
    static constexpr const char* kToolbarIdentifier = "LoggingToolbar";
    static constexpr const char* kFrameName = "LogController";
    static constexpr const char* kRefreshView = "refreshView";
    static constexpr const char* kExportToTextFile = "exportToTextFile";
    static constexpr const char* kIncorporateNewLogEntries = "incorporateNewLogEntries";
    static constexpr const char* kSearchLog = "searchLog";
    static constexpr const char* kRotateSystemLog = "rotateSystemLog";
    static constexpr const char* kToggleLogging = "toggleLogging";
    static constexpr const char* kEnableLogging = "enableLogging";
    static constexpr const char* kDisableLogging = "disableLogging";
    static constexpr const char* kDeleteSelectedItems = "deleteSelectedItems";

    static constexpr int kCurrentTab = 0;
    static constexpr int kArchiveTab = 1;
    static constexpr int kTrafficTab = 2;

    static LogController& sharedInstance();
    static void releaseSharedInstance();

    LogController(IPFWManager& gateway, NotificationBridge& bridge, KWLogManager& logManager,
                  QWidget* parent = nullptr);
    ~LogController() override;

    // Shows the window in front.
    void showWindow();
    // Shows the current entries of one rule (the monitor's double click).
    void showRuleNumber(int ruleNumber);

    LogTableModel& currentModel() const { return *m_currentModel; }
    LogTableModel& archiveModel() const { return *m_archiveModel; }
    TrafficView* trafficView() const { return m_trafficView; }
    TrafficLoader& trafficLoader() const { return *m_trafficLoader; }
    QAction* toolbarItem(const QString& identifier) const { return m_toolbarItems.value(identifier); }
    QAction* menuItem(const QString& identifier) const { return m_menuItems.value(identifier); }
    // The toolbar's items as shown now, in order (the user may change them).
    QStringList toolbarOrdering() const;
    ToolbarCustomizer* toolbarCustomizer() const { return m_toolbarCustomizer; }
    QComboBox* columnMenu() const { return m_columnMenu; }
    QComboBox* operationMenu() const { return m_operationMenu; }
    QLineEdit* queryField() const { return m_queryField; }
    bool isAuthorized() const { return m_isAuthorized; }
    bool loggingEnabled() const { return m_loggingEnabled; }
    bool isRefreshing() const;
    // Gateway jobs started and not yet ended.
    int runningJobs() const { return m_runningJobs; }

    // Whether a toolbar item (or, with menu set, its menu item) may be used now.
    bool validateAction(const QString& identifier, bool menu) const;

    // The host name written into system-log style exports (the machine's by default).
    void setHostName(std::string name) { m_hostName = std::move(name); }

    // Waits (tests, quit) until a refresh and the gateway jobs have ended; false on time-out.
    bool waitUntilIdle(int milliseconds);

public slots:
    void refreshView();
    void exportToTextFile();
    void incorporateNewLogEntries();
    void searchLog();
    void rotateSystemLog();
    void toggleLogging();
    void enableLogging();
    void disableLogging();
    void deleteSelectedItems();
    void userAuthenticated();
    void userDeauthenticated();

signals:
    // A refresh has been shown; the current table holds its entries.
    void refreshEnded();
    // The traffic tab shows the result of its newest request.
    void trafficShown();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void windowDidLoad();
    void createSearchView();
    void createToolbarItems();
    void updateActions();
    void showLoggingState();
    void loadArchiveItemsForQuery(const std::optional<LogSearch>& search);
    void loadCurrentItemsForQuery(const std::optional<LogSearch>& search);
    void currentLogRead(const LogRefresh& result);
    void showCount(int tab);
    void showMessage(int tab, const QString& text);
    // Runs privileged work as a gateway job once the user is authenticated; then runs next.
    // doneMessage: the status line after the job succeeded (a failure is reported as such).
    void runJob(std::function<void(IPFWManager&)> work, std::function<void()> next, QString doneMessage = {});
    // The set the user looks at: the current entries or the archive (the traffic tab's set).
    int shownSet() const;
    void tabChanged(int tab);
    // Computes the traffic of the followed set off the GUI thread when the tab shows; marks it
    // out of date otherwise.
    // The rows of a set (current or archive) changed: the traffic tab counts again if it follows it.
    void trafficSetChanged(int set);
    void trafficSetChanged(int set, const std::optional<LogSearch>& search);
    void requestTraffic();
    void requestTraffic(const std::optional<LogSearch>& search);
    void trafficLoaded(const TrafficResult& result);
    void saveFrame();

    IPFWManager& m_gateway;
    KWLogManager& m_logManager;
    std::unique_ptr<Ui::LogController> m_ui;
    LogTableModel* m_currentModel;
    LogTableModel* m_archiveModel;
    // The two sets' queries, sorting and export.
    std::unique_ptr<LogSetLoader> m_sets;
    TrafficView* m_trafficView = nullptr;
    TrafficLoader* m_trafficLoader = nullptr;
    bool m_trafficOutOfDate = true;
    std::optional<LogSearch> m_trafficSearch; // the search of the newest traffic request
    LogRefresher* m_refresher = nullptr;
    // The search the next reading of the current entries shows, when it was asked for before
    // they had been read (the monitor's double click on a window not yet opened).
    std::optional<LogSearch> m_searchAfterRead;
    std::unique_ptr<Ui::LogSearchView> m_searchUi;
    QWidget* m_searchView = nullptr;
    QComboBox* m_columnMenu = nullptr;
    QComboBox* m_operationMenu = nullptr;
    QLineEdit* m_queryField = nullptr;
    QProgressDialog* m_progressPanel = nullptr;
    QToolBar* m_toolbar = nullptr;
    QHash<QString, QAction*> m_toolbarItems;
    QHash<QString, QAction*> m_menuItems;
    ToolbarCustomizer* m_toolbarCustomizer = nullptr;
    std::string m_hostName;
    bool m_isAuthorized = false;
    bool m_loggingEnabled = false;
    int m_runningJobs = 0;
    bool m_exporting = false;
};

} // namespace kw::app
