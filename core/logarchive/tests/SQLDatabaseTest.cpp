/*
 * Exercises SQLDatabase through its public calls: query results read back as text, NULL and name
 * lookups, row enumeration, SQLite errors, bound parameters, quote escaping, and opening, closing
 * and file handling. The fixture opens a private database and fills table t before each test.
 * Results are read through rowAtIndex and the row accessors, or walked with rowEnumerator.
 * Lower-level tests use prepare, step and the column readers.
 */
#include "logarchive/SQLDatabase.h"

#include "TempRoot.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>

using kw::SQLDatabase;
using kw::SQLException;

namespace {

// Each fixture test starts with table t holding exactly (1, 'a', NULL) and (2, 'b', 'x'), with ids
// assigned by the integer primary key.
class SQLDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // If open fails, the assertion ends the test here, before any query runs against a closed
        // database.
        ASSERT_TRUE(m_db.open());
        m_db.performQuery("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, note TEXT)");
        m_db.performQuery("INSERT INTO t (name, note) VALUES ('a', NULL)");
        m_db.performQuery("INSERT INTO t (name, note) VALUES ('b', 'x')");
    }
    SQLDatabase m_db; // private temporary database
};

TEST_F(SQLDatabaseTest, WholeTableResultWithNamesAndValuesAsText)
{
    const auto result = m_db.performQuery("SELECT id, name, note FROM t ORDER BY id");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->rowCount(), 2);
    EXPECT_EQ(result->columnCount(), 3);
    // ORDER BY id makes index 1 the row with id 2, name 'b'.
    const auto row = result->rowAtIndex(1);
    ASSERT_TRUE(row && row->valid());
    EXPECT_EQ(row->nameOfColumnAtIndex(0), "id");
    EXPECT_EQ(row->stringForColumnAtIndex(0), "2"); // integers come back as text
    EXPECT_EQ(row->stringForColumn("note"), "x");
    EXPECT_EQ(row->stringForColumnNoCopy("name"), "b");
    // description joins every column's text with " | " in column order.
    EXPECT_EQ(row->description(), "2 | b | x");
    // Row indices outside 0 to rowCount minus one give no row, on either side.
    EXPECT_FALSE(result->rowAtIndex(2));
    EXPECT_FALSE(result->rowAtIndex(-1));
    EXPECT_FALSE(row->stringForColumnAtIndex(3));
    EXPECT_FALSE(row->nameOfColumnAtIndex(3));
    EXPECT_FALSE(row->nameOfColumnAtIndex(-1));
}

TEST_F(SQLDatabaseTest, NullIsAbsentAndNamesAreCaseSensitive)
{
    const auto result = m_db.performQuery("SELECT id, name, note FROM t WHERE name = 'a'");
    const auto row = result->rowAtIndex(0);
    ASSERT_TRUE(row);
    // Row 'a' has a NULL note, which comes back absent rather than as empty text, from both the
    // copying and the no-copy accessor.
    EXPECT_FALSE(row->stringForColumnAtIndex(2));
    EXPECT_FALSE(row->stringForColumnAtIndexNoCopy(2));
    EXPECT_FALSE(row->stringForColumn("note"));
    // "NAME" differs from the column "name" only in case and still finds nothing.
    EXPECT_FALSE(row->stringForColumn("NAME"));
    EXPECT_FALSE(row->stringForColumn("missing"));
    // In description, an absent value is printed as "(null)".
    EXPECT_EQ(row->description(), "1 | a | (null)");
}

TEST_F(SQLDatabaseTest, EmptyResultKeepsColumnsAndEnumeratorEndsAtOnce)
{
    // WHERE 0 matches no row, yet the column count still comes from the statement.
    const auto result = m_db.performQuery("SELECT id, name FROM t WHERE 0");
    EXPECT_EQ(result->rowCount(), 0);
    EXPECT_EQ(result->columnCount(), 2);
    EXPECT_FALSE(result->rowAtIndex(0));
    auto e = result->rowEnumerator();
    EXPECT_FALSE(e.nextObject());
}

