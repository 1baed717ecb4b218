#pragma once

#include "adapters/LogArchive.h"

#include <QString>

#include <memory>
#include <optional>
#include <string>

class QComboBox;
class QTableView;
class QWidget;

namespace kw::app {

class LogTableModel;
struct TrafficRequest;

// What showing a log set under a search came to, for the window to show beside the table.
struct LogSetShown {
    // The table was emptied: nothing to show (no archive yet, the current entries not read yet,
    // or an archive that cannot be opened).
    bool emptied = false;
    // The query failed: the table keeps what it showed.
    bool failed = false;
    // Shown beside the table; empty when there is nothing to say.
    QString message;
};

// The log window's two sets as tables: the current entries (the private database a reading
// made) and the archive (its file, opened read-only on the query's own thread, so the GUI thread
// never waits for the file). Each is shown under a search, sorted by a click on a column header
// and exported in the order the table shows it.
class LogSetLoader {
public:
    LogSetLoader(LogTableModel& current, LogTableModel& archive);

    // The database of the newest reading of the current entries; none before the first.
    const std::shared_ptr<SQLDatabase>& currentDatabase() const { return m_currentDatabase; }
    // The finished reading's database replaces the old one in one step.
    void setCurrentDatabase(std::shared_ptr<SQLDatabase> database) { m_currentDatabase = std::move(database); }

    LogSetShown showCurrent(const std::optional<LogSearch>& search);
    LogSetShown showArchive(const std::optional<LogSearch>& search);

    // The archive file, under the system root.
    static std::string archivePath();
    // The machine's name, as exports in the system log's form name the host by default.
    static std::string machineHostName();

    // A traffic computation of the current entries or the archive under the search; none for
    // the current entries before their first reading.
    std::optional<TrafficRequest> trafficRequest(bool current, const std::optional<LogSearch>& search) const;
    // The search in the words of the search menus ("Rule Number is “100”"); the column and
    // operator lists are the menus' own, their tags the items' positions.
    static QString describeSearch(const LogSearch& search, const QComboBox& columnMenu, const QComboBox& operationMenu);

    // Sets a table up to show a set: rows of one fixed height, the columns' widths, and sorting
    // by a click on a column header (a second click reverses the order).
    static void setUpTable(QTableView& table, LogTableModel& model);

    // Asks where and in which format to save, then writes every row the table shows, in its
    // order. The status line's text when rows were written; none when nothing was (cancelled,
    // or a failure already told in an alert).
    static std::optional<QString> exportRows(QWidget* window, const LogTableModel& model, const std::string& hostName);

private:
    LogTableModel& m_current;
    LogTableModel& m_archive;
    std::shared_ptr<SQLDatabase> m_currentDatabase;
};

} // namespace kw::app
