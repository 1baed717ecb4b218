/*
 * Runs an export job on a worker thread while the calling window turns a local event loop under a
 * window-modal progress dialog. The worker stores the job's result, its write errno or an
 * exception's text in a shared outcome. The thread's finished signal quits the loop, a 100 ms
 * timer copies rowsRead into the dialog, and Cancel is passed on to the job.
 */
#include "LogExportRun.h"

#include "BackgroundPriority.h"
#include "LogExportJob.h"

#include <QEventLoop>
#include <QObject>
#include <QProgressDialog>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <exception>

namespace kw::app {

LogExportOutcome runLogExport(QWidget* window, const std::shared_ptr<LogExportJob>& job)
{
    auto outcome = std::make_shared<LogExportOutcome>();
    QEventLoop loop;
    QThread* thread = QThread::create([job, outcome] {
        lowerThisThreadsPriority();
        try {
            // Written beside the chosen file and renamed over it: a failed export leaves the
            // old file.
            outcome->completed = job->run();
            outcome->writeError = job->writeError();
        } catch (const std::exception& e) {
            outcome->completed = false;
            outcome->readError = e.what();
        }
    });
    QObject::connect(thread, &QThread::finished, &loop, &QEventLoop::quit);
    QProgressDialog progress(QObject::tr("Exporting the log…"), QObject::tr("Cancel"), 0,
                             std::max(1, job->rowCount()), window);
    progress.setObjectName(QStringLiteral("exportProgress"));
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(500);
    QObject::connect(&progress, &QProgressDialog::canceled, &loop, [job] { job->cancel(); });
    QTimer ticker;
    ticker.setInterval(100);
    QObject::connect(&ticker, &QTimer::timeout, &progress,
                     [&progress, job] { progress.setValue(std::min(job->rowsRead(), progress.maximum())); });
    thread->start();
    ticker.start();
    loop.exec();
    // The loop ends only on finished, so this wait is brief; the thread must have ended before it
    // is deleted.
    thread->wait();
    delete thread;
    ticker.stop();
    progress.close();
    return *outcome;
}

} // namespace kw::app
