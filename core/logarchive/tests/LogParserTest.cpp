/*
 * Tests LogParser on syslog-style firewall lines. Each test builds some text and hands it to a
 * parser made from a LogYearRule and a callback. It then calls finish and checks the LogItems the
 * callback collected. The helpers parseAll and parseOne wrap that feed-then-finish order. The case
 * tables cover field splitting, date checks, year assignment, input fed in pieces, overlong lines,
 * the kernel-tag filter, repeat messages and bracketed IPv6 addresses. The last two tests read a
 * shared corpus directory and skip when it is absent.
 */
#include "logarchive/LogParser.h"

#include "base/Log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

using kw::LogItem;
using kw::LogItemView;
using kw::LogParser;
using kw::LogYearRule;

namespace {

// Feeds the whole text in one call and keeps every reported item, turning each view into a LogItem
// with LogItem::fromView. The default rule is year 2026, month 12, and kernelTag is off, so any
// line with the "ipfw: " marker can count.
std::vector<LogItem> parseAll(std::string_view text, LogYearRule rule = LogYearRule(2026, 12), bool kernelTag = false)
{
    std::vector<LogItem> items;
    LogParser parser(
        rule, [&](const LogItemView& v) { items.push_back(LogItem::fromView(v)); }, kernelTag);
    parser.feed(text);
    // finish has to follow feed: a last line with no line feed is only reported here, as
    // BadLinesDoNotStopTheOthers checks.
    parser.finish();
    return items;
}

// Returns nullopt both when the line yields nothing and when it yields several items, so a case
// that splits into more than one item also fails a yields check.
std::optional<LogItem> parseOne(std::string_view line, LogYearRule rule = LogYearRule(2026, 12))
{
    const auto items = parseAll(line, rule);
    if (items.size() != 1) {
        return std::nullopt;
    }
    return items.front();
}

// A known-good line with a space-padded day, eight words after the marker and ports on both
// addresses; several tests reuse it as the valid line among bad ones.
constexpr const char* kDenyLine =
    "Dec  9 20:11:21 host kernel: ipfw: 65535 Deny TCP 10.0.1.5:1234 10.0.1.1:80 in via en0";

TEST(LogParser, KernelLineGivesEveryField)
{
    const auto item = parseOne(kDenyLine);
    ASSERT_TRUE(item);
    // Rule (2026, 12) puts a December line in 2026, and the padded day " 9" is written as "09".
    EXPECT_EQ(item->timestamp, "2026-12-09 20:11:21");
    EXPECT_EQ(item->ruleNo, "65535");
    EXPECT_EQ(item->action, "Deny");
    EXPECT_EQ(item->proto, "TCP");
    EXPECT_EQ(item->srcHost, "10.0.1.5");
    EXPECT_EQ(item->srcPort, "1234");
    // A label joins the host and "Port <port>" with a newline.
    EXPECT_EQ(item->srcLabel(), "10.0.1.5\nPort 1234");
    EXPECT_EQ(item->dstHost, "10.0.1.1");
    EXPECT_EQ(item->dstPort, "80");
    EXPECT_EQ(item->dstLabel(), "10.0.1.1\nPort 80");
    EXPECT_EQ(item->dir, "in");
    EXPECT_EQ(item->interface, "en0");
    const auto d = item->dictionary();
    EXPECT_EQ(d.at("srcLabel"), "10.0.1.5\nPort 1234");
    // Twelve keys here, with both ports present; MissingPortsGiveNALabels shows that a missing
    // port drops its key.
    EXPECT_EQ(d.size(), 12u);
}

TEST(LogParser, LineCaseTable)
{
    // yields says whether the line gives exactly one item; proto, srcPort and interface are only
    // compared when it does.
    struct Case {
        const char* line;
        bool yields;
        const char* proto;
        std::optional<std::string> srcPort;
        const char* interface;
    };
    // Feb 30, hour 24, minute 61 and day 00 are all rejected, so each date part is range-checked
    // and not only matched by shape. A control byte or a byte above 0x7f in any field also rejects
    // the whole line.
    const Case cases[] = {
        // addresses without ports
        { "Dec  9 20:11:21 host kernel: ipfw: 100 Deny ICMP:8.0 10.0.1.5 10.0.1.1 in via en0", true, "ICMP:8.0",
          std::nullopt, "en0" },
        // only 7 words
        { "Dec  9 20:11:21 host kernel: ipfw: 100 Deny TCP 10.0.1.5:1 10.0.1.1:2 in via", false, "", std::nullopt, "" },
        // more than 8 words: the first 8 count
        { "Dec  9 20:11:21 host kernel: ipfw: 100 Deny TCP 10.0.1.5:1 10.0.1.1:2 in via en1 extra words", true, "TCP",
          "1", "en1" },
        // two spaces after "ipfw: ": one empty word dropped
        { "Dec  9 20:11:21 host kernel: ipfw:  100 Deny TCP 10.0.1.5:1 10.0.1.1:2 in via en2", true, "TCP", "1",
          "en2" },
        // trailing blank as some kernels write it
        { "Jan  6 22:31:29 lhotse /kernel: ipfw: 140 Deny ICMP:11.0 1.2.3.4 5.6.7.8 in via vx3 ", true, "ICMP:11.0",
          std::nullopt, "vx3" },
        // day without padding
        { "Oct 9 19:43:33 home kernel: ipfw: 60 Accept TCP 192.168.0.5:22 192.168.0.222:52195 out via fxp0", true,
          "TCP", "22", "fxp0" },
        // carriage return before the line feed
        { "Dec  9 20:11:21 h kernel: ipfw: 1 Deny TCP 1.1.1.1:1 2.2.2.2:2 in via en3\r", true, "TCP", "1", "en3" },
        // source with two colons: the port is between the first and the second
        { "Dec  9 20:11:21 h kernel: ipfw: 1 Deny TCP 1.1.1.1:7:9 2.2.2.2:2 in via en4", true, "TCP", "7", "en4" },
        { "Dec  9 20:11", false, "", std::nullopt, "" }, // 16 characters or fewer
        { "Dec  9 20:11:21 host kernel: something else entirely", false, "", std::nullopt, "" }, // no "ipfw: "
        { "Xyz  9 20:11:21 h kernel: ipfw: 1 Deny TCP 1.1.1.1:1 2.2.2.2:2 in via en0", false, "", std::nullopt, "" },
        { "Feb 30 20:11:21 h kernel: ipfw: 1 Deny TCP 1.1.1.1:1 2.2.2.2:2 in via en0", false, "", std::nullopt, "" },
        { "Dec  9 24:11:21 h kernel: ipfw: 1 Deny TCP 1.1.1.1:1 2.2.2.2:2 in via en0", false, "", std::nullopt, "" },
        { "Dec  9 20:61:21 h kernel: ipfw: 1 Deny TCP 1.1.1.1:1 2.2.2.2:2 in via en0", false, "", std::nullopt, "" },
        { "Dec 00 20:11:21 h kernel: ipfw: 1 Deny TCP 1.1.1.1:1 2.2.2.2:2 in via en0", false, "", std::nullopt, "" },
        // a field with a control byte is not a firewall line
        { "Dec  9 20:11:21 h kernel: ipfw: 1 De\x01ny TCP 1.1.1.1:1 2.2.2.2:2 in via en0", false, "", std::nullopt,
          "" },
        { "Dec  9 20:11:21 h kernel: ipfw: 1 Deny TCP 1.1.1.1:1 2.2.2.2:2 in via \xe9n0", false, "", std::nullopt, "" },
    };
    for (const auto& c : cases) {
        const auto item = parseOne(c.line);
        // ASSERT_EQ ends the whole test at the first case whose yield differs, so later cases are
        // not reported until that one passes.
        ASSERT_EQ(item.has_value(), c.yields) << c.line;
        if (item) {
            EXPECT_EQ(item->proto, c.proto) << c.line;
            EXPECT_EQ(item->srcPort, c.srcPort) << c.line;
            EXPECT_EQ(item->interface, c.interface) << c.line;
        }
    }
}

TEST(LogParser, MissingPortsGiveNALabels)
{
    const auto item = parseOne("Dec  9 20:11:21 host kernel: ipfw: 100 Deny ICMP:8.0 10.0.1.5 10.0.1.1 in via en0");
    ASSERT_TRUE(item);
    // dstPort is an optional that stays empty when the address has no colon; the labels then fall
    // back to "N/A".
    EXPECT_FALSE(item->dstPort);
    EXPECT_EQ(item->srcLabel(), "10.0.1.5\nPort N/A");
    EXPECT_EQ(item->dstLabel(), "10.0.1.1\nPort N/A");
    // A missing port leaves its key out of the dictionary instead of storing "N/A" there.
    EXPECT_EQ(item->dictionary().count("srcPort"), 0u);
}

// LogYearRule(year, month) gives a line the rule's year when its month is at or before the rule's
// month, and the year before otherwise. For example, rule (2026, 6) dates Jun 30 in 2026 and Jul 1
// in 2025.
TEST(LogParser, YearRuleNeverDatesIntoTheFuture)
{
    struct Case {
        int year;
        int month;
        const char* line;
        const char* timestamp;
    };
    const Case cases[] = {
        { 2027, 1, "Dec 31 23:59:59 h kernel: ipfw: 1 Deny TCP 1.1.1.1:1 2.2.2.2:2 in via en0", "2026-12-31 23:59:59" },
        { 2027, 1, "Jan  1 00:00:01 h kernel: ipfw: 1 Deny TCP 1.1.1.1:1 2.2.2.2:2 in via en0", "2027-01-01 00:00:01" },
        { 2026, 6, "Jun 30 12:00:00 h kernel: ipfw: 1 Deny TCP 1.1.1.1:1 2.2.2.2:2 in via en0", "2026-06-30 12:00:00" },
        { 2026, 6, "Jul  1 12:00:00 h kernel: ipfw: 1 Deny TCP 1.1.1.1:1 2.2.2.2:2 in via en0", "2025-07-01 12:00:00" },
        // Feb 29 is checked against the year the rule gives
        { 2025, 3, "Feb 29 10:00:00 h kernel: ipfw: 1 Deny TCP 1.1.1.1:1 2.2.2.2:2 in via en0", nullptr },
        { 2024, 3, "Feb 29 10:00:00 h kernel: ipfw: 1 Deny TCP 1.1.1.1:1 2.2.2.2:2 in via en0", "2024-02-29 10:00:00" },
        { 2025, 1, "Feb 29 10:00:00 h kernel: ipfw: 1 Deny TCP 1.1.1.1:1 2.2.2.2:2 in via en0", "2024-02-29 10:00:00" },
    };
    for (const auto& c : cases) {
        const auto item = parseOne(c.line, LogYearRule(c.year, c.month));
        // A null timestamp means the line must give no item. With rule (2025, 3), Feb falls in
        // 2025, which has no Feb 29. With rule (2025, 1), Feb is after January, so it goes to 2024
        // and Feb 29 is valid.
        if (c.timestamp == nullptr) {
            EXPECT_FALSE(item) << c.line;
        } else {
            ASSERT_TRUE(item) << c.line;
            EXPECT_EQ(item->timestamp, c.timestamp) << c.line;
        }
    }
}

TEST(LogParser, ReadingAcrossNewYearKeepsTextOrderChronological)
{
    const std::string text = "Dec 31 23:59:58 h kernel: ipfw: 1 Deny TCP 1.1.1.1:1 2.2.2.2:2 in via en0\n"
                             "Jan  1 00:00:02 h kernel: ipfw: 2 Deny TCP 1.1.1.1:1 2.2.2.2:2 in via en0\n";
    // Rule (2027, 1) puts Dec 31 in 2026 and Jan 1 in 2027. Plain string comparison orders them
    // because the timestamps are fixed-width "YYYY-MM-DD hh:mm:ss".
    const auto items = parseAll(text, LogYearRule(2027, 1));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_LT(items[0].timestamp, items[1].timestamp);
}

TEST(LogParser, YearRuleFromClockUsesLocalTime)
{
    // The time_t constructor reads the local calendar. Setting TZ to UTC and calling tzset makes
    // the result independent of the machine's zone. The setting stays in force for the later tests
    // in this process.
    setenv("TZ", "UTC", 1);
    tzset();
    const LogYearRule rule(std::time_t(1796000000)); // 2026-11-29 UTC
    EXPECT_EQ(rule.year(), 2026);
    EXPECT_EQ(rule.month(), 11);
}

TEST(LogParser, BadLinesDoNotStopTheOthers)
{
    std::vector<std::string> logged;
    // Gathers the parser's log messages so the test can check that the bad date is reported.
    kw::LogCapture capture([&](const std::string& l) { logged.push_back(l); });
    // sizeof binary - 1 keeps the embedded zero bytes and drops only the array's terminator.
    // Building the string from the pointer alone would give an empty string, since the first byte
    // is zero.
    const char binary[] = "\0\0\0\xff\xfe binary \0 line ipfw: \0\n";
    // Order of lines: plain garbage, a marker line with an impossible date, a good line, the
    // binary line, and a good line with no final line feed.
    const std::string text = std::string("garbage\n") +
                             "Xyz 99 99:99:99 h kernel: ipfw: 1 Deny TCP 1:1 2:2 in via en0\n" + kDenyLine + "\n" +
                             std::string(binary, sizeof binary - 1) + kDenyLine;
    const auto items = parseAll(text);
    EXPECT_EQ(items.size(), 2u); // the last line has no line feed and still counts
    ASSERT_FALSE(logged.empty());
    // The first message is about the date, so the "garbage" line, which has no marker, logged
    // nothing before it.
    EXPECT_NE(logged.front().find("does not read as a date"), std::string::npos);
}

TEST(LogParser, PiecesOfAnySizeGiveTheSameItems)
{
    std::string text;
    for (int i = 0; i < 50; ++i) {
        // Seconds run from 10 to 59 because i stays below 50, so every line has a valid time and a
        // distinct rule number.
        text += "Dec  9 20:11:" + std::to_string(10 + i % 50) + " host kernel: ipfw: " + std::to_string(i) +
                " Deny TCP 10.0.1.5:1234 10.0.1.1:80 in via en0\n";
    }
    // The cut-off last line has only five words after the marker, fewer than the eight needed, so
    // whole holds just the 50 complete lines.
    text += "Dec  9 20:11:21 truncated kernel: ipfw: 7 Deny TCP 10.0.1.5:1 10.0.1.1:8";
    const auto whole = parseAll(text);
    EXPECT_EQ(whole.size(), 50u);
    // Pieces run from single bytes to more than the whole text. Each split must give items equal
    // to the one-feed result, so lines split across feeds have to be joined.
    for (std::size_t step : { 1u, 2u, 7u, 64u, 1000u }) {
        std::vector<LogItem> items;
        LogParser parser(LogYearRule(2026, 12), [&](const LogItemView& v) { items.push_back(LogItem::fromView(v)); });
        for (std::size_t at = 0; at < text.size(); at += step) {
            // substr clamps at the end of the text, so the last piece may be shorter than step.
            parser.feed(std::string_view(text).substr(at, step));
        }
        parser.finish();
        EXPECT_EQ(items, whole) << "piece size " << step;
    }
}

TEST(LogParser, OverlongLinesAreSkippedWholeOrInPieces)
{
    // This line starts as a valid firewall line but exceeds kMaxLineLength, so it is skipped whole
    // instead of being parsed from its start.
    const std::string longLine = std::string(kDenyLine) + " " + std::string(LogParser::kMaxLineLength, 'x');
    // Two overlong lines, one of them three times the limit, each followed by a good line that
    // must still count.
    const std::string text =
        longLine + "\n" + kDenyLine + "\n" + std::string(3 * LogParser::kMaxLineLength, 'y') + "\n" + kDenyLine + "\n";
    // One whole feed plus two piece sizes, so the state of an overlong line must carry from one
    // feed to the next.
    for (std::size_t step : { text.size(), std::size_t(4096), std::size_t(100000) }) {
        std::size_t count = 0;
        LogParser parser(LogYearRule(2026, 12), [&](const LogItemView&) { ++count; });
        for (std::size_t at = 0; at < text.size(); at += step) {
            parser.feed(std::string_view(text).substr(at, step));
        }
        parser.finish();
        EXPECT_EQ(count, 2u) << "piece size " << step;
        // overlongLines counts skipped lines, not pieces, so it stays 2 whatever the step.
        EXPECT_EQ(parser.overlongLines(), 2u) << "piece size " << step;
    }
}

TEST(LogParser, KernelTagSelectsFirewallLinesOfTheSystemLog)
{
    const std::string text = std::string(kDenyLine) + "\n" +
                             "Dec  9 20:11:22 host someapp: ipfw: 1 Deny TCP 1.1.1.1:1 2.2.2.2:2 in via en0\n";
    // With the tag, only the line whose program is "kernel:" counts. Without it, the "someapp:"
    // line counts too.
    EXPECT_EQ(parseAll(text, LogYearRule(2026, 12), true).size(), 1u);
    EXPECT_EQ(parseAll(text, LogYearRule(2026, 12), false).size(), 2u);
}

TEST(LogParser, OnlyTheKernelsOwnLinesCountInTheSystemLog)
{
    const char* words = "ipfw: 7 Deny TCP 1.1.1.1:1 2.2.2.2:2 in via en0";
    struct Case {
        std::string line;
        bool counts;
    };
    // With the tag, the word after the host must be kernel:, mach_kernel: or /kernel: followed by
    // one space, or the marker itself. "FW" counts as the host after a bracketed facility. The
    // same words later in another program's message do not count, nor do "xkernel:" or a double
    // space after "kernel:".
    const Case cases[] = {
        { std::string("Dec  9 20:11:21 host kernel: ") + words, true },
        { std::string("Dec  9 20:11:21 host mach_kernel: ") + words, true },
        { std::string("Dec  9 20:11:21 host /kernel: ") + words, true },
        { "Dec  9 20:11:21 host ipfw:  7 Deny TCP 1.1.1.1:1 2.2.2.2:2 in via en0", true },
        { std::string("Mar 17 23:43:27 <security.info> FW kernel: ") + words, true },
        { std::string("Oct 9 19:43:33 home kernel: ") + words, true },
        // the same text inside another program's message
        { std::string("Dec  9 20:11:21 host sshd[42]: invalid user kernel: ") + words, false },
        { std::string("Dec  9 20:11:21 host logger: kernel: ") + words, false },
        { std::string("Dec  9 20:11:21 host app: mach_kernel: ") + words, false },
        { std::string("Dec  9 20:11:21 host kernel: said kernel: ") + words, false },
        { std::string("Dec  9 20:11:21 host xkernel: ") + words, false },
        { std::string("Dec  9 20:11:21 host kernel:  ") + words, false },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseAll(c.line, LogYearRule(2026, 12), true).size(), c.counts ? 1u : 0u) << c.line;
    }
    // Without the tag (the firewall's own log file) any "ipfw: " counts, as before.
    EXPECT_EQ(parseAll(cases[6].line).size(), 1u);
}

