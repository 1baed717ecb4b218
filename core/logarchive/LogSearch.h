#pragma once

#include "SQLDatabase.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw {

// Comparison of the log window's one-condition search.
enum class LogSearchOperator { Equal, NotEqual, Greater, Less, BeginsWith, Contains, EndsWith };

// One search condition: a column of the log table, an operator and the text the user typed.
// The column and the operator come from fixed lists; the text is only ever bound as a value,
// so nothing the user types can end the literal or add to the statement.
struct LogSearch {
    std::string column;
    LogSearchOperator op = LogSearchOperator::Equal;
    std::string text;

    // The search for the log window's menus: column tags 0 to 6 are src_port, src_host,
    // dst_port, dst_host, action, timestamp, rule_no (any other: rule_no); operator tags 0 to 6
    // are =, !=, >, <, begins with, contains, ends with (any other: =). Empty text means no
    // condition: every row.
    static std::optional<LogSearch> fromMenuTags(int columnTag, int operatorTag, std::string text);

    // True for the names of the log table's columns.
    static bool isLogColumn(std::string_view column);

    // "<column> <operator> ?" (for > and <, rows without a value are left out); raises
    // std::invalid_argument for a column not in the table.
    std::string conditionText() const;
    // The value bound to the "?": the text, with "%" wildcards around it for LIKE.
    std::string boundValue() const;
    // The condition as it reads with the value quoted, for display and logging only.
    std::string displayText() const;
};

// The match of a "begins with", "contains" or "ends with" search done without SQLite, for a
// text on which it is sure to agree with SQLite's built-in LIKE: ASCII characters other than
// NUL and the wildcards '%' and '_'. LIKE then matches ASCII letters without regard to case and
// every other byte as itself; no character of a value that is not ASCII reads as an ASCII
// one, so the text matches a value's bytes where LIKE matches its characters.
class PlainLikeMatch {
public:
    // None for any other search, or a text LIKE would read otherwise.
    static std::optional<PlainLikeMatch> of(const LogSearch& search);
    // True when the connection's LIKE is SQLite's built-in one as described (not made case
    // sensitive, nor replaced by one that folds letters beyond ASCII).
    static bool agreesWith(SQLDatabase& database);
    // What "value LIKE boundValue()" gives for a value that is not NULL (up to its first NUL,
    // where SQLite's LIKE ends a value too).
    bool matches(std::string_view value) const;

private:
    LogSearchOperator m_op = LogSearchOperator::Contains;
    std::string m_folded;   // the text, ASCII letters in lower case
    bool m_letters = false; // whether the text holds letters at all
    bool equalFolded(const char* value) const;
};

// " WHERE <condition>" of an optional search, with a further condition ANDed when given;
// nothing without either. Its values to bind are searchValues(search).
std::string whereClause(const std::optional<LogSearch>& search, const char* extra = nullptr);
// The values bound to whereClause's "?": the search's value, or none.
std::vector<SQLValue> searchValues(const std::optional<LogSearch>& search);

} // namespace kw
