#include "KWLogManager.h"

#include "ArchiveWriting.h"

#include "base/AtomicFile.h"
#include "base/Log.h"
#include "base/Release.h"
#include "base/SystemRoot.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace kw {

namespace {

using archive::ArchiveInserter;
using archive::kInsertStatement;
using archive::kMissingValue;
using archive::Transaction;

// The archive's pages mapped into the process make searches over a large archive cheap, and a
// large page cache keeps index updates in memory. But every mapped page a long reading touches
// would stay resident in the writing process, and building an index after a first reading
// sorts in as much memory again as the page cache holds: a reading is written through a
// smaller page cache alone, so that "showlog" needs the same memory whatever the log's size.
constexpr const char* kForReading[] = { "PRAGMA cache_size = -32768", "PRAGMA mmap_size = 1073741824" };
constexpr const char* kForWriting[] = { "PRAGMA cache_size = -16384", "PRAGMA mmap_size = 0" };

// Searches by time, rule and source host stay fast on large archives; the table statement
// itself is kept as stored archives hold it.
struct ArchiveIndex {
    const char* name;
    const char* column;
};
constexpr ArchiveIndex kIndexes[] = {
    { "log_archive_timestamp", "timestamp" },
    { "log_archive_rule_no", "rule_no" },
    { "log_archive_src_host", "src_host" },
};

std::string createIndexStatement(const ArchiveIndex& index)
{
    return std::string("CREATE INDEX IF NOT EXISTS ") + index.name + " ON log_archive (" + index.column + ")";
}

constexpr const char* kColumns[] = { "log_id",   "timestamp", "rule_no",  "action",   "proto", "src_label", "src_host",
                                     "src_port", "dst_label", "dst_host", "dst_port", "dir",   "interface" };

bool makeFolder(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode);
    }
    const auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeFolder(path.substr(0, slash))) {
        return false;
    }
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        return false;
    }
    ::chmod(path.c_str(), 0755); // whatever the umask: the user's process reads the archive
    return true;
}

bool isSQLite2File(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    char header[48] = {};
    const ssize_t n = ::read(fd, header, sizeof header - 1);
    ::close(fd);
    return n > 0 && std::strstr(header, "This file contains an SQLite 2") != nullptr;
}

} // namespace

const char* const KWLogManager::kCreateTableStatement =
    "CREATE TABLE log_archive ( log_id INTEGER PRIMARY KEY,"
    "                                                      timestamp TEXT,"
    "                                                       rule_no INTEGER,"
    "                                                       action TEXT,"
    "                                                       proto TEXT,"
    "                                                       src_label TEXT,"
    "                                                       src_host TEXT,"
    "                                                       src_port INTEGER,"
    "                                                       dst_label TEXT,"
    "                                                       dst_host TEXT,"
    "                                                       dst_port INTEGER,"
    "                                                       dir TEXT,"
    "                                                       interface TEXT )";

KWLogManager& KWLogManager::sharedInstance()
{
    // Made on first use and kept for the life of the process.
    static KWLogManager* const instance = [] {
        auto* manager = new KWLogManager();
        manager->createTempDatabase();
        return manager;
    }();
    return *instance;
}

KWLogManager::KWLogManager()
    : m_clock([] { return std::time(nullptr); })
{}

KWLogManager::~KWLogManager() = default;

std::string KWLogManager::logDBPath()
{
    return SystemRoot::path(kLogDBPath);
}

void KWLogManager::parseLogData(std::string_view bytes)
{
    m_logItems.clear();
    LogParser parser(LogYearRule(m_clock()), [this](const LogItemView& item) { m_logItems.append(item); });
    parser.feed(bytes);
    parser.finish();
    logf("Found %zu log entries", m_logItems.count());
}

bool KWLogManager::reloadLogItems()
{
    m_logItems.clear();
    return readLogFile([this](const LogItemView& item) { m_logItems.append(item); });
}

