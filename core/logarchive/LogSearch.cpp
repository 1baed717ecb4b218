/*
 * Turns the log window's one-condition search into SQL: a condition with one "?" placeholder plus
 * its bound value, built only from the fixed column list and operator texts, and a quoted form for
 * display. whereClause and searchValues belong together, so callers bind searchValues' result to
 * whereClause's text in order. PlainLikeMatch repeats the three LIKE operators in code, and relies
 * on agreesWith having confirmed that the connection's LIKE behaves as the built-in one.
 */
#include "LogSearch.h"

#include "SQLDatabase.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace kw {

namespace {

// The names isLogColumn accepts; conditionText refuses any column outside this list, since the
// column name goes into the SQL text rather than being bound.
constexpr std::array<const char*, 13> kLogColumns = { "log_id",    "timestamp", "rule_no",  "action",    "proto",
                                                      "src_label", "src_host",  "src_port", "dst_label", "dst_host",
                                                      "dst_port",  "dir",       "interface" };

// The three pattern operators all map to LIKE; they differ only in where boundValue puts the "%"
// wildcards.
const char* operatorText(LogSearchOperator op)
{
    switch (op) {
    case LogSearchOperator::Equal:
        return "=";
    case LogSearchOperator::NotEqual:
        return "!=";
    case LogSearchOperator::Greater:
        return ">";
    case LogSearchOperator::Less:
        return "<";
    case LogSearchOperator::BeginsWith:
    case LogSearchOperator::Contains:
    case LogSearchOperator::EndsWith:
        return "LIKE";
    }
    // Reached only for a value outside the enumerators, which falls back to "=".
    return "=";
}

} // namespace

std::optional<LogSearch> LogSearch::fromMenuTags(int columnTag, int operatorTag, std::string text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    static constexpr const char* kColumnsByTag[7] = { "src_port", "src_host",  "dst_port", "dst_host",
                                                      "action",   "timestamp", "rule_no" };
    static constexpr LogSearchOperator kOperatorsByTag[7] = {
        LogSearchOperator::Equal,      LogSearchOperator::NotEqual, LogSearchOperator::Greater, LogSearchOperator::Less,
        LogSearchOperator::BeginsWith, LogSearchOperator::Contains, LogSearchOperator::EndsWith
    };
    LogSearch search;
    // An out-of-range tag, such as -1 or 7, falls back to rule_no (or to Equal for the operator)
    // rather than failing.
    search.column = columnTag >= 0 && columnTag < 7 ? kColumnsByTag[columnTag] : "rule_no";
    search.op = operatorTag >= 0 && operatorTag < 7 ? kOperatorsByTag[operatorTag] : LogSearchOperator::Equal;
    search.text = std::move(text);
    return search;
}

bool LogSearch::isLogColumn(std::string_view column)
{
    for (const char* c : kLogColumns) {
        if (column == c) {
            return true;
        }
    }
    return false;
}

std::string LogSearch::conditionText() const
{
    if (!isLogColumn(column)) {
        throw std::invalid_argument("Not a column of the log table: " + column);
    }
    // For Greater on "src_port" the result reads "(src_port > ? AND src_port != '(null)')".
    if (op == LogSearchOperator::Greater || op == LogSearchOperator::Less) {
        // The archive stores a missing port as the text "(null)"; it is neither larger nor
        // smaller than any port (SQLite 3 would order every text above every number).
        return "(" + column + " " + operatorText(op) + " ? AND " + column + " != '(null)')";
    }
    // Column "action" with Contains gives "action LIKE ?".
    return column + " " + operatorText(op) + " ?";
}

std::string LogSearch::boundValue() const
{
    switch (op) {
    case LogSearchOperator::BeginsWith:
        // BeginsWith with text "10.0" binds "10.0%".
        return text + "%";
    case LogSearchOperator::Contains:
        return "%" + text + "%";
    case LogSearchOperator::EndsWith:
        return "%" + text;
    default:
        return text;
    }
}

std::string LogSearch::displayText() const
{
    // The value goes through SQLDatabase::prepareStringForQuery before quoting; queries themselves
    // use conditionText with the bound value instead.
    return column + " " + operatorText(op) + " '" + SQLDatabase::prepareStringForQuery(boundValue()) + "'";
}