TEST_F(SQLDatabaseTest, EnumeratorWalksRowsInOrderAndKeepsResultAlive)
{
    // The result returned by performQuery is a temporary, so the enumerator must hold it for the
    // rows to stay valid.
    auto e = m_db.performQuery("SELECT name FROM t ORDER BY id")->rowEnumerator();
    std::string names;
    while (auto row = e.nextObject()) {
        names += *row->stringForColumnAtIndex(0);
    }
    EXPECT_EQ(names, "ab");
    // Once past the last row, nextObject keeps answering none.
    EXPECT_FALSE(e.nextObject());
}

TEST_F(SQLDatabaseTest, SyntaxErrorRaisesSQLiteErrorWithCodeAndMessage)
{
    try {
        m_db.performQuery("SELEC * FROM t");
        FAIL() << "no exception";
    } catch (const SQLException& e) {
        EXPECT_EQ(e.code(), 1);
        // The message is "SQLite error", the code, a colon with no space, then SQLite's own text.
        EXPECT_STREQ(e.what(), "SQLite error 1:near \"SELEC\": syntax error");
    }
}

TEST_F(SQLDatabaseTest, SecondStatementIsRefused)
{
    EXPECT_THROW(m_db.performQuery("SELECT * FROM t; DELETE FROM t"), SQLException);
    // The count of 2 shows that the DELETE after the semicolon never ran.
    EXPECT_EQ(m_db.performQuery("SELECT count(*) FROM t")->rowAtIndex(0)->stringForColumnAtIndex(0), "2");
    // Trailing semicolons, blanks and comments are not statements.
    EXPECT_NO_THROW(m_db.performQuery("SELECT 1; -- done\n "));
}

TEST_F(SQLDatabaseTest, BoundValuesCarryQuotesIntact)
{
    // Holds quotes, a semicolon and a comment marker; bound as a parameter, the whole text stays
    // data.
    const std::string tricky = "O'Brien'); DROP TABLE t; --";
    // std::nullopt binds SQL NULL for the note.
    m_db.performQuery("INSERT INTO t (name, note) VALUES (?, ?)", { tricky, std::nullopt });
    const auto result = m_db.performQuery("SELECT note FROM t WHERE name = ?", { tricky });
    ASSERT_EQ(result->rowCount(), 1);
    EXPECT_FALSE(result->rowAtIndex(0)->stringForColumnAtIndex(0));
    // A count of 3 shows that table t survived and that the insert added one row.
    EXPECT_EQ(m_db.performQuery("SELECT count(*) FROM t")->rowAtIndex(0)->stringForColumnAtIndex(0), "3");
}

TEST(SQLDatabaseQuoting, PrepareStringForQueryDoublesQuotes)
{
    struct Row {
        const char* in;
        const char* out;
    };
    // Every single quote is doubled, other text is unchanged, and empty input stays empty.
    const Row rows[] = {
        { "plain", "plain" }, { "it's", "it''s" }, { "'a'", "''a''" }, { "''", "''''" }, { "", "" },
    };
    for (const auto& r : rows) {
        EXPECT_EQ(SQLDatabase::prepareStringForQuery(r.in), r.out) << r.in;
    }
    SQLDatabase db;
    ASSERT_TRUE(db.open());
    // Wrapped in quotes, the escaped text reads back as one literal equal to the input, not as an
    // OR condition.
    const std::string literal = "'" + SQLDatabase::prepareStringForQuery("x' OR '1'='1") + "'";
    EXPECT_EQ(db.performQuery("SELECT " + literal)->rowAtIndex(0)->stringForColumnAtIndex(0), "x' OR '1'='1");
}

