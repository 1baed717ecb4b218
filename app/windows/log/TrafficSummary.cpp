#include "TrafficSummary.h"

#include "logarchive/SQLDatabase.h"

#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <map>
#include <thread>

namespace kw::app {

namespace {

std::int64_t number(std::optional<std::string_view> text)
{
    std::int64_t value = 0;
    if (text) {
        std::from_chars(text->data(), text->data() + text->size(), value);
    }
    return value;
}

// A stored time stamp (or its first 10 or 13 characters) as a time in UTC, so that every day
// has 24 hours; invalid when it reads otherwise.
QDateTime parseStamp(const std::string& text)
{
    const QString s = QString::fromStdString(text);
    const QDate date = QDate::fromString(s.left(10), QStringLiteral("yyyy-MM-dd"));
    QTime time(0, 0);
    if (s.size() == 13) {
        time = QTime::fromString(s.mid(11), QStringLiteral("HH"));
    } else if (s.size() == 19) {
        time = QTime::fromString(s.mid(11), QStringLiteral("HH:mm:ss"));
    } else if (s.size() != 10) {
        return {};
    }
    if (!date.isValid() || !time.isValid() || (s.size() > 10 && s.at(10) != QLatin1Char(' '))) {
        return {};
    }
    return QDateTime(date, time, QTimeZone::utc());
}

// The periods from the first to the last, with those without entries, or the given ones when a
// label does not read as a time or there would be too many.
std::vector<std::string> filledPeriods(const std::vector<std::string>& periods, TrafficPeriod period)
{
    if (periods.size() < 2) {
        return periods;
    }
    const char* format = period == TrafficPeriod::Hour ? "yyyy-MM-dd HH" : "yyyy-MM-dd";
    const QDateTime first = parseStamp(periods.front());
    const QDateTime last = parseStamp(periods.back());
    if (!first.isValid() || !last.isValid() || last < first) {
        return periods;
    }
    const qint64 step = period == TrafficPeriod::Hour ? 3600 : 86400;
    const qint64 count = first.secsTo(last) / step + 1;
    if (count > TrafficSummary::kMaxFilledPeriods) {
        return periods;
    }
    std::vector<std::string> filled;
    filled.reserve(static_cast<std::size_t>(count));
    for (qint64 i = 0; i < count; ++i) {
        filled.push_back(first.addSecs(i * step).toString(QString::fromLatin1(format)).toStdString());
    }
    // Every period with entries must have its place; otherwise keep the labels as they are.
    for (const std::string& p : periods) {
        if (!std::binary_search(filled.begin(), filled.end(), p)) {
            return periods;
        }
    }
    return filled;
}

} // namespace

std::string TrafficSummary::actionKind(std::string_view action)
{
    const std::size_t space = action.find(' ');
    std::string kind(action.substr(0, space));
    if (kind.empty()) {
        return "(none)";
    }
    for (std::size_t i = 0; i < kind.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(kind[i]);
        if (c < 0x80) {
            kind[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
        }
    }
    return kind;
}

void TrafficSummary::countSetSpan(SQLDatabase& database, const std::optional<LogSearch>& search)
{
    const std::vector<SQLValue> values = searchValues(search);
    if (!search) {
        // Without a condition: the count from the smallest index, the span from the ends of the
        // time stamp index, each without reading the table.
        SQLStatement count = database.prepare("SELECT count(*) FROM log_archive");
        if (count.step()) {
            total = number(count.columnText(0));
        }
        for (auto [function, target] : { std::pair("min", &first), std::pair("max", &last) }) {
            SQLStatement end = database.prepare(std::string("SELECT ") + function + "(timestamp) FROM log_archive");
            if (end.step()) {
                *target = std::string(end.columnText(0).value_or(""));
            }
        }
        return;
    }
    SQLStatement statement = database.prepare(
        "SELECT count(*), min(timestamp), max(timestamp) FROM log_archive" + whereClause(search), values);
    if (statement.step()) {
        total = number(statement.columnText(0));
        first = std::string(statement.columnText(1).value_or(""));
        last = std::string(statement.columnText(2).value_or(""));
    }
}

void TrafficSummary::countPeriods(SQLDatabase& database, const std::optional<LogSearch>& search, bool scratch)
{
    // Entries per period and action. The action's first word is taken in C++: SQLite would
    // have to build a text per row for it.
    const std::string bucket = "substr(timestamp, 1, " + std::to_string(period == TrafficPeriod::Hour ? 13 : 10) + ")";
    std::optional<SQLStatement> statement;
    if (scratch) {
        // Counted into a small keyed table row by row: without the sort of every matching row
        // that GROUP BY needs, a large archive is counted in half the time.
        database.performQuery("CREATE TEMP TABLE IF NOT EXISTS traffic_periods (period TEXT NOT NULL, action TEXT NOT "
                              "NULL, n INTEGER NOT NULL, PRIMARY KEY (period, action)) WITHOUT ROWID");
        database.performQuery("DELETE FROM temp.traffic_periods");
        // The WHERE keeps ON CONFLICT from reading as a join's constraint.
        database.performQuery("INSERT INTO temp.traffic_periods SELECT " + bucket +
                                  ", ifnull(action, ''), 1 FROM log_archive" + whereClause(search, "1") +
                                  " ON CONFLICT (period, action) DO UPDATE SET n = n + 1",
                              searchValues(search));
        statement.emplace(database.prepare("SELECT period, action, n FROM temp.traffic_periods ORDER BY period"));
    } else {
        statement.emplace(database.prepare("SELECT " + bucket + " AS period, action, count(*) FROM log_archive" +
                                               whereClause(search) + " GROUP BY period, action ORDER BY period",
                                           searchValues(search)));
    }
    std::map<std::string, std::map<std::string, std::int64_t>> byKind; // kind -> period -> count
    std::map<std::string, std::int64_t> kindTotals;
    std::vector<std::string> found;
    while (statement->step()) {
        std::string p(statement->columnText(0).value_or(""));
        const std::string kind = actionKind(statement->columnText(1).value_or(""));
        const std::int64_t n = number(statement->columnText(2));
        if (found.empty() || found.back() != p) {
            found.push_back(p);
        }
        byKind[kind][p] += n;
        kindTotals[kind] += n;
    }
    statement.reset();
    if (scratch) {
        database.performQuery("DELETE FROM temp.traffic_periods");
    }
    periods = filledPeriods(found, period);
    for (const auto& [kind, count] : kindTotals) {
        actions.push_back(kind);
    }
    std::stable_sort(actions.begin(), actions.end(),
                     [&](const std::string& a, const std::string& b) { return kindTotals[a] > kindTotals[b]; });
    for (const std::string& kind : actions) {
        const auto& perPeriod = byKind[kind];
        std::vector<std::int64_t> row;
        row.reserve(periods.size());
        for (const std::string& p : periods) {
            const auto it = perPeriod.find(p);
            row.push_back(it == perPeriod.end() ? 0 : it->second);
        }
        counts.push_back(std::move(row));
    }
}

void TrafficSummary::countTops(SQLDatabase& database, const std::optional<LogSearch>& search, bool scratch)
{
    const std::vector<SQLValue> values = searchValues(search);
    {
        // Along the source host index.
        SQLStatement statement =
            database.prepare("SELECT src_host, count(*) AS n FROM log_archive" + whereClause(search) +
                                 " GROUP BY src_host ORDER BY n DESC, src_host LIMIT " + std::to_string(kTopCount),
                             values);
        while (statement.step()) {
            topSources.emplace_back(std::string(statement.columnText(0).value_or("")), number(statement.columnText(1)));
        }
    }
    // A missing port is stored as the text "(null)" and is no port.
    const char* const hasPort = "typeof(dst_port) = 'integer'";
    const std::string top = " ORDER BY n DESC, port LIMIT " + std::to_string(kTopCount);
    std::optional<SQLStatement> statement;
    if (scratch) {
        // As the periods: ports are many, and sorting every row by port would be the most of it.
        database.performQuery(
            "CREATE TEMP TABLE IF NOT EXISTS traffic_ports (port INTEGER PRIMARY KEY, n INTEGER NOT NULL)");
        database.performQuery("DELETE FROM temp.traffic_ports");
        database.performQuery("INSERT INTO temp.traffic_ports SELECT dst_port, 1 FROM log_archive" +
                                  whereClause(search, hasPort) + " ON CONFLICT (port) DO UPDATE SET n = n + 1",
                              values);
        statement.emplace(database.prepare("SELECT port, n FROM temp.traffic_ports" + top));
    } else {
        statement.emplace(database.prepare("SELECT dst_port AS port, count(*) AS n FROM log_archive" +
                                               whereClause(search, hasPort) + " GROUP BY dst_port" + top,
                                           values));
    }
    while (statement->step()) {
        topPorts.emplace_back(static_cast<int>(number(statement->columnText(0))), number(statement->columnText(1)));
    }
    statement.reset();
    if (scratch) {
        database.performQuery("DELETE FROM temp.traffic_ports");
    }
}

TrafficSummary TrafficSummary::compute(SQLDatabase& database, const std::optional<LogSearch>& search,
                                       TrafficPeriod period, SQLDatabase* second, bool scratch)
{
    TrafficSummary summary;
    // The top lists need no period: on a second connection they are counted meanwhile, the two
    // table scans on two cores.
    std::exception_ptr topsFailure;
    std::thread tops;
    if (second != nullptr) {
        tops = std::thread([&] {
            try {
                summary.countTops(*second, search, scratch);
            } catch (...) {
                topsFailure = std::current_exception();
            }
        });
    }
    struct Join {
        std::thread& thread;
        ~Join()
        {
            if (thread.joinable()) {
                thread.join();
            }
        }
    } join { tops };

    summary.countSetSpan(database, search);
    if (period == TrafficPeriod::Automatic) {
        const QDateTime first = parseStamp(summary.first);
        const QDateTime last = parseStamp(summary.last);
        period = first.isValid() && last.isValid() && first.secsTo(last) <= qint64(kHourlySpanHours) * 3600
                     ? TrafficPeriod::Hour
                     : TrafficPeriod::Day;
    }
    summary.period = period;
    if (summary.total > 0) {
        summary.countPeriods(database, search, scratch);
        if (second == nullptr) {
            summary.countTops(database, search, scratch);
        }
    }
    if (tops.joinable()) {
        tops.join();
    }
    if (topsFailure) {
        std::rethrow_exception(topsFailure);
    }
    return summary;
}

} // namespace kw::app
