/*
 * Reads the firewall log on a background thread and hands a LogRefresh back to the GUI thread.
 * start() refuses while m_thread is set. The worker checks the log file, reloads the manager's
 * items only when the file is readable, builds a private database and queues ended() back to this
 * object. ended() clears m_thread and emits finished. Thread objects are tracked by QPointer so
 * that the destructor can wait for any that are still alive.
 */
#include "LogRefresher.h"

#include "BackgroundPriority.h"
#include "adapters/LogArchive.h"
#include "adapters/Runtime.h"

#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace kw::app {

namespace {

// A private database holding the items of the last reading, in the archive's table.
std::shared_ptr<SQLDatabase> makeCurrentDatabase(KWLogManager& manager, bool withItems)
{
    auto database = std::make_shared<SQLDatabase>();
    if (!database->open()) {
        throw std::runtime_error("The current log database cannot be created.");
    }
    database->performQuery("PRAGMA journal_mode=MEMORY");
    database->performQuery(KWLogManager::kCreateTableStatement);
    // Gives this database the rule_no index, which the table model counts as indexed when it
    // chooses how to sort.
    database->performQuery("CREATE INDEX log_archive_rule_no ON log_archive (rule_no)");
    if (withItems) {
        database->performQuery("BEGIN");
        for (const LogItem& item : manager.currentLogItems()) {
            manager.insertArchiveRow(item, *database);
        }
        database->performQuery("COMMIT");
    }
    return database;
}

} // namespace

LogRefresher::LogRefresher(KWLogManager& logManager, QObject* parent)
    : QObject(parent)
    , m_logManager(logManager)
{
}

LogRefresher::~LogRefresher()
{
    // Only threads not yet removed by deleteLater remain non-null; each is joined before it is
    // deleted, since its lambda uses this.
    for (const QPointer<QThread>& thread : m_threads) {
        if (thread) {
            thread->wait();
            delete thread.data();
        }
    }
}

std::string LogRefresher::logPath()
{
    return SystemRoot::path(KWRunningOnTiger ? "/var/log/ipfw.log" : "/var/log/system.log");
}

std::optional<std::string> LogRefresher::logReadProblem()
{
    const std::string path = logPath();
    // O_NONBLOCK keeps open() from hanging on a FIFO in the log's place; the descriptor serves
    // only fstat.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return "The firewall log " + path + " cannot be read: " + std::strerror(errno);
    }
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) {
        return "The firewall log " + path + " is not a regular file.";
    }
    return std::nullopt;
}

bool LogRefresher::start()
{
    if (m_thread != nullptr) {
        return false;
    }
    auto result = std::make_shared<LogRefresh>();
    KWLogManager* manager = &m_logManager;
    m_thread = QThread::create([this, manager, result] {
        lowerThisThreadsPriority();
        try {
            result->problem = logReadProblem();
            if (!result->problem) {
                manager->reloadLogItems();
            }
            // When the log has a problem, the database is still made but with no rows; an
            // exception leaves it null.
            result->database = makeCurrentDatabase(*manager, !result->problem);
        } catch (const std::exception& e) {
            logf("%s", e.what());
            result->problem = e.what();
        }
        // Queued to this object's thread, so ended() and the finished signal run on the GUI
        // thread.
        QMetaObject::invokeMethod(
            this, [this, result] { ended(result); }, Qt::QueuedConnection);
    });
    // The thread object goes once its thread has ended; the result does not wait for that (on
    // a busy machine the thread may not run again at once, and the GUI thread would wait).
    connect(m_thread, &QThread::finished, m_thread, &QObject::deleteLater);
    // Drops entries whose thread deleteLater has already removed.
    std::erase_if(m_threads, [](const QPointer<QThread>& thread) { return thread.isNull(); });
    m_threads.emplace_back(m_thread);
    m_thread->start();
    return true;
}

void LogRefresher::ended(std::shared_ptr<LogRefresh> result)
{
    // Cleared before the signal, so a slot connected to finished can call start() again at once.
    m_thread = nullptr;
    emit finished(*result);
}

} // namespace kw::app
