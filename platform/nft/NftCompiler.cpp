#include "NftCompiler.h"

#include "PacketLog.h"

#include "NftKernel.h"
#include "NftNat.h"

#include <algorithm>
#include <future>
#include <cmath>
#include <cstdio>
#include <netinet/in.h>
#include <set>
#include <vector>

namespace kw::nft {

namespace {

enum class Direction { In, Out };

// The family test a rule's line makes: none (its other tests decide: both families, or IPv4 when
// it tests IPv4 addresses), or one family's, for a rule kept to IPv4 and for the two lines of a
// rule whose meaning differs between the families (a fragment test, an unreach answer, an
// address that must not be one of IPv4's).
enum class Family { Implied, IPv4, IPv6 };

constexpr std::uint32_t kMarkBase = 0x80000000u;
constexpr int kHighestUnreachCode = 15; // the kernel's reject answers ICMP codes 0 to 15
constexpr std::uint32_t kProbabilityScale = 1000000;

std::string dotted(std::uint32_t a)
{
    char buf[20];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
    return buf;
}

std::string hex(std::uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

bool appliesTo(const IPFWRule& r, Direction d)
{
    if (r.in != r.out) {
        return d == Direction::In ? r.in : r.out;
    }
    return true;
}

int prefixLength(std::uint32_t mask)
{
    int bits = 0;
    while (bits < 32 && (mask & (0x80000000u >> bits)) != 0) {
        ++bits;
    }
    const std::uint32_t contiguous = bits == 0 ? 0 : ~std::uint32_t { 0 } << (32 - bits);
    return contiguous == mask ? bits : -1;
}

bool isNeverAddress(const IPFWAddress& a)
{
    return !a.me && a.mask == 0 && a.negated;
}

// An address test that only an IPv4 address can pass.
bool namesIPv4Address(const IPFWAddress& a)
{
    return !a.me && a.mask != 0 && !a.negated;
}

// An address test that every IPv6 address passes: "not" an IPv4 address or network.
bool excludesIPv4Address(const IPFWAddress& a)
{
    return !a.me && a.mask != 0 && a.negated;
}

// A rule that names IPv4 addresses or networks, ICMPv4, IPv4 options, or diverts to natd
// (which translates IPv4 only) keeps to IPv4; every other rule filters IPv6 as well.
bool isIPv4Only(const IPFWRule& r)
{
    return namesIPv4Address(r.source) || namesIPv4Address(r.destination) || r.protocol == IPPROTO_ICMP ||
           r.hasIcmpTypes || (r.ipOptionsSet | r.ipOptionsClear) != 0 || r.action == IPFWAction::Divert;
}

// The ICMPv6 destination unreachable code that answers an IPv6 packet for a rule's ICMP
// unreachable code: the translation of RFC 7915 where reject can send it, "port-unreachable" for
// protocol unreachable (IPv6 says that with a parameter problem, which reject cannot send), and
// "admin-prohibited" where IPv6 has no counterpart (needfrag, host precedence violation).
const char* icmpv6UnreachCode(int icmpCode)
{
    switch (icmpCode) {
    case 2:
    case 3:
        return "port-unreachable";
    case 4:
    case 9:
    case 10:
    case 13:
    case 14:
    case 15:
        return "admin-prohibited";
    default:
        return "no-route"; // net, host, source route, unknown, isolated, TOS
    }
}

// The ICMPv6 messages that always pass, before any rule: neighbour and router discovery, the
// multicast listener messages (a switch that snoops them forwards the neighbour solicitations
// for the host's addresses only to listeners it heard of), the messages a connection needs to
// work or to fail promptly (packet too big, unreachable, time exceeded, parameter problem) and
// the answer to the host's own echo request. Without them a deny-all setting would cut the host
// off its IPv6 link altogether.
constexpr const char* kEssentialIcmpv6 =
    "\t\ticmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit, nd-router-advert, "
    "mld-listener-query, mld-listener-report, mld-listener-done, mld2-listener-report, packet-too-big, "
    "destination-unreachable, time-exceeded, parameter-problem, echo-reply } accept\n";

// Appends the address test, or nothing for "any".
void appendAddress(std::string& out, const char* side, const IPFWAddress& a)
{
    if (a.me) {
        out += std::string(" fib ") + side + " type " + (a.negated ? "!= " : "") + "local";
        return;
    }
    if (a.mask == 0) {
        return;
    }
    const std::string field = std::string(" ip ") + side;
    const char* op = a.negated ? " != " : " ";
    const int bits = prefixLength(a.mask);
    if (bits == 32) {
        out += field + op + dotted(a.address);
    } else if (bits > 0) {
        out += field + op + dotted(a.address) + "/" + std::to_string(bits);
    } else {
        out += field + " & " + dotted(a.mask) + (a.negated ? " != " : " == ") + dotted(a.address);
    }
}

const char* protocolName(int p)
{
    switch (p) {
    case IPPROTO_TCP:
        return "tcp";
    case IPPROTO_UDP:
        return "udp";
    default:
        return nullptr;
    }
}

void appendPorts(std::string& out, int protocol, const char* field, std::span<const std::uint16_t> ports,
                 IPFWPortKind kind)
{
    if (ports.empty()) {
        return;
    }
    const std::string prefix = std::string(" ") + protocolName(protocol) + " " + field;
    if (kind == IPFWPortKind::Mask) {
        out += prefix + " & " + hex(ports[1]) + " == " + hex(ports[0] & ports[1]);
        return;
    }
    std::vector<std::string> items;
    std::size_t i = 0;
    if (kind == IPFWPortKind::Range && ports.size() >= 2) {
        items.push_back(ports[0] == ports[1] ? std::to_string(ports[0])
                                             : std::to_string(ports[0]) + "-" + std::to_string(ports[1]));
        i = 2;
    }
    for (; i < ports.size(); ++i) {
        items.push_back(std::to_string(ports[i]));
    }
    if (items.size() == 1) {
        out += prefix + " " + items[0];
        return;
    }
    out += prefix + " {";
    for (std::size_t k = 0; k < items.size(); ++k) {
        out += (k ? ", " : " ") + items[k];
    }
    out += " }";
}

// The interface test for one of via/recv/xmit; false when the rule can never match in this
// direction (xmit on an incoming packet, recv "any" on a packet the host sends).
bool appendInterface(std::string& out, const IPFWInterface& iface, bool receive, Direction d)
{
    if (!iface.isSet()) {
        return true;
    }
    if (!receive && d == Direction::In) {
        return false; // an incoming packet has no transmit interface yet
    }
    if (iface.kind == IPFWInterface::Kind::Any) {
        // Incoming packets always have a receive interface, outgoing ones a transmit interface;
        // an outgoing packet has a receive interface only when it is forwarded.
        if (receive && d == Direction::Out) {
            out += " iif != 0";
        }
        return true;
    }
    out += std::string(receive ? " iifname \"" : " oifname \"") + iface.text() + "\"";
    return true;
}

// A divert rule hands packets to natd, which translates those that leave or arrive on its
// interface. On the kernel natd's table translates all of its interface's traffic, so only a
// divert rule that selects exactly that traffic keeps its meaning: every IP packet through one
// named interface, both ways.
std::optional<std::string> divertRefusal(const IPFWRule& r)
{
    const bool everyPacket = r.protocol == 0 && !r.source.me && r.source.mask == 0 && !r.source.negated &&
                             !r.destination.me && r.destination.mask == 0 && !r.destination.negated &&
                             r.sourcePortCount == 0 && r.destinationPortCount == 0 && !r.fragment && !r.established &&
                             (r.tcpFlagsSet | r.tcpFlagsClear) == 0 && (r.ipOptionsSet | r.ipOptionsClear) == 0 &&
                             (r.tcpOptionsSet | r.tcpOptionsClear) == 0 && !r.hasIcmpTypes && !r.hasUid &&
                             r.probability >= 1.0 && r.in == r.out;
    const bool oneInterface =
        r.via.kind == IPFWInterface::Kind::Name && !r.via.anyUnit && !r.recv.isSet() && !r.xmit.isSet();
    if (!everyPacket || !oneInterface) {
        return std::string("divert other than \"divert PORT ip from any to any via IF\" (natd translates all of "
                           "its interface's traffic)");
    }
    return std::nullopt;
}

std::string counterName(std::uint64_t id)
{
    return "r" + std::to_string(id);
}

// A segment longer than this is cut into blocks, each a chain of its own, so that a change to one
// rule rewrites only its block's chain (see isBlockStart).
constexpr std::size_t kLongSegment = 256;

// Most segments a table cut into blocks may have. The kernel follows at most 16 chains deep,
// counting gotos, and each segment of such a table takes two (the segment and its block).
constexpr std::size_t kMostBlockedSegments = 5;

// From this many rules on, a table's two passes are written at the same time.
constexpr std::size_t kPassesApart = 2048;

// Whether a rule number starts a block in a long segment: about one number in 64, picked by a
// hash of the number rather than by position, so that blocks depend on which numbers the table
// holds, not on how it came to hold them, and adding or removing a rule leaves the other blocks
// as they were.
bool isBlockStart(std::uint32_t number)
{
    return ((number * 0x9e3779b1u) >> 26) == 0;
}

// One chain of rules in a pass: the rules [first, end) of the table, within one segment.
struct Block {
    std::size_t segment = 0;
    std::size_t first = 0;
    std::size_t end = 0;
    bool segmentStart = false;
};

struct Compiler {
    std::span<const KernelRule> rules;
    // The rules' numbers, when given apart from them: rules that only stand in (for their traits)
    // may then share one stand-in, whose own number is not read.
    std::span<const std::uint32_t> numbers;
    std::vector<std::size_t> segmentStarts; // rule indexes that start a chain, 0 first
    bool hasKeepState = false;
    bool checkedInChain = false; // the chain being written has its state check
    std::string out;
    std::set<int> heldDivertPorts; // the ports a natd holds
    // A table with long segments runs each segment's blocks from the segment's chain, one jump
    // each, so that no chain is more than two deeper than its segment's (the blocks could not
    // go on from one to the next by goto: the kernel counts those in its depth too). A rule that
    // allows must then end the pass itself ("accept") rather than return to the segment's chain;
    // the forward hook runs the outgoing pass in a base chain of its own, after the incoming
    // one, so that an accept there still leaves the outgoing pass to run.
    bool blocked = false;
    const char* allowVerdict = " return";
    // When set, only these rule chains are written whole (see compileRuleChains).
    const std::set<std::string>* only = nullptr;

    bool wanted(const std::string& chain) const { return only == nullptr || only->contains(chain); }

    std::uint32_t numberAt(std::size_t index) const
    {
        return numbers.empty() ? rules[index].rule->number : numbers[index];
    }

    std::size_t segmentOf(std::size_t index) const
    {
        return static_cast<std::size_t>(std::upper_bound(segmentStarts.begin(), segmentStarts.end(), index) -
                                        segmentStarts.begin()) -
               1;
    }

    static std::string chainName(Direction d, std::size_t segment)
    {
        return (d == Direction::In ? "in_" : "out_") + std::to_string(segment);
    }

    // The index the skipto continues at, or nothing when it goes on with the next rule.
    std::optional<std::size_t> skipTarget(std::size_t index) const
    {
        const IPFWRule& r = *rules[index].rule;
        if (r.skipToRule <= numberAt(index)) {
            return std::nullopt;
        }
        for (std::size_t j = index + 1; j < rules.size(); ++j) {
            if (numberAt(j) >= r.skipToRule) {
                return j;
            }
        }
        return rules.size() - 1;
    }

    // The state check of the first check-state or keep-state rule on a packet's way. Within a
    // chain the first one decides: a packet that passes it unmatched keeps its connection mark
    // (only keep-state rules set one, and they end the pass), so a later one would find nothing
    // new. Each chain has its own, as a skipto may enter it past the checks before.
    void emitDynamicCheck(Direction d)
    {
        if (!hasKeepState || checkedInChain) {
            return;
        }
        // A packet of a connection that a keep-state rule with "log" let through is logged as
        // that rule's packet, as every match of the rule is.
        for (std::size_t i = 0; i < rules.size(); ++i) {
            const KernelRule& kr = rules[i];
            if (kr.rule->keepState && kr.rule->log) {
                const LogPrefix prefix { numberAt(i), kr.id, d == Direction::In };
                out += "\t\tct mark " + hex(connectionMark(kr.id)) + " log prefix \"" + logPrefixText(prefix) +
                       "\" group " + std::to_string(kLogGroup) + "\n";
            }
        }
        out += std::string("\t\tct mark @statemarks counter name ct mark map @statecounters") + allowVerdict + "\n";
        checkedInChain = true;
    }

    // The tests of a rule for one family's packets, each with a leading blank; nothing when the
    // rule can never match in this direction.
    static std::optional<std::string> matchText(const IPFWRule& r, Direction d, Family family)
    {
        std::string m;
        if (family != Family::Implied) {
            m += family == Family::IPv4 ? " meta nfproto ipv4" : " meta nfproto ipv6";
        }
        if (r.via.isSet() && !appendInterface(m, r.via, d == Direction::In, d)) {
            return std::nullopt;
        }
        if (!appendInterface(m, r.recv, true, d) || !appendInterface(m, r.xmit, false, d)) {
            return std::nullopt;
        }
        if (r.protocol != 0) {
            const char* name = protocolName(r.protocol);
            m += " meta l4proto " + (name                         ? std::string(name)
                                     : r.protocol == IPPROTO_ICMP ? "icmp"
                                                                  : std::to_string(r.protocol));
        }
        // An IPv6 packet passes every test of an address that is "not" an IPv4 one.
        if (family != Family::IPv6 || !excludesIPv4Address(r.source)) {
            appendAddress(m, "saddr", r.source);
        }
        if (family != Family::IPv6 || !excludesIPv4Address(r.destination)) {
            appendAddress(m, "daddr", r.destination);
        }
        appendPorts(m, r.protocol, "sport", r.sourcePorts(), r.sourcePortKind);
        appendPorts(m, r.protocol, "dport", r.destinationPorts(), r.destinationPortKind);
        if (r.fragment) {
            // A later fragment: IPv4's offset field, or IPv6's fragment header.
            m += family == Family::IPv6 ? " frag frag-off != 0" : " ip frag-off & 0x1fff != 0";
        }
        if (r.established) {
            m += " tcp flags & (rst | ack) != 0";
        }
        if ((r.tcpFlagsSet | r.tcpFlagsClear) != 0) {
            m += " tcp flags & " + hex(r.tcpFlagsSet | r.tcpFlagsClear) + " == " + hex(r.tcpFlagsSet);
        }
        static const std::pair<std::uint8_t, const char*> kIpOptions[] = { { ipfw::kIpOptLsrr, "lsrr" },
                                                                           { ipfw::kIpOptSsrr, "ssrr" },
                                                                           { ipfw::kIpOptRr, "rr" } };
        for (const auto& [bit, name] : kIpOptions) {
            if (r.ipOptionsSet & bit) {
                m += std::string(" ip option ") + name + " exists";
            } else if (r.ipOptionsClear & bit) {
                m += std::string(" ip option ") + name + " missing";
            }
        }
        static const std::pair<std::uint8_t, const char*> kTcpOptions[] = { { ipfw::kTcpOptMss, "maxseg" },
                                                                            { ipfw::kTcpOptWindow, "window" },
                                                                            { ipfw::kTcpOptTs, "timestamp" } };
        for (const auto& [bit, name] : kTcpOptions) {
            if (r.tcpOptionsSet & bit) {
                m += std::string(" tcp option ") + name + " exists";
            } else if (r.tcpOptionsClear & bit) {
                m += std::string(" tcp option ") + name + " missing";
            }
        }
        if (r.hasIcmpTypes) {
            std::string types;
            int count = 0;
            for (int t = 0; t < 128; ++t) {
                if (r.hasIcmpType(t)) {
                    types += (count++ ? ", " : "") + std::to_string(t);
                }
            }
            m += count == 1 ? " icmp type " + types : " icmp type { " + types + " }";
        }
        if (r.hasUid) {
            m += " meta skuid " + std::to_string(r.uid);
        }
        if (r.probability < 1.0) {
            const auto threshold = static_cast<std::uint32_t>(std::lround(r.probability * kProbabilityScale));
            m += " numgen random mod " + std::to_string(kProbabilityScale) + " < " + std::to_string(threshold);
        }
        return m;
    }

    void emitRule(std::size_t index, Direction d)
    {
        const KernelRule& kr = rules[index];
        const IPFWRule& r = *kr.rule;
        if (r.action == IPFWAction::CheckState || r.keepState) {
            emitDynamicCheck(d);
        }
        if (r.action == IPFWAction::CheckState || !appliesTo(r, d) || isNeverAddress(r.source) ||
            isNeverAddress(r.destination)) {
            return;
        }
        // A rule's meaning is the same for both families except for a fragment test, an unreach
        // answer and a "not" IPv4 address: such a rule becomes a line for each family (one
        // counter for both).
        const bool unreach = r.action == IPFWAction::Reject && r.rejectCode != kIPFWRejectReset;
        std::vector<Family> families;
        if (isIPv4Only(r)) {
            const bool addressImpliesIPv4 = namesIPv4Address(r.source) || namesIPv4Address(r.destination);
            families.push_back(addressImpliesIPv4 ? Family::Implied : Family::IPv4);
        } else if (r.fragment || unreach || excludesIPv4Address(r.source) || excludesIPv4Address(r.destination)) {
            families = { Family::IPv4, Family::IPv6 };
        } else {
            families.push_back(Family::Implied);
        }
        std::string stmts;
        if (r.log) {
            // The logger finds the rule's action and log limit in the table by its id.
            const LogPrefix prefix { numberAt(index), kr.id, d == Direction::In };
            stmts += " log prefix \"" + logPrefixText(prefix) + "\" group " + std::to_string(kLogGroup);
        }
        if (r.keepState) {
            stmts += " ct mark set " + hex(connectionMark(kr.id));
        }
        stmts += " counter name \"" + counterName(kr.id) + "\"";
        const auto line = [&](const std::string& match, const std::string& verdict) {
            out += "\t\t";
            out += match.empty() ? std::string_view() : std::string_view(match).substr(1);
            out += match.empty() ? stmts.substr(1) : stmts;
            out += verdict;
            out += '\n';
        };
        for (const Family family : families) {
            const auto matched = matchText(r, d, family);
            if (!matched) {
                return;
            }
            const std::string& m = *matched;
            switch (r.action) {
            case IPFWAction::Accept:
                line(m, allowVerdict);
                break;
            case IPFWAction::Count:
                line(m, "");
                break;
            case IPFWAction::SkipTo:
                if (const auto target = skipTarget(index)) {
                    line(m, " goto " + chainName(d, segmentOf(*target)));
                } else {
                    line(m, "");
                }
                break;
            case IPFWAction::Deny:
                line(m, " drop");
                break;
            case IPFWAction::Reject:
                if (unreach) {
                    line(m, family == Family::IPv6
                                ? std::string(" reject with icmpv6 ") + icmpv6UnreachCode(r.rejectCode)
                                : " reject with icmp " + std::to_string(r.rejectCode));
                } else if (r.protocol == IPPROTO_TCP) {
                    line(m, " reject with tcp reset");
                } else if (r.protocol == 0) {
                    // A reset answers TCP only; other packets are dropped.
                    line(" meta l4proto tcp" + m, " reject with tcp reset");
                    line(m, " drop");
                } else {
                    line(m, " drop");
                }
                break;
            case IPFWAction::Divert:
                // natd translates in its own table (destination at prerouting, source at
                // postrouting); here the packet only goes on with the next rule, as a packet natd
                // hands back does, or is dropped when no natd holds the port (its lease ran out).
                line(m, " jump " + divertChainName(r.divertPort));
                break;
            case IPFWAction::CheckState:
            case IPFWAction::Tee:
            case IPFWAction::Forward:
                break; // refused before compiling
            }
        }
    }

    // The chains of a pass: one per segment (the part of the table a skipto may enter), a long
    // segment cut into blocks at the rule numbers isBlockStart picks (never between rules of one
    // number). A segment's first block is named in_N or out_N; a later one adds its first rule's
    // number (in_N_4100). Each block goes on with the next one, so the rules run as in one chain.
    std::vector<Block> blocks() const
    {
        std::vector<Block> result;
        for (std::size_t s = 0; s < segmentStarts.size(); ++s) {
            const std::size_t end = s + 1 < segmentStarts.size() ? segmentStarts[s + 1] : rules.size();
            result.push_back({ s, segmentStarts[s], end, true });
            if (!blocked || end - segmentStarts[s] <= kLongSegment) {
                continue;
            }
            for (std::size_t i = segmentStarts[s] + 1; i < end; ++i) {
                const std::uint32_t number = numberAt(i);
                if (number != numberAt(i - 1) && isBlockStart(number)) {
                    result.back().end = i;
                    result.push_back({ s, i, end, false });
                }
            }
        }
        return result;
    }

    // A block's chain: in_N_0 for the first block of a segment, else in_N_ and the block's first
    // rule number (in_N_4100); without blocks, the segment's own chain.
    std::string blockName(Direction d, const Block& b) const
    {
        if (!blocked) {
            return chainName(d, b.segment);
        }
        return chainName(d, b.segment) + "_" + (b.segmentStart ? "0" : std::to_string(numberAt(b.first)));
    }

    void emitSegment(Direction d, const std::vector<Block>& chains, std::size_t segment)
    {
        if (!wanted(chainName(d, segment))) {
            out += "\tchain " + chainName(d, segment) + " {\n\t}\n";
            return;
        }
        out += "\tchain " + chainName(d, segment) + " {\n";
        for (const Block& b : chains) {
            if (b.segment == segment) {
                out += "\t\tjump " + blockName(d, b) + "\n";
            }
        }
        if (segment + 1 < segmentStarts.size()) {
            out += "\t\tgoto " + chainName(d, segment + 1) + "\n";
        }
        out += "\t}\n";
    }

    void emitChains(Direction d, const std::vector<Block>& chains)
    {
        for (std::size_t k = 0; k < chains.size(); ++k) {
            const Block& b = chains[k];
            if (b.segmentStart) {
                checkedInChain = false; // a skipto enters here, past the checks before
                if (blocked) {
                    emitSegment(d, chains, b.segment);
                }
            }
            const std::string name = blockName(d, b);
            if (!wanted(name)) {
                // Left empty; its rules still place the state check of the chains after it.
                out += "\tchain " + name + " {\n\t}\n";
                for (std::size_t i = b.first; i < b.end; ++i) {
                    const IPFWRule& r = *rules[i].rule;
                    checkedInChain =
                        checkedInChain || (hasKeepState && (r.action == IPFWAction::CheckState || r.keepState));
                }
                continue;
            }
            out += "\tchain " + name + " {\n";
            for (std::size_t i = b.first; i < b.end; ++i) {
                emitRule(i, d);
            }
            if (!blocked && k + 1 < chains.size()) {
                out += "\t\tgoto " + blockName(d, chains[k + 1]) + "\n";
            }
            out += "\t}\n";
        }
    }

    // What the whole table decides: the segments, whether they are cut into blocks, and whether
    // any rule keeps state.
    void prepare()
    {
        segmentStarts.push_back(0);
        for (std::size_t i = 0; i < rules.size(); ++i) {
            hasKeepState = hasKeepState || rules[i].rule->keepState;
            if (rules[i].rule->action == IPFWAction::SkipTo) {
                if (const auto target = skipTarget(i)) {
                    segmentStarts.push_back(*target);
                }
            }
        }
        std::sort(segmentStarts.begin(), segmentStarts.end());
        segmentStarts.erase(std::unique(segmentStarts.begin(), segmentStarts.end()), segmentStarts.end());
        if (segmentStarts.size() <= kMostBlockedSegments) {
            for (std::size_t s = 0; s < segmentStarts.size() && !blocked; ++s) {
                const std::size_t end = s + 1 < segmentStarts.size() ? segmentStarts[s + 1] : rules.size();
                blocked = end - segmentStarts[s] > kLongSegment;
            }
        }
        allowVerdict = blocked ? " accept" : " return";
    }

    TableLayout layout()
    {
        prepare();
        TableLayout result;
        result.blocked = blocked;
        const std::vector<Block> chains = blocks();
        for (const Direction d : { Direction::In, Direction::Out }) {
            for (std::size_t k = 0; k < chains.size(); ++k) {
                const Block& b = chains[k];
                if (b.segmentStart && blocked) {
                    RuleChainLayout segment { chainName(d, b.segment), 0, 0, {} };
                    for (const Block& other : chains) {
                        if (other.segment == b.segment) {
                            segment.jumps.push_back(blockName(d, other));
                        }
                    }
                    if (b.segment + 1 < segmentStarts.size()) {
                        segment.jumps.push_back("goto " + chainName(d, b.segment + 1));
                    }
                    result.chains.push_back(std::move(segment));
                }
                RuleChainLayout chain { blockName(d, b), b.first, b.end, {} };
                if (!blocked && k + 1 < chains.size()) {
                    chain.jumps.push_back("goto " + blockName(d, chains[k + 1]));
                }
                result.chains.push_back(std::move(chain));
            }
        }
        return result;
    }

    std::string compile()
    {
        prepare();
        const std::string table = std::string(kTableFamily) + " " + kTableName;
        out = "add table " + table + "\ndelete table " + table + "\ntable " + table + " {\n";
        // The kernel lists counters in the order they were made: by id, which a change that adds
        // counters to a loaded table keeps (new ids are higher than every id before them).
        std::vector<std::uint64_t> ids;
        ids.reserve(rules.size());
        if (only == nullptr) {
            for (const auto& kr : rules) {
                ids.push_back(kr.id);
            }
        } else {
            for (const Block& b : blocks()) {
                if (wanted(blockName(Direction::In, b)) || wanted(blockName(Direction::Out, b))) {
                    for (std::size_t i = b.first; i < b.end; ++i) {
                        ids.push_back(rules[i].id);
                    }
                }
            }
        }
        std::sort(ids.begin(), ids.end());
        for (const auto id : ids) {
            out += "\tcounter " + counterName(id) + " {\n\t}\n";
        }
        if (hasKeepState && only != nullptr) {
            out += "\tset statemarks {\n\t\ttype mark\n\t}\n";
            out += "\tmap statecounters {\n\t\ttype mark : counter\n\t}\n";
        } else if (hasKeepState) {
            std::string marks;
            std::string counters;
            for (const auto& kr : rules) {
                if (kr.rule->keepState) {
                    const std::string mark = hex(connectionMark(kr.id));
                    marks += (marks.empty() ? "" : ", ") + mark;
                    counters += (counters.empty() ? "" : ", ") + mark + " : \"" + counterName(kr.id) + "\"";
                }
            }
            out += "\tset statemarks {\n\t\ttype mark\n\t\telements = { " + marks + " }\n\t}\n";
            out += "\tmap statecounters {\n\t\ttype mark : counter\n\t\telements = { " + counters + " }\n\t}\n";
        }
        std::set<int> divertPorts;
        for (const auto& kr : rules) {
            if (kr.rule->action == IPFWAction::Divert) {
                divertPorts.insert(kr.rule->divertPort);
            }
        }
        for (const int port : divertPorts) {
            out += divertDeclarations(port, heldDivertPorts.count(port) != 0);
        }
        const std::vector<Block> chains = blocks();
        if (only == nullptr && rules.size() >= kPassesApart) {
            // The outgoing pass is written on a thread of its own meanwhile, into its own text.
            std::string head = std::move(out);
            out.clear();
            Compiler outgoing = *this;
            auto pass = std::async(std::launch::async, [&]() { outgoing.emitChains(Direction::Out, chains); });
            emitChains(Direction::In, chains);
            pass.get();
            head += out;
            head += outgoing.out;
            out = std::move(head);
        } else {
            emitChains(Direction::In, chains);
            emitChains(Direction::Out, chains);
        }
        if (only != nullptr) {
            out += "}\n";
            return std::move(out);
        }
        // Both families run the rules; the essential ICMPv6 messages pass before any of them.
        out += "\tchain input {\n\t\ttype filter hook input priority filter; policy accept;\n";
        out += kEssentialIcmpv6;
        out += "\t\tjump in_0\n\t}\n";
        out += "\tchain output {\n\t\ttype filter hook output priority filter; policy accept;\n";
        out += kEssentialIcmpv6;
        out += "\t\tjump out_0\n\t}\n";
        // A forwarded packet passes the filter once each way: the incoming pass, then (in a base
        // chain of its own, which an accept of the first leaves to run) the outgoing one.
        out += "\tchain forward {\n\t\ttype filter hook forward priority filter; policy accept;\n";
        out += kEssentialIcmpv6;
        out += "\t\tjump in_0\n\t}\n";
        out += "\tchain forward_out {\n\t\ttype filter hook forward priority filter + 1; policy accept;\n";
        out += kEssentialIcmpv6;
        out += "\t\tjump out_0\n\t}\n";
        out += "}\n";
        return std::move(out);
    }
};

} // namespace

std::uint32_t connectionMark(std::uint64_t ruleId)
{
    return kMarkBase | static_cast<std::uint32_t>(ruleId & ~kMarkBase);
}

std::optional<std::string> kernelRefusal(const IPFWRule& r)
{
    const auto cannot = [](const std::string& what) {
        return std::optional<std::string>("the kernel backend cannot enforce " + what);
    };
    switch (r.action) {
    case IPFWAction::Divert:
        if (const auto why = divertRefusal(r)) {
            return cannot(*why);
        }
        break;
    case IPFWAction::Tee:
        return cannot("tee");
    case IPFWAction::Forward:
        return cannot("fwd");
    case IPFWAction::Reject:
        if (r.rejectCode != kIPFWRejectReset && (r.rejectCode < 0 || r.rejectCode > kHighestUnreachCode)) {
            return cannot("unreach " + std::to_string(r.rejectCode) + " (ICMP codes 0 to 15 only)");
        }
        break;
    default:
        break;
    }
    if (r.keepState && r.action != IPFWAction::Accept) {
        return cannot("keep-state on a rule that does not allow");
    }
    if (r.keepState && r.stateType != 0) {
        return cannot("keep-state with a state type");
    }
    // Enforcing it as a plain keep-state would let every flow beyond the count through.
    if (r.hasLimit()) {
        return cannot("limit (flow counts per " + limitMaskText(r.limitMask) + ")");
    }
    if (r.bridged) {
        return cannot("bridged");
    }
    for (const IPFWInterface* iface : { &r.via, &r.recv, &r.xmit }) {
        if (iface->kind == IPFWInterface::Kind::Address) {
            return cannot("an interface given by its address (" + iface->text() + ")");
        }
    }
    if ((r.sourcePortCount > 0 || r.destinationPortCount > 0) && protocolName(r.protocol) == nullptr) {
        return cannot("ports on a protocol other than tcp or udp");
    }
    if ((r.sourcePortKind == IPFWPortKind::Mask && r.sourcePortCount > 2) ||
        (r.destinationPortKind == IPFWPortKind::Mask && r.destinationPortCount > 2)) {
        return cannot("a port mask followed by a port list");
    }
    if (((r.ipOptionsSet | r.ipOptionsClear) & ipfw::kIpOptTs) != 0) {
        return cannot("ipoptions ts");
    }
    if (((r.tcpOptionsSet | r.tcpOptionsClear) & (ipfw::kTcpOptSack | ipfw::kTcpOptCc)) != 0) {
        return cannot("tcpoptions sack or cc");
    }
    if (r.hasUid && appliesTo(r, Direction::In)) {
        return cannot("uid on incoming packets (only with \"out\")");
    }
    return std::nullopt;
}

std::optional<std::string> tableRefusal(std::span<const KernelRule> rules)
{
    Compiler c { rules, {}, {}, false, false, {}, {} };
    std::vector<std::size_t> targets;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (rules[i].rule->action == IPFWAction::SkipTo) {
            if (const auto t = c.skipTarget(i)) {
                targets.push_back(*t);
            }
        }
    }
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    if (targets.size() > kMaxSkipTargets) {
        return "the kernel backend cannot enforce more than " + std::to_string(kMaxSkipTargets) +
               " different skipto targets";
    }
    return std::nullopt;
}

std::string compileRuleset(std::span<const KernelRule> rules)
{
    const bool diverts = std::any_of(rules.begin(), rules.end(),
                                     [](const KernelRule& kr) { return kr.rule->action == IPFWAction::Divert; });
    return compileRuleset(rules, diverts ? divertPortsInUse() : std::set<int> {});
}

std::string compileRuleset(std::span<const KernelRule> rules, const std::set<int>& heldDivertPorts)
{
    Compiler c { rules, {}, {}, false, false, {}, heldDivertPorts };
    return c.compile();
}

TableLayout tableLayout(std::span<const KernelRule> rules, std::span<const std::uint32_t> numbers)
{
    Compiler c { rules, numbers, {}, false, false, {}, {} };
    return c.layout();
}

std::string compileRuleChains(std::span<const KernelRule> rules, const std::set<int>& heldDivertPorts,
                              const std::set<std::string>& chains, std::span<const std::uint32_t> numbers)
{
    Compiler c { rules, numbers, {}, false, false, {}, heldDivertPorts };
    c.only = &chains;
    return c.compile();
}

} // namespace kw::nft
