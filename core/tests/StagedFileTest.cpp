#include "base/AtomicFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class StagedFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "kw-staged-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_path = (m_dir / "table").string();
        ASSERT_TRUE(kw::writeFileAtomically(m_path, "old\n", 0644));
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::string content() const
    {
        std::string text;
        EXPECT_TRUE(kw::readFile(m_path, text));
        return text;
    }
    std::size_t files() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(m_dir), {})); }

    fs::path m_dir;
    std::string m_path;
};

// A staged file replaces the old one only when placed; one never placed leaves no trace.
TEST_F(StagedFileTest, ReplacesTheFileOnlyWhenPlaced)
{
    for (const bool durable : { true, false }) {
        SCOPED_TRACE(durable ? "flushed" : "cached");
        {
            kw::StagedFile file(m_path, 0600, durable);
            ASSERT_TRUE(file.stage("new\n"));
            EXPECT_EQ(content(), "old\n") << "staged, not yet placed";
            EXPECT_EQ(files(), 2u);
        }
        EXPECT_EQ(content(), "old\n");
        EXPECT_EQ(files(), 1u) << "the staged file is removed when it is not placed";

        kw::StagedFile file(m_path, 0600, durable);
        ASSERT_TRUE(file.stage("first\n"));
        ASSERT_TRUE(file.stage("new\n")) << "staging again replaces what was staged";
        ASSERT_TRUE(file.place());
        EXPECT_EQ(content(), "new\n");
        EXPECT_EQ(files(), 1u);
        EXPECT_EQ(fs::status(m_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_FALSE(file.place()) << "nothing left to place";
        ASSERT_TRUE(kw::writeFileAtomically(m_path, "old\n", 0644));
    }
}

// Placed keeping the file it replaces: the new file is in place at once, the old one waits under a
// hidden name beside it, for its owner or the stale-file sweep to remove.
TEST_F(StagedFileTest, KeepsTheReplacedFileForLater)
{
    for (const bool durable : { true, false }) {
        SCOPED_TRACE(durable ? "flushed" : "cached");
        kw::StagedFile file(m_path, 0644, durable);
        ASSERT_TRUE(file.stage("new\n"));
        std::string replaced = "anything";
        ASSERT_TRUE(file.place(replaced));
        EXPECT_EQ(content(), "new\n");
        ASSERT_FALSE(replaced.empty());
        EXPECT_EQ(fs::path(replaced).parent_path(), m_dir);
        EXPECT_EQ(fs::path(replaced).filename().string().rfind(".table.", 0), 0u) << replaced;
        std::string old;
        ASSERT_TRUE(kw::readFile(replaced, old));
        EXPECT_EQ(old, "old\n");
        kw::removeStaleTemporaryFiles(m_path);
        EXPECT_FALSE(fs::exists(replaced));
        EXPECT_EQ(files(), 1u);
        ASSERT_TRUE(kw::writeFileAtomically(m_path, "old\n", 0644));
    }

    // Nothing to replace: nothing kept.
    fs::remove(m_path);
    kw::StagedFile fresh(m_path, 0644);
    ASSERT_TRUE(fresh.stage("new\n"));
    std::string replaced = "anything";
    ASSERT_TRUE(fresh.place(replaced));
    EXPECT_TRUE(replaced.empty());
    EXPECT_EQ(content(), "new\n");

    // A folder in the way is never moved aside: the file is not placed, as with a plain rename.
    fs::remove(m_path);
    fs::create_directory(m_path);
    kw::StagedFile blocked(m_path, 0644);
    ASSERT_TRUE(blocked.stage("new\n"));
    EXPECT_FALSE(blocked.place(replaced));
    EXPECT_TRUE(fs::is_directory(m_path));
    EXPECT_EQ(files(), 1u);
}

// A staged file's identity is the placed file's, as a reader finds it, until the file is
// written again; its data synced ahead, placing it only renames it.
TEST_F(StagedFileTest, KeepsItsIdentityWhenPlaced)
{
    kw::StagedFile file(m_path, 0644);
    kw::FileIdentity staged;
    EXPECT_FALSE(file.identity(staged)) << "nothing staged";
    ASSERT_TRUE(file.stage("new\n"));
    ASSERT_TRUE(file.identity(staged));
    EXPECT_TRUE(file.sync());
    EXPECT_TRUE(file.sync()) << "syncing again costs nothing";
    ASSERT_TRUE(file.place());
    EXPECT_EQ(content(), "new\n");

    kw::FileBytes placed;
    ASSERT_TRUE(placed.open(m_path));
    EXPECT_EQ(placed.identity(), staged);
    EXPECT_NE(staged.inode, 0u);

    ASSERT_TRUE(kw::writeFileAtomically(m_path, "new\n", 0644));
    kw::FileBytes rewritten;
    ASSERT_TRUE(rewritten.open(m_path));
    EXPECT_NE(rewritten.identity(), staged) << "the same bytes written anew are another file";
}

// A file that cannot be staged changes nothing and cannot be placed.
TEST_F(StagedFileTest, FailureLeavesTheOldFile)
{
    kw::StagedFile file((m_dir / "missing" / "table").string(), 0644);
    EXPECT_FALSE(file.stage("new\n"));
    EXPECT_FALSE(file.place());
    EXPECT_EQ(content(), "old\n");
}

// A socket whose peer has gone: sendAll says so, and the process goes on (the default action of
// the signal a write would raise ends it).
TEST(SendAll, APeerThatHasGoneIsAnErrorNotASignal)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_TRUE(kw::sendAll(pair[0], "to a reader\n"));
    ::close(pair[1]);
    errno = 0;
    EXPECT_FALSE(kw::sendAll(pair[0], "to nobody\n"));
    EXPECT_EQ(errno, EPIPE);
    ::close(pair[0]);
}

} // namespace
