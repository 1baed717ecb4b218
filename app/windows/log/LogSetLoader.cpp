/*
 * Fills the log window's two table models and exports what a table shows. The current set comes
 * from the private database a reading made; the archive comes from a fresh SQLDatabase on the
 * archive path, handed to the model each time it is shown. LogTableModel::setSource does the
 * query, and its exceptions become a LogSetShown: emptied when there is no source, failed with a
 * message when the query throws. Export runs a LogExportJob through runLogExport and turns its
 * outcome into an alert or a status line.
 */
#include "LogSetLoader.h"

#include "ExportSaveDialog.h"
#include "LogExportJob.h"
#include "LogExportRun.h"
#include "LogTableModel.h"
#include "TrafficLoader.h"

#include "adapters/Runtime.h"
#include "widgets/MessageBox.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QTableView>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace kw::app {

namespace {

// SQLite's code for a database that cannot be opened.
constexpr int kCannotOpen = 14;

// Uses the LogController context, so these strings take that class's translations.
QString tr(const char* text)
{
    return QCoreApplication::translate("kw::app::LogController", text);
}

} // namespace

LogSetLoader::LogSetLoader(LogTableModel& current, LogTableModel& archive)
    : m_current(current)
    , m_archive(archive)
{}

std::string LogSetLoader::archivePath()
{
    return KWLogManager::logDBPath();
}

std::string LogSetLoader::machineHostName()
{
    // The buffer is zeroed and only 256 bytes are passed, so the last byte stays 0 and the name is
    // terminated even when gethostname truncates it.
    char name[257] = {};
    if (::gethostname(name, 256) != 0) {
        return "localhost";
    }
    return name;
}

std::optional<TrafficRequest> LogSetLoader::trafficRequest(bool current, const std::optional<LogSearch>& search) const
{
    TrafficRequest request;
    request.search = search;
    if (current) {
        if (!m_currentDatabase) {
            return std::nullopt;
        }
        request.database = m_currentDatabase;
    } else {
        // The archive is passed by path only, with no database object.
        request.archivePath = archivePath();
    }
    return request;
}

QString LogSetLoader::describeSearch(const LogSearch& search, const QComboBox& columnMenu,
                                     const QComboBox& operationMenu)
{
    // In tag order: the column menu's item whose data is n stands for columns[n].
    static const char* const columns[] = { "src_port", "src_host",  "dst_port", "dst_host",
                                           "action",   "timestamp", "rule_no" };
    QString column = QString::fromStdString(search.column);
    // A column not in this list keeps its raw name; for example "rule_no" is tag 6, so the text of
    // the item whose data is 6 is used instead.
    for (int tag = 0; tag < 7; ++tag) {
        if (search.column == columns[tag]) {
            column = columnMenu.itemText(columnMenu.findData(tag));
        }
    }
    // The operator's enum value is its tag in the operation menu.
    const QString op = operationMenu.itemText(operationMenu.findData(static_cast<int>(search.op)));
    return QStringLiteral("%1 %2 \u201c%3\u201d").arg(column, op, QString::fromStdString(search.text));
}

LogSetShown LogSetLoader::showCurrent(const std::optional<LogSearch>& search)
{
    // Before the first reading the table is emptied, with no message.
    if (!m_currentDatabase) {
        m_current.clear();
        return { .emptied = true, .failed = false, .message = {} };
    }
    try {
        m_current.setSource(m_currentDatabase, search);
        // The default LogSetShown is neither emptied nor failed and has no message.
        return {};
    } catch (const std::exception& e) {
        logf("%s", e.what());
        return { .emptied = false,
                 .failed = true,
                 .message = tr("The current log cannot be read: %1").arg(QString::fromUtf8(e.what())) };
    }
}

LogSetShown LogSetLoader::showArchive(const std::optional<LogSearch>& search)
{
    const std::string path = archivePath();
    struct stat st {};
    // Only a missing file counts as no archive; any other lstat failure goes on to the open, whose
    // error is then reported.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        // No archive yet: nothing has been archived on this machine.
        m_archive.clear();
        return { .emptied = true, .failed = false, .message = {} };
    }
    try {
        // The user's process only reads the archive; the tool alone writes it. The connection
        // is opened on the query's thread.
        m_archive.setSource(std::make_shared<SQLDatabase>(path), search);
        return {};
    } catch (const SQLException& e) {
        // An archive that cannot be opened empties the table and gives a message, but is not a
        // failure that keeps the old rows.
        if (e.code() == kCannotOpen) {
            m_archive.clear();
            return { .emptied = true,
                     .failed = false,
                     .message = tr("The log archive %1 cannot be opened.").arg(QString::fromStdString(path)) };
        }
        // The table keeps what it showed; the reason is shown beside it.
        logf("%s", e.what());
        return { .emptied = false,
                 .failed = true,
                 .message = tr("The log archive cannot be read: %1").arg(QString::fromUtf8(e.what())) };
    } catch (const std::exception& e) {
        logf("%s", e.what());
        return { .emptied = false,
                 .failed = true,
                 .message = tr("The log archive cannot be read: %1").arg(QString::fromUtf8(e.what())) };
    }
}

