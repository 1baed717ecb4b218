#pragma once

#include "LogExport.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kw {
class SQLDatabase;
}

namespace kw::app {

// One export: the rows with the given log_ids, in the order given (the order the table shows),
// in one format, written to a file. Meant for a thread other than the GUI thread. The rows are read
// in the table's own order, not the shown one: a sorted set would otherwise be a lookup in a
// random place of the file per row. A large part of the table is read straight through; a few
// rows scattered over it are looked up one by one, in id order. An archive (a database with a
// file) is read in two halves on two connections of its own at the same time; a private
// database through its one connection. The lines are then written in the shown order straight
// to a new file beside the chosen one, which is renamed over it once complete: there is no
// second copy of the whole text in memory, and a failed or cancelled export leaves the old file.
class LogExportJob {
public:
    LogExportJob(std::shared_ptr<SQLDatabase> database, std::vector<std::int64_t> ids, LogExportWriter::Format format,
                 std::string hostName, std::string path);

    // Writes the file; false when cancelled. When the file could not be written, writeError()
    // holds the errno and the chosen file is as it was. Raises SQLException or
    // std::runtime_error when the database cannot be read.
    bool run();
    int writeError() const { return m_writeError; }

    // May be called from any thread; run() then ends soon, returning false.
    void cancel() { m_cancelled = true; }
    // Rows read so far (for a progress bar, from any thread).
    int rowsRead() const { return m_rowsRead; }
    // Rows found and written (a row deleted since the ids were taken is left out).
    int rowsWritten() const { return m_rowsWritten; }
    int rowCount() const { return static_cast<int>(m_ids.size()); }

private:
    struct Part;
    void readPart(SQLDatabase& database, Part& part);
    // The header and the lines of the parts in the shown order, into the file.
    void writeFile(const Part (&parts)[2]);

    std::shared_ptr<SQLDatabase> m_database;
    std::vector<std::int64_t> m_ids;
    LogExportWriter::Format m_format;
    std::string m_hostName;
    std::string m_path;
    std::atomic<bool> m_cancelled { false };
    std::atomic<int> m_rowsRead { 0 };
    int m_rowsWritten = 0;
    int m_writeError = 0;
    // Per shown row: where its line lies in its part's text, and which part (0: not found).
    std::vector<std::uint64_t> m_lineStart;
    std::vector<std::uint32_t> m_lineLength;
    std::vector<std::uint8_t> m_linePart;
    // The shown position of every log_id in [m_lowestId, m_lowestId + size), -1 for ids not
    // in the set; used when the table is read straight through.
    std::vector<std::int32_t> m_rankOfId;
    std::int64_t m_lowestId = 0;
};

} // namespace kw::app
