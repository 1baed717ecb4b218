/*
 * Writes the archive rows of a list of log_ids to a file, in one export format and in the list's
 * order. run splits the ids into two parts: either id ranges read straight through or sorted
 * single lookups. The parts are read into their own texts, on two read-only connections and two
 * threads when the database has a file, in turn otherwise. For every list position, the job
 * records which part holds its line, where the line starts and how long it is. writeFile then
 * copies the lines in list order into an ExportFile, which writes blocks to a hidden temporary
 * file and renames it over the chosen path. m_cancelled stops reading between rows, and m_rowsRead
 * grows as rows are read.
 */
#include "LogExportJob.h"

#include "adapters/LogArchive.h"
#include "adapters/Runtime.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace kw::app {

namespace {

// A set at most this many times sparser than the ids it spans is read straight through.
constexpr std::int64_t kScanDensity = 4;
// Rows between looks at the cancel flag and updates of the count read.
constexpr int kCheckEvery = 4096;
// The file is written in blocks of this size; the disk is asked to start writing every few
// blocks, so that the final flush to disk finds little left to do.
constexpr std::size_t kWriteBlock = std::size_t { 1 } << 20;
constexpr std::size_t kBlocksPerWriteBack = 8;

// A new file beside the chosen one, written in blocks and renamed over the chosen one once
// complete and on disk; removed when it is not completed.
class ExportFile {
public:
    // The temporary file is a hidden name in the chosen file's folder: "." plus the chosen name
    // plus six characters that mkostemp fills in, so the final rename stays within one file
    // system.
    explicit ExportFile(const std::string& path)
        : m_path(path)
        , m_temporary(parentFolder(path) + "/." + path.substr(path.find_last_of('/') + 1) + ".XXXXXX")
    {
        m_fd = ::mkostemp(m_temporary.data(), O_CLOEXEC);
        // Mode 0644 replaces the owner-only mode mkostemp creates the file with; if either call
        // fails, m_ok stays false and errno is kept for error().
        m_ok = m_fd >= 0 && ::fchmod(m_fd, 0644) == 0;
        m_error = m_ok ? 0 : errno;
        m_buffer.reserve(kWriteBlock);
    }
    ~ExportFile()
    {
        // A file still open here was never committed (commit sets m_fd to -1), so it is closed and
        // its temporary removed.
        if (m_fd >= 0) {
            ::close(m_fd);
            ::unlink(m_temporary.c_str());
        }
    }
    ExportFile(const ExportFile&) = delete;
    ExportFile& operator=(const ExportFile&) = delete;

    void append(std::string_view bytes)
    {
        // A piece that would overflow the block flushes the buffer first; a piece of a whole block
        // or more is then written directly instead of being copied.
        if (m_buffer.size() + bytes.size() > kWriteBlock) {
            flush();
        }
        if (bytes.size() >= kWriteBlock) {
            put(bytes);
        } else {
            m_buffer.append(bytes);
        }
    }

