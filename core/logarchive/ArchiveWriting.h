#pragma once

// How rows go into the archive's table: the insert statement, a transaction that rolls back
// unless it was committed, and the inserter a reading streams its items through in batches.

#include "LogParser.h"
#include "SQLDatabase.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw::archive {

constexpr const char* kInsertStatement =
    "INSERT INTO log_archive (log_id, timestamp, rule_no, action, proto, src_label, src_host, src_port, "
    "dst_label, dst_host, dst_port, dir, interface) VALUES (NULL,?,?,?,?,?,?,?,?,?,?,?,?)";
constexpr const char* kInsertRowValues = "(NULL,?,?,?,?,?,?,?,?,?,?,?,?)";
constexpr int kInsertedFields = 12;

// Missing ports are stored as the text "(null)", as every archive has always held them.
constexpr std::string_view kMissingValue = "(null)";

// Transaction guard: rolls back unless committed.
class Transaction {
public:
    Transaction(SQLDatabase& db, const char* begin)
        : m_db(db)
    {
        m_db.performQuery(begin);
    }
    ~Transaction()
    {
        if (!m_done) {
            try {
                m_db.performQuery("ROLLBACK");
            } catch (const SQLException&) {
                // Already rolled back by SQLite after an I/O error.
            }
        }
    }
    void commit()
    {
        m_db.performQuery("COMMIT");
        m_done = true;
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

private:
    SQLDatabase& m_db;
    bool m_done = false;
};

// Adds log items to the archive table as they come, a batch of rows to one statement: a
// reading's items are never all held at once, and one statement for many rows spares most of
// SQLite's work per statement. Items at or before newerThan are passed over.
class ArchiveInserter {
public:
    static constexpr int kBatchRows = 64;

    ArchiveInserter(SQLDatabase& db, const std::optional<std::string>& newerThan)
        : m_db(db)
        , m_newerThan(newerThan)
    {
        m_ends.reserve(static_cast<std::size_t>(kBatchRows) * kInsertedFields);
    }

    void add(const LogItemView& item)
    {
        // Same text order as chronological order within one reading (LogYearRule).
        if (m_newerThan && item.timestamp <= *m_newerThan) {
            return;
        }
        const std::string_view fields[kInsertedFields] = { item.timestamp,
                                                            item.ruleNo,
                                                            item.action,
                                                            item.proto,
                                                            {}, // the source label
                                                            item.srcHost,
                                                            item.srcPort.value_or(kMissingValue),
                                                            {}, // the destination label
                                                            item.dstHost,
                                                            item.dstPort.value_or(kMissingValue),
                                                            item.dir,
                                                            item.interface };
        for (int i = 0; i < kInsertedFields; ++i) {
            if (i == 4) {
                m_text += logLabel(item.srcHost, item.srcPort);
            } else if (i == 7) {
                m_text += logLabel(item.dstHost, item.dstPort);
            } else {
                m_text += fields[i];
            }
            m_ends.push_back(m_text.size());
        }
        if (++m_rows == kBatchRows) {
            flush();
        }
    }

    // Adds what is left; the number of rows added in all.
    std::size_t finish()
    {
        flush();
        return m_count;
    }

private:
    void flush()
    {
        if (m_rows == 0) {
            return;
        }
        // A full batch goes as one statement, the rest of a reading row by row.
        const bool full = m_rows == kBatchRows;
        SQLStatement& statement = full ? batchStatement() : singleStatement();
        const int perStatement = full ? kBatchRows : 1;
        std::size_t start = 0;
        std::size_t field = 0;
        for (int row = 0; row < m_rows; row += perStatement) {
            for (int i = 0; i < perStatement * kInsertedFields; ++i, ++field) {
                const std::size_t end = m_ends[field];
                statement.bindText(i + 1, std::string_view(m_text).substr(start, end - start));
                start = end;
            }
            statement.step();
            statement.reset();
        }
        m_count += static_cast<std::size_t>(m_rows);
        m_rows = 0;
        m_text.clear();
        m_ends.clear();
    }

    SQLStatement& batchStatement()
    {
        if (!m_batch) {
            std::string sql = kInsertStatement;
            sql.erase(sql.rfind("(NULL"));
            for (int row = 0; row < kBatchRows; ++row) {
                sql += row == 0 ? "" : ",";
                sql += kInsertRowValues;
            }
            m_batch.emplace(m_db.prepare(sql));
        }
        return *m_batch;
    }

    SQLStatement& singleStatement()
    {
        if (!m_single) {
            m_single.emplace(m_db.prepare(kInsertStatement));
        }
        return *m_single;
    }

    SQLDatabase& m_db;
    const std::optional<std::string>& m_newerThan;
    std::optional<SQLStatement> m_batch;
    std::optional<SQLStatement> m_single;
    std::string m_text;              // the fields of the batch's rows, one after another
    std::vector<std::size_t> m_ends; // where each field ends in m_text
    int m_rows = 0;
    std::size_t m_count = 0;
};

} // namespace kw::archive