TEST(SQLDatabaseLifecycle, QueriesBeforeOpenAndAfterCloseGiveNone)
{
    SQLDatabase db;
    // Before open, both query calls return nullptr instead of throwing.
    EXPECT_EQ(db.performQuery("SELECT 1"), nullptr);
    EXPECT_EQ(db.performQueryWithFormat("SELECT %d", 1), nullptr);
    ASSERT_TRUE(db.open());
    EXPECT_EQ(db.performQueryWithFormat("SELECT %d", 7)->rowAtIndex(0)->stringForColumnAtIndex(0), "7");
    EXPECT_EQ(db.performQueryWithFormat(nullptr), nullptr);
    db.close();
    EXPECT_EQ(db.performQuery("SELECT 1"), nullptr);
}

TEST(SQLDatabaseLifecycle, NewFileIsNotWorldWritableWhateverTheUmask)
{
    kw::testing::TempRoot root;
    const std::string path = root.path() + "/x.db";
    // The umask is cleared and then restored before the assertion, so a failed open cannot leave
    // the process with umask 0.
    const mode_t old = ::umask(0);
    auto db = SQLDatabase::databaseWithFile(path);
    const bool opened = db->open();
    ::umask(old);
    ASSERT_TRUE(opened);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits and keeps the permission and special bits.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(SQLDatabaseLifecycle, OpenFailsForMissingFolderAndSymlink)
{
    kw::testing::TempRoot root;
    SQLDatabase missing(root.path() + "/no/such/folder/x.db");
    // open does not create missing folders.
    EXPECT_FALSE(missing.open());
    EXPECT_EQ(missing.performQuery("SELECT 1"), nullptr);

    // The link points at a file that does not exist, and open must refuse to follow it.
    ASSERT_EQ(::symlink((root.path() + "/target.db").c_str(), (root.path() + "/link.db").c_str()), 0);
    SQLDatabase link(root.path() + "/link.db");
    EXPECT_FALSE(link.open());
}

// Integers are read as numbers; every other value (a text that reads as a number included, as
// a missing port's "(null)" or a real) is none.
TEST_F(SQLDatabaseTest, ColumnIntegerReadsOnlyIntegers)
{
    auto statement = m_db.prepare("SELECT 80, -7, '80', '(null)', NULL, 2.5, 9223372036854775807");
    // step moves to the single result row, and columns are read only after it returns true.
    ASSERT_TRUE(statement.step());
    const std::optional<std::int64_t> expected[] = { 80, -7, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                     INT64_MAX };
    for (int column = 0; column < 7; ++column) {
        EXPECT_EQ(statement.columnInteger(column), expected[column]) << "column " << column;
    }
    // Reading a column as an integer leaves its text as it was.
    EXPECT_EQ(statement.columnText(0), "80");
}

// A connection for one thread reads the file like any read-only one and writes nothing; without
// a file there is nothing to open.
TEST(SQLDatabaseLifecycle, ReadOnlyConnectionForOneThread)
{
    kw::testing::TempRoot root;
    const std::string path = root.path() + "/x.db";
    {
        SQLDatabase writer(path);
        ASSERT_TRUE(writer.open());
        writer.performQuery("CREATE TABLE t (n INTEGER)");
        writer.performQuery("INSERT INTO t VALUES (42)");
    }
    SQLDatabase reader(path);
    ASSERT_TRUE(reader.openReadOnlyForOneThread());
    EXPECT_TRUE(reader.isReadOnly());
    auto statement = reader.prepare("SELECT n FROM t");
    ASSERT_TRUE(statement.step());
    EXPECT_EQ(statement.columnInteger(0), 42);
    // A write through the read-only connection throws instead of changing the file.
    EXPECT_THROW(reader.performQuery("INSERT INTO t VALUES (1)"), SQLException);

    SQLDatabase none;
    EXPECT_FALSE(none.openReadOnlyForOneThread());
    SQLDatabase missing(root.path() + "/missing.db");
    // A missing file is not created by a read-only open.
    EXPECT_FALSE(missing.openReadOnlyForOneThread());
}

} // namespace