// Actions can take extra words, such as a port, "to <address>", a number or a code. Proto,
// addresses, direction and interface still land in their columns, and "Unreach" with no code stays
// one word.
TEST(LogParser, MultiWordActionsKeepEveryFieldInItsColumn)
{
    struct Case {
        const char* words;
        const char* action;
        const char* proto;
        const char* src;
        const char* dstPort;
        const char* dir;
        const char* interface;
    };
    const Case cases[] = {
        { "100 Deny TCP 1.2.3.4:5 6.7.8.9:80 in via en0", "Deny", "TCP", "1.2.3.4", "80", "in", "en0" },
        { "100 Count ICMP:3.1 208.222.9.137 24.131.112.234 in via en0", "Count", "ICMP:3.1", "208.222.9.137", nullptr,
          "in", "en0" },
        { "1000 Divert 8668 TCP 10.0.0.5:1234 8.8.8.8:80 out via en1", "Divert 8668", "TCP", "10.0.0.5", "80", "out",
          "en1" },
        { "2000 Forward to 127.0.0.1:3128 TCP 10.0.0.5:1234 8.8.8.8:80 in via en0", "Forward to 127.0.0.1:3128", "TCP",
          "10.0.0.5", "80", "in", "en0" },
        { "2001 Forward to 127.0.0.1 UDP 10.0.0.5:53 8.8.8.8:53 in via en0", "Forward to 127.0.0.1", "UDP", "10.0.0.5",
          "53", "in", "en0" },
        { "300 SkipTo 500 UDP 10.0.0.5:53 8.8.8.8:53 out via en0", "SkipTo 500", "UDP", "10.0.0.5", "53", "out",
          "en0" },
        { "310 Pipe 2 TCP 10.0.0.5:1 8.8.8.8:2 out via en0", "Pipe 2", "TCP", "10.0.0.5", "2", "out", "en0" },
        { "320 Queue 7 TCP 10.0.0.5:1 8.8.8.8:2 out via en0", "Queue 7", "TCP", "10.0.0.5", "2", "out", "en0" },
        { "330 Tee 8000 P:2 10.0.0.5 224.0.0.1 out via en0", "Tee 8000", "P:2", "10.0.0.5", nullptr, "out", "en0" },
        { "340 Unreach 3 TCP 10.0.0.5:1 8.8.8.8:2 in via en0", "Unreach 3", "TCP", "10.0.0.5", "2", "in", "en0" },
        { "350 Unreach TCP 10.0.0.5:1 8.8.8.8:2 in via en0", "Unreach", "TCP", "10.0.0.5", "2", "in", "en0" },
        // a later fragment: no ports, the offset after the interface
        { "360 Deny TCP 10.0.0.5 8.8.8.8 in via en0 Fragment = 185", "Deny", "TCP", "10.0.0.5", nullptr, "in", "en0" },
    };
    for (const auto& c : cases) {
        const auto item = parseOne(std::string("Dec  9 20:11:21 host kernel: ipfw: ") + c.words);
        ASSERT_TRUE(item) << c.words;
        EXPECT_EQ(item->action, c.action) << c.words;
        EXPECT_EQ(item->proto, c.proto) << c.words;
        EXPECT_EQ(item->srcHost, c.src) << c.words;
        EXPECT_EQ(item->dstPort, c.dstPort ? std::optional<std::string>(c.dstPort) : std::nullopt) << c.words;
        EXPECT_EQ(item->dir, c.dir) << c.words;
        EXPECT_EQ(item->interface, c.interface) << c.words;
    }
    // A multi-word action needs its own words on top of the eight fields.
    EXPECT_FALSE(parseOne("Dec  9 20:11:21 host kernel: ipfw: 1000 Divert 8668 TCP 10.0.0.5:1 8.8.8.8:80 out via"));
}

