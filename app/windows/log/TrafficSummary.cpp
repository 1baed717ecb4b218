#include "TrafficSummary.h"

#include "logarchive/SQLDatabase.h"

#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

namespace kw::app {

namespace {

std::string whereClause(const std::optional<LogSearch>& search, const char* extra = nullptr)
{
    std::string clause;
    if (search) {
        clause = " WHERE " + search->conditionText();
    }
    if (extra != nullptr) {
        clause += (clause.empty() ? " WHERE " : " AND ") + std::string(extra);
    }
    return clause;
}

std::vector<SQLValue> boundValues(const std::optional<LogSearch>& search)
{
    std::vector<SQLValue> values;
    if (search) {
        values.emplace_back(search->boundValue());
    }
    return values;
}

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

TrafficSummary TrafficSummary::compute(SQLDatabase& database, const std::optional<LogSearch>& search,
                                       TrafficPeriod period)
{
    TrafficSummary summary;
    const std::vector<SQLValue> values = boundValues(search);
    {
        // Along the time stamp index: the set's span and size.
        SQLStatement statement =
            database.prepare("SELECT count(*), min(timestamp), max(timestamp) FROM log_archive" + whereClause(search),
                             values);
        if (statement.step()) {
            summary.total = number(statement.columnText(0));
            summary.first = std::string(statement.columnText(1).value_or(""));
            summary.last = std::string(statement.columnText(2).value_or(""));
        }
    }
    if (period == TrafficPeriod::Automatic) {
        const QDateTime first = parseStamp(summary.first);
        const QDateTime last = parseStamp(summary.last);
        period = first.isValid() && last.isValid() && first.secsTo(last) <= qint64(kHourlySpanHours) * 3600
                     ? TrafficPeriod::Hour
                     : TrafficPeriod::Day;
    }
    summary.period = period;
    if (summary.total == 0) {
        return summary;
    }

    // Entries per period and action. The action's first word is taken in C++: SQLite would
    // have to build a text per row for it.
    const int prefix = period == TrafficPeriod::Hour ? 13 : 10;
    std::map<std::string, std::map<std::string, std::int64_t>> byKind; // kind -> period -> count
    std::map<std::string, std::int64_t> kindTotals;
    std::vector<std::string> periods;
    {
        SQLStatement statement = database.prepare("SELECT substr(timestamp, 1, " + std::to_string(prefix) +
                                                      ") AS period, action, count(*) FROM log_archive" +
                                                      whereClause(search) + " GROUP BY period, action ORDER BY period",
                                                  values);
        while (statement.step()) {
            std::string p(statement.columnText(0).value_or(""));
            const std::string kind = actionKind(statement.columnText(1).value_or(""));
            const std::int64_t n = number(statement.columnText(2));
            if (periods.empty() || periods.back() != p) {
                periods.push_back(p);
            }
            byKind[kind][p] += n;
            kindTotals[kind] += n;
        }
    }
    summary.periods = filledPeriods(periods, period);
    for (const auto& [kind, total] : kindTotals) {
        summary.actions.push_back(kind);
    }
    std::stable_sort(summary.actions.begin(), summary.actions.end(),
                     [&](const std::string& a, const std::string& b) { return kindTotals[a] > kindTotals[b]; });
    for (const std::string& kind : summary.actions) {
        const auto& perPeriod = byKind[kind];
        std::vector<std::int64_t> row;
        row.reserve(summary.periods.size());
        for (const std::string& p : summary.periods) {
            const auto it = perPeriod.find(p);
            row.push_back(it == perPeriod.end() ? 0 : it->second);
        }
        summary.counts.push_back(std::move(row));
    }

    {
        // Along the source host index.
        SQLStatement statement = database.prepare("SELECT src_host, count(*) AS n FROM log_archive" +
                                                      whereClause(search) +
                                                      " GROUP BY src_host ORDER BY n DESC, src_host LIMIT " +
                                                      std::to_string(kTopCount),
                                                  values);
        while (statement.step()) {
            summary.topSources.emplace_back(std::string(statement.columnText(0).value_or("")),
                                            number(statement.columnText(1)));
        }
    }
    {
        // A missing port is stored as the text "(null)" and is no port.
        SQLStatement statement = database.prepare(
            "SELECT dst_port, count(*) AS n FROM log_archive" +
                whereClause(search, "typeof(dst_port) = 'integer'") +
                " GROUP BY dst_port ORDER BY n DESC, dst_port LIMIT " + std::to_string(kTopCount),
            values);
        while (statement.step()) {
            summary.topPorts.emplace_back(static_cast<int>(number(statement.columnText(0))),
                                          number(statement.columnText(1)));
        }
    }
    return summary;
}

} // namespace kw::app
