/*
 * Tests the on-disk store behind KeepwallPrefs: file mode, recovery from unreadable or unusual
 * files, atomic and locked commits, and text encodings. Each test works inside a TempRoot and
 * reaches the store file through kStorePath under it. bigDocument builds a document in which every
 * value depends on a tag. storedTag rereads the file and returns the tag only when the whole file
 * equals that tag's document, so a partial or interleaved write shows up as "unparsable" or
 * "mixed". The kill and concurrency tests fork children that commit repeatedly while the parent
 * checks the file.
 */
#include "TempRoot.h"
#include "base/Log.h"
#include "config/KeepwallPrefs.h"
#include "config/SettingsKeys.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using kw::Value;
namespace fs = std::filesystem;

namespace {

const std::string kStorePath = "/Library/Preferences/SystemConfiguration/com.wallworks.keepwall.plist";

// A document big enough that a commit takes a while, tagged so a reader can tell which it is.
Value bigDocument(const std::string& tag, int entries)
{
    // Each setting carries 200 copies of the tag's first letter, so 3000 entries come to about
    // 600,000 characters of text plus markup, which makes one write take measurable time.
    Value stored;
    for (int i = 0; i < entries; ++i) {
        Value setting;
        setting.set(kw::keys::kSettingName, Value(tag + std::to_string(i)));
        setting.set(kw::keys::kExpertConfigText, Value(std::string(200, tag[0])));
        stored.set("S" + std::to_string(i), setting);
    }
    Value doc;
    doc.set(kw::keys::kStoredSettings, stored);
    doc.set(kw::keys::kCurrentSetting, Value(tag));
    return doc;
}

// Which document the store holds: its CURRENT_SETTING tag, after checking it is complete.
std::string storedTag(const kw::testing::TempRoot& root, int entries)
{
    const auto doc = kw::valueFromXml(root.readFile(kStorePath));
    if (!doc) {
        return "unparsable";
    }
    const std::string tag = kw::stringValueOf(doc->get(kw::keys::kCurrentSetting));
    // Rebuilding the document with the same entry count and comparing whole values catches a file
    // that parses but mixes settings from two tags.
    if (*doc != bigDocument(tag, entries)) {
        return "mixed";
    }
    return tag;
}

// Each call opens, fills and commits its own handle, so it takes and releases the store lock as a
// separate program would.
void commitDocument(const Value& doc)
{
    kw::KeepwallPrefs prefs;
    for (const auto& [k, v] : *doc.dictionary()) {
        prefs.takeValue(v, k);
    }
    prefs.commitChanges();
}

} // namespace

TEST(PreferenceStore, CommitWritesAWorldReadableRootOnlyFile)
{
    kw::testing::TempRoot root;
    commitDocument(bigDocument("A", 2));
    struct stat st {};
    ASSERT_EQ(::stat((root / kStorePath).c_str(), &st), 0);
    // Only the permission bits are compared: 0644 lets other users read the settings while only
    // the owner can write them.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(storedTag(root, 2), "A");
}

TEST(PreferenceStore, UnreadableDocumentReadsEmptyAndIsKeptAside)
{
    kw::testing::TempRoot root;
    // This text is not a property list. Loading logs it with the store's full path and marks it
    // unreadable, so the commit below renames it aside before writing.
    root.writeFile(kStorePath, "this is not a property list");
    std::vector<std::string> logged;
    kw::LogCapture capture([&](const std::string& l) { logged.push_back(l); });
    {
        kw::KeepwallPrefs prefs;
        EXPECT_TRUE(prefs.storedSettings().empty());
        ASSERT_FALSE(logged.empty());
        EXPECT_NE(logged[0].find(root / kStorePath), std::string::npos) << logged[0];
        prefs.setCurrentSettingsKey("x");
        ASSERT_TRUE(prefs.commitChanges());
    }
    int kept = 0;
    for (const auto& e : fs::directory_iterator(root / "/Library/Preferences/SystemConfiguration")) {
        // Exactly one kept-aside file must exist, and it must hold the original bytes unchanged.
        if (e.path().filename().string().find(".unreadable-") != std::string::npos) {
            ++kept;
            std::ifstream in(e.path());
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(text, "this is not a property list");
        }
    }
    EXPECT_EQ(kept, 1);
    kw::KeepwallPrefs reread;
    EXPECT_EQ(reread.currentSettingsKey(), "x");
}