// The kernel backend writes IPv6 addresses in brackets; the host column keeps the address whole.
TEST(LogParser, BracketedIPv6AddressesKeepTheWholeAddress)
{
    struct Case {
        const char* words;
        const char* proto;
        const char* srcHost;
        const char* srcPort;
        const char* dstHost;
        const char* dstPort;
        const char* interface;
    };
    // Brackets are removed only when the bracketed text reads as an IPv6 address, with any port
    // after "]:". Otherwise the word splits at its first colon, brackets and all. Words after the
    // interface, such as the fragment note, are ignored.
    const Case cases[] = {
        { "100 Deny TCP [2001:db8::2]:40001 [2001:db8::1]:22 in via kwa0", "TCP", "2001:db8::2", "40001",
          "2001:db8::1", "22", "kwa0" },
        { "100 Deny ICMPv6:128.0 [fe80::1] [ff02::1] in via eth0", "ICMPv6:128.0", "fe80::1", nullptr, "ff02::1",
          nullptr, "eth0" },
        { "100 Deny UDP [2001:db8:1234:5678:9abc:def0:1234:5678]:53 [::1]:5353 out via lo", "UDP",
          "2001:db8:1234:5678:9abc:def0:1234:5678", "53", "::1", "5353", "lo" },
        { "100 Deny UDP [::ffff:10.0.0.1]:53 [2001:db8::1]:53 in via en0 (frag 74565:56@0+)", "UDP", "::ffff:10.0.0.1",
          "53", "2001:db8::1", "53", "en0" },
        { "340 Unreach 3 TCP [2001:db8::2]:1 [2001:db8::1]:2 in via en0", "TCP", "2001:db8::2", "1", "2001:db8::1",
          "2", "en0" },
        // Not an address in brackets: split at the first colon as always.
        { "100 Deny TCP [2001:db8::2 [2001:db8::1]x in via en0", "TCP", "[2001", "db8", "[2001", "db8", "en0" },
        { "100 Deny TCP []:1 [2001:db8::1]:2 in via en0", "TCP", "[]", "1", "2001:db8::1", "2", "en0" },
        // Brackets around what is no IPv6 address: the host never takes a port with it.
        { "100 Deny UDP [133.242.138.73:1750] [13.:3]:5 in via en0", "UDP", "[133.242.138.73", "1750]", "[13.", "3]",
          "en0" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        // The marker comes straight after the host and is followed by two spaces; the empty word
        // between them is dropped.
        const auto item = parseOne(std::string("Dec  9 20:11:21 host ipfw:  ") + c.words);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->proto, c.proto);
        EXPECT_EQ(item->srcHost, c.srcHost);
        EXPECT_EQ(item->srcPort, c.srcPort ? std::optional<std::string>(c.srcPort) : std::nullopt);
        EXPECT_EQ(item->dstHost, c.dstHost);
        EXPECT_EQ(item->dstPort, c.dstPort ? std::optional<std::string>(c.dstPort) : std::nullopt);
        EXPECT_EQ(item->interface, c.interface);
    }
}

