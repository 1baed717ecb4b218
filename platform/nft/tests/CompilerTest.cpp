/*
 * Tests the translation of ipfw rules into an nftables script. Each rule line is parsed with the
 * ipfw grammar and paired with a numeric id in a KernelRule; the id names its counter "r<id>" and
 * is the second word of its log prefix. The rule is compiled together with the table's default
 * rule by compileRuleset, and chainBody cuts the resulting text into chains, which are compared
 * line for line. Other tests check the kernelRefusal and tableRefusal messages for what cannot be
 * compiled, long-table layouts from tableLayout against compileRuleChains, the natd lease sets
 * behind divert, and reading a counter listing back into per-id packet and byte counts.
 */
#include "NftCompiler.h"
#include "NftKernel.h"

#include "IPFWTable.h"

#include "syntax/IPFWGrammar.h"
#include "syntax/NameServices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <vector>

namespace {

using namespace kw;

// Parses with AnyRelease so that rules accepted by any release's grammar can be tested. A line the
// grammar refuses is recorded as a test failure, and the result's rule is returned either way.
IPFWRule parse(const std::string& line)
{
    NameServices names;
    // The kernel holds whatever any release's ipfw accepted.
    const IPFWParseResult result = parseIPFWRuleLine(line, names, IPFWGrammarMode::AnyRelease);
    EXPECT_TRUE(result.accepted) << line;
    return result.rule;
}

// The rules of the incoming and outgoing pass for one rule (plus the default rule), as the
// compiled script writes them.
std::string chainBody(const std::string& script, const std::string& chain)
{
    // The search text ends in " {\n", so asking for "in_0" cannot match the header of a block
    // chain such as "in_0_0".
    const auto start = script.find("\tchain " + chain + " {\n");
    // A missing chain gives a marker text rather than an empty string, so an absent chain can
    // never pass for an empty body.
    if (start == std::string::npos) {
        return "<no chain>";
    }
    // The body runs from the line after the header to the first "\t}\n". Rule lines are indented
    // with two tabs, and their set braces follow a space, so none of them ends the body early. For
    // example, "\tchain in_0 {\n\t\tdrop\n\t}\n" gives "\t\tdrop\n".
    const auto bodyStart = script.find('\n', start) + 1;
    return script.substr(bodyStart, script.find("\t}\n", bodyStart) - bodyStart);
}

// One rule and the line it must compile to in each pass. The test adds the "\t\t" indent and
// appends the default rule's line after it.
struct CompileCase {
    const char* rule;
    const char* in;  // the rule's line in in_0, "" when it has none there
    const char* out; // the rule's line in out_0
};

// Each case is compiled as id 1 followed by the default rule as id 2. Its counter is therefore
// "r1", its log prefix carries id 1 after the rule number (e.g. "100 1 in"), and each pass ends
// with the default rule's return line.
TEST(NftCompiler, CompilesEachConstructForBothPasses)
{
    const CompileCase cases[] = {
        { "add 100 allow tcp from any to me 22 in via en0 setup",
          "iifname \"en0\" meta l4proto tcp fib daddr type local tcp dport 22 tcp flags & 0x12 == 0x2 counter name "
          "\"r1\" return",
          "" },
        { "add 100 deny ip from 10.0.0.0/8 to not 192.168.1.0/24 out xmit en*", "",
          "oifname \"en*\" ip saddr 10.0.0.0/8 ip daddr != 192.168.1.0/24 counter name \"r1\" drop" },
        { "add 100 reset tcp from any to any 113",
          "meta l4proto tcp tcp dport 113 counter name \"r1\" reject with tcp reset",
          "meta l4proto tcp tcp dport 113 counter name \"r1\" reject with tcp reset" },
        // An unreach answer differs by family: one line each, sharing the rule's counter.
        { "add 100 unreach port udp from any 1024-2000,53 to any",
          "meta nfproto ipv4 meta l4proto udp udp sport { 1024-2000, 53 } counter name \"r1\" reject with icmp 3\n"
          "\t\tmeta nfproto ipv6 meta l4proto udp udp sport { 1024-2000, 53 } counter name \"r1\" reject with icmpv6 "
          "port-unreachable",
          "meta nfproto ipv4 meta l4proto udp udp sport { 1024-2000, 53 } counter name \"r1\" reject with icmp 3\n"
          "\t\tmeta nfproto ipv6 meta l4proto udp udp sport { 1024-2000, 53 } counter name \"r1\" reject with icmpv6 "
          "port-unreachable" },
        // Naming an IPv4 network keeps the rule to IPv4 (the address test implies the family).
        { "add 100 unreach filter-prohib ip from 10.0.0.0/8 to any in",
          "ip saddr 10.0.0.0/8 counter name \"r1\" reject with icmp 13", "" },
        // Every IPv6 address is "not" an IPv4 network: the IPv6 line leaves that test out.
        { "add 100 deny ip from not 192.168.1.0/24 to me in",
          "meta nfproto ipv4 ip saddr != 192.168.1.0/24 fib daddr type local counter name \"r1\" drop\n"
          "\t\tmeta nfproto ipv6 fib daddr type local counter name \"r1\" drop",
          "" },
        { "add 100 allow tcp from 10.0.0.0/8 to not 10.0.0.0/8 22 out", "",
          "meta l4proto tcp ip saddr 10.0.0.0/8 ip daddr != 10.0.0.0/8 tcp dport 22 counter name \"r1\" return" },
        { "add 100 reset tcp from any to me in",
          "meta l4proto tcp fib daddr type local counter name \"r1\" reject with tcp reset", "" },
        { "add 100 deny ip from any to any frag in",
          "meta nfproto ipv4 ip frag-off & 0x1fff != 0 counter name \"r1\" drop\n"
          "\t\tmeta nfproto ipv6 frag frag-off != 0 counter name \"r1\" drop",
          "" },
        // ICMP keeps its ICMPv4 meaning (ICMPv6 is protocol 58), as do IPv4 options.
        { "add 100 deny icmp from any to any in", "meta nfproto ipv4 meta l4proto icmp counter name \"r1\" drop", "" },
        { "add 100 unreach host icmp from any to any in",
          "meta nfproto ipv4 meta l4proto icmp counter name \"r1\" reject with icmp 1", "" },
        { "add 100 allow 58 from any to any out", "", "meta l4proto 58 counter name \"r1\" return" },
        { "add 100 deny ip from any to any ipoptions rr in",
          "meta nfproto ipv4 ip option rr exists counter name \"r1\" drop", "" },
        { "add 100 count ip from any to any recv en1", "iifname \"en1\" counter name \"r1\"",
          "iifname \"en1\" counter name \"r1\"" },
        { "add 100 allow tcp from any to any established",
          "meta l4proto tcp tcp flags & (rst | ack) != 0 counter name \"r1\" return",
          "meta l4proto tcp tcp flags & (rst | ack) != 0 counter name \"r1\" return" },
        { "add 100 deny log icmp from any to any icmptypes 0,8 in",
          "meta nfproto ipv4 meta l4proto icmp icmp type { 0, 8 } log prefix \"100 1 in\" group 1868 counter name "
          "\"r1\" drop",
          "" },
        { "add 300 count log logamount 5 udp from any to any",
          "meta l4proto udp log prefix \"300 1 in\" group 1868 counter name \"r1\"",
          "meta l4proto udp log prefix \"300 1 out\" group 1868 counter name \"r1\"" },
        { "add 100 allow ip from 10.1.0.0:255.0.255.0 to any frag",
          "ip saddr & 255.0.255.0 == 10.0.0.0 ip frag-off & 0x1fff != 0 counter name \"r1\" return",
          "ip saddr & 255.0.255.0 == 10.0.0.0 ip frag-off & 0x1fff != 0 counter name \"r1\" return" },
        { "add 100 deny ip from not any to any", "", "" },
        { "add 100 allow tcp from me to any uid 0 out", "",
          "meta l4proto tcp fib saddr type local meta skuid 0 counter name \"r1\" return" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        const IPFWRule rule = parse(c.rule);
        // Checked before compiling, because compileRuleset is only handed rules that kernelRefusal
        // accepts. The dereference in the message runs only when the assertion fails.
        ASSERT_FALSE(nft::kernelRefusal(rule).has_value()) << *nft::kernelRefusal(rule);
        // ipfwemu::defaultRule is the table's last rule. Compiled as id 2, it becomes the plain
        // "counter name \"r2\" return" line in both passes.
        const IPFWRule last = ipfwemu::defaultRule();
        // A KernelRule holds an id and a pointer to the rule, so rule and last must outlive the
        // compile call. The ids, not the ipfw rule numbers, name the counters.
        const nft::KernelRule rules[] = { { 1, &rule }, { 2, &last } };
        const std::string script = nft::compileRuleset(rules);
        const std::string tail = "\t\tcounter name \"r2\" return\n";
        // An empty expectation means the pass holds only the default rule's line. Otherwise the
        // case's text comes first; that text may itself span several lines joined by "\n\t\t", one
        // per address family.
        EXPECT_EQ(chainBody(script, "in_0"), (*c.in ? "\t\t" + std::string(c.in) + "\n" : "") + tail);
        EXPECT_EQ(chainBody(script, "out_0"), (*c.out ? "\t\t" + std::string(c.out) + "\n" : "") + tail);
    }
}

// Each ICMP unreachable code answers IPv6 packets with the nearest ICMPv6 unreachable code.
TEST(NftCompiler, UnreachCodesAnswerIPv6WithTheirCounterpart)
{
    // Codes 0 to 15, each paired with the ICMPv6 reason its IPv6 line must answer with. For
    // example, code 3 answers IPv4 with "icmp 3" and IPv6 with port-unreachable.
    const std::pair<int, const char*> cases[] = {
        { 0, "no-route" },          { 1, "no-route" },          { 2, "port-unreachable" },  { 3, "port-unreachable" },
        { 4, "admin-prohibited" },  { 5, "no-route" },          { 6, "no-route" },          { 7, "no-route" },
        { 8, "no-route" },          { 9, "admin-prohibited" },  { 10, "admin-prohibited" }, { 11, "no-route" },
        { 12, "no-route" },         { 13, "admin-prohibited" }, { 14, "admin-prohibited" }, { 15, "admin-prohibited" },
    };
    for (const auto& [code, v6] : cases) {
        SCOPED_TRACE(code);
        // A tcp rule with a port, so that both lines share the same match text and differ only in
        // the family test and the reject answer.
        const IPFWRule rule = parse("add 100 unreach " + std::to_string(code) + " tcp from any to any 25 in");
        const IPFWRule last = ipfwemu::defaultRule();
        const nft::KernelRule rules[] = { { 1, &rule }, { 2, &last } };
        const std::string body = chainBody(nft::compileRuleset(rules), "in_0");
        const std::string match = "meta l4proto tcp tcp dport 25 counter name \"r1\" ";
        // Each code yields two lines sharing counter r1, IPv4 first and IPv6 second, followed by
        // the default rule.
        EXPECT_EQ(body, "\t\tmeta nfproto ipv4 " + match + "reject with icmp " + std::to_string(code) +
                            "\n\t\tmeta nfproto ipv6 " + match + "reject with icmpv6 " + v6 +
                            "\n\t\tcounter name \"r2\" return\n");
    }
}

// The hooks run the rules for both families, after the ICMPv6 messages that always pass.
TEST(NftCompiler, HooksRunBothFamiliesAfterEssentialIcmpv6)
{
    // Only the default rule is compiled, so the hook bodies and the absence of family tests can be
    // checked without any rule's own lines.
    const IPFWRule last = ipfwemu::defaultRule();
    const nft::KernelRule rules[] = { { 1, &last } };
    const std::string script = nft::compileRuleset(rules);
    const std::string essential =
        "\t\ticmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit, nd-router-advert, "
        "mld-listener-query, mld-listener-report, mld-listener-done, mld2-listener-report, packet-too-big, "
        "destination-unreachable, time-exceeded, parameter-problem, echo-reply } accept\n";
    // The four base chains. forward runs the incoming pass, and forward_out, on the same hook one
    // priority later, then runs the outgoing pass for the same forwarded packet.
    const std::pair<const char*, std::string> hooks[] = {
        { "input", "\t\ttype filter hook input priority filter; policy accept;\n" + essential + "\t\tjump in_0\n" },
        { "output", "\t\ttype filter hook output priority filter; policy accept;\n" + essential + "\t\tjump out_0\n" },
        // A forwarded packet: the incoming pass, then the outgoing one in a later base chain.
        { "forward", "\t\ttype filter hook forward priority filter; policy accept;\n" + essential + "\t\tjump in_0\n" },
        { "forward_out",
          "\t\ttype filter hook forward priority filter + 1; policy accept;\n" + essential + "\t\tjump out_0\n" },
    };
    for (const auto& [hook, body] : hooks) {
        EXPECT_EQ(chainBody(script, hook), body) << hook;
    }
    // The hooks take both families without a family test, and the default rule needs none either,
    // so "nfproto" appears nowhere in the script.
    EXPECT_EQ(script.find("nfproto"), std::string::npos) << script;
}

TEST(NftCompiler, KeepStateMarksConnectionsAndCheckStateFindsThem)
{
    const IPFWRule check = parse("add 100 check-state");
    const IPFWRule keep = parse("add 200 allow udp from me to any out keep-state");
    const IPFWRule last = ipfwemu::defaultRule();
    // Ids 7, 8 and 9. In these tests, the mark a keep-state rule sets is its id with the top bit
    // added: id 8 gives 0x80000008.
    const nft::KernelRule rules[] = { { 7, &check }, { 8, &keep }, { 9, &last } };
    const std::string script = nft::compileRuleset(rules);
    // statemarks lists the marks set by keep-state rules. statecounters maps each mark to the
    // counter of the rule that set it (0x80000008 to "r8"), so a packet found by the check counts
    // against that rule.
    EXPECT_NE(script.find("\tset statemarks {\n\t\ttype mark\n\t\telements = { 0x80000008 }\n\t}\n"),
              std::string::npos);
    EXPECT_NE(script.find("elements = { 0x80000008 : \"r8\" }"), std::string::npos);
    const std::string lookup = "\t\tct mark @statemarks counter name ct mark map @statecounters return\n";
    // The first check on the way decides; the keep-state rule after it checks nothing new.
    EXPECT_EQ(chainBody(script, "in_0"), lookup + "\t\tcounter name \"r9\" return\n");
    // The keep-state rule is "out" only, so it appears only in out_0, where it sets its connection
    // mark before returning.
    EXPECT_EQ(chainBody(script, "out_0"),
              lookup + "\t\tmeta l4proto udp fib saddr type local ct mark set 0x80000008 counter name \"r8\" return\n"
                       "\t\tcounter name \"r9\" return\n");
}

// A skipto may enter a chain past the check before it: each chain makes its own first check.
TEST(NftCompiler, EveryChainChecksStateOnce)
{
    const IPFWRule check = parse("add 100 check-state");
    const IPFWRule skip = parse("add 200 skipto 400 ip from any to any");
    const IPFWRule keep = parse("add 300 allow udp from me to any out keep-state");
    const IPFWRule keepMore = parse("add 400 allow tcp from me to any out keep-state");
    const IPFWRule keepAgain = parse("add 500 allow icmp from me to any out keep-state");
    const IPFWRule last = ipfwemu::defaultRule();
    // The skipto to rule 400 (id 4) starts a second pair of chains, in_1 and out_1, which begin at
    // that rule.
    const nft::KernelRule rules[] = { { 1, &check },    { 2, &skip },      { 3, &keep },
                                      { 4, &keepMore }, { 5, &keepAgain }, { 6, &last } };
    const std::string script = nft::compileRuleset(rules);
    const std::string lookup = "\t\tct mark @statemarks counter name ct mark map @statecounters return\n";
    // Counts every occurrence of the check-state lookup line in a chain body.
    const auto checks = [&](const std::string& body) {
        std::size_t n = 0;
        for (auto at = body.find(lookup); at != std::string::npos; at = body.find(lookup, at + 1)) {
            ++n;
        }
        return n;
    };
    // Each chain has exactly one check, and it is always the chain's first line. This holds even
    // in in_1 and out_1, where the check-state rule itself never appears and several keep-state
    // rules follow.
    for (const char* chain : { "in_0", "out_0", "in_1", "out_1" }) {
        const std::string body = chainBody(script, chain);
        EXPECT_EQ(checks(body), 1u) << chain << ":\n" << body;
        EXPECT_EQ(body.find(lookup), 0u) << chain << ":\n" << body;
    }
}

// The connections of a logging keep-state rule are logged as its packets, in each pass.
TEST(NftCompiler, LoggingKeepStateRuleLogsItsConnections)
{
    const IPFWRule keep = parse("add 300 allow log tcp from any to me 22 in keep-state");
    const IPFWRule quiet = parse("add 400 allow udp from me to any out keep-state");
    const IPFWRule last = ipfwemu::defaultRule();
    const nft::KernelRule rules[] = { { 3, &keep }, { 4, &quiet }, { 5, &last } };
    const std::string script = nft::compileRuleset(rules);
    const std::string lookup = "\t\tct mark @statemarks counter name ct mark map @statecounters return\n";
    // The connections of rule 3 are logged by a line that precedes the check and matches mark
    // 0x80000003, using the rule's own prefix. The rule line itself both logs and marks. The quiet
    // rule 4 gets no such line.
    EXPECT_EQ(chainBody(script, "in_0"),
              "\t\tct mark 0x80000003 log prefix \"300 3 in\" group 1868\n" + lookup +
                  "\t\tmeta l4proto tcp fib daddr type local tcp dport 22 log prefix \"300 3 in\" group 1868 ct mark "
                  "set 0x80000003 counter name \"r3\" return\n"
                  "\t\tcounter name \"r5\" return\n");
    // The outgoing pass logs the same connections with "out" in the prefix, again ahead of its
    // check.
    EXPECT_NE(chainBody(script, "out_0").find("\t\tct mark 0x80000003 log prefix \"300 3 out\" group 1868\n" + lookup),
              std::string::npos);
}

TEST(NftCompiler, SkipToStartsAChainAtItsTarget)
{
    // Ids 1 to 5. Rule 100 applies to incoming packets only, and rule 400 skips backwards.
    const IPFWRule skip = parse("add 100 skipto 300 ip from any to any in");
    const IPFWRule deny = parse("add 200 deny ip from any to any");
    const IPFWRule allow = parse("add 300 allow ip from any to any");
    const IPFWRule back = parse("add 400 skipto 100 ip from any to any");
    const IPFWRule last = ipfwemu::defaultRule();
    const nft::KernelRule rules[] = { { 1, &skip }, { 2, &deny }, { 3, &allow }, { 4, &back }, { 5, &last } };
    const std::string script = nft::compileRuleset(rules);
    // in_0 holds the rules before the skip target. Rule 1 moves to in_1 (which starts at rule 300)
    // with goto. A packet that reaches the end of in_0 also continues there with a goto, rather
    // than through the default rule.
    EXPECT_EQ(chainBody(script, "in_0"),
              "\t\tcounter name \"r1\" goto in_1\n\t\tcounter name \"r2\" drop\n\t\tgoto in_1\n");
    // Rule 1 has no outgoing line, so out_0 holds only rule 2 before continuing in out_1.
    EXPECT_EQ(chainBody(script, "out_0"), "\t\tcounter name \"r2\" drop\n\t\tgoto out_1\n");
    // A skipto backwards goes on with the next rule, as a count.
    EXPECT_EQ(chainBody(script, "in_1"),
              "\t\tcounter name \"r3\" return\n\t\tcounter name \"r4\"\n\t\tcounter name \"r5\" return\n");
    // The backward skipto does not make the table refused.
    EXPECT_FALSE(nft::tableRefusal(rules).has_value());
}

// A long table runs its rules in blocks, each jumped from its segment's chain: a rule that
// allows ends the pass there ("accept"), and no chain lies more than two below its segment's.
TEST(NftCompiler, LongTableRunsInBlocksOfItsSegment)
{
    // 600 allow rules on distinct ports plus the default rule: 601 rules, each present in both
    // passes.
    std::vector<IPFWRule> parsed;
    for (int i = 1; i <= 600; ++i) {
        parsed.push_back(parse("add " + std::to_string(i * 10) + " allow tcp from any to any " + std::to_string(i)));
    }
    parsed.push_back(ipfwemu::defaultRule());
    std::vector<nft::KernelRule> rules;
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        rules.push_back({ i + 1, &parsed[i] });
    }
    const std::string script = nft::compileRuleset(rules);
    const std::string segment = chainBody(script, "in_0");
    // The segment's chain must open by jumping to its first block, in_0_0.
    ASSERT_EQ(segment.rfind("\t\tjump in_0_0\n", 0), 0u) << segment;
    std::size_t blocks = 0;
    std::size_t ruleLines = 0;
    // "\t\tjump " is 7 characters (two tabs plus "jump "), so the chain name runs from at + 7 to
    // the end of that line.
    for (std::size_t at = segment.find("\t\tjump "); at != std::string::npos; at = segment.find("\t\tjump ", at + 1)) {
        const std::string name = segment.substr(at + 7, segment.find('\n', at) - at - 7);
        const std::string body = chainBody(script, name);
        // Blocks never jump, goto or return. A packet leaves a block either through an accept or
        // by reaching its end, which resumes the segment chain at its next jump.
        EXPECT_EQ(body.find("jump"), std::string::npos) << name;
        EXPECT_EQ(body.find("goto"), std::string::npos) << name;
        EXPECT_EQ(body.find(" return"), std::string::npos) << name;
        // Each rule compiles to exactly one incoming line, so the line counts of all blocks must
        // add up to 601.
        ruleLines += static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n'));
        ++blocks;
    }
    EXPECT_EQ(ruleLines, parsed.size()) << "every rule once, in order";
    // At least three blocks and no more than forty for 601 rules: the table is split, but not into
    // one chain per rule.
    EXPECT_GE(blocks, 3u);
    EXPECT_LE(blocks, 40u);
    // Rule id 1 (port 1) allows with "accept", ending the whole pass from inside its block.
    EXPECT_NE(script.find("tcp dport 1 counter name \"r1\" accept\n"), std::string::npos);
}

// A large table is written with its two passes apart (at the same time); its chains are those a
// table written pass after pass has, and rules that share stand-ins, with their numbers given
// apart, are laid out and compiled as their own rules would be.
TEST(NftCompiler, LargeTableComesOutAsWrittenPassAfterPass)
{
    // 3000 rules cycle through three kinds by i % 3: incoming setup keep-state allows, incoming
    // logged denies of /16 networks, and outgoing keep-state allows, spread over seven interface
    // names.
    std::vector<IPFWRule> parsed;
    for (int i = 1; i <= 3000; ++i) {
        const std::string en = " via en" + std::to_string(i % 7);
        const std::string line = i % 3 == 0   ? "allow tcp from any to any " + std::to_string(i % 200 + 1) + " setup keep-state in" + en
                                 : i % 3 == 1 ? "deny log udp from 10." + std::to_string(i % 200) + ".0.0/16 to any in" + en
                                              : "allow all from me to any keep-state out" + en;
        parsed.push_back(parse("add " + std::to_string(i * 10) + " " + line));
    }
    parsed.push_back(ipfwemu::defaultRule());
    std::vector<nft::KernelRule> rules;
    std::vector<std::uint32_t> numbers;
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        rules.push_back({ i + 1, &parsed[i] });
        numbers.push_back(parsed[i].number);
    }
    const std::string script = nft::compileRuleset(rules);
    // For each chain, tableLayout gives its name, its range of rule indices [first, end) and its
    // jumps. blocked says whether the table was split into blocks.
    const nft::TableLayout layout = nft::tableLayout(rules);
    ASSERT_TRUE(layout.blocked);
    std::set<std::string> all;
    for (const auto& c : layout.chains) {
        all.insert(c.name);
    }
    // Only named chains are written one pass after the other.
    const std::string chains = nft::compileRuleChains(rules, {}, all);
    for (const auto& c : layout.chains) {
        ASSERT_EQ(chainBody(script, c.name), chainBody(chains, c.name)) << c.name;
    }

