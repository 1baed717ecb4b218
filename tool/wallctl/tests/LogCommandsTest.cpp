/*
 * These tests check that showlog copies the firewall log into the archive database only once, that
 * delete-log removes the rows whose ids a config server hands it and then posts a changed
 * notification, and that an unreadable log gives exit status 2. SetUp writes a three-line log into
 * a fresh root. archiveRows reads the whole archive back through KWLogManager between runs of the
 * built tool. The tool always runs as root in a separate process, so each check reads only what
 * that run left in the database or posted.
 */
#include "RunProgram.h"
#include "TempRoot.h"
#include "base/DistributedNotificationCenter.h"
#include "logarchive/KWLogManager.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

using kw::Value;
using kw::testing::runAsRoot;

namespace {

class LogCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root.writeFile("/var/log/ipfw.log",
                         "Jan  2 10:00:01 host kernel: ipfw: 2000 Deny TCP 10.0.0.5:1234 10.0.0.1:22 in via en0\n"
                         "Jan  2 10:00:02 host kernel: ipfw: 2010 Accept UDP 10.0.0.6:53 10.0.0.1:5353 in via en0\n"
                         "Jan  2 10:00:03 host kernel: ipfw: 65535 Deny ICMP:8.0 10.0.0.7 10.0.0.1 in via en1\n");
    }

    // Opens the database, fetches every row and closes it again. If the database cannot be opened
    // it returns an empty list, so an archive that fails to open counts as having no rows.
    std::vector<kw::KWLogManager::Row> archiveRows()
    {
        kw::KWLogManager manager;
        if (!manager.openDatabase()) {
            return {};
        }
        auto rows = manager.fetchArchive(std::nullopt);
        manager.closeDatabase();
        return rows;
    }

    kw::testing::TempRoot m_root;
};

} // namespace

TEST_F(LogCommands, ShowlogArchivesOnceAndDeleteLogRemovesTheReceivedRows)
{
    EXPECT_EQ(runAsRoot({ WALLCTL_PATH, "showlog" }).exitStatus, 0);
    auto rows = archiveRows();
    ASSERT_EQ(rows.size(), 3u);
    // A second showlog over the same log must add no duplicates, so the count stays at 3.
    EXPECT_EQ(runAsRoot({ WALLCTL_PATH, "showlog" }).exitStatus, 0);
    EXPECT_EQ(archiveRows().size(), 3u);

    // The observer is created before the tool runs, so a notification posted during the run is
    // still received.
    kw::DistributedObserver observer;
    // The first id is sent as an integer (parsed with stoll) and the second as text, so delete-log
    // must accept both forms. Rows 0 and 1 go, which leaves only the third log line, rule 65535.
    const Value ids(Value::Array { Value::integer(std::stoll(rows[0]["log_id"])), Value(rows[1]["log_id"]) });
    m_root.writeFile("/ids.plist", kw::valueToXml(ids));
    const auto r =
        runAsRoot({ SERVE_CONFIG_PATH, "--delete", m_root / "/ids.plist", "--", WALLCTL_PATH, "delete-log" });
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    rows = archiveRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["rule_no"], "65535");
    const auto n = observer.receive(std::chrono::seconds(2));
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->name, "KWLogItemsChangedNotification");
    EXPECT_EQ(n->object, "com.wallworks.keepwall");
}

TEST_F(LogCommands, DeleteLogIgnoresPayloadsThatAreNotIds)
{
    runAsRoot({ WALLCTL_PATH, "showlog" });
    // Neither a dictionary nor an array holding a non-numeric string names any ids, so the archive
    // keeps all 3 rows after each payload.
    for (const Value& payload : { Value(Value::Dictionary { { "a", Value("b") } }),
                                  Value(Value::Array { Value("1; DROP TABLE log_archive") }) }) {
        m_root.writeFile("/ids.plist", kw::valueToXml(payload));
        runAsRoot({ SERVE_CONFIG_PATH, "--delete", m_root / "/ids.plist", "--", WALLCTL_PATH, "delete-log" });
        EXPECT_EQ(archiveRows().size(), 3u);
    }
}

TEST_F(LogCommands, DeleteLogWithoutAServerStillNotifies)
{
    kw::DistributedObserver observer;
    // With no server running, stderr reports that no configuration data was received, yet the
    // changed notification is still expected.
    const auto r = runAsRoot({ WALLCTL_PATH, "delete-log" });
    EXPECT_NE(r.err.find("No configuration data received"), std::string::npos);
    const auto n = observer.receive(std::chrono::seconds(2));
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->name, "KWLogItemsChangedNotification");
}

// showlog fails when the firewall log cannot be read, so the application's job fails with it;
// an empty log is read and archives nothing.
TEST_F(LogCommands, ShowlogFailsWhenTheLogCannotBeRead)
{
    struct Case {
        const char* name;
        std::function<void()> make;
        int exitStatus;
    };
    const std::string log = m_root / "/var/log/ipfw.log";
    // A missing log and a folder in the log's place both give status 2, while an empty log gives
    // 0. In all three cases no row is archived.
    const Case cases[] = {
        { "missing", [&] { std::filesystem::remove(log); }, 2 },
        { "folder", [&] { std::filesystem::create_directory(log); }, 2 },
        { "empty", [&] { m_root.writeFile("/var/log/ipfw.log", ""); }, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all clears whichever the previous case left behind, a file or a folder, before
        // this case makes its own.
        std::filesystem::remove_all(log);
        c.make();
        const auto r = runAsRoot({ WALLCTL_PATH, "showlog" });
        EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
        EXPECT_TRUE(archiveRows().empty());
    }
}