TEST(LogParser, RepeatedMessageCountsAsMoreEntriesOfTheLineBefore)
{
    const std::string fw =
        "Oct 29 09:40:06 h mach_kernel: ipfw: 65435 Deny TCP 24.37.178.180:2052 24.131.112.234:27374 "
        "in via en0\n";
    struct Case {
        std::string text;
        std::size_t items;
    };
    // A "last message repeated N time(s)" line adds N more copies of the previous firewall item,
    // but only when it directly follows a firewall line or another such repeat and has no program
    // field. For example, 1 + 3 + 2 = 6 for two repeat lines in a row. A line in between, a
    // program name or a non-number count gives no repeats.
    const Case cases[] = {
        { fw + "Oct 29 09:40:27 h last message repeated 3 times\n", 4 },
        { fw + "Oct 29 09:40:27 h last message repeated 1 time\n", 2 },
        { fw + "Oct 29 09:40:27 h last message repeated 3 times\nOct 29 09:41:27 h last message repeated 2 times\n",
          6 },
        // not directly after a firewall line
        { fw + "Oct 29 09:40:20 h lookupd[214]: reset\nOct 29 09:40:27 h last message repeated 3 times\n", 1 },
        { "Oct 29 09:40:27 h last message repeated 3 times\n" + fw, 1 },
        // another program's message of that wording
        { fw + "Oct 29 09:40:27 h app: last message repeated 3 times\n", 1 },
        { fw + "Oct 29 09:40:27 h last message repeated x times\n", 1 },
    };
    for (const auto& c : cases) {
        const auto items = parseAll(c.text, LogYearRule(2026, 12), true);
        ASSERT_EQ(items.size(), c.items) << c.text;
        for (const auto& item : items) {
            EXPECT_EQ(item, items.front()) << c.text; // same fields and the first line's time stamp
        }
    }
    // Pieces of any size give the same count.
    const std::string text = cases[2].text;
    std::size_t count = 0;
    LogParser parser(
        LogYearRule(2026, 12), [&](const LogItemView&) { ++count; }, true);
    // Three-byte pieces split both the firewall line and the repeat lines, so repeat detection
    // must also work across feeds.
    for (std::size_t at = 0; at < text.size(); at += 3) {
        parser.feed(std::string_view(text).substr(at, 3));
    }
    parser.finish();
    EXPECT_EQ(count, 6u);
    // itemCount includes the repeated items, not just the parsed lines.
    EXPECT_EQ(parser.itemCount(), 6u);

    // A lowered limit cuts each repeat line's count to it, never a higher one.
    for (const auto& [limit, expected] : { std::pair<std::uint64_t, std::size_t> { 2, 5 }, { 0, 1 }, { 50, 6 } }) {
        std::size_t cut = 0;
        LogParser limited(
            LogYearRule(2026, 12), [&](const LogItemView&) { ++cut; }, true);
        limited.setMaxRepeats(limit);
        limited.feed(text);
        limited.finish();
        EXPECT_EQ(cut, expected) << limit;
    }
}