bool KWLogManager::readLogFile(const LogParser::Sink& sink)
{
    // The firewall's own log file on 10.4; before, its lines inside the system log, which
    // the reader picks out by their "kernel: ipfw:" tag.
    const bool ownFile = KWRunningOnTiger;
    const std::string path = SystemRoot::path(ownFile ? "/var/log/ipfw.log" : "/var/log/system.log");
    std::size_t found = 0;
    LogParser parser(
        LogYearRule(m_clock()),
        [&sink, &found](const LogItemView& item) {
            sink(item);
            ++found;
        },
        !ownFile);

    // Exit statuses as the platform's readers give them: 1 (cat) or 2 (grep) when the file
    // cannot be read, 1 when grep finds no line.
    int status = 0;
    // Non-blocking and only a regular file: a FIFO or a device put in the log's place would
    // otherwise hold the tool forever or feed it without end.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0) {
        logf("%s: %s", path.c_str(), std::strerror(errno));
        status = ownFile ? 1 : 2;
    } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        logf("%s: not a regular file", path.c_str());
        status = ownFile ? 1 : 2;
        ::close(fd);
    } else {
        if (!readToEnd(fd, [&parser](std::string_view block) { parser.feed(block); })) {
            logf("%s: %s", path.c_str(), std::strerror(errno));
            status = ownFile ? 1 : 2;
        }
        ::close(fd);
    }
    parser.finish();
    const bool read = status == 0;
    if (status == 0 && !ownFile && found == 0) {
        status = 1;
    }
    if (status != 0) {
        logf("Error %d reading log file", status);
    }
    logf("Found %zu log entries", found);
    return read;
}

std::vector<LogItem> KWLogManager::currentLogItems() const
{
    std::vector<LogItem> items;
    items.reserve(m_logItems.count());
    m_logItems.forEach([&](const LogItemView& view) { items.push_back(LogItem::fromView(view)); });
    return items;
}

void KWLogManager::createTempDatabase()
{
    if (m_tempDatabase.isOpen()) {
        return;
    }
    if (!m_tempDatabase.open()) {
        return;
    }
    m_tempDatabase.performQuery("PRAGMA journal_mode=MEMORY");
    m_tempDatabase.performQuery(kCreateTableStatement);
}

void KWLogManager::insertItems(SQLDatabase& db, const std::optional<std::string>& newerThan, std::size_t& count)
{
    ArchiveInserter inserter(db, newerThan);
    m_logItems.forEach([&inserter](const LogItemView& item) { inserter.add(item); });
    count = inserter.finish();
}

bool KWLogManager::incorporateLogEntriesIntoTempDB()
{
    createTempDatabase();
    if (!m_tempDatabase.isOpen()) {
        return false;
    }
    Transaction transaction(m_tempDatabase, "BEGIN");
    m_tempDatabase.performQuery("DELETE FROM log_archive");
    std::size_t count = 0;
    insertItems(m_tempDatabase, std::nullopt, count);
    transaction.commit();
    return true;
}

void KWLogManager::ensureArchiveFolder()
{
    const std::string path = logDBPath();
    const std::string folder = path.substr(0, path.find_last_of('/'));
    if (!makeFolder(folder)) {
        throw std::invalid_argument(std::string("Unable to create folder at ") + kArchiveFolder);
    }
    // Nobody but root may replace the archive: the folder is root's and not writable by others.
    struct stat st {};
    if (::geteuid() == 0 && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        (st.st_uid != 0 || (st.st_mode & 022) != 0)) {
        if (::lchown(folder.c_str(), 0, st.st_gid) != 0 || ::chmod(folder.c_str(), st.st_mode & 07755) != 0) {
            logf("Unable to secure folder %s: %s", folder.c_str(), std::strerror(errno));
        }
    }
}

