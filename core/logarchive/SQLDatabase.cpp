/*
 * Wraps the SQLite C API for the log archive. SQLDatabase owns one connection, opened by one of
 * three open calls, and hands out SQLStatement objects that each own one prepared statement and
 * finalize it on destruction. A statement keeps the raw connection pointer only to read error
 * codes and messages. Every failing call becomes an SQLException carrying SQLite's code and
 * message. performQuery prepares exactly one statement, binds text or NULL parameters, steps it to
 * the end, and copies column names and values into one character arena handed to SQLResult as a
 * flat table of C-string pointers.
 */
#include "SQLDatabase.h"

#include "base/Log.h"
#include "base/StringFormat.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace kw {

namespace {

// Builds the what() text as code, colon, message, with no blank between them: code 5 with message
// "database is locked" gives "SQLite error 5:database is locked".
std::string errorText(int code, const std::string& message)
{
    return "SQLite error " + std::to_string(code) + ":" + message;
}

// Ten seconds covers another Keepwall process that holds the archive for one operation.
constexpr int kBusyTimeoutMs = 10000;

} // namespace

// The raw code and message are kept apart from the formatted what() text, so callers can compare
// code() with values such as SQLITE_FULL.
SQLException::SQLException(int code, const std::string& message)
    : std::runtime_error(errorText(code, message))
    , m_code(code)
    , m_message(message)
{}

// The source is left holding a null statement, so only the new object finalizes it. The connection
// pointer is copied and not cleared, since neither object owns it.
SQLStatement::SQLStatement(SQLStatement&& other) noexcept
    : m_db(other.m_db)
    , m_statement(other.m_statement)
{
    other.m_statement = nullptr;
}

SQLStatement::~SQLStatement()
{
    if (m_statement != nullptr) {
        sqlite3_finalize(m_statement);
    }
}

// Prefers the connection's last error, which can be more specific than the return code. When the
// connection reports SQLITE_OK, or there is no connection, rc itself is thrown. A null message
// becomes empty text.
void SQLStatement::raise(int rc) const
{
    const int code = m_db != nullptr ? sqlite3_errcode(m_db) : rc;
    const char* message = m_db != nullptr ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
    throw SQLException(code != SQLITE_OK ? code : rc, message != nullptr ? message : "");
}

// With transient false, SQLite keeps a pointer to the caller's bytes, so they must outlive every
// step until the parameter is rebound or cleared. The length is passed explicitly, so text with
// embedded NUL bytes is bound whole.
void SQLStatement::bindText(int index, std::string_view text, bool transient)
{
    const int rc = sqlite3_bind_text64(m_statement, index, text.data(), text.size(),
                                       transient ? SQLITE_TRANSIENT : SQLITE_STATIC, SQLITE_UTF8);
    if (rc != SQLITE_OK) {
        raise(rc);
    }
}

void SQLStatement::bindNull(int index)
{
    const int rc = sqlite3_bind_null(m_statement, index);
    if (rc != SQLITE_OK) {
        raise(rc);
    }
}

void SQLStatement::bindInt64(int index, std::int64_t value)
{
    const int rc = sqlite3_bind_int64(m_statement, index, value);
    if (rc != SQLITE_OK) {
        raise(rc);
    }
}

bool SQLStatement::step()
{
    const int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    // The statement is reset before throwing, so the caller can rebind or step it again after
    // catching. raise never returns, so no value follows.
    sqlite3_reset(m_statement);
    raise(rc);
}

void SQLStatement::reset()
{
    // Rewinds the statement and sets every parameter back to NULL, so callers bind again before
    // each step.
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
}

int SQLStatement::columnCount() const
{
    return sqlite3_column_count(m_statement);
}

std::string_view SQLStatement::columnName(int index) const
{
    const char* name = sqlite3_column_name(m_statement, index);
    return name != nullptr ? std::string_view(name) : std::string_view();
}

std::optional<std::string_view> SQLStatement::columnText(int index) const
{
    // The type is read before sqlite3_column_text, because that call may convert the stored value
    // to text. This is also how SQL NULL is told apart from empty text.
    if (sqlite3_column_type(m_statement, index) == SQLITE_NULL) {
        return std::nullopt;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, index));
    if (text == nullptr) {
        return std::string_view();
    }
    // Values are C strings for the callers of the whole-table results: a NUL ends them here too.
    return std::string_view(text);
}

std::optional<std::int64_t> SQLStatement::columnInteger(int index) const
{
    // Only values stored as integers count: a text "42" or a real gives none. Nothing is
    // converted, so later reads of the column still see its original type.
    if (sqlite3_column_type(m_statement, index) != SQLITE_INTEGER) {
        return std::nullopt;
    }
    return sqlite3_column_int64(m_statement, index);
}