TEST(LogParser, LinesAreNeverDatedIntoTheFuture)
{
    setenv("TZ", "UTC", 1);
    tzset();
    const std::time_t now = 1773144000; // 2026-03-10 12:00 UTC
    const LogYearRule rule(now);
    struct Case {
        const char* date;
        const char* timestamp;
    };
    // Relative to now: dates up to one day past today keep the current year, and anything later in
    // the year, including later days of this month, goes back one year.
    const Case cases[] = {
        { "Mar 10 11:00:00", "2026-03-10 11:00:00" }, // today
        { "Mar 11 23:59:59", "2026-03-11 23:59:59" }, // a day of clock skew
        { "Mar 12 00:00:00", "2025-03-12 00:00:00" }, // later this month: last year
        { "Apr  1 00:00:00", "2025-04-01 00:00:00" }, { "Jan  1 00:00:00", "2026-01-01 00:00:00" },
        { "Dec 31 23:00:00", "2025-12-31 23:00:00" },
    };
    for (const auto& c : cases) {
        const auto item =
            parseOne(std::string(c.date) + " h kernel: ipfw: 1 Deny TCP 1.1.1.1:1 2.2.2.2:2 in via en0", rule);
        ASSERT_TRUE(item) << c.date;
        EXPECT_EQ(item->timestamp, c.timestamp) << c.date;
    }
    // On the last day of the year the skew day is in the next year: every date is this year's.
    const LogYearRule lastDay(std::time_t(1798718400)); // 2026-12-31 12:00 UTC
    const auto item = parseOne("Dec 31 23:00:00 h kernel: ipfw: 1 Deny TCP 1.1.1.1:1 2.2.2.2:2 in via en0", lastDay);
    ASSERT_TRUE(item);
    // Here the skew day would fall in the next year, so Dec 31 keeps the current year.
    EXPECT_EQ(item->timestamp, "2026-12-31 23:00:00");
}