    // Stand-ins shared by rules of the same traits, the numbers given apart.
    IPFWRule keeps;
    keeps.keepState = true;
    IPFWRule logs;
    logs.log = true;
    IPFWRule plain;
    // The rules of one block's chain are compiled whole from their own rules; every other rule
    // stands in.
    const nft::RuleChainLayout& block = layout.chains[1];
    ASSERT_LT(block.first, block.end);
    const std::set<std::string> first { block.name };
    std::vector<nft::KernelRule> standing = rules;
    for (std::size_t i = 0; i + 1 < standing.size(); ++i) {
        if (i < block.first || i >= block.end) {
            standing[i].rule = parsed[i].keepState ? &keeps : parsed[i].log ? &logs : &plain;
        }
    }
    const nft::TableLayout shared = nft::tableLayout(standing, numbers);
    ASSERT_EQ(shared.chains.size(), layout.chains.size());
    for (std::size_t i = 0; i < layout.chains.size(); ++i) {
        EXPECT_EQ(shared.chains[i].name, layout.chains[i].name);
        EXPECT_EQ(shared.chains[i].first, layout.chains[i].first);
        EXPECT_EQ(shared.chains[i].end, layout.chains[i].end);
        EXPECT_EQ(shared.chains[i].jumps, layout.chains[i].jumps);
    }
    const std::string one = nft::compileRuleChains(standing, {}, first, numbers);
    EXPECT_EQ(chainBody(one, *first.begin()), chainBody(script, *first.begin()));
}

