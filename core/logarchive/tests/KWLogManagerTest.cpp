/*
 * Exercises the log manager against a real SQLite archive under the fixture's root folder. The
 * tests cover the exact table statement, the showlog and delete commands, searches built from menu
 * tags, file modes and ownership, the refusal of planted or foreign files, and atomicity when the
 * writer is killed or the disk fills. Each test writes syslog-style lines with logLine and
 * writeIpfwLog, runs a command, then reads back through SQLDatabase or the manager's fetch calls.
 * Parts that need another identity, a resource limit or a kill run in a forked child that reports
 * through its exit status. archiveRows snapshots schema, index order and rows so that different
 * ways of filling the archive can be compared.
 */
#include "LogTestSupport.h"

#include "logarchive/LogCommands.h"

#include "base/Log.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <iterator>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using kw::KWLogManager;
using kw::LogSearch;
using kw::SQLDatabase;
using kw::SQLException;
using kw::SQLStatement;
using kw::Value;
using kw::testing::logLine;

namespace {

using LogManagerArchive = kw::testing::LogArchiveFixture;

std::string readFile(const std::string& path)
{
    // Reads in binary so that bytes, NUL included, compare exactly; a missing file reads as empty
    // text.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string threeLines()
{
    // Three lines of one day at seconds 100, 200 and 300 with distinct rules. The last has no
    // ports, rule 65535, interface en1 and an ICMP protocol, so tests can pick it out by rule and
    // check the columns of a line without ports.
    return logLine("Dec", 1, 100, 100, "10.0.0.1:1000", "10.0.0.9:80") +
           logLine("Dec", 1, 200, 200, "10.0.0.2:2000", "10.0.0.9:443") +
           logLine("Dec", 1, 300, 65535, "10.0.0.3", "10.0.0.9", "en1", "ICMP:8.0");
}

// Lines after the three above, one per second from Dec 2.
std::string newLines(long count)
{
    std::string text;
    text.reserve(static_cast<std::size_t>(count) * 90);
    for (long i = 0; i < count; ++i) {
        // About 90 bytes a line, hence the reserve. Line i falls on day 2 + i / 86400 at second i
        // % 86400, so every line has its own timestamp. Rules cycle from 1000 to 1006, and source
        // ports start at 1024.
        text += logLine("Dec", 2 + static_cast<int>(i / 86400), i % 86400, 1000 + static_cast<int>(i % 7),
                        "192.168.1." + std::to_string(i % 250) + ":" + std::to_string(1024 + i % 5000), "10.0.0.9:22");
    }
    return text;
}

TEST_F(LogManagerArchive, TableIsMadeWithTheExactStatementText)
{
    // The stored statement must equal kCreateTableStatement byte for byte, blank runs included;
    // the loop then counts the blanks after each of the 12 commas.
    ASSERT_TRUE(m_manager.openDatabase());
    m_manager.closeDatabase();
    SQLDatabase db(archivePath());
    ASSERT_TRUE(db.openReadOnly());
    const auto r = db.performQuery("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'log_archive'");
    ASSERT_EQ(r->rowCount(), 1);
    const std::string sql = *r->rowAtIndex(0)->stringForColumnAtIndex(0);
    EXPECT_EQ(sql, KWLogManager::kCreateTableStatement);
    // A run of 54 blanks after the first comma, 55 after each later one.
    std::size_t commas = 0;
    for (std::size_t at = sql.find(','); at != std::string::npos; at = sql.find(',', at + 1)) {
        // find_first_not_of gives the next non-blank position, so subtracting the comma position
        // and one leaves the length of the run: ",   x" gives 3.
        const std::size_t blanks = sql.find_first_not_of(' ', at + 1) - at - 1;
        EXPECT_EQ(blanks, commas == 0 ? 54u : 55u) << "after comma " << commas;
        ++commas;
    }
    EXPECT_EQ(commas, 12u);
}

TEST_F(LogManagerArchive, FirstShowlogAddsEverythingSecondAddsNothing)
{
    std::vector<std::string> logged;
    kw::LogCapture capture([&](const std::string& l) { logged.push_back(l); });
    writeIpfwLog(threeLines());
    // runShowLogCommand leaves the database closed afterwards. The second run over the same log
    // adds nothing, because only lines newer than the newest archived second are taken.
    ASSERT_TRUE(kw::runShowLogCommand(m_manager));
    EXPECT_FALSE(m_manager.databaseIsOpen());
    EXPECT_EQ(archiveCount(), 3);
    ASSERT_TRUE(kw::runShowLogCommand(m_manager));
    EXPECT_EQ(archiveCount(), 3);
    EXPECT_NE(std::find(logged.begin(), logged.end(), "Found 3 log entries"), logged.end());
    EXPECT_NE(std::find(logged.begin(), logged.end(), "Incorporated 3 new archive entries"), logged.end());
    EXPECT_NE(std::find(logged.begin(), logged.end(), "Incorporated 0 new archive entries"), logged.end());
}

TEST_F(LogManagerArchive, LinesInTheSecondOfTheNewestRowAreNotAdded)
{
    writeIpfwLog(threeLines());
    ASSERT_TRUE(kw::runShowLogCommand(m_manager));
    // Two extra lines share the second of the newest archived row and are skipped even though
    // their rules are new. Only the line one second later is added, so 3 rows become 4.
    writeIpfwLog(threeLines() + logLine("Dec", 1, 300, 7, "1.1.1.1:1", "2.2.2.2:2") +
                 logLine("Dec", 1, 300, 8, "1.1.1.1:1", "2.2.2.2:2") +
                 logLine("Dec", 1, 301, 9, "1.1.1.1:1", "2.2.2.2:2"));
    ASSERT_TRUE(kw::runShowLogCommand(m_manager));
    EXPECT_EQ(archiveCount(), 4);
}

TEST_F(LogManagerArchive, ArchivedRowsCarryTheFieldsAsText)
{
    writeIpfwLog(threeLines());
    ASSERT_TRUE(kw::runShowLogCommand(m_manager));
    ASSERT_TRUE(m_manager.openDatabase());
    const auto rows = m_manager.fetchArchiveForQuery(std::string("rule_no = '65535'"));
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows.front();
    EXPECT_EQ(row.at("timestamp"), "2026-12-01 00:05:00");
    EXPECT_EQ(row.at("proto"), "ICMP:8.0");
    // A missing port reads back as "(null)", and a label joins the host with "Port N/A" by a line
    // feed.
    EXPECT_EQ(row.at("src_port"), "(null)");
    EXPECT_EQ(row.at("dst_port"), "(null)");
    EXPECT_EQ(row.at("src_label"), "10.0.0.3\nPort N/A");
    EXPECT_EQ(row.at("interface"), "en1");
    EXPECT_EQ(row.size(), 13u);
    const auto first = m_manager.fetchArchiveForQuery(std::string("log_id = 1"));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].at("src_label"), "10.0.0.1\nPort 1000");
    EXPECT_EQ(first[0].at("src_port"), "1000");
    EXPECT_EQ(m_manager.maxArchiveTimestamp(), "2026-12-01 00:05:00");
    m_manager.closeDatabase();
    // After closeDatabase, the fetch gives an empty list and the newest timestamp gives none;
    // neither throws.
    EXPECT_TRUE(m_manager.fetchArchiveForQuery(std::nullopt).empty());
    EXPECT_FALSE(m_manager.maxArchiveTimestamp());
}