std::string readCorpusFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // Binary mode passes bytes and line endings to the parser unchanged; a file that cannot be
    // opened gives an empty string.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Works out the expected count without the parser: each line containing " ipfw: " is one item, and
// a repeat line right after a firewall or repeat line adds its repeatCount. Both kernelTag
// settings must match that count, so every firewall line in the corpus has to pass the kernel-tag
// check too.
TEST(LogParser, SharedCorpusParsesWithoutSurprises)
{
    namespace fs = std::filesystem;
    const fs::path corpus(KEEPWALL_CORPUS_DIR);
    if (!fs::is_directory(corpus)) {
        GTEST_SKIP() << "corpus absent";
    }
    std::size_t files = 0;
    std::size_t items = 0;
    for (const auto& entry : fs::directory_iterator(corpus)) {
        const std::string name = entry.path().filename().string();
        // rfind at position 0 tests for the "logs-" prefix; other files in the directory are
        // skipped.
        if (name.rfind("logs-", 0) != 0) {
            continue;
        }
        const std::string text = readCorpusFile(entry.path());
        // Every firewall line of the excerpt is an entry, and so is every repeat of one.
        std::size_t expected = 0;
        // Stays true through a run of repeat lines, so back-to-back repeats all count, as in the
        // parser's own rule.
        bool afterFirewall = false;
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = text.find('\n', start);
            // A last line with no line feed runs to the end of the text and is still examined.
            end = end == std::string::npos ? text.size() : end;
            const std::string_view line(text.data() + start, end - start);
            if (line.find(" ipfw: ") != std::string_view::npos) {
                ++expected;
                afterFirewall = true;
            } else if (afterFirewall && LogParser::repeatCount(line) > 0) {
                expected += LogParser::repeatCount(line);
            } else {
                afterFirewall = false;
            }
            // end + 1 steps past the line feed; after the last line it reaches or passes
            // text.size() and ends the loop.
            start = end + 1;
        }
        for (const bool kernelTag : { false, true }) {
            const auto parsed = parseAll(text, LogYearRule(2026, 12), kernelTag);
            EXPECT_EQ(parsed.size(), expected) << name << (kernelTag ? " as a system log" : "");
            for (const auto& item : parsed) {
                // 19 is the length of "YYYY-MM-DD hh:mm:ss".
                EXPECT_EQ(item.timestamp.size(), 19u) << name;
                EXPECT_FALSE(item.ruleNo.empty()) << name;
                EXPECT_TRUE(item.ruleNo.find_first_not_of("0123456789") == std::string::npos) << name;
                EXPECT_TRUE(item.action == "Deny" || item.action == "Accept" || item.action == "Count" ||
                            item.action == "Unreach")
                    << name << ": " << item.action;
                EXPECT_TRUE(item.proto == "TCP" || item.proto == "UDP" || item.proto.rfind("ICMP:", 0) == 0 ||
                            item.proto.rfind("P:", 0) == 0)
                    << name << ": " << item.proto;
                // In this corpus, ports appear exactly for TCP and UDP lines.
                EXPECT_EQ(item.srcPort.has_value(), item.proto == "TCP" || item.proto == "UDP") << name;
                EXPECT_TRUE(item.dir == "in" || item.dir == "out") << name << ": " << item.dir;
                EXPECT_FALSE(item.interface.empty()) << name;
            }
            items += parsed.size();
        }
        ++files;
    }
    // The skip comes after the loop, so an existing directory with no "logs-" files is skipped
    // instead of failing the count below.
    if (files == 0) {
        GTEST_SKIP() << "no log files in the corpus";
    }
    // Each file is counted twice, once per kernelTag setting.
    EXPECT_GT(items, 40u);
}

