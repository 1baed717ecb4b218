#pragma once

#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QThread;

namespace kw {
class KWLogManager;
class SQLDatabase;
} // namespace kw

namespace kw::app {

// What one reading of the firewall log gave: a private database holding its entries (in the
// archive's table), and why the log could not be read, if it could not.
struct LogRefresh {
    std::shared_ptr<SQLDatabase> database;
    std::optional<std::string> problem;
};

// Reads the firewall log into a fresh private database on a thread of its own, one reading at
// a time, and hands the result back to the GUI thread. The database is made whole before it is
// handed over and is not changed after, so the window replaces its old one in one step.
class LogRefresher : public QObject {
    Q_OBJECT
public:
    explicit LogRefresher(KWLogManager& logManager, QObject* parent = nullptr);
    ~LogRefresher() override;

    // Starts a reading; false (and nothing started) while one runs.
    bool start();
    bool isRunning() const { return m_thread != nullptr; }

    // The firewall log of the system root, as the log manager reads it.
    static std::string logPath();
    // Why the firewall log cannot be read, or nothing. Checked before the log manager reads
    // it, so that a folder, a device or a FIFO in its place is reported instead of read (or
    // waited on).
    static std::optional<std::string> logReadProblem();

signals:
    // Emitted on the GUI thread once the reading has ended, successful or not.
    void finished(const kw::app::LogRefresh& result);

private:
    void ended(std::shared_ptr<LogRefresh> result);

    KWLogManager& m_logManager;
    QThread* m_thread = nullptr; // the reading whose result is awaited
    // Threads not yet deleted: ended ones go by deleteLater, the rest are waited for at the end.
    std::vector<QPointer<QThread>> m_threads;
};

} // namespace kw::app