TEST(NftCompiler, RefusesWhatTheKernelCannotEnforce)
{
    // Each rule alone must be refused with a message containing the given words.
    const std::pair<const char*, const char*> cases[] = {
        { "add 100 divert 8668 tcp from any to any via en0", "the kernel backend cannot enforce divert other than" },
        { "add 100 fwd 10.0.0.1 ip from any to any", "the kernel backend cannot enforce fwd" },
        { "add 100 tee 8668 ip from any to any", "the kernel backend cannot enforce tee" },
        { "add 100 deny tcp from any to any keep-state", "keep-state on a rule that does not allow" },
        { "add 100 allow ip from any to any via 10.0.0.1", "an interface given by its address (10.0.0.1)" },
        { "add 100 allow tcp from any to any tcpoptions sack", "tcpoptions sack or cc" },
        { "add 100 allow ip from any to any ipoptions ts", "ipoptions ts" },
        { "add 100 allow tcp from any to any uid 0", "uid on incoming packets" },
        { "add 100 unreach 20 ip from any to any", "unreach 20" },
        { "add 100 allow tcp from any to me 22 limit src-addr 4", "limit" },
        { "add 100 allow ip from any to any dst-port 53", "ports on a protocol other than tcp or udp" },
    };
    for (const auto& [line, message] : cases) {
        const auto refusal = nft::kernelRefusal(parse(line));
        ASSERT_TRUE(refusal.has_value()) << line;
        EXPECT_NE(refusal->find(message), std::string::npos) << *refusal;
    }
    std::vector<IPFWRule> skips;
    // Sixteen skiptos from rules 100 to 115 to sixteen distinct targets 1000 to 1015, each target
    // a count rule. tableRefusal must refuse this table as a whole.
    for (int i = 0; i < 16; ++i) {
        skips.push_back(
            parse("add " + std::to_string(100 + i) + " skipto " + std::to_string(1000 + i) + " ip from any to any"));
    }
    for (int i = 0; i < 16; ++i) {
        skips.push_back(parse("add " + std::to_string(1000 + i) + " count ip from any to any"));
    }
    std::vector<nft::KernelRule> rules;
    for (std::size_t i = 0; i < skips.size(); ++i) {
        rules.push_back({ i + 1, &skips[i] });
    }
    EXPECT_TRUE(nft::tableRefusal(rules).has_value());
}