// The kernel backend's IPv6 lines: the host columns hold the address whole, the port columns
// the port, and a search on the address finds them.
TEST_F(LogManagerArchive, IPv6AddressesAreArchivedWhole)
{
    writeIpfwLog(logLine("Dec", 4, 10, 100, "[2001:db8::2]:40000", "[2001:db8::1]:22", "eth0") +
                 logLine("Dec", 4, 11, 200, "[fe80::1]", "[ff02::1]", "eth0", "ICMPv6:128.0") +
                 logLine("Dec", 4, 12, 300, "10.0.0.1:1", "10.0.0.2:2", "eth0"));
    ASSERT_TRUE(kw::runShowLogCommand(m_manager));
    ASSERT_TRUE(m_manager.openDatabase());
    // The brackets around an IPv6 address are dropped before storing.
    const auto rows = m_manager.fetchArchive(std::nullopt);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].at("src_host"), "2001:db8::2");
    EXPECT_EQ(rows[0].at("src_port"), "40000");
    EXPECT_EQ(rows[0].at("dst_host"), "2001:db8::1");
    EXPECT_EQ(rows[0].at("dst_port"), "22");
    EXPECT_EQ(rows[0].at("src_label"), "2001:db8::2\nPort 40000");
    EXPECT_EQ(rows[1].at("proto"), "ICMPv6:128.0");
    EXPECT_EQ(rows[1].at("src_host"), "fe80::1");
    EXPECT_EQ(rows[1].at("src_port"), "(null)");
    EXPECT_EQ(rows[1].at("dst_label"), "ff02::1\nPort N/A");
    EXPECT_EQ(rows[2].at("src_host"), "10.0.0.1");
    EXPECT_EQ(m_manager.fetchArchive(LogSearch::fromMenuTags(1, 0, "2001:db8::2")).size(), 1u);
    // Tags 1 and 5 mean src_host contains the text; "::" finds the two IPv6 sources and not the
    // IPv4 line.
    EXPECT_EQ(m_manager.fetchArchive(LogSearch::fromMenuTags(1, 5, "::")).size(), 2u);
    m_manager.closeDatabase();
}

TEST_F(LogManagerArchive, LineWithSingleQuotesIsArchivedIntact)
{
    // The interface and the source host hold quotes, a parenthesis and a semicolon. Both come back
    // intact, so the inserted text never breaks the statement.
    writeIpfwLog(logLine("Dec", 3, 10, 100, "10.0.0.1:1", "10.0.0.2:2", "it's'") +
                 logLine("Dec", 3, 11, 100, "x');DROP", "10.0.0.2:2", "en0"));
    ASSERT_TRUE(kw::runShowLogCommand(m_manager));
    ASSERT_TRUE(m_manager.openDatabase());
    const auto rows = m_manager.fetchArchive(std::nullopt);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("interface"), "it's'");
    EXPECT_EQ(rows[1].at("src_host"), "x');DROP");
    m_manager.closeDatabase();
}