std::unique_ptr<SQLDatabase> SQLDatabase::databaseWithFile(std::string path)
{
    return std::make_unique<SQLDatabase>(std::move(path));
}

SQLDatabase::~SQLDatabase()
{
    // A database still open when the object dies is released here.
    close();
}

bool SQLDatabase::open()
{
    return openWithFlags(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

bool SQLDatabase::openReadOnly()
{
    // An empty path would give a new, empty temporary database, so read-only opens refuse it.
    if (m_path.empty()) {
        return false;
    }
    return openWithFlags(SQLITE_OPEN_READONLY);
}

bool SQLDatabase::openReadOnlyForOneThread()
{
    if (m_path.empty()) {
        return false;
    }
    return openWithFlags(SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

bool SQLDatabase::openWithFlags(int flags)
{
    // Opening an object that is already open succeeds at once, whatever flags are asked for.
    if (m_database != nullptr) {
        return true;
    }
    bool existed = false;
    if (!m_path.empty()) {
        struct stat st {};
        // lstat runs before the open so that the mode fix below can tell a file SQLite just
        // created from one that was already there. NOFOLLOW makes the open fail on a symbolic
        // link; it applies only when there is a path.
        existed = ::lstat(m_path.c_str(), &st) == 0;
        flags |= SQLITE_OPEN_NOFOLLOW;
    }
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(m_path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // The error message is read before the handle is closed. The handle is closed even on
        // failure, because sqlite3_open_v2 may have allocated one.
        logf("Unable to open database %s: %s", m_path.c_str(), db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return false;
    }
    m_database = db;
    // The wait of up to kBusyTimeoutMs applies to every statement later run on this connection.
    sqlite3_busy_timeout(m_database, kBusyTimeoutMs);
    // SQLite falls back to read-only when the file cannot be written, and isReadOnly() detects
    // that case, so only a writable connection to a file this process owns has its mode changed.
    if (!m_path.empty() && (flags & SQLITE_OPEN_READWRITE) != 0 && !isReadOnly()) {
        // A database file is never left writable by group or others: the archive is written
        // by the root tool only and read by the user's own process.
        struct stat st {};
        if (::stat(m_path.c_str(), &st) == 0 && st.st_uid == ::geteuid()) {
            // An existing file at 0666 becomes 0644, and one at 0600 stays 0600. A new file
            // becomes 0644 whatever umask created it. The 07777 mask keeps setuid, setgid and
            // sticky bits in the comparison.
            const mode_t wanted = existed ? (st.st_mode & 07777 & ~mode_t(022)) : mode_t(0644);
            if ((st.st_mode & 07777) != wanted) {
                ::chmod(m_path.c_str(), wanted);
            }
        }
    }
    return true;
}

void SQLDatabase::close()
{
    if (m_database != nullptr) {
        // sqlite3_close_v2 lets a connection with unfinalized statements linger until those
        // statements are finalized. Clearing the pointer lets a second close, or a reopen, work.
        sqlite3_close_v2(m_database);
        m_database = nullptr;
    }
}

bool SQLDatabase::isReadOnly() const
{
    return m_database != nullptr && sqlite3_db_readonly(m_database, "main") == 1;
}

void SQLDatabase::raise() const
{
    // Reads the connection's current error, so it must run right after the failing call, before
    // another call replaces that error.
    throw SQLException(sqlite3_errcode(m_database), sqlite3_errmsg(m_database));
}

sqlite3_stmt* SQLDatabase::prepareSingle(std::string_view sql)
{
    // sqlite3_prepare_v2 takes an int byte count, which sets this bound.
    if (sql.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        throw SQLException(SQLITE_TOOBIG, "query text too long");
    }
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(m_database, sql.data(), static_cast<int>(sql.size()), &statement, &tail) != SQLITE_OK) {
        raise();
    }
    // Whatever follows the first statement may only be blanks, semicolons or comments: a
    // query never runs a second statement smuggled in with a condition or a value.
    const char* end = sql.data() + sql.size();
    // For "SELECT 1; -- note", preparing the tail yields no statement and reaches the end, so the
    // query passes. "SELECT 1; DELETE FROM t" yields a second statement and throws. Text holding
    // no statement at all prepares to null, and that null is returned.
    while (tail != nullptr && tail < end) {
        sqlite3_stmt* extra = nullptr;
        const char* next = nullptr;
        const int rc = sqlite3_prepare_v2(m_database, tail, static_cast<int>(end - tail), &extra, &next);
        if (rc != SQLITE_OK || extra != nullptr) {
            sqlite3_finalize(extra);
            sqlite3_finalize(statement);
            throw SQLException(SQLITE_ERROR, "a query may hold one statement only");
        }
        // A prepare that consumed nothing would otherwise loop forever.
        if (next == tail) {
            break;
        }
        tail = next;
    }
    return statement;
}

SQLStatement SQLDatabase::prepare(std::string_view sql)
{
    if (m_database == nullptr) {
        throw SQLException(SQLITE_MISUSE, "database is not open");
    }
    return SQLStatement(m_database, prepareSingle(sql));
}

std::shared_ptr<SQLResult> SQLDatabase::performQuery(std::string_view sql)
{
    return performQuery(sql, {});
}

SQLStatement SQLDatabase::prepare(std::string_view sql, const std::vector<SQLValue>& values)
{
    SQLStatement statement = prepare(sql);
    // Parameters are numbered from 1 in vector order. SQLite copies the bound values because the
    // returned statement can outlive the vector.
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i]) {
            statement.bindText(static_cast<int>(i + 1), *values[i], true);
        } else {
            statement.bindNull(static_cast<int>(i + 1));
        }
    }
    return statement;
}

std::shared_ptr<SQLResult> SQLDatabase::performQuery(std::string_view sql, const std::vector<SQLValue>& values)
{
    // Unlike prepare(), a closed database gives a null result here, not an exception.
    if (m_database == nullptr) {
        return nullptr;
    }
    sqlite3_stmt* raw = prepareSingle(sql);
    // An empty or comment-only query prepares to no statement and yields an empty result.
    if (raw == nullptr) {
        return std::make_shared<SQLResult>();
    }
    SQLStatement statement(m_database, raw);
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i]) {
            // Binding without a copy holds here because values outlives the statement, which dies
            // at return.
            statement.bindText(static_cast<int>(i + 1), *values[i]);
        } else {
            statement.bindNull(static_cast<int>(i + 1));
        }
    }

    // Values are gathered as offsets into one arena and turned into pointers once the arena
    // stops growing; NULL keeps no offset.
    constexpr size_t kNull = std::numeric_limits<size_t>::max();
    // The column count is known before the first step. Names fill the first columns entries, and
    // each row adds columns more: 2 columns and 3 rows give 8 entries.
    const int columns = sqlite3_column_count(raw);
    std::vector<char> arena;
    std::vector<size_t> offsets;
    // Offsets are stored instead of pointers because each insert can reallocate the arena and move
    // every earlier value.
    auto append = [&](const char* text, size_t length) {
        offsets.push_back(arena.size());
        arena.insert(arena.end(), text, text + length);
        arena.push_back('\0');
    };
    for (int c = 0; c < columns; ++c) {
        const char* name = sqlite3_column_name(raw, c);
        append(name != nullptr ? name : "", name != nullptr ? std::strlen(name) : 0);
    }
    int rows = 0;
    while (statement.step()) {
        for (int c = 0; c < columns; ++c) {
            if (sqlite3_column_type(raw, c) == SQLITE_NULL) {
                offsets.push_back(kNull);
                continue;
            }
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, c));
            // The byte count is read after sqlite3_column_text, since the conversion to text can
            // change it. A value with an inner NUL is copied whole, but read back as a C string it
            // ends at that NUL.
            const int length = sqlite3_column_bytes(raw, c);
            append(text != nullptr ? text : "", text != nullptr ? static_cast<size_t>(length) : 0);
        }
        ++rows;
    }
    // Only now, once the arena no longer grows, are the offsets turned into pointers into it.
    std::vector<const char*> table;
    table.reserve(offsets.size());
    for (size_t offset : offsets) {
        table.push_back(offset == kNull ? nullptr : arena.data() + offset);
    }
    return std::make_shared<SQLResult>(std::move(arena), std::move(table), rows, columns);
}

