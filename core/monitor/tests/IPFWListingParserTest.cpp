/*
 * Unit tests of IPFWListingParser and RuleRow. parseOutput turns a listing into one RuleRow for
 * each static rule plus the raw lines after a ## marker, parseFilter reads one rule text into the
 * keys of a given row, and an optional callback handed to the constructor maps a port to a service
 * name for the Source and Destination display. The cases pin the layouts a listing line may take,
 * where the static part ends, how lines off the format are kept apart from their neighbours, and
 * how the display keys Source, Destination, Traffic and ExpertOpts are built. An Expectation uses
 * std::nullopt for a key that must be absent.
 */
#include "monitor/IPFWListingParser.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using kw::IPFWListingParser;
using kw::ListingResult;
using kw::RuleKey;
using kw::RuleRow;

namespace {

// 24 characters, the width of the time column.
constexpr const char* kTime = "Thu Mar  6 14:02:51 2003";
// The filler of a never-matched rule in the place of the time.
const std::string kNoTime(24, ' ');

std::optional<std::string> serviceName(int port)
{
    // Names for a few ports, among them 1 and 1023 and two above 1023; the tests expect names only
    // for ports 1 to 1023.
    static const std::map<int, std::string> names = { { 21, "ftp" },   { 22, "ssh" },     { 53, "domain" },
                                                      { 80, "http" },  { 1023, "last" },  { 8080, "http-alt" },
                                                      { 1, "tcpmux" }, { 1024, "beyond" } };
    const auto it = names.find(port);
    return it != names.end() ? std::optional<std::string>(it->second) : std::nullopt;
}

// Expected values of a row: a value, or std::nullopt for a key that must be absent.
using Expectation = std::vector<std::pair<RuleKey, std::optional<std::string>>>;

void expectRow(const RuleRow& row, const Expectation& expected, const std::string& what)
{
    // has() is checked apart from text(): a present key may hold an empty string, and text() of an
    // absent key is empty too, so only has() tells the two apart.
    for (const auto& [key, value] : expected) {
        if (value) {
            EXPECT_TRUE(row.has(key)) << what << ": " << kw::ruleKeyName(key) << " missing";
            EXPECT_EQ(row.text(key), *value) << what << ": " << kw::ruleKeyName(key);
        } else {
            // The value of a key that should be absent is shown to make the failure readable.
            EXPECT_FALSE(row.has(key)) << what << ": " << kw::ruleKeyName(key) << " is \"" << row.text(key) << '"';
        }
    }
}

// The one row of a listing of one static line.
RuleRow onlyRow(const IPFWListingParser& parser, const std::string& line)
{
    // The line gets a line break, as in a real listing.
    const ListingResult result = parser.parseOutput(line + "\n");
    EXPECT_EQ(result.ruleRows.size(), 1u) << line;
    EXPECT_TRUE(result.dynamicFilters.empty()) << line;
    // A default row is returned when none was parsed, so the caller's checks fail instead of
    // reading past the end.
    return result.ruleRows.empty() ? RuleRow() : result.ruleRows.front();
}

// The FilterItem text of each row in order, for comparing whole listings.
std::vector<std::string> filters(const ListingResult& result)
{
    std::vector<std::string> texts;
    for (const auto& row : result.ruleRows) {
        texts.push_back(row.text(RuleKey::FilterItem));
    }
    return texts;
}

TEST(IPFWListingParser, ListingLinesGiveTheirCountersTimeAndRuleText)
{
    // The same line goes through a parser with names and one without; only Destination may differ.
    const IPFWListingParser named(serviceName);
    const IPFWListingParser unnamed;
    const std::string line = std::string("00100 12 345 ") + kTime + " allow tcp from any to 10.0.0.1 80 in recv en0";
    // SrcPort is present but empty because no port follows the host; Traffic is 345 / 1024 =
    // 0.337, shown as 0.3K; ExpertOpts shows None when no option word is present.
    const Expectation common = {
        { RuleKey::OrderItem, "100" },
        { RuleKey::PacketItem, "12" },
        { RuleKey::ByteItem, "345" },
        { RuleKey::DateItem, kTime },
        { RuleKey::FilterItem, "allow tcp from any to 10.0.0.1 80 in recv en0" },
        { RuleKey::Action, "allow" },
        { RuleKey::Log, std::nullopt },
        { RuleKey::Proto, "tcp" },
        { RuleKey::SrcHost, "any" },
        { RuleKey::SrcPort, "" },
        { RuleKey::DstHost, "10.0.0.1" },
        { RuleKey::DstPort, "80" },
        { RuleKey::Interface, "en0" },
        { RuleKey::Direction, "in" },
        { RuleKey::IpOptions, std::nullopt },
        { RuleKey::IcmpTypes, std::nullopt },
        { RuleKey::TcpFlags, std::nullopt },
        { RuleKey::KeepState, std::nullopt },
        { RuleKey::IpState, std::nullopt },
        { RuleKey::Source, "Any Host\nAny Port" },
        { RuleKey::Traffic, "12 packets\n0.3K bytes" },
        { RuleKey::ExpertOpts, "None" },
    };
    const RuleRow withNames = onlyRow(named, line);
    expectRow(withNames, common, "with names");
    expectRow(withNames, { { RuleKey::Destination, "10.0.0.1\nhttp (80)" } }, "with names");
    const RuleRow withoutNames = onlyRow(unnamed, line);
    expectRow(withoutNames, common, "without names");
    expectRow(withoutNames, { { RuleKey::Destination, "10.0.0.1\nPort 80" } }, "without names");
    // OrderItem is stored as a number: number() gives 100 and string() gives null, while text()
    // still prints it.
    EXPECT_EQ(withNames.number(RuleKey::OrderItem), 100);
    EXPECT_EQ(withNames.string(RuleKey::OrderItem), nullptr);
}

// Every blank filler a release prints for a rule that never matched, and the time of one that did.
TEST(IPFWListingParser, TimeOrBlanksOfEveryRelease)
{
    // filter defaults to the rule text; a case overrides it when its line carries another rule.
    struct Case {
        const char* release;
        std::string line;
        std::optional<std::string> date;
        std::string filter = "deny tcp from any to any 23 in";
    };
    const std::string rule = "deny tcp from any to any 23 in";
    // Before the rule come 25 blanks, three tabs and a blank, or the 24 blanks of the time column
    // and a blank; a matched rule has the time and one blank instead. The last case has a rule
    // text long enough to cover the time column, and it must not be cut there.
    const Case cases[] = {
        { "10.1 never matched (25 blanks)", "00100 0 0 " + std::string(25, ' ') + rule, std::nullopt },
        { "10.2/10.3 never matched (tabs)", "00100 0 0 \t\t\t " + rule, std::nullopt },
        { "10.4 never matched (24 blanks)", "00100 0 0 " + kNoTime + " " + rule, std::nullopt },
        { "right-aligned counters, never matched", "00100     0        0 " + kNoTime + " " + rule, std::nullopt },
        { "matched", std::string("00100 0 0 ") + kTime + " " + rule, kTime },
        { "matched, right-aligned counters", std::string("00100     1       60 ") + kTime + " " + rule, kTime },
        { "day of month of two digits", "00100 1 60 Sun Nov 30 23:59:59 2003 " + rule, "Sun Nov 30 23:59:59 2003" },
        // Listings printed without -t: the rule text follows the byte counter.
        { "no time column", "00100 1 60 " + rule, std::nullopt },
        { "no time column, rule text of 24 characters", "00100 1 60 allow ip from any to any via lo0", std::nullopt,
          "allow ip from any to any via lo0" },
    };
    const IPFWListingParser parser;
    for (const auto& c : cases) {
        // Each line is parsed as a listing of one line.
        const RuleRow row = onlyRow(parser, c.line);
        expectRow(row, { { RuleKey::OrderItem, "100" }, { RuleKey::DateItem, c.date } }, c.release);
        EXPECT_EQ(row.text(RuleKey::FilterItem), c.filter) << c.release;
    }
}

TEST(IPFWListingParser, RuleTextKeys)
{
    struct Case {
        const char* ruleText;
        Expectation expected;
    };
    // log sets Log to "1" and logamount's argument is passed over; the word after unreach and
    // prob's value are passed over too. xmit makes the direction out and recv makes it in whatever
    // their order, dst-port is passed over before the port, and a word such as via ends the host
    // and port words. Without to, or with from after to, no source is read.
    const Case cases[] = {
        { "deny log logamount 100 ip from any to any",
          { { RuleKey::Action, "deny" }, { RuleKey::Log, "1" }, { RuleKey::Proto, "ip" } } },
        { "deny log ip from any to any", { { RuleKey::Log, "1" }, { RuleKey::Proto, "ip" } } },
        { "unreach host tcp from any to any", { { RuleKey::Action, "unreach" }, { RuleKey::Proto, "tcp" } } },
        { "unreach host log udp from any to any", { { RuleKey::Log, "1" }, { RuleKey::Proto, "udp" } } },
        // A match probability is printed ahead of the action.
        { "prob 0.050000 count log ip from any to any in",
          { { RuleKey::Action, "count" },
            { RuleKey::Log, "1" },
            { RuleKey::Proto, "ip" },
            { RuleKey::Direction, "in" } } },
        // An action's argument stands where the protocol is looked for.
        { "divert 8668 ip from any to any via en0",
          { { RuleKey::Action, "divert" }, { RuleKey::Proto, "8668" }, { RuleKey::Interface, "en0" } } },
        { "allow tcp from any to any setup",
          { { RuleKey::DstHost, "any" },
            { RuleKey::DstPort, "" },
            { RuleKey::IpState, "setup" },
            { RuleKey::ExpertOpts, "State: setup" },
            { RuleKey::Direction, std::nullopt },
            { RuleKey::Destination, "Any Host\nAny Port" } } },
        { "allow tcp from any to any out xmit en1 keep-state",
          { { RuleKey::Direction, "out" },
            { RuleKey::Interface, "en1" },
            { RuleKey::KeepState, "keep-state" },
            { RuleKey::ExpertOpts, "Keep-State: Yes" } } },
        { "allow tcp from any to any in recv en0", { { RuleKey::Direction, "in" }, { RuleKey::Interface, "en0" } } },
        // The interface is the word after whichever of via, xmit, recv comes first.
        { "allow ip from any to any xmit en1 via en0",
          { { RuleKey::Interface, "en1" }, { RuleKey::Direction, "out" } } },
        { "allow ip from any to any via en0 recv en1",
          { { RuleKey::Interface, "en0" }, { RuleKey::Direction, "in" } } },
        { "allow ip from any to any recv en0 xmit en1",
          { { RuleKey::Interface, "en0" }, { RuleKey::Direction, "out" } } },
        { "allow ip from any to any via", { { RuleKey::Interface, std::nullopt }, { RuleKey::DstHost, "any" } } },
        { "allow ip from 10.0.0.0/8 1-1023 to 10.0.0.1 22,80 in via en0",
          { { RuleKey::SrcHost, "10.0.0.0/8" },
            { RuleKey::SrcPort, "1-1023" },
            { RuleKey::DstHost, "10.0.0.1" },
            { RuleKey::DstPort, "22,80" },
            { RuleKey::Source, "10.0.0.0/8\nPort 1-1023" },
            { RuleKey::Destination, "10.0.0.1\nPort 22,80" } } },
        // "not" gets no special meaning: it is the host, the address is the port text.
        { "allow ip from not 10.0.0.0/8 to any",
          { { RuleKey::SrcHost, "not" },
            { RuleKey::SrcPort, "10.0.0.0/8" },
            { RuleKey::Source, "not\nPort 10.0.0.0/8" } } },
        { "allow tcp from me to any 20 21",
          { { RuleKey::DstPort, "20 21" }, { RuleKey::Destination, "Any Host\nPort 20 21" } } },
        { "fwd 127.0.0.1,20559 tcp from any to me dst-port 80 in",
          { { RuleKey::Proto, "127.0.0.1,20559" },
            { RuleKey::DstHost, "me" },
            { RuleKey::DstPort, "80" },
            { RuleKey::Destination, "me\nhttp (80)" },
            { RuleKey::Direction, "in" } } },
        // Consecutive spaces give empty words.
        { "allow  tcp from any to any", { { RuleKey::Proto, "" }, { RuleKey::SrcHost, "any" } } },
        { "allow tcp from any  to any", { { RuleKey::SrcPort, "" }, { RuleKey::Source, "Any Host\nAny Port" } } },
        { "allow tcp from any   to any", { { RuleKey::SrcPort, " " }, { RuleKey::Source, "Any Host\nAny Port" } } },
        // Without "from" or "to" only the action, log and protocol are read.
        { "allow ip",
          { { RuleKey::Action, "allow" },
            { RuleKey::Proto, "ip" },
            { RuleKey::Source, std::nullopt },
            { RuleKey::Destination, std::nullopt },
            { RuleKey::Traffic, std::nullopt },
            { RuleKey::ExpertOpts, std::nullopt } } },
        { "allow tcp from any 22 out", { { RuleKey::SrcHost, std::nullopt }, { RuleKey::Traffic, std::nullopt } } },
        { "deny", { { RuleKey::Action, "deny" }, { RuleKey::Proto, std::nullopt }, { RuleKey::Log, std::nullopt } } },
        { "deny log", { { RuleKey::Log, "1" }, { RuleKey::Proto, std::nullopt } } },
        // Lines off the format: nothing is read past the words that are there.
        { "allow ip from to any in",
          { { RuleKey::SrcHost, std::nullopt },
            { RuleKey::SrcPort, std::nullopt },
            { RuleKey::DstHost, "any" },
            { RuleKey::Source, "\nAny Port" } } },
        { "allow tcp from any to me dst-port",
          { { RuleKey::DstHost, "me" },
            { RuleKey::DstPort, std::nullopt },
            { RuleKey::Destination, "me\nAny Port" } } },
        { "allow ip from any to", { { RuleKey::DstHost, std::nullopt }, { RuleKey::Destination, "\nAny Port" } } },
        { "allow ip to any from me", { { RuleKey::SrcHost, std::nullopt }, { RuleKey::DstHost, "any" } } },
        { "allow ip from any to via en0 any", { { RuleKey::DstHost, std::nullopt }, { RuleKey::Interface, "en0" } } },
    };
    // With names, so Destination shows one where a case expects it.
    const IPFWListingParser parser(serviceName);
    for (const auto& c : cases) {
        RuleRow row;
        // parseFilter fills a fresh row from the rule text alone, with no counters or time.
        parser.parseFilter(c.ruleText, row);
        // Words are split at each single blank: "from any   to" has three blanks, so two empty
        // words follow the host and SrcPort joins them into one blank.
        expectRow(row, c.expected, c.ruleText);
    }
}

TEST(IPFWListingParser, StateOptionsAndTheirDisplay)
{
    struct Case {
        const char* options; // after "allow tcp from any to any 80"
        Expectation expected;
    };
    // IpState: "frag setup" ends on setup, but "established frag setup" stays established. Of
    // ipopt and ipoptions the later one wins; icmptype's value wins over icmptypes in either
    // order. A tcpflags with no word after it sets nothing.
    const Case cases[] = {
        { "", { { RuleKey::ExpertOpts, "None" }, { RuleKey::IpState, std::nullopt } } },
        { "frag", { { RuleKey::IpState, "frag" }, { RuleKey::ExpertOpts, "State: frag" } } },
        { "established", { { RuleKey::IpState, "established" } } },
        // The last of frag, setup, established that applies wins.
        { "frag setup", { { RuleKey::IpState, "setup" } } },
        { "established frag setup", { { RuleKey::IpState, "established" } } },
        { "established keep-state",
          { { RuleKey::KeepState, "keep-state" }, { RuleKey::ExpertOpts, "State: established\nKeep-State: Yes" } } },
        { "established ipoptions ssrr keep-state",
          { { RuleKey::IpOptions, "ssrr" },
            { RuleKey::ExpertOpts, "State: established \\ IP Opts: ssrr \\ Keep-State: Yes" } } },
        { "ipopt rr", { { RuleKey::IpOptions, "rr" }, { RuleKey::ExpertOpts, "IP Opts: rr" } } },
        { "ipoptions ssrr ipopt rr", { { RuleKey::IpOptions, "rr" } } },
        { "icmptypes 0,8 icmptype 3", { { RuleKey::IcmpTypes, "3" } } },
        { "icmptype 3 icmptypes 0,8", { { RuleKey::IcmpTypes, "3" } } },
        { "tcpflags syn,!ack", { { RuleKey::TcpFlags, "syn,!ack" }, { RuleKey::ExpertOpts, "TCP Flags: syn,!ack" } } },
        { "tcpflags",
          { { RuleKey::TcpFlags, std::nullopt }, { RuleKey::ExpertOpts, "None" }, { RuleKey::DstPort, "80" } } },
        { "setup ipopt rr tcpflags syn", { { RuleKey::ExpertOpts, "State: setup \\ IP Opts: rr\nTCP Flags: syn" } } },
        { "setup tcpflags syn icmptypes 8",
          { { RuleKey::ExpertOpts, "State: setup \\ TCP Flags: syn\nICMP Types: 8" } } },
        { "tcpflags syn keep-state", { { RuleKey::ExpertOpts, "TCP Flags: syn\nKeep-State: Yes" } } },
        { "ipopt rr tcpflags syn keep-state",
          { { RuleKey::ExpertOpts, "IP Opts: rr \\ TCP Flags: syn \\ Keep-State: Yes" } } },
        { "frag ipopt rr tcpflags syn icmptypes 8 keep-state",
          { { RuleKey::ExpertOpts,
              "State: frag \\ IP Opts: rr\nTCP Flags: syn \\ ICMP Types: 8 \\ Keep-State: Yes" } } },
        // Each option word ends the destination part.
        { "keep-state in", { { RuleKey::DstPort, "80" }, { RuleKey::Direction, "in" } } },
        { "out via en0", { { RuleKey::DstPort, "80" }, { RuleKey::Direction, "out" }, { RuleKey::Interface, "en0" } } },
    };
    const IPFWListingParser parser;
    for (const auto& c : cases) {
        const std::string options = c.options;
        // Options follow one blank; with none the text ends at the port.
        const std::string text = "allow tcp from any to any 80" + (options.empty() ? "" : " " + options);
        RuleRow row;
        parser.parseFilter(text, row);
        expectRow(row, c.expected, text);
        // No option word may be read as the destination host.
        EXPECT_EQ(row.text(RuleKey::DstHost), "any") << text;
    }
}

TEST(IPFWListingParser, PortLines)
{
    struct Case {
        const char* port;
        const char* line;
    };
    // Only a port from 1 to 1023 that has a name is shown as "name (port)"; ranges, lists, a
    // trailing dash, words, 1024 and 8080 show "Port" and the text. With "80 8080" the first word
    // picks the name and the whole text goes in the parentheses. The 23-digit port must not break
    // the parse.
    const Case cases[] = {
        { "80", "\nhttp (80)" },
        { "22", "\nssh (22)" },
        { "1", "\ntcpmux (1)" },
        { "1023", "\nlast (1023)" },
        { "1024", "\nPort 1024" },
        { "8080", "\nPort 8080" },
        { "0", "\nPort 0" },
        { "1-1023", "\nPort 1-1023" },
        { "21,22", "\nPort 21,22" },
        { "22-", "\nPort 22-" },
        { "http", "\nPort http" },
        { "53", "\ndomain (53)" },
        { "443", "\nPort 443" },
        { "80 8080", "\nhttp (80 8080)" },
        { "99999999999999999999999", "\nPort 99999999999999999999999" },
    };
    const IPFWListingParser named(serviceName);
    const IPFWListingParser unnamed;
    for (const auto& c : cases) {
        // The same port text for source and destination, which must show it the same way.
        const std::string text = std::string("allow tcp from 10.0.0.2 ") + c.port + " to 10.0.0.1 " + c.port + " in";
        RuleRow row;
        named.parseFilter(text, row);
        EXPECT_EQ(row.text(RuleKey::Source), std::string("10.0.0.2") + c.line) << text;
        EXPECT_EQ(row.text(RuleKey::Destination), std::string("10.0.0.1") + c.line) << text;
        RuleRow plain;
        unnamed.parseFilter(text, plain);
        // Without a callback the port is always shown as "Port" and the text as written.
        EXPECT_EQ(plain.text(RuleKey::Destination), std::string("10.0.0.1\nPort ") + c.port) << text;
    }
}

TEST(IPFWListingParser, ServiceNamesAreAskedOncePerPortAndParse)
{
    std::map<int, int> asked;
    // Counts each lookup, by port.
    const IPFWListingParser parser([&](int port) {
        ++asked[port];
        return serviceName(port);
    });
    // Ports 22 and 80 appear twice each; 8080 is above 1023 and 1-80 is a range, so the expected
    // count leaves neither looked up.
    const std::string listing = "00100 0 0 " + kNoTime + " allow tcp from any 22 to any 80\n" + //
                                "00200 0 0 " + kNoTime + " allow tcp from any 80 to any 22\n" + //
                                "00300 0 0 " + kNoTime + " allow tcp from any 8080 to any 1-80\n";
    const ListingResult result = parser.parseOutput(listing);
    ASSERT_EQ(result.ruleRows.size(), 3u);
    EXPECT_EQ(result.ruleRows[1].text(RuleKey::Source), "Any Host\nhttp (80)");
    // One lookup per port for the whole listing: names are kept from row to row.
    EXPECT_EQ(asked, (std::map<int, int> { { 22, 1 }, { 80, 1 } }));
}

TEST(IPFWListingParser, TrafficShowsKilobytesWithOneDecimal)
{
    struct Case {
        std::string counters;
        const char* traffic;
        std::int64_t packets;
    };
    // Kilobytes are bytes / 1024 to one decimal: 51 gives 0.0498, shown as 0.0; 52 gives 0.0508,
    // shown as 0.1; 1535 gives 1.499, shown as 1.5. "packet" is singular only for 1. Counters too
    // large for int64 stop at INT64_MAX, which as a double rounds to 2^63, and 2^63 / 1024 = 2^53
    // = 9007199254740992.
    const Case cases[] = {
        { "0 0", "0 packets\n0.0K bytes", 0 },
        { "1 51", "1 packet\n0.0K bytes", 1 },
        { "1 52", "1 packet\n0.1K bytes", 1 },
        { "2 52", "2 packets\n0.1K bytes", 2 },
        { "12 345", "12 packets\n0.3K bytes", 12 },
        { "3 1024", "3 packets\n1.0K bytes", 3 },
        { "7 1535", "7 packets\n1.5K bytes", 7 },
        // Real counters pass 2^31 and 2^32.
        { "4294967296 3000000000", "4294967296 packets\n2929687.5K bytes", 4294967296 },
        // Beyond the 64-bit range the counters stop at the largest value.
        { "99999999999999999999 99999999999999999999", "9223372036854775807 packets\n9007199254740992.0K bytes",
          INT64_MAX },
    };
    const IPFWListingParser parser;
    for (const auto& c : cases) {
        const RuleRow row = onlyRow(parser, "00100 " + c.counters + " " + kNoTime + " allow ip from any to any");
        EXPECT_EQ(row.text(RuleKey::Traffic), c.traffic) << c.counters;
        // number() holds the capped packet count as well.
        EXPECT_EQ(row.number(RuleKey::PacketItem), c.packets) << c.counters;
    }
}

TEST(IPFWListingParser, CheckStateRulesAreLeftOut)
{
    const IPFWListingParser parser;
    // check-state rules are dropped whatever comes before them: blanks, a time or tabs.
    const std::string listing = "01000 0 0 " + kNoTime + " allow ip from any to any via lo*\n" + "01003 0 0 " +
                                kNoTime + " check-state\n" +                //
                                "01004 5 300 " + kTime + " check-state\n" + //
                                "02000 0 0 \t\t\t check-state\n" +          //
                                "65535 0 0 " + kNoTime + " deny ip from any to any\n";
    const ListingResult result = parser.parseOutput(listing);
    EXPECT_EQ(filters(result),
              (std::vector<std::string> { "allow ip from any to any via lo*", "deny ip from any to any" }));
    ASSERT_EQ(result.ruleRows.size(), 2u);
    // The last row is the default rule 65535.
    EXPECT_EQ(result.ruleRows[1].number(RuleKey::OrderItem), 65535);
}

TEST(IPFWListingParser, DynamicSection)
{
    const IPFWListingParser parser;
    const std::vector<std::string> dynamicLines = {
        // Older form: counters not padded, timeout and bucket, type, protocol with a comma.
        "02000 5 320 (T 295, # 17) ty 0 tcp, 10.0.0.5 1234 <-> 10.0.0.1 22",
        "x",
        // Newer form.
        "01400    8    332 (9s) STATE udp 172.16.200.193 10930 <-> 172.16.100.50 13 :default",
        "ab",
        "00100 1 2 " + std::string(kTime) + " allow ip from any to any",
    };
    // One static rule, then the marker; every line after it, even a short one or one shaped like a
    // static rule, is a dynamic line kept as written.
    std::string listing =
        "02000 5 320 " + std::string(kTime) + " allow tcp from any to any keep-state\n" + "## Dynamic rules:\n";
    for (const auto& line : dynamicLines) {
        listing += line + "\n";
    }
    listing += "## Dynamic rules (2):\n"; // a later marker line is dropped as well
    // The last line has no line break and is still kept.
    listing += "last";

    const ListingResult result = parser.parseOutput(listing);
    EXPECT_EQ(filters(result), (std::vector<std::string> { "allow tcp from any to any keep-state" }));
    std::vector<std::string> expected = dynamicLines;
    expected.push_back("last");
    // The static rule is the only row, so nothing after the marker became a row.
    EXPECT_EQ(result.dynamicFilters, expected);

}

// Blank lines in the dynamic section are no dynamic rules: the listing's final line break, a
// carriage return of a CRLF listing, a line of blanks. The count shown is the lines kept.
TEST(IPFWListingParser, BlankDynamicLinesAreNoRules)
{
    const IPFWListingParser parser;
    const std::string flow = "02000 5 320 (T 295, # 17) ty 0 tcp, 10.0.0.5 1234 <-> 10.0.0.1 22";
    const std::string flow2 = "01400    8    332 (9s) STATE udp 172.16.200.193 10930 <-> 172.16.100.50 13";
    const struct {
        const char* what;
        std::string text;
        std::vector<std::string> dynamicLines;
    } cases[] = {
        { "final line break", "## Dynamic rules:\n" + flow + "\n", { flow } },
        { "no final line break", "## Dynamic rules:\n" + flow, { flow } },
        { "marker alone", "##", {} },
        { "marker and line break", "##\n", {} },
        { "empty lines between", "##\n\n" + flow + "\n\n\n" + flow2 + "\n", { flow, flow2 } },
        { "CRLF listing", "## Dynamic rules:\r\n" + flow + "\r\n\r\n", { flow + "\r" } },
        { "blanks and tabs", "##\n \t \n" + flow + "\n   ", { flow } },
        { "short lines stay", "##\nx\nab\n", { "x", "ab" } },
    };
    for (const auto& c : cases) {
        // A line of only a carriage return, blanks or tabs is dropped, but a flow line keeps its
        // trailing carriage return; "##" alone opens the section. Short lines stay here, while in
        // the static part a line of two characters ends the parse.
        EXPECT_EQ(parser.parseOutput(c.text).dynamicFilters, c.dynamicLines) << c.what;
    }
}

TEST(IPFWListingParser, WhereTheParseEnds)
{
    const IPFWListingParser parser;
    const std::string a = "00100 0 0 " + kNoTime + " allow ip from any to any via lo*";
    const std::string b = "00200 1 60 " + std::string(kTime) + " deny ip from any to any";
    struct Case {
        const char* what;
        std::optional<std::string> text;
        std::vector<std::string> rows; // FILTER_ITEM of each row
        std::size_t dynamicLines;
    };
    // The static part ends at the first line shorter than three characters, an empty one included,
    // or at the ## marker; after a short line nothing more is read, not even a dynamic section.
    // Without a final line break the last line is still parsed.
    const Case cases[] = {
        { "no text", std::nullopt, {}, 0 },
        { "empty text", std::string(), {}, 0 },
        { "no final line break: parsed to the last line",
          a + "\n" + b,
          { "allow ip from any to any via lo*", "deny ip from any to any" },
          0 },
        { "final line break",
          a + "\n" + b + "\n",
          { "allow ip from any to any via lo*", "deny ip from any to any" },
          0 },
        { "an empty line ends the parse",
          a + "\n\n" + b + "\n## Dynamic rules:\nd\n",
          { "allow ip from any to any via lo*" },
          0 },
        { "a line of two characters ends it", a + "\nab\n" + b + "\n", { "allow ip from any to any via lo*" }, 0 },
        { "a line of three characters does not",
          a + "\nabc\n" + b + "\n",
          { "allow ip from any to any via lo*", "deny ip from any to any" },
          0 },
        { "a short first line", "\n" + a + "\n", {}, 0 },
        { "dynamic lines after the rules",
          a + "\n## Dynamic rules:\nd1\nd2",
          { "allow ip from any to any via lo*" },
          2 },
        { "dynamic lines and a final line break",
          a + "\n## Dynamic rules:\nd1\nd2\n",
          { "allow ip from any to any via lo*" },
          2 },
    };
    for (const auto& c : cases) {
        // parseOutput accepts the optional text; no text gives an empty result.
        const ListingResult result = parser.parseOutput(c.text);
        EXPECT_EQ(filters(result), c.rows) << c.what;
        EXPECT_EQ(result.dynamicFilters.size(), c.dynamicLines) << c.what;
    }
}

// Lines off the format leave the rows around them as they are.
TEST(IPFWListingParser, LinesOffTheFormatLeaveTheOthersIntact)
{
    const IPFWListingParser parser(serviceName);
    const std::string good1 = "00100 1 60 " + std::string(kTime) + " allow tcp from any to any 22 in";
    const std::string good2 = "00300 0 0 " + kNoTime + " deny ip from any to any";
    // Each odd line goes between two good ones: lines without both counters, with a counter that
    // is not a number, with a leading minus or tab, counters with nothing or only a time after
    // them, a dynamic-rule line, a cut-off rule text, or counters above the int64 range.
    const char* const odd[] = {
        "Flushed all rules.",
        "00100 allow ip from any to any via lo0",
        "...",
        "00100 1",
        "00100 1 x allow ip from any to any",
        "-100 1 2 allow ip from any to any",
        "\t00100 1 2 allow ip from any to any",
        "00200 1 2",
        "00200 1 2 ",
        "00200 1 2 \t\t\t",
        "00200 1 2 Thu Mar  6 14:02",
        "00200 1 2 Thu Mar  6 14:02:51 2003",
        "00200 1 2 Thu Mar  6 14:02:51 2003 ",
        "00200 1 2 (9s) STATE tcp 1.2.3.4 5 <-> 6.7.8.9 10",
        "00200 1 2 allow",
        "00200 1 2 allow ip from",
        "00200 1 2 allow ip to",
        "00200 1 2 allow ip from to",
        "00200 1 2 allow ip from any to me dst-port",
        "00200 18446744073709551615 18446744073709551615 allow ip from any to any",
    };
    for (const char* line : odd) {
        const ListingResult result = parser.parseOutput(good1 + "\n" + line + "\n" + good2 + "\n");
        // Two or three rows: the odd line may give one row of its own but may not merge with or
        // remove a neighbour.
        ASSERT_GE(result.ruleRows.size(), 2u) << line;
        ASSERT_LE(result.ruleRows.size(), 3u) << line;
        expectRow(result.ruleRows.front(),
                  { { RuleKey::OrderItem, "100" },
                    { RuleKey::DateItem, kTime },
                    { RuleKey::FilterItem, "allow tcp from any to any 22 in" },
                    { RuleKey::Destination, "Any Host\nssh (22)" } },
                  line);
        expectRow(result.ruleRows.back(),
                  { { RuleKey::OrderItem, "300" },
                    { RuleKey::DateItem, std::nullopt },
                    { RuleKey::FilterItem, "deny ip from any to any" } },
                  line);
        // A row from the odd line must have the number 200 and a filter text, so a line starting
        // with 00100 may give no row.
        if (result.ruleRows.size() == 3) {
            const RuleRow& middle = result.ruleRows[1];
            EXPECT_EQ(middle.number(RuleKey::OrderItem), 200) << line;
            EXPECT_TRUE(middle.has(RuleKey::FilterItem)) << line;
        }
        // No odd line, not even one with an arrow, opens the dynamic section.
        EXPECT_TRUE(result.dynamicFilters.empty()) << line;
    }
}

TEST(RuleRow, KeysValuesAndNames)
{
    // Every key before Count has a name that maps back to it.
    for (int i = 0; i < static_cast<int>(RuleKey::Count); ++i) {
        const auto key = static_cast<RuleKey>(i);
        EXPECT_EQ(kw::ruleKeyFromName(kw::ruleKeyName(key)), key) << kw::ruleKeyName(key);
    }
    EXPECT_STREQ(kw::ruleKeyName(RuleKey::OrderItem), "ORDER_ITEM");
    EXPECT_STREQ(kw::ruleKeyName(RuleKey::IcmpTypes), "ICMP_TYPES");
    EXPECT_STREQ(kw::ruleKeyName(RuleKey::ExpertOpts), "EXPERT_OPTS");
    EXPECT_STREQ(kw::ruleKeyName(RuleKey::Count), "");
    // Names are matched exactly: lower case or an empty name finds nothing.
    EXPECT_EQ(kw::ruleKeyFromName("order_item"), std::nullopt);
    EXPECT_EQ(kw::ruleKeyFromName(""), std::nullopt);

    RuleRow row;
    EXPECT_FALSE(row.has(RuleKey::Action));
    EXPECT_EQ(row.text(RuleKey::Action), "");
    EXPECT_EQ(row.string(RuleKey::Action), nullptr);
    EXPECT_EQ(row.number(RuleKey::ByteItem), std::nullopt);

    // 5000000000 is above 2^32, so a byte counter needs 64 bits; a key holding a number gives no
    // string.
    row.setNumber(RuleKey::ByteItem, 5000000000);
    row.setString(RuleKey::Action, "allow");
    // An empty string is a present value.
    row.setString(RuleKey::Proto, "");
    EXPECT_EQ(row.text(RuleKey::ByteItem), "5000000000");
    EXPECT_EQ(row.string(RuleKey::ByteItem), nullptr);
    EXPECT_EQ(*row.string(RuleKey::Action), "allow");
    EXPECT_EQ(row.number(RuleKey::Action), std::nullopt);
    EXPECT_TRUE(row.has(RuleKey::Proto));

    // For OrderItem a string is converted: digits store the number, anything else leaves the key
    // absent.
    row.setString(RuleKey::OrderItem, "2000");
    EXPECT_EQ(row.number(RuleKey::OrderItem), 2000);
    row.setString(RuleKey::OrderItem, "20x");
    EXPECT_FALSE(row.has(RuleKey::OrderItem));
    // Log keeps a string, so a number set there reads back as "1".
    row.setNumber(RuleKey::Log, 1);
    EXPECT_EQ(*row.string(RuleKey::Log), "1");

    // Copies compare equal until one value changes.
    RuleRow same = row;
    EXPECT_TRUE(same == row);
    same.setString(RuleKey::Proto, "tcp");
    EXPECT_FALSE(same == row);
}

TEST(IPFWListingParser, ListingArguments)
{
    // The arguments for the listing the parser reads: all rules, with counters and times.
    EXPECT_EQ(kw::listingArguments(), (std::vector<std::string> { "-at", "list" }));
}

} // namespace
