#include "TrafficLoader.h"

#include "BackgroundPriority.h"
#include "adapters/LogArchive.h"
#include "adapters/Runtime.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QPointer>
#include <QThread>

#include <sys/stat.h>

#include <memory>
#include <vector>

namespace kw::app {

namespace {

// The parts an archive's rows are counted in, each on a thread of its own: one per core of
// the machines the window is made for.
constexpr std::size_t kTallyParts = 2;

bool sameSearch(const std::optional<LogSearch>& a, const std::optional<LogSearch>& b)
{
    if (!a || !b) {
        return !a && !b;
    }
    return a->column == b->column && a->op == b->op && a->text == b->text;
}

bool sameSet(const TrafficSetState& a, const TrafficSetState& b)
{
    return a.database.lock() == b.database.lock() && a.archivePath == b.archivePath && sameSearch(a.search, b.search);
}

void computeInto(TrafficRequest& request, TrafficResult& result)
{
    result.state.database = request.database;
    result.state.archivePath = request.archivePath;
    result.state.search = request.search;
    const auto reuse = [&] {
        return request.earlierTally && sameSet(request.earlierState, result.state) &&
               request.earlierState.file == result.state.file;
    };
    try {
        if (request.database) {
            // The current entries' database is made whole once and never changed after.
            result.tally = reuse() ? request.earlierTally
                                   : TrafficSummary::tally(*request.database, nullptr, request.search);
            result.summary = TrafficSummary::fromTally(*result.tally, request.period);
            return;
        }
        struct stat st {};
        if (::lstat(request.archivePath.c_str(), &st) != 0 && errno == ENOENT) {
            return; // nothing archived yet: nothing to show
        }
        result.state.file = { static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
                              static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                              static_cast<std::int64_t>(st.st_mtim.tv_nsec) };
        if (reuse()) {
            result.tally = request.earlierTally;
            result.summary = TrafficSummary::fromTally(*result.tally, request.period);
            return;
        }
        // Read-only connections, each used by one thread only: each part of the table is
        // counted on one, at the same time.
        std::vector<std::unique_ptr<SQLDatabase>> connections;
        std::vector<SQLDatabase*> databases;
        for (std::size_t i = 0; i < kTallyParts; ++i) {
            connections.push_back(std::make_unique<SQLDatabase>(request.archivePath));
            if (!connections.back()->openReadOnlyForOneThread()) {
                result.problem = QObject::tr("The log archive %1 cannot be opened.")
                                     .arg(QString::fromStdString(request.archivePath));
                return;
            }
            databases.push_back(connections.back().get());
        }
        // A read transaction on each, all begun before any reads much: their figures belong
        // to one state of the archive (the tool's writer waits for readers to end).
        for (SQLDatabase* database : databases) {
            TrafficSummary::beginReading(*database);
        }
        result.tally = TrafficSummary::tally(databases, request.search);
        result.summary = TrafficSummary::fromTally(*result.tally, request.period);
        for (SQLDatabase* database : databases) {
            database->performQuery("COMMIT");
        }
    } catch (const std::exception& e) {
        logf("%s", e.what());
        result.summary.reset();
        result.tally.reset();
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
    for (const QPointer<QThread>& thread : m_threads) {
        if (thread) {
            thread->wait();
            delete thread.data();
        }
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
    request.earlierTally = m_lastTally;
    request.earlierState = m_lastState;
    auto result = std::make_shared<TrafficResult>();
    result->generation = generation;
    m_thread = QThread::create([this, request = std::move(request), result]() mutable {
        lowerThisThreadsPriority();
        QElapsedTimer timer;
        timer.start();
        computeInto(request, *result);
        // The chart's arithmetic too, here rather than on the GUI thread.
        if (result->summary && TrafficAreas::drawnAsAreas(*result->summary)) {
            result->areas = std::make_shared<const TrafficAreas>(TrafficAreas::stack(*result->summary));
        }
        // The connection is let go here, not on the GUI thread.
        request.database.reset();
        result->milliseconds = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        QMetaObject::invokeMethod(
            this, [this, result] { finished(result); }, Qt::QueuedConnection);
    });
    // The thread object goes once its thread has ended. The result is taken as soon as it is
    // handed over, without waiting for that end: on a busy machine the thread may not run
    // again for a while, and the GUI thread would wait for it.
    connect(m_thread, &QThread::finished, m_thread, &QObject::deleteLater);
    std::erase_if(m_threads, [](const QPointer<QThread>& thread) { return thread.isNull(); });
    m_threads.emplace_back(m_thread);
    m_thread->start();
}

void TrafficLoader::finished(std::shared_ptr<TrafficResult> result)
{
    if (result->tally) {
        m_lastTally = result->tally;
        m_lastState = result->state;
    }
    m_thread = nullptr;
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