void LogSetLoader::setUpTable(QTableView& table, LogTableModel& model)
{
    table.setModel(&model);
    table.verticalHeader()->hide();
    // Every row is two lines high (the time under the date), and of one height, so a view of
    // a million rows never measures them.
    table.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Two text lines plus 6 pixels; for example a line spacing of 14 gives rows 34 pixels high.
    table.verticalHeader()->setDefaultSectionSize(QFontMetrics(model.textFont()).lineSpacing() * 2 + 6);
    table.setIconSize(QSize(16, 16));
    table.setSelectionBehavior(QAbstractItemView::SelectRows);
    table.setShowGrid(false);
    table.setWordWrap(false);
    table.setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    auto* header = table.horizontalHeader();
    header->setHighlightSections(false);
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    // Column -1: no indicator until a column is clicked.
    header->setSortIndicator(-1, Qt::AscendingOrder);
    // One width per column in the model's column order; the last section then stretches to fill
    // the view.
    const int widths[LogTableModel::ColumnCount] = { 96, 56, 52, 80, 132, 70, 132, 70, 40, 72 };
    for (int c = 0; c < LogTableModel::ColumnCount; ++c) {
        table.setColumnWidth(c, widths[c]);
    }
    header->setStretchLastSection(true);
    // A click on a column header sorts that set by the column; a second click reverses it.
    QObject::connect(header, &QHeaderView::sectionClicked, &table, [&table, &model](int column) {
        // Descending only when this column is already sorted ascending; any other case is
        // ascending. Clicking Rule three times gives ascending, descending, ascending.
        const Qt::SortOrder order = model.sortColumn() == column && model.sortOrder() == Qt::AscendingOrder
                                        ? Qt::DescendingOrder
                                        : Qt::AscendingOrder;
        // model.sort does not return until its query thread has ended, so the wait cursor covers
        // the whole sort.
        QApplication::setOverrideCursor(Qt::WaitCursor);
        model.sort(column, order);
        QApplication::restoreOverrideCursor();
        // Read back from the model: a sort that failed keeps the model's old order, and the
        // indicator shows that order.
        table.horizontalHeader()->setSortIndicator(model.sortColumn(), model.sortOrder());
    });
}

std::optional<QString> LogSetLoader::exportRows(QWidget* window, const LogTableModel& model,
                                                const std::string& hostName)
{
    const auto answer = ExportSaveDialog::run(window, QDir::homePath(), QStringLiteral("firewall-log.txt"));
    // A dismissed dialog and a format tag outside 0 to 2 both end here without writing; only tags
    // 0 to 2 are cast to a Format.
    if (!answer || answer->formatTag < 0 || answer->formatTag > 2) {
        return std::nullopt;
    }
    // The rows are read and the file written on a thread of their own; the window meanwhile
    // turns its event loop under a progress panel that can cancel.
    const std::string path = QFile::encodeName(answer->path).toStdString();
    // The model's database and its ids in shown order, so the file follows the table's search and
    // sort.
    auto job = std::make_shared<LogExportJob>(model.database(), model.logIds(),
                                              static_cast<LogExportWriter::Format>(answer->formatTag), hostName, path);
    const LogExportOutcome outcome = runLogExport(window, job);
    // Checked first: a read error also leaves completed false and must not be taken for a cancel.
    if (!outcome.readError.empty()) {
        logf("%s", outcome.readError.c_str());
        MessageBox::critical(window, tr("Export Log"),
                             tr("The log could not be read: %1").arg(QString::fromUtf8(outcome.readError.c_str())));
        return std::nullopt;
    }
    // Not completed without a read error means cancelled; nothing is reported.
    if (!outcome.completed) {
        return std::nullopt;
    }
    // A write error comes with a finished run; the chosen file keeps its old contents.
    if (outcome.writeError != 0) {
        MessageBox::critical(window, tr("Export Log"),
                             tr("The log could not be written to %1: %2")
                                 .arg(answer->path, QString::fromLocal8Bit(std::strerror(outcome.writeError))));
        return std::nullopt;
    }
    // rowsWritten, not rowCount: rows deleted since the ids were taken are missing from both the
    // file and this count.
    const int written = job->rowsWritten();
    return written == 1 ? tr("1 entry exported to %1.").arg(answer->path)
                        : tr("%1 entries exported to %2.").arg(written).arg(answer->path);
}

} // namespace kw::app
