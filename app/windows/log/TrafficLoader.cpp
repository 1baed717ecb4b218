#include "TrafficLoader.h"

#include "base/Log.h"
#include "logarchive/SQLDatabase.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QThread>

#include <sys/stat.h>

namespace kw::app {

namespace {

void computeInto(TrafficRequest& request, TrafficResult& result)
{
    try {
        if (request.database) {
            result.summary = TrafficSummary::compute(*request.database, request.search, request.period);
            return;
        }
        struct stat st {};
        if (::lstat(request.archivePath.c_str(), &st) != 0 && errno == ENOENT) {
            return; // nothing archived yet: nothing to show
        }
        // Two read-only connections: the top lists are counted on the second at the same time.
        SQLDatabase archive(request.archivePath);
        SQLDatabase second(request.archivePath);
        if (!archive.openReadOnly() || !second.openReadOnly()) {
            result.problem = QObject::tr("The log archive %1 cannot be opened.")
                                 .arg(QString::fromStdString(request.archivePath));
            return;
        }
        // A read transaction on each, both begun before either reads much: their figures
        // belong to one state of the archive (the tool's writer waits for readers to end).
        for (SQLDatabase* database : { &archive, &second }) {
            database->performQuery("PRAGMA temp_store = MEMORY");
            database->performQuery("BEGIN");
            database->performQuery("SELECT count(*) FROM sqlite_master");
        }
        result.summary = TrafficSummary::compute(archive, request.search, request.period, &second, true);
        archive.performQuery("COMMIT");
        second.performQuery("COMMIT");
    } catch (const std::exception& e) {
        logf("%s", e.what());
        result.summary.reset();
        result.problem = QObject::tr("The traffic cannot be computed: %1").arg(QString::fromUtf8(e.what()));
    }
}

} // namespace

TrafficLoader::TrafficLoader(QObject* parent)
    : QObject(parent)
{
}

TrafficLoader::~TrafficLoader()
{
    if (m_thread != nullptr) {
        m_thread->wait();
        delete m_thread;
    }
}

std::uint64_t TrafficLoader::request(TrafficRequest request)
{
    ++m_generation;
    if (m_thread != nullptr) {
        m_waiting = std::move(request);
    } else {
        start(std::move(request), m_generation);
    }
    return m_generation;
}

void TrafficLoader::start(TrafficRequest request, std::uint64_t generation)
{
    auto result = std::make_shared<TrafficResult>();
    result->generation = generation;
    m_thread = QThread::create([this, request = std::move(request), result]() mutable {
        QElapsedTimer timer;
        timer.start();
        computeInto(request, *result);
        // The connection is let go here, not on the GUI thread.
        request.database.reset();
        result->milliseconds = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        QMetaObject::invokeMethod(
            this, [this, result] { finished(result); }, Qt::QueuedConnection);
    });
    m_thread->start();
}

void TrafficLoader::finished(std::shared_ptr<TrafficResult> result)
{
    if (m_thread != nullptr) {
        m_thread->wait();
        delete m_thread;
        m_thread = nullptr;
    }
    if (m_waiting) {
        TrafficRequest next = std::move(*m_waiting);
        m_waiting.reset();
        start(std::move(next), m_generation);
    }
    if (result->generation == m_generation) {
        emit loaded(*result);
    }
}

bool TrafficLoader::waitUntilIdle(int milliseconds)
{
    QDeadlineTimer deadline(milliseconds);
    while (m_thread != nullptr && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    QCoreApplication::processEvents();
    return m_thread == nullptr;
}

} // namespace kw::app
