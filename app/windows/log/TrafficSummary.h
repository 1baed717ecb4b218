#pragma once

#include "adapters/LogArchive.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kw {
class SQLDatabase;
}

namespace kw::app {

// How the traffic chart groups entries in time: by the span of the set, per hour or per day.
enum class TrafficPeriod { Automatic, Hour, Day };

// Every matching row of a set counted per hour: what a summary for any period is made of.
struct TrafficTally;

// What the log window's traffic tab shows of one log set under one search: entries per period
// and action, the busiest source hosts and destination ports. Computed in SQL with the search's
// condition (column and operator from fixed lists, the text a bound value).
struct TrafficSummary {
    static constexpr int kTopCount = 10;
    // A set spanning at most this many hours is shown per hour when the period is automatic.
    static constexpr int kHourlySpanHours = 48;
    // Periods without entries between the first and the last are shown as zero up to this many
    // periods; a longer gap-filled axis would not be readable anyway.
    static constexpr int kMaxFilledPeriods = 2000;

    TrafficPeriod period = TrafficPeriod::Day; // Hour or Day: the grouping used
    std::int64_t total = 0;
    std::string first; // oldest and newest time stamps of the set
    std::string last;
    std::vector<std::string> periods; // "2026-12-05 14" or "2026-12-05", in time order
    // The actions by their first word ("Divert 8668" counts as "Divert"), most entries first,
    // and per action one count per period.
    std::vector<std::string> actions;
    std::vector<std::vector<std::int64_t>> counts;
    std::vector<std::pair<std::string, std::int64_t>> topSources; // most entries first
    std::vector<std::pair<int, std::int64_t>> topPorts;           // entries with a port only

    // Raises SQLException when the database rejects a query. Without scan, the figures come
    // from one GROUP BY query each. With scan, every matching row is read once and counted
    // here, the same figures in a fraction of the time; with a second connection to the same
    // database, the upper half of the table is read on it on a thread of its own meanwhile.
    static TrafficSummary compute(SQLDatabase& database, const std::optional<LogSearch>& search,
                                  TrafficPeriod period, SQLDatabase* second = nullptr, bool scan = false);

    // The rows of the set under the search read once and counted per hour (on two connections
    // as compute does); fromTally makes the summary for a period of it.
    static std::shared_ptr<const TrafficTally> tally(SQLDatabase& database, SQLDatabase* second,
                                                     const std::optional<LogSearch>& search);
    // The same on any number of connections to one database: the table in as many parts of
    // log_ids, each counted on a thread of its own (the first on the calling thread).
    static std::shared_ptr<const TrafficTally> tally(const std::vector<SQLDatabase*>& connections,
                                                     const std::optional<LogSearch>& search);
    static TrafficSummary fromTally(const TrafficTally& tally, TrafficPeriod period);
    // Readies a read-only connection to an archive for tally: its pages read through a mapping
    // of the file rather than copied by a system call each, and a read transaction begun (and
    // its first page read), so that the connections of one tally count one state of the
    // archive (the tool's writer waits for readers to end). The caller commits it.
    static void beginReading(SQLDatabase& database);

    // "Accept", "Deny", "Divert", "Forward", ...: an action's first word, capitalised.
    static std::string actionKind(std::string_view action);

private:
    void countSetSpan(SQLDatabase& database, const std::optional<LogSearch>& search);
    void countPeriods(SQLDatabase& database, const std::optional<LogSearch>& search);
    void countTops(SQLDatabase& database, const std::optional<LogSearch>& search);
    void summarise(const TrafficTally& tally, TrafficPeriod chosen);
    // Periods, actions and counts from the entries per period and action.
    void fillPeriods(const std::map<std::string, std::map<std::string, std::int64_t>>& byAction);
    // Per hour for a set spanning at most kHourlySpanHours, per day otherwise.
    TrafficPeriod automaticPeriod() const;
};

} // namespace kw::app