std::optional<PlainLikeMatch> PlainLikeMatch::of(const LogSearch& search)
{
    // Only the three LIKE operators qualify; equality and ordering comparisons stay with SQLite.
    if (search.op != LogSearchOperator::BeginsWith && search.op != LogSearchOperator::Contains &&
        search.op != LogSearchOperator::EndsWith) {
        return std::nullopt;
    }
    PlainLikeMatch match;
    match.m_op = search.op;
    for (const char c : search.text) {
        const auto byte = static_cast<unsigned char>(c);
        // NUL, non-ASCII bytes and the LIKE wildcards disqualify the text, since for them a byte
        // comparison could differ from LIKE's character matching.
        if (byte == 0 || byte >= 0x80 || c == '%' || c == '_') {
            return std::nullopt;
        }
        // Folding here lets equalFolded fold only the value side; m_letters records whether any
        // folding matters, so matches can use a plain find when it does not.
        if (c >= 'A' && c <= 'Z') {
            match.m_folded.push_back(static_cast<char>(c - 'A' + 'a'));
            match.m_letters = true;
        } else {
            match.m_letters = match.m_letters || (c >= 'a' && c <= 'z');
            match.m_folded.push_back(c);
        }
    }
    return match;
}

bool PlainLikeMatch::agreesWith(SQLDatabase& database)
{
    // ASCII letters alike without case; 'ä' and 'Ä' not; the Kelvin sign no 'k'; '_' one
    // character (two bytes) of UTF-8.
    SQLStatement probe = database.prepare("SELECT 'xAbY' LIKE '%aBy', '\xC3\xA4' LIKE '\xC3\x84', "
                                          "char(8490) LIKE 'k', '\xC3\xA4' LIKE '_'");
    // A probe that yields no row counts as disagreement.
    if (!probe.step()) {
        return false;
    }
    // Each of the four probe results must be exactly the text shown; any other result keeps the
    // search in SQLite.
    const char* const expected[] = { "1", "0", "0", "1" };
    for (int i = 0; i < 4; ++i) {
        if (probe.columnText(i) != std::optional<std::string_view>(expected[i])) {
            return false;
        }
    }
    return true;
}

bool PlainLikeMatch::equalFolded(const char* value) const
{
    // Reads m_folded.size() bytes from value; matches checks beforehand that that many bytes
    // remain from the given position.
    for (std::size_t i = 0; i < m_folded.size(); ++i) {
        char c = value[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != m_folded[i]) {
            return false;
        }
    }
    return true;
}

bool PlainLikeMatch::matches(std::string_view value) const
{
    // SQLite's LIKE reads a value up to its first NUL. The text holds none: a match at the start
    // or the first match anywhere lies before any NUL unless one stands before it.
    const std::size_t n = m_folded.size();
    // Only EndsWith cuts at the first NUL first, since its match sits at the end: for value
    // "ab\0cd" and text "ab" it compares against "ab" and succeeds.
    if (m_op == LogSearchOperator::EndsWith && !value.empty()) {
        if (const void* nul = std::memchr(value.data(), 0, value.size())) {
            value = value.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - value.data()));
        }
    }
    // A value shorter than the text cannot match, for example "ab" against text "abc".
    if (value.size() < n) {
        return false;
    }
    switch (m_op) {
    case LogSearchOperator::BeginsWith:
        return equalFolded(value.data());
    case LogSearchOperator::EndsWith:
        return equalFolded(value.data() + value.size() - n);
    default:
        break;
    }
    std::size_t at = std::string_view::npos;
    // Without letters, folding changes nothing, so std::string_view::find does the search; with
    // letters, every start position is compared folded.
    if (!m_letters) {
        at = value.find(m_folded);
    } else {
        for (std::size_t i = 0; i + n <= value.size(); ++i) {
            if (equalFolded(value.data() + i)) {
                at = i;
                break;
            }
        }
    }
    // A match after a NUL is rejected: in "x\0ab" the text "ab" is found at 2, but LIKE stops
    // reading at the NUL.
    return at != std::string_view::npos && (at == 0 || std::memchr(value.data(), 0, at) == nullptr);
}

std::string whereClause(const std::optional<LogSearch>& search, const char* extra)
{
    std::string clause;
    if (search) {
        clause = " WHERE " + search->conditionText();
    }
    // With both a search and extra, the clause reads " WHERE <condition> AND <extra>"; extra is
    // inserted as text, not bound.
    if (extra != nullptr) {
        clause += (clause.empty() ? " WHERE " : " AND ") + std::string(extra);
    }
    return clause;
}

std::vector<SQLValue> searchValues(const std::optional<LogSearch>& search)
{
    std::vector<SQLValue> values;
    if (search) {
        // At most one value, matching the single "?" that conditionText writes.
        values.emplace_back(search->boundValue());
    }
    return values;
}

} // namespace kw