// A divert rule hands the packets of its interface to the natd holding its port: they go on
// with the next rule (translated by natd's own table), or are dropped while no natd holds it.
TEST(NftCompiler, DivertGoesOnThroughNatdOrDrops)
{
    struct Row {
        const char* rule;
        const char* refusal; // nullptr: compiled
    };
    // Only "divert N all|ip from any to any via <one interface name>" compiles, with or without
    // log. An address, port, direction, wildcard, recv, or interface given by address is refused,
    // and tee is refused outright.
    const Row rows[] = {
        { "add 1001 divert 8668 all from any to any via en0", nullptr },
        { "add 1001 divert 8668 log ip from any to any via en0", nullptr },
        { "add 1001 divert 8668 ip from any to any", "divert other than" },
        { "add 1001 divert 8668 ip from any to any recv en0", "divert other than" },
        { "add 1001 divert 8668 ip from any to any via en*", "divert other than" },
        { "add 1001 divert 8668 ip from any to any in via en0", "divert other than" },
        { "add 1001 divert 8668 ip from 10.0.0.0/8 to any via en0", "divert other than" },
        { "add 1001 divert 8668 udp from any to any 53 via en0", "divert other than" },
        { "add 1001 divert 8668 ip from any to any via 10.0.0.1", "divert other than" },
        { "add 1001 tee 8668 ip from any to any via en0", "cannot enforce tee" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rule);
        NameServices names;
        const IPFWParseResult result = parseIPFWRuleLine(row.rule, names, IPFWGrammarMode::AnyRelease);
        // A row the grammar refuses is recorded as a failure, and the remaining rows still run.
        if (!result.accepted) {
            ADD_FAILURE() << "the grammar refuses it";
            continue;
        }
        const auto refusal = nft::kernelRefusal(result.rule);
        if (row.refusal != nullptr) {
            ASSERT_TRUE(refusal.has_value());
            EXPECT_NE(refusal->find(row.refusal), std::string::npos) << *refusal;
        } else {
            EXPECT_FALSE(refusal.has_value()) << *refusal;
        }
    }

    const IPFWRule divert = parse("add 1001 divert 8668 ip from any to any via en0");
    const IPFWRule last = ipfwemu::defaultRule();
    const nft::KernelRule rules[] = { { 4, &divert }, { 5, &last } };
    // Compiled with port 8668 among the ports a natd holds.
    const std::string held = nft::compileRuleset(rules, { 8668 });
    // The divert chain returns a packet whose family is in the natd_8668 set, so it continues with
    // the rule after the divert; every other packet is dropped.
    const std::string leaseCheck = "\t\tmeta nfproto @natd_8668 return\n\t\tdrop\n";
    EXPECT_EQ(chainBody(held, "divert_8668"), leaseCheck);
    // While the port is held, the set contains ipv4 with a 3-second timeout.
    EXPECT_NE(held.find("\tset natd_8668 {\n\t\ttype nf_proto\n\t\tflags timeout\n\t\telements = { ipv4 timeout 3s "
                        "}\n\t}\n"),
              std::string::npos)
        << held;
    // natd translates IPv4 only: IPv6 packets go on with the next rule.
    EXPECT_EQ(chainBody(held, "in_0"), "\t\tmeta nfproto ipv4 iifname \"en0\" counter name \"r4\" jump divert_8668\n"
                                       "\t\tcounter name \"r5\" return\n");
    EXPECT_EQ(chainBody(held, "out_0"), "\t\tmeta nfproto ipv4 oifname \"en0\" counter name \"r4\" jump divert_8668\n"
                                        "\t\tcounter name \"r5\" return\n");
    // With only another port held, or none at all, the set is written without elements. The same
    // divert chain then drops every packet that reaches it.
    for (const std::set<int>& others : { std::set<int> { 8669 }, std::set<int> {} }) {
        const std::string free = nft::compileRuleset(rules, others);
        EXPECT_EQ(chainBody(free, "divert_8668"), leaseCheck);
        EXPECT_NE(free.find("\tset natd_8668 {\n\t\ttype nf_proto\n\t\tflags timeout\n\t}\n"), std::string::npos)
            << free;
    }
}

