/*
 * Runs privileged work on one QThread per job and brings the outcome back to the job's own thread.
 * start takes a queue place on the caller's thread. The worker then waits for its turn, runs the
 * work inside a RunWatch that sorts failed runs into the tool's own messages or status-based ones,
 * leaves the queue, and queues end(). end() emits finished or failed, then done, and deletes the
 * job. GatewayJobs counts a window's running jobs and calls each job's after-callback once done
 * arrives.
 */
#include "GatewayJob.h"

#include "Gateway.h"
#include "NotificationBridge.h"

#include "base/ToolExitStatus.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QMetaObject>
#include <QThread>

#include <memory>

namespace kw::app {

GatewayJob::GatewayJob(QObject* parent)
    : QObject(parent)
{}

GatewayJob::~GatewayJob()
{
    // The worker thread has no Qt parent, so it is waited for and deleted here.
    if (m_thread != nullptr) {
        m_thread->wait();
        delete m_thread;
    }
}

GatewayJob* GatewayJob::start(IPFWManager& gateway, Work work, QObject* parent)
{
    auto* job = new GatewayJob(parent);
    // The place is taken on the calling thread before the worker exists, so queue order is start
    // order, not thread scheduling order.
    const std::uint64_t place = gateway.enterJobQueue();
    job->m_thread = QThread::create([job, &gateway, place, work = std::move(work)] {
        gateway.waitForJobTurn(place);
        // Every run's exit status decides; the messages the tool posted only say what to show.
        QStringList notified;
        QStringList fromStatus;
        bool failed = false;
        {
            // The watch is scoped to end before leaveJobQueue, so it never sees the next job's
            // runs.
            IPFWManager::RunWatch watch([&](const IPFWManager::RunResult& run) {
                if (run.succeeded()) {
                    return;
                }
                failed = true;
                if (!run.errorText.empty()) {
                    notified << QString::fromStdString(run.errorText);
                } else {
                    // Used only when the failed run posted no message of its own.
                    fromStatus << failureMessage(gateway, run.path, run.args, run.started, run.exitStatus, run.signal);
                }
            });
            work(gateway);
        }
        gateway.leaveJobQueue();
        // Queued onto the job's thread, so end() and the signals never run on the worker.
        QMetaObject::invokeMethod(
            job, [job, failed, notified, fromStatus] { job->end(failed, notified, fromStatus); }, Qt::QueuedConnection);
    });
    job->m_thread->start();
    return job;
}

bool GatewayJob::wait(int milliseconds)
{
    // A job with no thread counts as ended.
    return m_thread == nullptr || m_thread->wait(QDeadlineTimer(milliseconds));
}

QString GatewayJob::failureMessage(const IPFWManager& gateway, const std::string& path,
                                   const std::vector<std::string>& args, bool started, int exitStatus, int signal)
{
    const QString program = QFileInfo(QString::fromStdString(path)).fileName();
    QStringList words;
    for (const std::string& arg : args) {
        words << QString::fromStdString(arg);
    }
    const QString command = words.join(QLatin1Char(' '));
    // The cases are checked in order: not started, stopped by a signal, a known tool exit code,
    // then any status. Example: /sbin/ipfw run with "-q flush" that exits 64 is not the tool, so
    // the message reads "ipfw ended with status 64 while carrying out “-q flush”."
    if (!started) {
        return QObject::tr("%1 could not be started, so \u201c%2\u201d was not carried out.").arg(program, command);
    }
    if (signal != 0) {
        return QObject::tr("%1 was stopped by signal %2 while carrying out \u201c%3\u201d.")
            .arg(program)
            .arg(signal)
            .arg(command);
    }
    if (path == gateway.toolPath()) {
        switch (exitStatus) {
        case tool::kExitNotRoot:
            return QObject::tr("%1 could not become root, so \u201c%2\u201d was not carried out.")
                .arg(program, command);
        case tool::kExitCommandFailed:
            return QObject::tr("%1 could not carry out \u201c%2\u201d.").arg(program, command);
        case tool::kExitUsage:
            return QObject::tr("%1 did not accept the command \u201c%2\u201d.").arg(program, command);
        case tool::kExitUnknownRelease:
            return QObject::tr("%1 does not know this system's release, so \u201c%2\u201d was not carried out.")
                .arg(program, command);
        default:
            break;
        }
    }
    return QObject::tr("%1 ended with status %2 while carrying out \u201c%3\u201d.")
        .arg(program)
        .arg(exitStatus)
        .arg(command);
}

void GatewayJob::end(bool runFailed, const QStringList& notified, const QStringList& fromStatus)
{
    if (!runFailed) {
        emit finished();
    } else if (!notified.isEmpty()) {
        // The application shows the tool's own message.
        emit failed(notified.join(QLatin1Char('\n')));
    } else {
        const QString message = fromStatus.join(QLatin1Char('\n'));
        // Status-based messages are also reported through the bridge, since no tool notification
        // carried them.
        NotificationBridge::sharedInstance().reportError(message);
        emit failed(message);
    }
    emit done();
    // Deferred deletion lets the slots connected to done() finish first.
    deleteLater();
}

void GatewayJobs::run(GatewayJob::Work work, std::function<void(bool failed)> after)
{
    // Counted before the job starts, so running() is already nonzero when runningChanged is
    // called.
    ++m_running;
    auto* job = GatewayJob::start(m_gateway, std::move(work), m_context);
    auto failed = std::make_shared<bool>(false);
    // failed is emitted before done, so the shared flag is already set when after runs. Both slots
    // use m_context as their context object, so they are dropped if it is destroyed first.
    QObject::connect(job, &GatewayJob::failed, m_context, [failed](const QString&) { *failed = true; });
    QObject::connect(job, &GatewayJob::done, m_context, [this, failed, after = std::move(after)] {
        --m_running;
        if (after) {
            after(*failed);
        }
        if (m_runningChanged) {
            m_runningChanged();
        }
    });
    if (m_runningChanged) {
        m_runningChanged();
    }
}

bool GatewayJobs::wait(int milliseconds)
{
    QDeadlineTimer deadline(milliseconds);
    while (m_running > 0 && !deadline.hasExpired()) {
        // done arrives through the event loop, so events must be processed here or m_running would
        // never drop.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return m_running == 0;
}

} // namespace kw::app
