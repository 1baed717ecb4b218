#pragma once

#include "syntax/IPFWRule.h"

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace kw::nft {

// One static rule as the backend compiles it: the parsed rule and the table's id for it, which
// names its kernel counter ("r<id>") and, for keep-state rules, marks the connections it let
// through.
struct KernelRule {
    std::uint64_t id = 0;
    const IPFWRule* rule = nullptr;
};

// Most skipto targets a table may have: each starts a chain, and the kernel follows at most 16
// chains deep from its hook.
inline constexpr std::size_t kMaxSkipTargets = 14;

// NFLOG group that "log" rules send their packets to.
inline constexpr int kLogGroup = 1868;

// The connection mark a keep-state rule leaves on the connections it let through.
std::uint32_t connectionMark(std::uint64_t ruleId);

// Why the kernel backend cannot enforce the rule with the packet filter's meaning, or nothing
// when it can. The text follows "ipfw: Line N: " in the refusal.
std::optional<std::string> kernelRefusal(const IPFWRule& rule);

// Why the table as a whole cannot be enforced (too many skipto targets), or nothing.
std::optional<std::string> tableRefusal(std::span<const KernelRule> rules);

// The nft script that replaces our table with the rules (in the table's order: by number, the
// default rule last) in one transaction: the old table is deleted and the new one made in the
// same batch. Each rule is compiled for incoming and outgoing packets (chains in_N and out_N,
// N counting the skipto targets); the hooks run the chains for IPv4 and IPv6 alike, after letting
// the essential ICMPv6 messages through: input runs the incoming pass, output the outgoing one,
// and forward both, as a forwarded packet passes the filter once each way. A rule that names
// IPv4 addresses, ICMPv4 or IPv4 options, and a divert, match IPv4 packets only. Every rule must
// have passed kernelRefusal and the table tableRefusal.
// A divert rule jumps to the chain of its divert port, which lets the packet go on while a natd
// of the root holds the port and drops it otherwise (see divertDeclarations): the ports in
// heldDivertPorts start with a lease; the first form asks the root's process registry for them
// when the table diverts.
std::string compileRuleset(std::span<const KernelRule> rules);
std::string compileRuleset(std::span<const KernelRule> rules, const std::set<int>& heldDivertPorts);

// One rule chain of a compiled table, in the order compileRuleset writes them: a chain that holds
// rules holds the rules [first, end) of the table; a segment's chain of a table cut into blocks
// holds no rule, only the jumps to its blocks (and the goto to the next segment) in `jumps`.
struct RuleChainLayout {
    std::string name;
    std::size_t first = 0;
    std::size_t end = 0;
    std::vector<std::string> jumps;
};

// How compileRuleset lays a table out in rule chains: whether it cuts them into blocks (which
// changes every allowing rule's verdict) and the chains of both passes. Only the rules' numbers,
// actions and skipto targets decide it.
struct TableLayout {
    bool blocked = false;
    std::vector<RuleChainLayout> chains;
};
// numbers, when given, are the rules' numbers (numbers[i] that of rules[i]), and a rule's own
// number is not read: rules that only stand in may then share one stand-in.
TableLayout tableLayout(std::span<const KernelRule> rules, std::span<const std::uint32_t> numbers = {});

// The named rule chains of the table exactly as compileRuleset writes them, in a script a scratch
// namespace can load (see scratchScript): the counters of the rules in those chains, the
// declarations without their elements, the named chains whole, every other rule chain empty and
// no hook. Rules outside the named chains play only the part the whole table gives them (their
// numbers, whether they keep or check state, and the logging keep-state rules), so they may stand
// in with just those fields.
// The rules' numbers may be given apart from them, as for tableLayout.
std::string compileRuleChains(std::span<const KernelRule> rules, const std::set<int>& heldDivertPorts,
                              const std::set<std::string>& chains, std::span<const std::uint32_t> numbers = {});

} // namespace kw::nft