TEST(NftCompiler, ReadsCounterListing)
{
    // Two counters named "r" plus a number, and one named otherwise.
    const std::string text = "table inet keepwall {\n\tcounter r12 {\n\t\tpackets 3 bytes 180\n\t}\n"
                             "\tcounter other {\n\t\tpackets 9 bytes 9\n\t}\n"
                             "\tcounter r7 {\n\t\tpackets 0 bytes 0\n\t}\n}\n";
    std::unordered_map<std::uint64_t, nft::RuleCounter> counters;
    // Only counters named "r" plus a number are read, keyed by that number. "other" is passed
    // over, and a counter with zero packets is still stored.
    nft::parseCounterListing(text, counters);
    ASSERT_EQ(counters.size(), 2u);
    EXPECT_EQ(counters[12].packets, 3u);
    EXPECT_EQ(counters[12].bytes, 180u);
    EXPECT_EQ(counters[7].packets, 0u);
}

// Every corpus rule the grammar accepts either compiles or is refused with a reason. Compiling
// is checked by nft itself in the namespace test; here no rule may throw the compiler off.
TEST(NftCompiler, CorpusRulesCompileOrAreRefused)
{
    const std::filesystem::path corpus = KEEPWALL_CORPUS_DIR;
    // Without the corpus folder, the test is skipped rather than failed.
    if (!std::filesystem::is_directory(corpus)) {
        GTEST_SKIP() << "no corpus at " << corpus;
    }
    int accepted = 0;
    int refused = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        // Only files whose names start with "rules-" are read.
        if (entry.path().filename().string().rfind("rules-", 0) != 0) {
            continue;
        }
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            // Each line is taken from its first "add ", and single quotes are removed so that
            // quoted arguments reach the grammar bare.
            const auto at = line.find("add ");
            if (at == std::string::npos) {
                continue;
            }
            std::string text = line.substr(at);
            text.erase(std::remove(text.begin(), text.end(), '\''), text.end());
            NameServices names;
            // Parsed in the grammar's default mode, unlike parse() above. Lines the grammar
            // refuses are skipped, not failed.
            const IPFWParseResult result = parseIPFWRuleLine(text, names);
            if (!result.accepted) {
                continue;
            }
            if (const auto refusal = nft::kernelRefusal(result.rule)) {
                // Every refusal must begin with the common "the kernel backend cannot enforce "
                // text.
                EXPECT_EQ(refusal->rfind("the kernel backend cannot enforce ", 0), 0u) << text;
                ++refused;
                continue;
            }
            const IPFWRule last = ipfwemu::defaultRule();
            const nft::KernelRule rules[] = { { 1, &result.rule }, { 2, &last } };
            const std::string script = nft::compileRuleset(rules, {});
            // Whatever the corpus rule compiles to, the script must still reach the default rule's
            // line for id 2.
            EXPECT_NE(script.find("counter name \"r2\" return"), std::string::npos) << text;
            ++accepted;
        }
    }
    // At least one corpus rule must compile; the accepted and refused counts are printed for the
    // log.
    EXPECT_GT(accepted, 0);
    std::cout << "corpus rules compiled: " << accepted << ", refused: " << refused << '\n';
}

} // namespace