bool KWLogManager::openDatabase()
{
    if (m_database != nullptr) {
        return true;
    }
    ensureArchiveFolder();
    const std::string path = logDBPath();
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            logf("Log archive %s is not a regular file; not opened", path.c_str());
            return false;
        }
        // The archive is root's own file with one name. A file of another owner, or one with
        // further hard links (a link to some other file planted while the folder was open to
        // others), is refused and left exactly as it is. The checks are made on a descriptor
        // opened without following links, so what is checked is what is changed.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        struct stat opened {};
        if (fd < 0 || ::fstat(fd, &opened) != 0) {
            logf("Log archive %s cannot be checked: %s", path.c_str(), std::strerror(errno));
            if (fd >= 0) {
                ::close(fd);
            }
            return false;
        }
        const uid_t self = ::geteuid();
        std::string refusal;
        if (!S_ISREG(opened.st_mode)) {
            refusal = "is not a regular file";
        } else if (opened.st_nlink != 1) {
            refusal = "has " + std::to_string(opened.st_nlink) + " links";
        } else if (opened.st_uid != 0 && opened.st_uid != self) {
            refusal = "is owned by user " + std::to_string(opened.st_uid) + ", not by root";
        }
        if (!refusal.empty()) {
            ::close(fd);
            logf("Log archive %s %s; not opened", path.c_str(), refusal.c_str());
            return false;
        }
        // Group and other write access is taken away before root writes into it.
        if (self == 0 && (opened.st_mode & 022) != 0 && ::fchmod(fd, opened.st_mode & 0755) != 0) {
            logf("Unable to secure log archive %s: %s", path.c_str(), std::strerror(errno));
            ::close(fd);
            return false;
        }
        ::close(fd);
    }
    auto db = SQLDatabase::databaseWithFile(path);
    if (!db->open()) {
        return false;
    }
    m_database = std::move(db);
    try {
        return createArchiveDatabaseIfNeeded();
    } catch (...) {
        closeDatabase();
        throw;
    }
}

bool KWLogManager::createArchiveDatabaseIfNeeded()
{
    if (m_database == nullptr) {
        return false;
    }
    const std::string& path = m_database->path();
    std::shared_ptr<SQLResult> tables;
    try {
        tables = m_database->performQuery("SELECT name FROM sqlite_master WHERE type = 'table'");
    } catch (const SQLException& e) {
        if (isSQLite2File(path)) {
            throw LogArchiveError("Log archive " + path +
                                  " is an SQLite 2 database; convert it to SQLite 3 (dump and reload) before use. It "
                                  "was left unchanged.");
        }
        throw LogArchiveError("Log archive " + path + " is not a usable database (" + e.what() +
                              "). It was left unchanged.");
    }
    bool hasTable = false;
    for (int i = 0; i < tables->rowCount(); ++i) {
        if (tables->rowAtIndex(i)->stringForColumnAtIndexNoCopy(0) == std::string_view("log_archive")) {
            hasTable = true;
        }
    }
    if (!hasTable && tables->rowCount() > 0) {
        throw LogArchiveError("Log archive " + path +
                              " holds another database (no log_archive table). It was left unchanged.");
    }
    if (hasTable) {
        const auto info = m_database->performQuery("PRAGMA table_info(log_archive)");
        bool same = info->rowCount() == static_cast<int>(std::size(kColumns));
        for (int i = 0; same && i < info->rowCount(); ++i) {
            same = info->rowAtIndex(i)->stringForColumnNoCopy("name") == std::string_view(kColumns[i]);
        }
        if (!same) {
            throw LogArchiveError("Log archive " + path +
                                  " has a log_archive table with other columns. It was left unchanged.");
        }
    }
    // A large page cache keeps index updates of a big reading in memory; mapping the file
    // spares a system call per page when a search visits rows spread over the archive.
    for (const char* pragma : kForReading) {
        m_database->performQuery(pragma);
    }
    if (m_database->isReadOnly()) {
        return hasTable;
    }
    Transaction transaction(*m_database, "BEGIN IMMEDIATE");
    if (!hasTable) {
        m_database->performQuery(kCreateTableStatement);
    }
    for (const ArchiveIndex& index : kIndexes) {
        m_database->performQuery(createIndexStatement(index));
    }
    transaction.commit();
    return true;
}

void KWLogManager::closeDatabase()
{
    m_database.reset();
}

