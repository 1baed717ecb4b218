#pragma once

#include "logarchive/LogSearch.h"

#include <cstdint>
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

    // Raises SQLException when the database rejects a query. With a second connection to the
    // same database, the top lists are counted on it on a thread of their own meanwhile. With
    // scratch set, the connections are the caller's own and large counts go through temporary
    // tables of theirs (never on a connection shared with the log tables: its transactions
    // are theirs).
    static TrafficSummary compute(SQLDatabase& database, const std::optional<LogSearch>& search,
                                  TrafficPeriod period, SQLDatabase* second = nullptr, bool scratch = false);

    // "Accept", "Deny", "Divert", "Forward", ...: an action's first word, capitalised.
    static std::string actionKind(std::string_view action);

private:
    void countSetSpan(SQLDatabase& database, const std::optional<LogSearch>& search);
    void countPeriods(SQLDatabase& database, const std::optional<LogSearch>& search, bool scratch);
    void countTops(SQLDatabase& database, const std::optional<LogSearch>& search, bool scratch);
};

} // namespace kw::app