TEST_F(LogManagerArchive, SearchTextIsBoundNeverPasted)
{
    writeIpfwLog(threeLines());
    ASSERT_TRUE(kw::runShowLogCommand(m_manager));
    ASSERT_TRUE(m_manager.openDatabase());
    struct Case {
        int columnTag;
        int operatorTag;
        const char* text;
        std::size_t rows;
    };
    // Each case gives a menu column tag, an operator tag, the typed text and the rows expected
    // among the three lines. The injection texts must match nothing. Tags outside the menu fall
    // back to rule_no equality.
    const Case cases[] = {
        { 1, 5, "10.0", 3 },                          // src_host LIKE '%10.0%'
        { 1, 6, ".2", 1 },                            // ends with
        { 6, 0, "100", 1 },                           // rule_no = '100'
        { 0, 2, "1500", 1 },                          // src_port > 1500
        { 3, 1, "10.0.0.9", 0 },                      // dst_host != ...
        { 5, 4, "2026-12-01", 3 },                    // begins with
        { 1, 0, "x' OR '1'='1", 0 },                  // cannot end the literal
        { 1, 0, "'; DROP TABLE log_archive; --", 0 }, // cannot add statements
        { 1, 5, "%", 3 },                             // typed wildcards keep working
        { 99, 99, "200", 1 },                         // unknown tags: rule_no =
    };
    for (const auto& c : cases) {
        const auto search = LogSearch::fromMenuTags(c.columnTag, c.operatorTag, c.text);
        ASSERT_TRUE(search);
        EXPECT_EQ(m_manager.fetchArchive(search).size(), c.rows) << search->displayText();
    }
    // Empty text yields no search at all.
    EXPECT_FALSE(LogSearch::fromMenuTags(1, 1, ""));
    EXPECT_EQ(m_manager.fetchArchive(std::nullopt).size(), 3u);
    EXPECT_EQ(LogSearch::fromMenuTags(1, 5, "10.0")->displayText(), "src_host LIKE '%10.0%'");

    // Column names are never bound, so a column that is not known is refused with
    // invalid_argument.
    LogSearch bad { "src_host; DROP TABLE log_archive", kw::LogSearchOperator::Equal, "x" };
    EXPECT_THROW(m_manager.fetchArchive(bad), std::invalid_argument);
    // The condition-text fetch refuses a second statement.
    EXPECT_THROW(m_manager.fetchArchiveForQuery(std::string("1; DROP TABLE log_archive")), SQLException);
    // An unterminated literal fails to prepare and surfaces as SQLException.
    EXPECT_THROW(m_manager.fetchArchiveForQuery(std::string("rule_no = '1")), SQLException);
    m_manager.closeDatabase();
    // The unchanged count shows that none of the attempts above removed rows.
    EXPECT_EQ(archiveCount(), 3);
}

// The LIKE searches matched without SQLite give what SQLite's LIKE gives, value by value: letters
// without case for ASCII only, values that are not ASCII or not even UTF-8, NUL inside a value,
// and texts LIKE would read otherwise (wildcards, letters beyond ASCII, NUL) left to SQLite.
TEST(PlainLikeMatch, AgreesWithSQLiteLike)
{
    using namespace std::string_literals;
    // With no path, open() gives a private temporary database, used here only to run SQLite's own
    // LIKE.
    SQLDatabase db;
    ASSERT_TRUE(db.open());
    ASSERT_TRUE(kw::PlainLikeMatch::agreesWith(db));
    const std::string values[] = {
        "10.0.1.5",
        "10.0.0.1",
        "192.168.1.10",
        "Host.Example.COM",
        "host.example.com",
        "fe80::1",
        "FE80::A1",
        "2001:db8::1",
        "",
        "(null)",
        "(NULL)",
        ".1",
        "1.",
        "x",
        "\xC3\xA9.1",
        "\xC3\x89XAMPLE",
        "\xE2\x84\xAA",
        "\x80.1",
        "\xC1\x81",
        "a\xC3",
        "abc\0.1"s,
        "\0.1"s,
        ".1\0x"s,
        "ab\0"s,
        "Ab\0cd"s,
        "%",
        "a_b",
        "A%B",
    };
    const std::string texts[] = {
        ".1", "1.", "host", "HOST",   "Example.com", "com", "fe80::", "::1",
        "a1", "",   "x",    "(null)", "ab",          "cd",  "10.0.",  "1.5",
    };
    const kw::LogSearchOperator operators[] = { kw::LogSearchOperator::BeginsWith, kw::LogSearchOperator::Contains,
                                                kw::LogSearchOperator::EndsWith };
    // Compares each value with the pattern the search would bind; the result column is the text
    // "1" on a match.
    SQLStatement like = db.prepare("SELECT ?1 LIKE ?2");
    for (const kw::LogSearchOperator op : operators) {
        for (const std::string& text : texts) {
            const LogSearch search { "src_host", op, text };
            const auto match = kw::PlainLikeMatch::of(search);
            ASSERT_TRUE(match) << search.displayText();
            const std::string pattern = search.boundValue();
            for (const std::string& value : values) {
                // Both bindings are cleared before each pair. Binding without a copy is enough
                // because value and pattern outlive the step.
                like.reset();
                like.bindText(1, value);
                like.bindText(2, pattern);
                ASSERT_TRUE(like.step());
                // The plain matcher and SQLite must agree on every value; a disagreement is
                // reported with the value and the pattern.
                EXPECT_EQ(match->matches(value), like.columnText(0) == std::optional<std::string_view>("1"))
                    << '"' << value << "\" LIKE '" << pattern << "'";
            }
        }
    }
    // Texts LIKE reads otherwise, and operators that are no LIKE, are not matched here.
    const LogSearch others[] = {
        { "src_host", kw::LogSearchOperator::Contains, "10%1" },
        { "src_host", kw::LogSearchOperator::Contains, "1_1" },
        { "src_host", kw::LogSearchOperator::BeginsWith, "\xC3\xA9" },
        { "src_host", kw::LogSearchOperator::EndsWith, "a\0b"s },
        { "src_host", kw::LogSearchOperator::Equal, "10.0.0.1" },
        { "src_host", kw::LogSearchOperator::NotEqual, "x" },
        { "dst_port", kw::LogSearchOperator::Greater, "10" },
        { "dst_port", kw::LogSearchOperator::Less, "10" },
    };
    // Patterns with wildcards, a first byte beyond ASCII or an inner NUL get no plain matcher, and
    // neither do operators other than the three LIKE forms.
    for (const LogSearch& search : others) {
        EXPECT_FALSE(kw::PlainLikeMatch::of(search)) << search.displayText();
    }
    // A connection whose LIKE minds case is not taken to agree (the function is replaced only
    // while no statement runs).
    like.reset();
    db.performQuery("PRAGMA case_sensitive_like = ON");
    // With LIKE now minding case, the plain matcher, which ignores ASCII case, must no longer be
    // taken to agree.
    EXPECT_FALSE(kw::PlainLikeMatch::agreesWith(db));
}