TEST(PreferenceStore, NonDictionaryDocumentReadsEmpty)
{
    kw::testing::TempRoot root;
    // A well-formed property list whose root is an array still parses, but it is no dictionary, so
    // it reads as empty.
    root.writeFile(kStorePath, kw::valueToXml(Value(Value::Array { Value("x") })));
    kw::KeepwallPrefs prefs;
    EXPECT_TRUE(prefs.storedSettings().empty());
}

TEST(PreferenceStore, DocumentsThatAreNoPlainFileReadEmpty)
{
    struct Row {
        const char* what;
        void (*make)(const kw::testing::TempRoot& root);
        bool logged; // an unreadable document is reported; a missing one is not
    };
    // Only a missing file reads as empty without a log message. An empty file, a folder at the
    // path and truncated XML are each logged, and every row still yields a dictionary document.
    const Row rows[] = {
        { "missing", [](const kw::testing::TempRoot&) {}, false },
        { "empty file", [](const kw::testing::TempRoot& root) { root.writeFile(kStorePath, ""); }, true },
        { "folder", [](const kw::testing::TempRoot& root) { fs::create_directories(root / kStorePath); }, true },
        { "truncated", [](const kw::testing::TempRoot& root) { root.writeFile(kStorePath, "<plist><dict><key>"); },
          true },
    };
    for (const auto& row : rows) {
        kw::testing::TempRoot root;
        row.make(root);
        std::vector<std::string> logged;
        kw::LogCapture capture([&](const std::string& l) { logged.push_back(l); });
        kw::KeepwallPrefs prefs;
        EXPECT_TRUE(prefs.document().isDictionary()) << row.what;
        EXPECT_TRUE(prefs.storedSettings().empty()) << row.what;
        EXPECT_EQ(!logged.empty(), row.logged) << row.what;
    }
}

TEST(PreferenceStore, AnOpenedDocumentKeepsItsValuesWhenTheFileIsReplaced)
{
    kw::testing::TempRoot root;
    commitDocument(bigDocument("A", 20));
    // The opened handle holds its own copy of the document, so replacing and then deleting the
    // file afterwards leaves its values as they were first read.
    kw::KeepwallPrefs opened;
    const Value before = opened.document();
    commitDocument(bigDocument("B", 30));
    fs::remove(root / kStorePath);
    EXPECT_EQ(opened.document(), before);
    EXPECT_EQ(opened.document(), bigDocument("A", 20));
}

TEST(PreferenceStore, CommitReplacesASymbolicLinkInsteadOfWritingThroughIt)
{
    kw::testing::TempRoot root;
    root.writeFile("/victim", "untouched");
    fs::create_directories(root / "/Library/Preferences/SystemConfiguration");
    // The store path becomes a symlink to a file outside the store. The commit must replace the
    // link itself, leaving the target's text as it was and the path a plain file.
    fs::create_symlink(root / "/victim", root / kStorePath);
    commitDocument(bigDocument("A", 1));
    EXPECT_EQ(root.readFile("/victim"), "untouched");
    EXPECT_FALSE(fs::is_symlink(root / kStorePath));
}

TEST(PreferenceStore, IdentifierCannotLeaveTheStore)
{
    kw::testing::TempRoot root;
    // The slashes make this identifier unsafe, so the handle has no path and the commit fails
    // without creating anything above the folder.
    kw::KWPreferences prefs(std::string("../../escape"));
    prefs.takeValue(Value("x"), "K");
    EXPECT_FALSE(prefs.commitChanges());
    EXPECT_FALSE(fs::exists(root / "/Library/escape.plist"));
}

