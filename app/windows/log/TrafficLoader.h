#pragma once

#include "TrafficAreas.h"
#include "TrafficSummary.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <array>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QThread;

namespace kw {
class SQLDatabase;
}

namespace kw::app {

// Which state of a log set a tally counted: the set's own connection, or the archive file as
// it stood (its device, inode, size and time of last change).
struct TrafficSetState {
    std::weak_ptr<SQLDatabase> database;
    std::string archivePath;
    std::optional<LogSearch> search;
    std::array<std::int64_t, 5> file {};
};

// One traffic computation: a log set under a search.
struct TrafficRequest {
    // The set's own connection (the current entries' private database), or none: then the
    // archive at archivePath is opened read-only on the computing thread.
    std::shared_ptr<SQLDatabase> database;
    std::string archivePath;
    std::optional<LogSearch> search;
    TrafficPeriod period = TrafficPeriod::Automatic;
    // The tally of an earlier request for the same set and search, used again when the set has
    // not changed since: another period is then shown without reading the rows again.
    std::shared_ptr<const TrafficTally> earlierTally;
    TrafficSetState earlierState;
};

struct TrafficResult {
    std::uint64_t generation = 0;
    std::optional<TrafficSummary> summary; // none with a problem, or for a missing archive
    QString problem;
    double milliseconds = 0; // from the computation's start to its end
    std::shared_ptr<const TrafficTally> tally; // what the summary was made of
    // The entries chart's stacked areas, when the summary has too many periods for bars.
    std::shared_ptr<const TrafficAreas> areas;
    TrafficSetState state;
};

// Computes traffic summaries on a thread of its own, one at a time, and hands each result back
// to the GUI thread by a queued call. A newer request supersedes an older one: a request made
// while one runs waits for it (SQLite cannot stop it midway on a shared connection), replacing
// any request already waiting, and the older result is dropped.
class TrafficLoader : public QObject {
    Q_OBJECT
public:
    explicit TrafficLoader(QObject* parent = nullptr);
    ~TrafficLoader() override;

    // Returns the request's generation; results of older generations are never announced.
    std::uint64_t request(TrafficRequest request);
    bool isBusy() const { return m_thread != nullptr; }
    std::uint64_t latestGeneration() const { return m_generation; }
    // Waits (tests, benchmark) until no computation runs or waits; false on time-out.
    bool waitUntilIdle(int milliseconds);

signals:
    // The result of the newest request.
    void loaded(const kw::app::TrafficResult& result);

private:
    void start(TrafficRequest request, std::uint64_t generation);
    void finished(std::shared_ptr<TrafficResult> result);

    QThread* m_thread = nullptr; // the computation whose result is awaited
    // Threads not yet deleted: ended ones go by deleteLater, the rest are waited for at the end.
    std::vector<QPointer<QThread>> m_threads;
    std::shared_ptr<const TrafficTally> m_lastTally;
    TrafficSetState m_lastState;
    std::optional<TrafficRequest> m_waiting;
    std::uint64_t m_generation = 0;
};

} // namespace kw::app

Q_DECLARE_METATYPE(kw::app::TrafficResult)