TEST(LogParser, CorpusSystemLogCountsRepeats)
{
    const std::filesystem::path path =
        std::filesystem::path(KEEPWALL_CORPUS_DIR) / "logs-macosx-10.1-system-log-awgperl.txt";
    if (!std::filesystem::is_regular_file(path)) {
        GTEST_SKIP() << "corpus absent";
    }
    const auto items = parseAll(readCorpusFile(path), LogYearRule(2026, 12), true);
    // 23 firewall lines, two of them followed by "last message repeated 3 times".
    ASSERT_EQ(items.size(), 29u);
    std::size_t port27374 = 0;
    for (const auto& item : items) {
        // Compares the whole optional, so lines with no destination port are simply not counted.
        port27374 += item.dstPort == std::optional<std::string>("27374") ? 1 : 0;
    }
    EXPECT_EQ(port27374, 9u); // three lines, two of them repeated three times
    // The "P:2" line has no ports and a protocol that is neither TCP, UDP nor ICMP; its direction
    // and interface must still land in their columns.
    const auto igmp = std::find_if(items.begin(), items.end(), [](const LogItem& i) { return i.proto == "P:2"; });
    ASSERT_NE(igmp, items.end());
    EXPECT_EQ(igmp->dir, "out");
    EXPECT_EQ(igmp->interface, "en0");
}

} // namespace