std::optional<std::string> KWLogManager::maxArchiveTimestamp()
{
    if (m_database == nullptr) {
        return std::nullopt;
    }
    // A row dated later than tomorrow (written under a wrong clock or year) is passed over,
    // so that it cannot keep every newer entry out of the archive.
    const std::time_t tomorrow = m_clock() + 24 * 60 * 60;
    std::tm local {};
    char limit[32] = "9999-12-31 23:59:59";
    if (::localtime_r(&tomorrow, &local) != nullptr) {
        std::strftime(limit, sizeof limit, "%Y-%m-%d %H:%M:%S", &local);
    }
    SQLStatement query = m_database->prepare("SELECT MAX(timestamp) FROM log_archive WHERE timestamp <= ?",
                                             { SQLValue(std::string(limit)) });
    if (!query.step()) {
        return std::nullopt;
    }
    const auto value = query.columnText(0);
    if (!value) {
        return std::nullopt;
    }
    return std::string(*value);
}

bool KWLogManager::archiveIsWritable()
{
    if (m_database == nullptr) {
        logLine("The log archive is not open");
        return false;
    }
    if (m_database->isReadOnly()) {
        logf("Log archive %s is read-only for this process", m_database->path().c_str());
        return false;
    }
    return true;
}

bool KWLogManager::incorporateLogEntries()
{
    return incorporate([this](SQLDatabase& db, const std::optional<std::string>& newest) {
        std::size_t count = 0;
        insertItems(db, newest, count);
        return count;
    });
}

bool KWLogManager::incorporateLogFile()
{
    bool read = false;
    const bool added = incorporate([this, &read](SQLDatabase& db, const std::optional<std::string>& newest) {
        ArchiveInserter inserter(db, newest);
        read = readLogFile([&inserter](const LogItemView& item) { inserter.add(item); });
        return inserter.finish();
    });
    return added && read;
}

bool KWLogManager::incorporate(
    const std::function<std::size_t(SQLDatabase&, const std::optional<std::string>&)>& insertNewer)
{
    if (!archiveIsWritable()) {
        return false;
    }
    std::size_t count = 0;
    for (const char* pragma : kForWriting) {
        m_database->performQuery(pragma);
    }
    // Searches after the reading get their settings back; a failure to set them only costs
    // speed and never hides the reading's own error.
    const auto restoreReadingSettings = [this] {
        try {
            for (const char* pragma : kForReading) {
                m_database->performQuery(pragma);
            }
        } catch (const SQLException&) {
        }
    };
    try {
        // One transaction: a reading is added whole or not at all.
        Transaction transaction(*m_database, "BEGIN IMMEDIATE");
        const auto newest = maxArchiveTimestamp();
        // Into an empty archive, the indexes are built once from the sorted rows afterwards:
        // updating them row by row costs more than all the rest of a large first reading.
        const bool empty = m_database->performQuery("SELECT 1 FROM log_archive LIMIT 1")->rowCount() == 0;
        if (empty) {
            for (const ArchiveIndex& index : kIndexes) {
                m_database->performQuery(std::string("DROP INDEX IF EXISTS ") + index.name);
            }
        }
        count = insertNewer(*m_database, newest);
        if (empty) {
            for (const ArchiveIndex& index : kIndexes) {
                m_database->performQuery(createIndexStatement(index));
            }
        }
        transaction.commit();
    } catch (...) {
        restoreReadingSettings();
        throw;
    }
    restoreReadingSettings();
    logf("Incorporated %zu new archive entries", count);
    return true;
}

bool KWLogManager::insertArchiveRow(const LogItem& item, SQLDatabase& database)
{
    if (!database.isOpen()) {
        return false;
    }
    SQLStatement insert = database.prepare(kInsertStatement);
    const std::string srcLabel = item.srcLabel();
    const std::string dstLabel = item.dstLabel();
    const std::string_view values[12] = { item.timestamp,
                                          item.ruleNo,
                                          item.action,
                                          item.proto,
                                          srcLabel,
                                          item.srcHost,
                                          item.srcPort ? std::string_view(*item.srcPort) : kMissingValue,
                                          dstLabel,
                                          item.dstHost,
                                          item.dstPort ? std::string_view(*item.dstPort) : kMissingValue,
                                          item.dir,
                                          item.interface };
    for (int i = 0; i < 12; ++i) {
        insert.bindText(i + 1, values[i]);
    }
    insert.step();
    return true;
}

} // namespace kw