std::shared_ptr<SQLResult> SQLDatabase::performQueryWithFormat(const char* format, ...)
{
    if (format == nullptr) {
        return nullptr;
    }
    va_list args;
    va_start(args, format);
    // The whole text is built before it reaches the single-statement check in prepareSingle.
    const std::string sql = formatv(format, args);
    va_end(args);
    return performQuery(sql);
}

std::int64_t SQLDatabase::lastInsertRowId() const
{
    // Both functions report zero rather than an error when no connection is open. The numbers
    // belong to this connection, so they describe the last statement run on this object.
    return m_database != nullptr ? sqlite3_last_insert_rowid(m_database) : 0;
}

int SQLDatabase::changes() const
{
    return m_database != nullptr ? sqlite3_changes(m_database) : 0;
}

std::string SQLDatabase::prepareStringForQuery(std::string_view text)
{
    // Text without a quote is returned unchanged. For it's the result is it''s, which SQLite reads
    // back as it's between quotes. Nothing else, including backslashes or NUL bytes, is altered.
    if (text.find('\'') == std::string_view::npos) {
        return std::string(text);
    }
    std::string quoted;
    quoted.reserve(text.size() + 8);
    for (char c : text) {
        quoted.push_back(c);
        if (c == '\'') {
            quoted.push_back('\'');
        }
    }
    return quoted;
}

} // namespace kw
