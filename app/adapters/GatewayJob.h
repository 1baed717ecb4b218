#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <string>
#include <vector>

class QThread;

namespace kw {
class IPFWManager;
}

namespace kw::app {

// One piece of privileged work run on a worker thread, so the GUI thread never waits for a
// tool. Jobs on one gateway run one at a time, in the order they were started. The job fails
// when a program it ran as root did not exit with status 0; the tool's
// "KWDistributedErrorNotification" only carries the message (the application shows it). A
// failed run that sent none is reported with a message made from its exit status.
//
// The caller makes sure the user is authenticated (on the GUI thread) before starting a job;
// on the worker the gateway never shows the authentication panel.
class GatewayJob : public QObject {
    Q_OBJECT
public:
    using Work = std::function<void(IPFWManager&)>;

    // Starts the work at once; the job deletes itself after its last signal.
    static GatewayJob* start(IPFWManager& gateway, Work work, QObject* parent = nullptr);

    ~GatewayJob() override;

    // Waits (for tests and at quit) until the work has ended; false on time-out.
    bool wait(int milliseconds);

    // The message for a failed run that sent no notification of its own.
    static QString failureMessage(const IPFWManager& gateway, const std::string& path,
                                  const std::vector<std::string>& args, bool started, int exitStatus, int signal);

signals:
    void finished();
    void failed(const QString& message);
    // Emitted after finished() or failed().
    void done();

private:
    GatewayJob(QObject* parent);
    void end(bool runFailed, const QStringList& notified, const QStringList& fromStatus);

    QThread* m_thread = nullptr;
};

// The privileged jobs of one window: starts each with what to do after it (told whether it
// failed) and lets the window wait for all of them (tests, closing, quitting).
class GatewayJobs {
public:
    GatewayJobs(IPFWManager& gateway, QObject* context)
        : m_gateway(gateway)
        , m_context(context)
    {}

    void run(GatewayJob::Work work, std::function<void(bool failed)> after);
    bool wait(int milliseconds);
    int running() const { return m_running; }
    // Told when a job starts and after one has ended (its "after" has run), so that a window
    // can disable the actions that start jobs meanwhile.
    void setRunningChanged(std::function<void()> changed) { m_runningChanged = std::move(changed); }

private:
    IPFWManager& m_gateway;
    QObject* m_context;
    int m_running = 0;
    std::function<void()> m_runningChanged;
};

} // namespace kw::app