TEST_F(LogManagerArchive, DeleteTakesOnlyIntegerIds)
{
    // The IN list is built from integers, joined by a comma and a blank.
    EXPECT_EQ(KWLogManager::deleteStatementForIds({ 3, 7 }), "DELETE from log_archive where log_id IN (3, 7)");
    writeIpfwLog(threeLines());
    ASSERT_TRUE(kw::runShowLogCommand(m_manager));

    struct Case {
        Value ids;
        bool accepted;
    };
    // Each case has the wrong shape, or an element that is a real, a boolean, a non-digit string
    // or a negative number. Each must be refused both by logIdsFromValue and by the delete
    // command.
    const Case cases[] = {
        { Value("1"), false },
        { Value(Value::Array { Value::real(1.0) }), false },
        { Value(Value::Array { Value("1; DELETE FROM log_archive") }), false },
        { Value(Value::Array { Value("1"), Value("-2") }), false },
        { Value(Value::Array { Value::boolean(true) }), false },
        { Value(Value::Dictionary { { "1", Value("1") } }), false },
        { Value(Value::Array { Value::integer(1), Value("x") }), false },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KWLogManager::logIdsFromValue(c.ids).has_value(), c.accepted) << kw::valueToTextForm(c.ids);
        EXPECT_FALSE(kw::runDeleteLogCommand(c.ids, m_manager));
    }
    // All three rows survive the refused deletes.
    EXPECT_EQ(archiveCount(), 3);

    // An integer and a digit string are both accepted, so two of the three rows go.
    ASSERT_TRUE(kw::runDeleteLogCommand(Value(Value::Array { Value::integer(1), Value("3") }), m_manager));
    EXPECT_EQ(archiveCount(), 1);
    EXPECT_FALSE(m_manager.databaseIsOpen());
    // The command closed the archive, so a direct delete now fails and leaves the last row.
    EXPECT_FALSE(m_manager.deleteItemsWithIds(std::vector<std::int64_t> { 2 })); // archive closed
    EXPECT_EQ(archiveCount(), 1);
}

