// The log manager's reading side: the rows of a search, from the archive or from the current
// log, and the deletion of archive rows by their ids.
#include "KWLogManager.h"

#include "base/Log.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kw {

// Returns no rows when the database is missing or closed. Otherwise it gives one Row per result
// row, mapping each column name to its text.
std::vector<KWLogManager::Row> KWLogManager::fetch(SQLDatabase* db, const std::string& sql,
                                                   const std::vector<SQLValue>& values)
{
    std::vector<Row> rows;
    if (db == nullptr || !db->isOpen()) {
        return rows;
    }
    // The values fill the statement's placeholders in order.
    SQLStatement statement = db->prepare(sql, values);
    // Rows are built straight from the statement, with the columns visited in name order so
    // that every insertion lands at the end of the map.
    const int columns = statement.columnCount();
    std::vector<std::pair<std::string, int>> order;
    for (int c = 0; c < columns; ++c) {
        order.emplace_back(std::string(statement.columnName(c)), c);
    }
    std::sort(order.begin(), order.end());
    while (statement.step()) {
        Row fetched;
        for (const auto& [name, index] : order) {
            // A column with no text is left out, so a row can hold fewer keys than the statement
            // has columns.
            if (const auto value = statement.columnText(index)) {
                fetched.emplace_hint(fetched.end(), name, *value);
            }
        }
        rows.push_back(std::move(fetched));
    }
    return rows;
}

namespace {

// The condition is appended after WHERE as given. Without a condition, every row of log_archive is
// selected.
std::string selectFor(const std::optional<std::string>& condition)
{
    std::string sql = "SELECT * from log_archive";
    if (condition) {
        sql += " WHERE ";
        sql += *condition;
    }
    return sql;
}

} // namespace

// The archive variants read the file-backed m_database, while the current variants read
// m_tempDatabase, which incorporateLogEntriesIntoTempDB fills from the parsed log items.
std::vector<KWLogManager::Row> KWLogManager::fetchArchiveForQuery(const std::optional<std::string>& condition)
{
    return fetch(m_database.get(), selectFor(condition), {});
}

std::vector<KWLogManager::Row> KWLogManager::fetchCurrentForQuery(const std::optional<std::string>& condition)
{
    return fetch(&m_tempDatabase, selectFor(condition), {});
}

std::vector<KWLogManager::Row> KWLogManager::fetchArchive(const std::optional<LogSearch>& search)
{
    if (!search) {
        return fetchArchiveForQuery(std::nullopt);
    }
    // A search supplies its condition text along with one bound value. Without a search, every
    // archive row is returned.
    return fetch(m_database.get(), selectFor(search->conditionText()), { search->boundValue() });
}

std::vector<KWLogManager::Row> KWLogManager::fetchCurrent(const std::optional<LogSearch>& search)
{
    if (!search) {
        return fetchCurrentForQuery(std::nullopt);
    }
    return fetch(&m_tempDatabase, selectFor(search->conditionText()), { search->boundValue() });
}

// For the ids {3, 17}, this gives "DELETE from log_archive where log_id IN (3, 17)".
std::string KWLogManager::deleteStatementForIds(const std::vector<std::int64_t>& ids)
{
    std::string sql = "DELETE from log_archive where log_id IN (";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) {
            sql += ", ";
        }
        sql += std::to_string(ids[i]);
    }
    sql += ")";
    return sql;
}

bool KWLogManager::deleteItemsWithIds(const std::vector<std::int64_t>& ids)
{
    // A closed archive is logged and reported as a failure, even when the id list is empty.
    if (m_database == nullptr) {
        logLine("The log archive is not open");
        return false;
    }
    // An empty list succeeds without running a statement, since the built text would end in "IN
    // ()".
    if (ids.empty()) {
        return true;
    }
    // The ids are integers, so their text cannot carry anything but digits and a sign.
    m_database->performQuery(deleteStatementForIds(ids));
    return true;
}

// Accepts integers, or strings of decimal digits, as ids. The first element that is neither fails
// the whole list, and its index is written to problem when problem is not null.
std::optional<std::vector<std::int64_t>> KWLogManager::logIdsFromValue(const Value& ids, std::string* problem)
{
    auto fail = [&](const std::string& why) -> std::optional<std::vector<std::int64_t>> {
        if (problem != nullptr) {
            *problem = why;
        }
        return std::nullopt;
    };
    const auto* array = ids.array();
    if (array == nullptr) {
        return fail("the log row list is not an array");
    }
    std::vector<std::int64_t> result;
    result.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
        const Value& v = (*array)[i];
        if (const auto n = v.integer()) {
            result.push_back(*n);
            continue;
        }
        const std::string* s = v.string();
        // Eighteen digits allow at most 999999999999999999, which is below the int64 maximum of
        // about 9.22e18, so stoll cannot overflow. Signs, blanks and empty strings are refused:
        // "42" gives 42, while "-1" and "1e3" fail.
        bool digits = s != nullptr && !s->empty() && s->size() <= 18;
        for (std::size_t k = 0; digits && k < s->size(); ++k) {
            digits = (*s)[k] >= '0' && (*s)[k] <= '9';
        }
        if (!digits) {
            return fail("log row " + std::to_string(i) + " is not an integer id");
        }
        result.push_back(std::stoll(*s));
    }
    return result;
}

// A list that fails conversion deletes nothing. The reason is logged and false is returned before
// the integer overload runs.
bool KWLogManager::deleteItemsWithIds(const Value& ids)
{
    std::string problem;
    const auto list = logIdsFromValue(ids, &problem);
    if (!list) {
        logf("Ignored the request to delete log rows: %s", problem.c_str());
        return false;
    }
    return deleteItemsWithIds(*list);
}

} // namespace kw