TEST(PreferenceStore, KillDuringCommitLeavesOldOrNewDocument)
{
    kw::testing::TempRoot root;
    constexpr int kEntries = 3000;
    commitDocument(bigDocument("A", kEntries));
    // Each round lets a child commit for a delay that grows by 13 ms, from 20 ms in round 0 to 85
    // ms in round 5, so the kill lands at different points of a write.
    for (int round = 0; round < 6; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child never returns but loops until SIGKILL; the tag alternates by round (B in
            // round 0, then A), so consecutive rounds change the file.
            for (;;) {
                commitDocument(bigDocument(round % 2 ? "A" : "B", kEntries));
            }
        }
        ::usleep(20000 + round * 13000);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // The check runs after the child has been reaped, so no writer is active and the file must
        // be one complete A or B document.
        const std::string tag = storedTag(root, kEntries);
        EXPECT_TRUE(tag == "A" || tag == "B") << tag;
    }
}

TEST(PreferenceStore, ConcurrentCommittersNeverMix)
{
    kw::testing::TempRoot root;
    constexpr int kEntries = 500;
    commitDocument(bigDocument("A", kEntries));
    pid_t children[2];
    const char* tags[2] = { "A", "B" };
    // Two children each commit their own tag 40 times while the parent keeps rereading. Because
    // commits hold the lock and write atomically, every read must see one whole document.
    for (int i = 0; i < 2; ++i) {
        children[i] = ::fork();
        ASSERT_GE(children[i], 0);
        if (children[i] == 0) {
            for (int n = 0; n < 40; ++n) {
                commitDocument(bigDocument(tags[i], kEntries));
            }
            ::_exit(0);
        }
    }
    int reads = 0;
    for (;;) {
        const std::string tag = storedTag(root, kEntries);
        ++reads;
        ASSERT_TRUE(tag == "A" || tag == "B") << tag;
        int status = 0;
        // WNOHANG polls without blocking. A reaped child is set to -1 so it is not waited on
        // twice, and the loop ends once both children are done.
        if (children[0] > 0 && ::waitpid(children[0], &status, WNOHANG) == children[0]) {
            children[0] = -1;
        }
        if (children[1] > 0 && ::waitpid(children[1], &status, WNOHANG) == children[1]) {
            children[1] = -1;
        }
        if (children[0] < 0 && children[1] < 0) {
            break;
        }
    }
    EXPECT_GT(reads, 0);
    const std::string last = storedTag(root, kEntries);
    EXPECT_TRUE(last == "A" || last == "B");
}

// A binary document that another tool wrote with a NUL inside a string (here the key of the
// current setting) is refused with the reason, read as empty and kept aside, as unreadable
// documents are: the reader never aborts on it.
TEST(PreferenceStore, BinaryDocumentWithANulInAStringIsRefusedWithTheReason)
{
    using namespace std::string_literals;
    // { "CURRENT_SETTING" = "De\0fault" } in the binary form, with one-byte offsets.
    const std::string objects[] = { "\xd1\x01\x02"s, "\x5f\x10\x0f"s + "CURRENT_SETTING", "\x58"s + "De\0fault"s };
    std::string document = "bplist00";
    std::string table;
    for (const auto& object : objects) {
        // Each object is appended after the header, and its starting offset within the document is
        // recorded as one byte in table.
        table += static_cast<char>(document.size());
        document += object;
    }
    const auto tableAt = static_cast<char>(document.size());
    document += table + std::string(6, '\0') + "\x01\x01"s + std::string(7, '\0') + "\x03"s + std::string(8, '\0') +
                std::string(7, '\0') + tableAt;

    kw::testing::TempRoot root;
    root.writeFile(kStorePath, document);
    std::vector<std::string> logged;
    kw::LogCapture capture([&](const std::string& l) { logged.push_back(l); });
    kw::KeepwallPrefs prefs;
    EXPECT_TRUE(prefs.storedSettings().empty());
    EXPECT_FALSE(prefs.currentSettingsKey().has_value());
    ASSERT_FALSE(logged.empty());
    // The log must give the NUL as the reason, and the current-setting key must read as absent
    // rather than as a cut-short string.
    EXPECT_NE(logged[0].find("NUL"), std::string::npos) << logged[0];
}