    // Flushes to disk and renames; false with error() set when anything failed.
    bool commit()
    {
        // Each step runs only while m_ok holds, except close, which always runs so the descriptor
        // is released; fail keeps the first errno.
        flush();
        if (m_ok && ::fsync(m_fd) != 0) {
            fail();
        }
        // m_fd becomes -1 before close, so the destructor will not close or unlink again.
        const int fd = std::exchange(m_fd, -1);
        if (::close(fd) != 0 && m_ok) {
            fail();
        }
        if (m_ok && ::rename(m_temporary.c_str(), m_path.c_str()) != 0) {
            fail();
        }
        if (!m_ok) {
            ::unlink(m_temporary.c_str());
            return false;
        }
        // The rename itself made durable.
        const int folder = ::open(parentFolder(m_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // A failure to open or sync the folder does not fail the commit, because the file is
        // already in place.
        if (folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
        return true;
    }
    int error() const { return m_error; }

private:
    void fail()
    {
        // Keeps the errno of the first failure; later failures only clear m_ok.
        if (m_ok) {
            m_error = errno;
        }
        m_ok = false;
    }
    void flush()
    {
        put(m_buffer);
        m_buffer.clear();
    }
    void put(std::string_view bytes)
    {
        // Once a write has failed, every later put is skipped, and commit reports the first error.
        if (!m_ok || bytes.empty()) {
            return;
        }
        if (!writeAll(m_fd, bytes)) {
            fail();
            return;
        }
        m_written += static_cast<off_t>(bytes.size());
        // m_blocks counts puts, not exact megabytes; every eighth put asks the kernel to start
        // writing back the bytes since the last request, and m_startedTo moves to the end so each
        // range is requested once.
        if (++m_blocks % kBlocksPerWriteBack == 0) {
            // Starts writing what is there without waiting for it.
            ::sync_file_range(m_fd, m_startedTo, m_written - m_startedTo, SYNC_FILE_RANGE_WRITE);
            m_startedTo = m_written;
        }
    }

    std::string m_path;
    std::string m_temporary;
    int m_fd = -1;
    bool m_ok = false;
    int m_error = 0;
    std::string m_buffer;
    // m_written counts the bytes put so far; m_startedTo is where the last write-back request
    // ended.
    off_t m_written = 0;
    off_t m_startedTo = 0;
    std::size_t m_blocks = 0;
};

} // namespace

// One part of the work, read on one connection: a range of log_ids read straight through, or
// the log_ids to look up one by one (in id order, neighbours in the file).
struct LogExportJob::Part {
    // Part numbers are 1 and 2, so that 0 in m_linePart can mean a position with no line.
    std::uint8_t number = 1;
    std::int64_t low = 0;
    // low above high makes an empty range by default.
    std::int64_t high = -1;
    std::vector<std::pair<std::int64_t, std::int32_t>> lookups; // log_id and shown position
    bool scan = true;
    // This part's lines back to back; m_lineStart and m_lineLength index into it.
    std::string text;
    int written = 0;
};

LogExportJob::LogExportJob(std::shared_ptr<SQLDatabase> database, std::vector<std::int64_t> ids,
                           LogExportWriter::Format format, std::string hostName, std::string path)
    : m_database(std::move(database))
    , m_ids(std::move(ids))
    , m_format(format)
    , m_hostName(std::move(hostName))
    , m_path(std::move(path))
{
}

void LogExportJob::readPart(SQLDatabase& database, Part& part)
{
    // No header, since writeFile puts the header on once for the whole file.
    LogExportWriter writer(m_format, m_hostName, false);
    LogRecordView view;
    int sinceCheck = 0;
    // In a scan (rank -1), the row's list position is found from its log_id through m_rankOfId,
    // and rows in the range but not in the list are skipped. The line's start, length and part
    // number are then stored at that position. The view's texts are used only before the next
    // step.
    const auto take = [&](SQLStatement& statement, std::int32_t rank) {
        for (std::size_t c = 0; c < kLogFieldCount; ++c) {
            view.values[c] = statement.columnText(static_cast<int>(c)).value_or(std::string_view());
        }
        if (rank < 0) {
            std::int64_t id = 0;
            std::from_chars(view.values[0].data(), view.values[0].data() + view.values[0].size(), id);
            const std::int64_t slot = id - m_lowestId;
            if (slot < 0 || slot >= static_cast<std::int64_t>(m_rankOfId.size()) ||
                m_rankOfId[static_cast<std::size_t>(slot)] < 0) {
                return;
            }
            rank = m_rankOfId[static_cast<std::size_t>(slot)];
        }
        const std::size_t start = writer.text().size();
        writer.append(view);
        const auto position = static_cast<std::size_t>(rank);
        m_lineStart[position] = start;
        m_lineLength[position] = static_cast<std::uint32_t>(writer.text().size() - start);
        m_linePart[position] = part.number;
        ++part.written;
    };
    // The shared m_rowsRead counter is updated only every kCheckEvery rows, while the cancel flag
    // is read on every row.
    const auto checked = [&] {
        if (++sinceCheck == kCheckEvery) {
            m_rowsRead += sinceCheck;
            sinceCheck = 0;
        }
        return !m_cancelled;
    };
    if (part.scan) {
        SQLStatement statement =
            database.prepare("SELECT " + logFieldList() + " FROM log_archive WHERE log_id BETWEEN ? AND ?");
        statement.bindInt64(1, part.low);
        statement.bindInt64(2, part.high);
        while (statement.step()) {
            take(statement, -1);
            // A cancelled part returns with its text not moved out; run then returns false without
            // writing.
            if (!checked()) {
                return;
            }
        }
    } else {
        SQLStatement statement = database.prepare("SELECT " + logFieldList() + " FROM log_archive WHERE log_id = ?");
        for (const auto& [id, rank] : part.lookups) {
            statement.bindInt64(1, id);
            if (statement.step()) {
                take(statement, rank);
            }
            // reset lets the one prepared statement be bound again for the next id; an id with no
            // row leaves its position without a line.
            statement.reset();
            if (!checked()) {
                return;
            }
        }
    }
    // Adds the rows read since the last full kCheckEvery.
    m_rowsRead += sinceCheck;
    part.text = std::move(writer.text());
}

bool LogExportJob::run()
{
    const std::size_t count = m_ids.size();
    // Every position starts at part 0, meaning no line, so ids without a row are left out of the
    // file.
    m_lineStart.assign(count, 0);
    m_lineLength.assign(count, 0);
    m_linePart.assign(count, 0);
    Part parts[2];
    parts[1].number = 2;
    // With no ids or no open database nothing is read, and the file gets only the header for no
    // rows.
    if (count > 0 && m_database && m_database->isOpen()) {
        const auto [lowest, highest] = std::minmax_element(m_ids.begin(), m_ids.end());
        const std::int64_t span = *highest - *lowest + 1;
        // Scanning is used when the ids are dense: e.g. 1000 ids spanning 3000 log_ids (3000 ≤
        // 4000) are read as two ranges, while the same count spread over 10000 is looked up one by
        // one.
        const bool scan = span <= static_cast<std::int64_t>(count) * kScanDensity;
        parts[0].scan = parts[1].scan = scan;
        if (scan) {
            m_lowestId = *lowest;
            // m_rankOfId maps id minus the lowest id to a list position, with -1 for ids in the
            // span that were not asked for; with a duplicate id, the later position overwrites the
            // earlier one, so only that position gets the line.
            m_rankOfId.assign(static_cast<std::size_t>(span), -1);
            for (std::size_t rank = 0; rank < count; ++rank) {
                m_rankOfId[static_cast<std::size_t>(m_ids[rank] - m_lowestId)] = static_cast<std::int32_t>(rank);
            }
            // The span is cut at its middle id, not at the middle of the list; e.g. ids 100 to 199
            // give parts 100–149 and 150–199.
            const std::int64_t middle = *lowest + span / 2;
            parts[0].low = *lowest;
            parts[0].high = middle - 1;
            parts[1].low = middle;
            parts[1].high = *highest;
        } else {
            std::vector<std::pair<std::int64_t, std::int32_t>> lookups;
            lookups.reserve(count);
            for (std::size_t rank = 0; rank < count; ++rank) {
                lookups.emplace_back(m_ids[rank], static_cast<std::int32_t>(rank));
            }
            // Sorted by log_id so each half looks up neighbouring rows; the halves hold equal
            // counts, with the second holding one more when count is odd.
            std::sort(lookups.begin(), lookups.end());
            const auto half = lookups.begin() + static_cast<std::ptrdiff_t>(count / 2);
            parts[0].lookups.assign(lookups.begin(), half);
            parts[1].lookups.assign(half, lookups.end());
        }

        // A database with a file gets two read-only connections of this thread's own, the two
        // halves read at once; both begin their read before either reads much, so the export
        // is of one state of the file.
        const std::string& path = m_database->path();
        if (!path.empty()) {
            SQLDatabase first(path);
            SQLDatabase second(path);
            if (!first.openReadOnlyForOneThread() || !second.openReadOnlyForOneThread()) {
                throw std::runtime_error("The log database " + path + " cannot be opened.");
            }
            for (SQLDatabase* database : { &first, &second }) {
                // SQLite starts a deferred transaction at its first read, so the SELECT makes each
                // connection take its snapshot now rather than when its half begins.
                database->performQuery("BEGIN");
                database->performQuery("SELECT count(*) FROM sqlite_master");
            }
            std::exception_ptr failure;
            // The second half is read on a new thread; an exception there is kept and sets
            // m_cancelled so the first half stops, and it is rethrown after the join.
            std::thread upper([&] {
                try {
                    readPart(second, parts[1]);
                } catch (...) {
                    failure = std::current_exception();
                    m_cancelled = true;
                }
            });
            try {
                readPart(first, parts[0]);
            } catch (...) {
                m_cancelled = true;
                upper.join();
                throw;
            }
            upper.join();
            if (failure) {
                std::rethrow_exception(failure);
            }
            for (SQLDatabase* database : { &first, &second }) {
                database->performQuery("COMMIT");
            }
        } else {
            // Without a file path, both halves are read in turn on the given connection.
            readPart(*m_database, parts[0]);
            if (!m_cancelled) {
                readPart(*m_database, parts[1]);
            }
        }
    }
    // Freed before writing, since its size is the whole id span.
    m_rankOfId = {};
    if (m_cancelled) {
        return false;
    }

    // Only a read that was not cancelled reaches writeFile.
    m_rowsWritten = parts[0].written + parts[1].written;
    writeFile(parts);
    m_lineStart = {};
    m_lineLength = {};
    m_linePart = {};
    return true;
}

void LogExportJob::writeFile(const Part (&parts)[2])
{
    ExportFile file(m_path);
    // Whether there is a header depends on whether any row was found, so a tab-delimited export
    // with no rows writes nothing before its lines.
    file.append(LogExportWriter::header(m_format, m_rowsWritten > 0));
    const std::size_t count = m_ids.size();
    for (std::size_t rank = 0; rank < count; ++rank) {
        // Lines come out in list order whichever part read them; positions with part 0 had no row
        // and are skipped.
        if (m_linePart[rank] != 0) {
            file.append(std::string_view(parts[m_linePart[rank] - 1].text).substr(m_lineStart[rank], m_lineLength[rank]));
        }
    }
    // A failed write, sync or rename is not thrown but kept in m_writeError as its errno; run
    // still returns true.
    if (!file.commit()) {
        m_writeError = file.error();
    }
}

} // namespace kw::app