TEST_F(LogManagerArchive, ArchiveIsReadableByAllWritableByItsOwnerOnly)
{
    // A umask of 077 would make a new file 0600, so the 0644 checked below shows that the mode is
    // set explicitly. The umask is restored before any assertion can end the test.
    const mode_t old = ::umask(077);
    writeIpfwLog(threeLines());
    const bool ok = kw::runShowLogCommand(m_manager);
    ::umask(old);
    ASSERT_TRUE(ok);
    struct stat st {};
    ASSERT_EQ(::stat(archivePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::stat((m_root.path() + "/Library/Keepwall").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // An archive (and folder) left world-writable is taken back at the next open by root.
    ASSERT_EQ(::chmod(archivePath().c_str(), 0666), 0);
    ASSERT_EQ(::chmod((m_root.path() + "/Library/Keepwall").c_str(), 0777), 0);
    // The folder's mode is checked only when the test runs as root. The file's mode is checked
    // either way, because this process owns the file.
    const bool root = ::geteuid() == 0;
    ASSERT_TRUE(kw::runShowLogCommand(m_manager));
    ASSERT_EQ(::stat(archivePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    if (root) {
        ASSERT_EQ(::stat((m_root.path() + "/Library/Keepwall").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
}

TEST_F(LogManagerArchive, ArchiveThatIsNotRootsOneNamedFileIsRefusedUntouched)
{
    // What a user could plant while the archive folder was open to everyone: a hard link to
    // another file, or a file of their own.
    struct Case {
        const char* name;
        bool hardLink;
        bool otherOwner;
    };
    // Each case puts something at the archive path while the folder is writable by all: a hard
    // link to a private file, a file given to another uid, or both. Cases that need chown are
    // skipped without root.
    const Case cases[] = { { "hard link to another file", true, false },
                           { "file of another user", false, true },
                           { "hard link to a file of another user", true, true } };
    for (const auto& c : cases) {
        if (c.otherOwner && ::geteuid() != 0) {
            continue; // needs root to give a file away
        }
        // Each case starts from a fresh folder, so nothing left by the previous case carries over.
        std::filesystem::remove_all(m_root.path() + "/Library");
        std::filesystem::create_directories(m_root.path() + "/Library/Keepwall");
        ASSERT_EQ(::chmod((m_root.path() + "/Library/Keepwall").c_str(), 0777), 0);
        const std::string victim = m_root.path() + "/etc/master.passwd";
        m_root.writeFile("/etc/master.passwd", "root:*:0:0::0:0:System Administrator:/var/root:/bin/sh\n");
        ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
        if (c.otherOwner) {
            ASSERT_EQ(::chown(victim.c_str(), 65534, 65534), 0);
        }
        if (c.hardLink) {
            ASSERT_EQ(::link(victim.c_str(), archivePath().c_str()), 0);
        } else {
            ASSERT_EQ(::rename(victim.c_str(), archivePath().c_str()), 0);
        }
        // For a hard link, the bytes, owner and mode are checked through the other name, which
        // shares the file.
        const std::string target = c.hardLink ? victim : archivePath();
        struct stat before {};
        ASSERT_EQ(::stat(target.c_str(), &before), 0);
        const std::string bytes = readFile(target);

        std::vector<std::string> logged;
        kw::LogCapture capture([&](const std::string& l) { logged.push_back(l); });
        writeIpfwLog(threeLines());
        // showlog must fail, leave the database closed, log "not opened", and leave the target as
        // it was.
        EXPECT_FALSE(kw::runShowLogCommand(m_manager)) << c.name;
        EXPECT_FALSE(m_manager.databaseIsOpen()) << c.name;

        struct stat after {};
        ASSERT_EQ(::stat(target.c_str(), &after), 0);
        EXPECT_EQ(readFile(target), bytes) << c.name;
        EXPECT_EQ(after.st_uid, before.st_uid) << c.name;
        EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
        EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& l) {
            return l.find("not opened") != std::string::npos;
        })) << c.name;
        std::filesystem::remove(archivePath());
    }
}

TEST_F(LogManagerArchive, FutureDatedRowDoesNotBlockNewerEntries)
{
    // An archive row dated a year ahead, as an older reading under a wrong year wrote it.
    writeIpfwLog(threeLines());
    ASSERT_TRUE(kw::runShowLogCommand(m_manager));
    {
        SQLDatabase db(archivePath());
        ASSERT_TRUE(db.open());
        db.performQuery("UPDATE log_archive SET timestamp = '2027-12-01 00:05:00' WHERE rule_no = '300'");
    }
    writeIpfwLog(threeLines() + logLine("Dec", 14, 60, 400, "10.0.0.4:4000", "10.0.0.9:22"));
    ASSERT_TRUE(kw::runShowLogCommand(m_manager));
    EXPECT_EQ(archiveCount(), 4);
    ASSERT_TRUE(m_manager.openDatabase());
    // The newest timestamp reported is that of the added line, not that of the future-dated row,
    // and the count goes from 3 to 4.
    EXPECT_EQ(m_manager.maxArchiveTimestamp(), "2026-12-14 00:01:00");
    m_manager.closeDatabase();
}

TEST_F(LogManagerArchive, UserProcessReadsButCannotWrite)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to switch to an unprivileged user";
    }
    // The root folder is opened to others so that the unprivileged child can reach the archive at
    // all.
    ASSERT_EQ(::chmod(m_root.path().c_str(), 0755), 0);
    writeIpfwLog(threeLines());
    ASSERT_TRUE(kw::runShowLogCommand(m_manager));
    const std::string path = archivePath();

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int failures = 0;
        // Groups are dropped first, then the gid, then the uid, because after setuid the others
        // could no longer change. Status 100 means the switch itself failed.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(100);
        }
        {
            KWLogManager user;
            try {
                // Each failed check sets its own bit in the exit status, so a nonzero status names
                // the checks that failed.
                if (!user.openDatabase() || user.fetchArchive(std::nullopt).size() != 3) {
                    failures |= 1;
                }
                if (user.incorporateLogEntries()) {
                    failures |= 2;
                }
            } catch (...) {
                failures |= 4;
            }
        }
        {
            SQLDatabase db(path);
            // open() still succeeds, since SQLite falls back to read-only for a file it cannot
            // write; the DELETE must then raise.
            if (!db.open()) {
                failures |= 8;
            } else {
                try {
                    db.performQuery("DELETE FROM log_archive");
                    failures |= 16;
                } catch (const SQLException&) {
                }
            }
        }
        // A write open must fail, and fail with EACCES in particular.
        if (::open(path.c_str(), O_WRONLY) >= 0 || errno != EACCES) {
            failures |= 32;
        }
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(archiveCount(), 3);
}

TEST_F(LogManagerArchive, KillDuringIncorporationLeavesArchiveAsBefore)
{
    writeIpfwLog(threeLines());
    ASSERT_TRUE(kw::runShowLogCommand(m_manager));
    // A child incorporates 100000 new lines and is killed with SIGKILL once its rollback journal
    // appears, inside the transaction.
    constexpr long kNew = 100000;
    writeIpfwLog(threeLines() + newLines(kNew));

    int ready[2];
    // The pipe makes the parent wait until the child has reloaded and opened the database, so the
    // journal wait below covers only the incorporation.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(ready[0]);
        m_manager.reloadLogItems();
        if (!m_manager.openDatabase()) {
            ::_exit(2);
        }
        const char go = 'g';
        if (::write(ready[1], &go, 1) != 1) {
            ::_exit(3);
        }
        m_manager.incorporateLogEntries();
        ::_exit(0);
    }
    ::close(ready[1]);
    char go = 0;
    ASSERT_EQ(::read(ready[0], &go, 1), 1);
    ::close(ready[0]);
    const std::string journal = archivePath() + "-journal";
    // Polls up to 20000 times at 100 microseconds, two seconds in all. The extra 20 ms lets some
    // rows be written before the kill.
    for (int i = 0; i < 20000 && !std::filesystem::exists(journal); ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ASSERT_TRUE(std::filesystem::exists(journal)) << "the transaction never started";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that finished on its own proves nothing, so that case fails the test.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child finished before it was killed";

    // The killed transaction must leave exactly the three earlier rows.
    EXPECT_EQ(archiveCount(), 3);
    // The next "showlog" adds exactly what the killed one would have added.
    KWLogManager again;
    again.setClock([] { return kw::testing::localTime(2026, 12, 15); });
    ASSERT_TRUE(kw::runShowLogCommand(again));
    // A fresh manager must add every new line.
    EXPECT_EQ(archiveCount(), 3 + kNew);
}

TEST_F(LogManagerArchive, FullDiskLeavesArchiveAsBefore)
{
    writeIpfwLog(threeLines());
    ASSERT_TRUE(kw::runShowLogCommand(m_manager));
    writeIpfwLog(threeLines() + newLines(40000));
    const auto before = std::filesystem::file_size(archivePath());

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        m_manager.reloadLogItems();
        // No file of this process may grow past a few pages: the disk is "full".
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit { static_cast<rlim_t>(before + 8192), static_cast<rlim_t>(before + 8192) };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            // Exit 0 means the insert threw SQLITE_FULL or SQLITE_IOERR. Exit 1 means it
            // completed, 3 means another SQLite code, and 4 means another exception.
            kw::runShowLogCommand(m_manager);
        } catch (const SQLException& e) {
            ::_exit(e.code() == 13 /* full */ || e.code() == 10 /* I/O error */ ? 0 : 3);
        } catch (...) {
            ::_exit(4);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the archive grew although the disk was full";

    EXPECT_EQ(archiveCount(), 3);
    SQLDatabase db(archivePath());
    ASSERT_TRUE(db.open());
    // The archive must still hold three rows and pass the integrity check, and a run without the
    // limit then adds all 40000 lines.
    EXPECT_EQ(db.performQuery("PRAGMA integrity_check")->rowAtIndex(0)->stringForColumnAtIndex(0), "ok");
    db.close();
    ASSERT_TRUE(kw::runShowLogCommand(m_manager));
    EXPECT_EQ(archiveCount(), 3 + 40000);
}

TEST_F(LogManagerArchive, ForeignFilesAreReportedAndLeftUntouched)
{
    struct Case {
        const char* name;
        std::string setupSql; // empty: raw bytes below
        std::string bytes;
        const char* message;
    };
    // Four files at the archive path that are not this archive: plain text, an SQLite 2 header, a
    // database with another table, and a log_archive table with other columns.
    const Case cases[] = {
        { "garbage", "", std::string("this is not a database at all, just some text\n") + std::string(5000, 'x'),
          "is not a usable database" },
        { "old format", "", std::string("** This file contains an SQLite 2.1 database **") + std::string(2000, '\0'),
          "SQLite 2" },
        { "foreign schema", "CREATE TABLE people (name TEXT)", "", "holds another database" },
        { "other columns", "CREATE TABLE log_archive (a, b)", "", "other columns" },
    };
    for (const auto& c : cases) {
        std::filesystem::create_directories(m_root.path() + "/Library/Keepwall");
        std::filesystem::remove(archivePath());
        if (c.setupSql.empty()) {
            m_root.writeFile(KWLogManager::kLogDBPath, c.bytes);
        } else {
            SQLDatabase db(archivePath());
            ASSERT_TRUE(db.open());
            db.performQuery(c.setupSql);
        }
        const std::string before = readFile(archivePath());
        try {
            // openDatabase must throw LogArchiveError whose text names the problem, and stay
            // closed.
            m_manager.openDatabase();
            ADD_FAILURE() << c.name << ": opened";
        } catch (const kw::LogArchiveError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
        EXPECT_FALSE(m_manager.databaseIsOpen()) << c.name;
        // The byte comparison shows that the file was neither repaired nor recreated.
        EXPECT_EQ(readFile(archivePath()), before) << c.name;
    }
}

TEST_F(LogManagerArchive, SymlinkedArchiveIsNotOpened)
{
    std::filesystem::create_directories(m_root.path() + "/Library/Keepwall");
    m_root.writeFile("/etc/elsewhere", "precious");
    ASSERT_EQ(::symlink((m_root.path() + "/etc/elsewhere").c_str(), archivePath().c_str()), 0);
    // A symbolic link at the archive path is not opened, and the file it points to keeps its
    // content.
    EXPECT_FALSE(m_manager.openDatabase());
    EXPECT_EQ(readFile(m_root.path() + "/etc/elsewhere"), "precious");
}

TEST_F(LogManagerArchive, FolderThatCannotBeMadeRaises)
{
    // A plain file where the folder must go makes folder creation fail. The error is
    // invalid_argument, and its message gives the folder path relative to the root.
    m_root.writeFile("/Library", "a file where the folder should be");
    try {
        m_manager.openDatabase();
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unable to create folder at /Library/Keepwall");
    }
}

TEST_F(LogManagerArchive, ReloadReadsTheLogOfTheRelease)
{
    std::vector<std::string> logged;
    kw::LogCapture capture([&](const std::string& l) { logged.push_back(l); });
    auto saw = [&](const std::string& line) { return std::find(logged.begin(), logged.end(), line) != logged.end(); };

    writeIpfwLog(threeLines());
    m_root.writeFile("/var/log/system.log",
                     "Dec  1 00:00:01 host syslogd: restart\n" + logLine("Dec", 1, 5, 10, "1.1.1.1:1", "2.2.2.2:2") +
                         "Dec  1 00:00:09 host app: ipfw: 1 Deny TCP 1.1.1.1:1 2.2.2.2:2 in via en0\n");
    m_manager.reloadLogItems();
    // By default the ipfw log is read, and all three of its lines count.
    EXPECT_EQ(m_manager.logItemCount(), 3u);

    kw::setReleaseFlags(743.0); // 10.3: the system log, firewall lines only
    m_manager.reloadLogItems();
    // After setReleaseFlags(743.0), only the rule-10 firewall line of the system log counts. The
    // app line with rule 1 is not counted, even though it contains "ipfw:".
    ASSERT_EQ(m_manager.logItemCount(), 1u);
    EXPECT_EQ(m_manager.currentLogItems()[0].ruleNo, "10");

    logged.clear();
    m_root.writeFile("/var/log/system.log", "Dec  1 00:00:01 host syslogd: restart\n");
    m_manager.reloadLogItems();
    EXPECT_TRUE(saw("Error 1 reading log file")); // as grep reports finding nothing
    EXPECT_TRUE(saw("Found 0 log entries"));

    logged.clear();
    std::filesystem::remove(m_root.path() + "/var/log/system.log");
    m_manager.reloadLogItems();
    // A missing system log is reported as error 2 and an empty one as error 1.
    EXPECT_TRUE(saw("Error 2 reading log file"));

    kw::setReleaseFlags(824.0);
    logged.clear();
    std::filesystem::remove(m_root.path() + "/var/log/ipfw.log");
    m_manager.reloadLogItems();
    // With 824.0, a missing ipfw log is reported as error 1 and yields no items.
    EXPECT_TRUE(saw("Error 1 reading log file"));
    EXPECT_EQ(m_manager.logItemCount(), 0u);
}

TEST_F(LogManagerArchive, ALogThatIsNoRegularFileIsReportedNotRead)
{
    std::vector<std::string> logged;
    kw::LogCapture capture([&](const std::string& l) { logged.push_back(l); });
    const std::string log = m_root.path() + "/var/log/ipfw.log";
    std::filesystem::create_directories(m_root.path() + "/var/log");
    struct Case {
        const char* what;
        std::function<bool()> make;
    };
    // A FIFO, a link to a device and a folder at the log path must each be reported as not a
    // regular file and read as no items.
    const Case cases[] = {
        // With no writer a blocking open of a FIFO would never return.
        { "fifo", [&] { return ::mkfifo(log.c_str(), 0644) == 0; } },
        // A link to an endless device would be read without end.
        { "device", [&] { return ::symlink("/dev/zero", log.c_str()) == 0; } },
        { "folder", [&] { return ::mkdir(log.c_str(), 0755) == 0; } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(log);
        ASSERT_TRUE(c.make());
        logged.clear();
        m_manager.reloadLogItems();
        EXPECT_EQ(m_manager.logItemCount(), 0u);
        EXPECT_NE(std::find(logged.begin(), logged.end(), log + ": not a regular file"), logged.end());
        EXPECT_NE(std::find(logged.begin(), logged.end(), "Error 1 reading log file"), logged.end());
    }
}

TEST_F(LogManagerArchive, CurrentLogDatabaseHoldsExactlyTheLastReading)
{
    writeIpfwLog(threeLines());
    m_manager.reloadLogItems();
    ASSERT_TRUE(m_manager.incorporateLogEntriesIntoTempDB());
    // Incorporating twice into the temporary database still leaves three rows.
    ASSERT_TRUE(m_manager.incorporateLogEntriesIntoTempDB());
    EXPECT_EQ(m_manager.fetchCurrentForQuery(std::nullopt).size(), 3u);
    EXPECT_EQ(m_manager.fetchCurrentForQuery(std::string("rule_no='100'")).size(), 1u);
    EXPECT_EQ(m_manager.fetchCurrent(LogSearch::fromMenuTags(6, 0, "200")).size(), 1u);

    m_manager.parseLogData(logLine("Dec", 4, 1, 5, "1.1.1.1:1", "2.2.2.2:2"));
    // A new parse replaces the current rows rather than adding to them.
    ASSERT_TRUE(m_manager.incorporateLogEntriesIntoTempDB());
    const auto rows = m_manager.fetchCurrentForQuery(std::nullopt);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("rule_no"), "5");
    EXPECT_FALSE(std::filesystem::exists(archivePath())); // the current log never touches the archive
}

TEST_F(LogManagerArchive, HugeLogIsReadInBoundedMemory)
{
    // A valid line, 256 MiB of NUL bytes without a line feed (sparse, so cheap to make),
    // and another valid line.
    const std::string first = logLine("Dec", 1, 1, 1, "1.1.1.1:1", "2.2.2.2:2");
    const std::string last = logLine("Dec", 1, 2, 2, "1.1.1.1:1", "2.2.2.2:2");
    writeIpfwLog(first);
    const std::string path = m_root.path() + "/var/log/ipfw.log";
    // 256 MiB of NUL bytes with no line feed lies between the two lines. The gap is a hole written
    // by pwrite past the end.
    constexpr off_t kGap = off_t(256) << 20;
    {
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const std::string tail = "\n" + last;
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(first.size()) + kGap),
                  static_cast<ssize_t>(tail.size()));
        ::close(fd);
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Running in a child limits the peak-memory reading to this one reload. Both lines must be
    // found, and maxrss may grow by at most 64 * 1024 units.
    if (pid == 0) {
        rusage before {};
        ::getrusage(RUSAGE_SELF, &before);
        m_manager.reloadLogItems();
        rusage after {};
        ::getrusage(RUSAGE_SELF, &after);
        const long grownKiB = after.ru_maxrss - before.ru_maxrss;
        ::_exit(m_manager.logItemCount() != 2 ? 1 : (grownKiB > 64 * 1024 ? 2 : 0));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong items, 2: memory grew with the file";
}

TEST_F(LogManagerArchive, LargeReadingIsSpooledAndKeptInOrder)
{
    // The last line, i = 119999, lands at second 119999 - 86400 = 33599 of the second day, which
    // is 09:19:59.
    constexpr long kLines = 120000; // more than the in-memory part of the spool holds
    const std::string text = newLines(kLines);
    m_manager.parseLogData(text);
    ASSERT_EQ(m_manager.logItemCount(), static_cast<std::size_t>(kLines));
    const auto items = m_manager.currentLogItems();
    ASSERT_EQ(items.size(), static_cast<std::size_t>(kLines));
    EXPECT_EQ(items.front().timestamp, "2026-12-02 00:00:00");
    EXPECT_EQ(items.back().timestamp, "2026-12-03 09:19:59");
    for (std::size_t i = 1; i < items.size(); ++i) {
        // Items must come back in strictly increasing timestamp order across the spooled part.
        ASSERT_LT(items[i - 1].timestamp, items[i].timestamp) << i;
    }
}

} // namespace

namespace {

// Every row of the archive, every column, in log_id order, after the statements of its table
// and indexes, and what an index-only read of each index gives.
std::vector<std::vector<std::string>> archiveRows(const std::string& path)
{
    SQLDatabase db(path);
    // EXPECT is used instead of ASSERT because ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(db.openReadOnly());
    EXPECT_EQ(db.performQuery("PRAGMA integrity_check")->rowAtIndex(0)->stringForColumnAtIndex(0), "ok");
    std::vector<std::vector<std::string>> rows;
    // Schema rows come first, sorted by name. The sql column is NULL for automatic indexes and
    // reads as empty here.
    auto schema = db.prepare("SELECT type, name, sql FROM sqlite_master ORDER BY name", {});
    while (schema.step()) {
        rows.push_back({ std::string(*schema.columnText(0)), std::string(*schema.columnText(1)),
                         std::string(schema.columnText(2).value_or("")) });
    }
    for (const char* column : { "timestamp", "rule_no", "src_host" }) {
        // INDEXED BY forces each named index, so a missing index fails the prepare and a damaged
        // one can give another log_id order. Each index adds one row of log_ids.
        auto indexed = db.prepare(std::string("SELECT ") + column + ", log_id FROM log_archive INDEXED BY log_archive_" +
                                      column + " ORDER BY " + column + ", log_id",
                                  {});
        std::vector<std::string> order;
        while (indexed.step()) {
            order.emplace_back(*indexed.columnText(1));
        }
        rows.push_back(std::move(order));
    }
    auto statement = db.prepare("SELECT * FROM log_archive ORDER BY log_id", {});
    while (statement.step()) {
        std::vector<std::string> row;
        for (int c = 0; c < statement.columnCount(); ++c) {
            // NULL columns read as "<NULL>" so that they differ from empty text.
            row.emplace_back(statement.columnText(c).value_or("<NULL>"));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace

// "showlog" adds the items as they are parsed; what it adds is what reading every item first
// and adding them after added, row for row: full batches and a rest, repeats, ports missing,
// several-word actions, and a second reading of which only the newer lines count.
TEST_F(LogManagerArchive, ShowlogAsItParsesAddsTheSameRowsAsReadingFirst)
{
    // Besides ordinary lines, the first reading has a Divert line with a several-word action, a
    // line saying it repeated 70 times, and an ICMP line without ports.
    const std::string first = threeLines() + newLines(1000) +
                              "Dec 14 10:00:00 host kernel: ipfw: 500 Divert 8668 TCP 10.0.0.5:5 10.0.0.6:6 in via en0\n"
                              "Dec 14 10:00:00 host last message repeated 70 times\n" +
                              logLine("Dec", 14, 36001, 600, "10.0.0.7", "10.0.0.8", "en1", "ICMP:3.1");
    // The second reading adds a line in the newest second, which is skipped, and two later lines.
    const std::string second =
        first + logLine("Dec", 14, 36001, 601, "10.0.0.7:1", "10.0.0.8:2") + // the newest second again: passed over
        logLine("Dec", 14, 36002, 602, "10.0.0.7:1", "10.0.0.8:2") +
        logLine("Dec", 14, 40000, 603, "10.0.0.9:1", "10.0.0.8:2");
    struct Path {
        const char* name;
        std::function<void()> run;
    };
    // Three ways of filling the archive: one insertArchiveRow per item inside a single
    // transaction, incorporateLogEntries in batches, and showlog adding as it parses.
    const Path paths[] = {
        { "every item read first, then added one row to a statement",
          [this] {
              m_manager.reloadLogItems();
              ASSERT_TRUE(m_manager.openDatabase());
              const auto newest = m_manager.maxArchiveTimestamp();
              m_manager.closeDatabase();
              SQLDatabase db(archivePath());
              ASSERT_TRUE(db.open());
              db.performQuery("BEGIN");
              for (const auto& item : m_manager.currentLogItems()) {
                  // Only items strictly newer than the newest archived second are inserted, the
                  // same rule the other paths follow.
                  if (!newest || item.timestamp > *newest) {
                      m_manager.insertArchiveRow(item, db);
                  }
              }
              db.performQuery("COMMIT");
          } },
        { "every item read first, then added in batches",
          [this] {
              m_manager.reloadLogItems();
              ASSERT_TRUE(m_manager.openDatabase());
              ASSERT_TRUE(m_manager.incorporateLogEntries());
              m_manager.closeDatabase();
          } },
        { "added as parsed (showlog)", [this] { ASSERT_TRUE(kw::runShowLogCommand(m_manager)); } },
    };
    std::vector<std::vector<std::string>> results[std::size(paths)];
    for (std::size_t p = 0; p < std::size(paths); ++p) {
        // Each path starts with no archive file, so its snapshot reflects only its own work over
        // both readings.
        std::filesystem::remove(archivePath());
        writeIpfwLog(first);
        paths[p].run();
        writeIpfwLog(second);
        paths[p].run();
        results[p] = archiveRows(archivePath());
    }
    // 4 schema entries, 3 index orders, then 3 + 1000 lines, 71 rows for the Divert line with its
    // 70 repeats, 1 ICMP line and 2 lines from the second reading.
    EXPECT_EQ(results[0].size(), 4u + 3u + 3u + 1000u + 71u + 1u + 2u); // schema, indexes, rows
    for (std::size_t p = 1; p < std::size(paths); ++p) {
        EXPECT_EQ(results[p], results[0]) << paths[p].name;
    }
}