TEST(PreferenceStore, DocumentsInOtherEncodingsAreReadAndKeptThroughACommit)
{
    const std::string body = "<plist version=\"1.0\"><dict><key>CURRENT_SETTING</key><string>A</string>"
                             "<key>STORED_SETTINGS</key><dict><key>A</key><dict><key>SETTING_NAME</key>"
                             "<string>Caf\xe9</string></dict></dict></dict></plist>";
    // A zero byte is placed before each character, which widens the single-byte text into
    // big-endian UTF-16; this includes the one byte outside ASCII in body and the terminating NUL
    // of the string literal.
    std::string utf16;
    for (const char c : "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + body) {
        utf16 += std::string { '\0', c };
    }
    plist_t bin = nullptr;
    {
        // The binary row comes from parsing the ISO-8859-1 text, writing it back as UTF-8 XML and
        // converting that with libplist, so every row carries the same values.
        const std::string utf8 =
            kw::valueToXml(*kw::valueFromXml("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + body));
        plist_from_xml(utf8.data(), static_cast<uint32_t>(utf8.size()), &bin);
    }
    char* binBytes = nullptr;
    uint32_t binLength = 0;
    plist_to_bin(bin, &binBytes, &binLength);
    const std::string binary(binBytes, binLength);
    plist_to_bin_free(binBytes);
    plist_free(bin);

    // Every row must read the setting name as the same UTF-8 text and, after a commit, be
    // rewritten as UTF-8 XML that still holds it.
    const std::pair<const char*, std::string> rows[] = {
        { "ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n" + body },
        { "UTF-16 with a byte-order mark", "\xfe\xff" + utf16 },
        { "UTF-8 with a byte-order mark", "\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"UTF-8\"?>" +
                                              std::string(body).replace(body.find("\xe9"), 1, "\xc3\xa9") },
        { "binary", binary },
    };
    for (const auto& [what, bytes] : rows) {
        kw::testing::TempRoot root;
        root.writeFile(kStorePath, bytes);
        {
            kw::KeepwallPrefs prefs;
            ASSERT_NE(prefs.settingForKey("A"), nullptr) << what;
            EXPECT_EQ(kw::stringValueOf(prefs.settingForKey("A")->get(kw::keys::kSettingName)), "Caf\xc3\xa9") << what;
            // A value is changed so that the commit rewrites the file in the store's own XML form.
            prefs.enableLogging(true);
            ASSERT_TRUE(prefs.commitChanges()) << what;
        }
        const std::string written = root.readFile(kStorePath);
        EXPECT_NE(written.find("<string>Caf\xc3\xa9</string>"), std::string::npos) << what << written;
        kw::KeepwallPrefs reread;
        EXPECT_EQ(reread.currentSettingsKey(), "A") << what;
        EXPECT_EQ(reread.storedSettings().size(), 1u) << what;
    }
}

TEST(PreferenceStore, OnlyARegularFileOfSaneSizeIsRead)
{
    struct Row {
        const char* what;
        void (*make)(const std::string& path);
        const char* logged;
    };
    // Each unusual file must be refused with a log message rather than read: a FIFO can block on
    // open, a symlink to /dev/zero leads to a device, and a 3 GiB sparse file (3 << 30 bytes)
    // exceeds the read limit.
    const Row rows[] = {
        { "FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }, "not a regular file" },
        { "device", [](const std::string& path) { fs::create_symlink("/dev/zero", path); }, "not a regular file" },
        { "huge file", [](const std::string& path) { fs::resize_file((std::ofstream(path), path), 3ULL << 30); },
          "larger than" },
    };
    for (const auto& row : rows) {
        kw::testing::TempRoot root;
        fs::create_directories(root / "/Library/Preferences/SystemConfiguration");
        row.make(root / kStorePath);
        // Reading happens in a child that an alarm ends, so that a hang fails the test.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // alarm(20) ends a child that hangs for 20 seconds, and the parent then sees an abnormal
        // exit status.
        if (child == 0) {
            ::alarm(20);
            std::string logged;
            kw::LogCapture capture([&](const std::string& l) { logged += l + "\n"; });
            kw::KeepwallPrefs prefs;
            // The child exits with 0 only when the settings read empty and the log holds the row's
            // expected phrase.
            const bool refused = prefs.storedSettings().empty() && logged.find(row.logged) != std::string::npos;
            ::_exit(refused ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << row.what << " status " << status;
    }
}

TEST(PreferenceStore, ACommitRemovesStaleTemporaryFiles)
{
    kw::testing::TempRoot root;
    const std::string folder = "/Library/Preferences/SystemConfiguration/";
    // What a commit killed between writing and renaming leaves behind.
    root.writeFile(folder + ".com.wallworks.keepwall.plist.Ab12Cd", "partial");
    root.writeFile(folder + ".com.wallworks.keepwall.plist.zz99YY", "partial");
    root.writeFile(folder + ".preferences.plist.Ab12Cd", "another document's");
    root.writeFile(folder + "com.wallworks.keepwall.plist.Ab12Cd", "not a temporary name");
    commitDocument(bigDocument("A", 1));
    EXPECT_FALSE(fs::exists(root / (folder + ".com.wallworks.keepwall.plist.Ab12Cd")));
    EXPECT_FALSE(fs::exists(root / (folder + ".com.wallworks.keepwall.plist.zz99YY")));
    EXPECT_TRUE(fs::exists(root / (folder + ".preferences.plist.Ab12Cd")));
    EXPECT_TRUE(fs::exists(root / (folder + "com.wallworks.keepwall.plist.Ab12Cd")));
    EXPECT_EQ(storedTag(root, 1), "A");
}

TEST(PreferenceStore, ValuesSurviveACommit)
{
    kw::testing::TempRoot root;
    // The largest unsigned 64-bit integer (2^64 - 1) and a date must come back unchanged after a
    // commit of an unrelated change, so no value may be narrowed or reformatted.
    root.writeFile(kStorePath, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                               "<key>BIG</key><integer>18446744073709551615</integer>"
                               "<key>WHEN</key><date>2004-05-06T07:08:09Z</date>"
                               "</dict></plist>");
    {
        kw::KeepwallPrefs prefs;
        prefs.setCurrentSettingsKey("A");
        ASSERT_TRUE(prefs.commitChanges());
    }
    const std::string written = root.readFile(kStorePath);
    EXPECT_NE(written.find("<integer>18446744073709551615</integer>"), std::string::npos) << written;
    EXPECT_NE(written.find("<date>2004-05-06T07:08:09Z</date>"), std::string::npos) << written;
}

TEST(PreferenceStore, TextXmlCannotHoldIsNeverCommitted)
{
    kw::testing::TempRoot root;
    commitDocument(bigDocument("A", 1));
    std::vector<std::string> logged;
    kw::LogCapture capture([&](const std::string& l) { logged.push_back(l); });
    kw::KeepwallPrefs prefs;
    // A BEL character cannot appear in XML 1.0, so the commit is refused, the stored A document
    // stays, and the log names the key that holds it.
    prefs.takeValue(Value("bell\x07"), kw::keys::kDefaultConfiguration);
    EXPECT_FALSE(prefs.commitChanges());
    EXPECT_EQ(storedTag(root, 1), "A");
    bool named = false;
    for (const auto& l : logged) {
        named = named || l.find("DEFAULT_CONFIGURATION") != std::string::npos;
    }
    EXPECT_TRUE(named);
}
