/*
 * Turns the difference between two compiled nft scripts into a small nft batch when the change
 * allows it, and reads the matching per-chain table shape from the kernel. parse splits a script
 * into text that must stay equal, counter ids, the elements of the connection-mark set and map,
 * and the in_/out_ rule chains. tableDelta compares two parsed scripts and refuses when the fixed
 * text differs, a chain is new or moved, too many rules change, or a new counter id is not above
 * the loaded ones; deltaScript writes the result as add, rewrite and delete commands.
 * shapeOfScript builds a per-chain list of counter ids from script text and readTableShape builds
 * the same list from netlink dumps, so the two compare directly.
 */
#include "NftDiff.h"

#include "NftCompiler.h"
#include "NftKernel.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#if KW_HAVE_LIBMNL
#include "NftAttributes.h"
#include "network/NetlinkDump.h"

#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#endif

namespace kw::nft {

namespace {

// The names the compiler gives the connection-mark set and map.
constexpr std::string_view kMarkSet = "statemarks";
constexpr std::string_view kMarkMap = "statecounters";
// The text that comes before a counter's id in a rule line; counterOfLine reads the digits after
// it and requires a closing quote right after them.
constexpr std::string_view kCounterRef = "counter name \"r";

// The most rules a change may rewrite before a full load is the better way: a quarter of the
// table, and never fewer than this.
constexpr std::size_t kRewriteFloor = 512;

bool startsWith(std::string_view s, std::string_view prefix)
{
    // substr clamps to the size of s, so an s shorter than the prefix compares unequal instead of
    // failing.
    return s.substr(0, prefix.size()) == prefix;
}

// The items of an "elements = { a, b }" line.
std::vector<std::string_view> elementsOf(std::string_view line)
{
    // The items are views into line, so they live only as long as the text that line points into.
    std::vector<std::string_view> items;
    const auto open = line.find("{ ");
    const auto close = line.rfind(" }");
    // Empty braces "{ }" put " }" one place after "{ ", so close < open + 2 and no items come
    // back.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) {
        return items;
    }
    std::string_view rest = line.substr(open + 2, close - open - 2);
    while (!rest.empty()) {
        const auto comma = rest.find(", ");
        items.emplace_back(rest.substr(0, comma));
        // The last item has no ", " after it: substr with npos takes the rest and the loop ends.
        // Example: "elements = { 0x1, 0x2 }" yields "0x1" and then "0x2".
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
    }
    return items;
}

struct RuleChain {
    std::string name;
    std::vector<std::string_view> lines; // without their leading tabs
};

// A compiled script taken apart: what a change may touch piece by piece (rule counters, the
// connection-mark elements, the rule chains) and everything else, kept as text that must stay
// the same.
struct ParsedScript {
    // Every line that is not a counter block, a mark elements line or part of a rule chain, each
    // newline-terminated; two scripts are diffed only when this text is identical.
    std::string fixed;
    std::vector<std::uint64_t> counters;
    std::vector<std::string_view> marks; // into the script
    std::vector<std::string_view> markCounters;
    std::vector<RuleChain> chains;
};

// Only chains named in_ or out_ are diffed piece by piece; any other chain stays in the fixed
// text, so a change to it forces a full load.
bool isRuleChain(std::string_view name)
{
    return startsWith(name, "in_") || startsWith(name, "out_");
}

ParsedScript parse(const std::string& script)
{
    ParsedScript p;
    std::string_view rest = script;
    // Returns the next line without its newline and moves rest past it; the last line may lack a
    // newline.
    const auto nextLine = [&rest]() {
        const auto eol = rest.find('\n');
        const std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        return line;
    };
    while (!rest.empty()) {
        const std::string_view line = nextLine();
        // A counter block is exactly two lines, "\tcounter r<id> {" and then "\t}"; the 10
        // characters skipped are the tab, "counter " and "r". Example: "\tcounter r7 {" followed
        // by "\t}" records 7 and keeps neither line in the fixed text.
        if (startsWith(line, "\tcounter r") && startsWith(rest, "\t}\n")) {
            std::uint64_t id = 0;
            const std::string_view digits = line.substr(10);
            const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
            // Only " {" may follow the digits; anything else lets the line fall through to the
            // fixed text.
            if (ec == std::errc() && std::string_view(ptr, digits.data() + digits.size() - ptr) == " {") {
                nextLine();
                p.counters.push_back(id);
                continue;
            }
        }
        const bool markSet = line == "\tset " + std::string(kMarkSet) + " {";
        const bool markMap = line == "\tmap " + std::string(kMarkMap) + " {";
        // The header and every other line of the block stay in the fixed text, so a change to the
        // set's or map's declaration still forces a full load; only the elements line is taken
        // out.
        if (markSet || markMap) {
            p.fixed.append(line).append("\n");
            while (!rest.empty()) {
                const std::string_view inner = nextLine();
                if (startsWith(inner, "\t\telements = {")) {
                    (markSet ? p.marks : p.markCounters) = elementsOf(inner);
                    continue;
                }
                p.fixed.append(inner).append("\n");
                if (inner == "\t}") {
                    break;
                }
            }
            continue;
        }
        // The 9 characters are "\tchain " and " {", so the name is not empty. Example: "\tchain
        // in_3 {" has 13 characters and the name substr(7, 4) is "in_3".
        if (startsWith(line, "\tchain ") && line.size() > 9 && line.substr(line.size() - 2) == " {" &&
            isRuleChain(line.substr(7, line.size() - 9))) {
            RuleChain chain { std::string(line.substr(7, line.size() - 9)), {} };
            while (!rest.empty()) {
                const std::string_view inner = nextLine();
                if (inner == "\t}") {
                    break;
                }
                // Strips the two leading tabs; a shorter line loses the tabs it has or stays
                // empty.
                chain.lines.push_back(inner.substr(std::min<std::size_t>(2, inner.size())));
            }
            // Neither the header nor the body of a rule chain enters the fixed text, so tableDelta
            // checks chain names and order itself.
            p.chains.push_back(std::move(chain));
            continue;
        }
        p.fixed.append(line).append("\n");
    }
    return p;
}

std::string tableSpec()
{
    return std::string(kTableFamily) + " " + kTableName;
}

// The items of a that b lacks, in a's order.
std::vector<std::string> missingFrom(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b)
{
    // Equal lists return at once without building a set; an item that appears twice in a and not
    // in b is returned twice.
    std::vector<std::string> result;
    if (a == b) {
        return result;
    }
    const std::unordered_set<std::string_view> inB(b.begin(), b.end());
    for (const auto item : a) {
        if (!inB.contains(item)) {
            result.emplace_back(item);
        }
    }
    return result;
}

std::string elementCommand(const char* verb, std::string_view set, const std::vector<std::string>& items)
{
    std::string out = std::string(verb) + " element " + tableSpec() + " " + std::string(set) + " {";
    for (std::size_t i = 0; i < items.size(); ++i) {
        // A space comes before the first item and ", " before each later one. Example: items "0x1"
        // and "0x2" end the command in "statemarks { 0x1, 0x2 }" and a newline.
        out += (i ? ", " : " ") + items[i];
    }
    return out + " }\n";
}

// A map element "key : value" as a deletion names it: by its key.
std::string keyOf(const std::string& element)
{
    // Without " : " find gives npos and the whole string comes back.
    return element.substr(0, element.find(" : "));
}

#if KW_HAVE_LIBMNL

// The counter a rule expression names, when it is an "objref" with an immediate "r<id>" name.
std::uint64_t counterOfExpression(const nlattr* expression)
{
    const char* name = counterNameOfExpression(expression);
    // Rebuilding the rule-text form makes counterOfLine apply the same test as for scripts: digits
    // after "r" followed directly by the end of the name, else 0.
    return name == nullptr ? 0 : counterOfLine(std::string("counter name \"") + name + "\"");
}

int onRule(const nlmsghdr* message, void* data)
{
    // Pushes one entry per rule, as shapeOfScript does per rule line, so the two shapes compare
    // element by element.
    auto* rules = static_cast<std::vector<std::uint64_t>*>(data);
    std::uint64_t counter = 0;
    forEachAttribute(message, [&](const nlattr* attr) {
        if (mnl_attr_get_type(attr) == NFTA_RULE_EXPRESSIONS) {
            forEachNested(attr, [&](const nlattr* element) {
                // Only the first expression that names an r<id> counter counts; later ones are
                // skipped once counter is non-zero.
                if (mnl_attr_get_type(element) == NFTA_LIST_ELEM && counter == 0) {
                    counter = counterOfExpression(element);
                }
            });
        }
    });
    rules->push_back(counter);
    return MNL_CB_OK;
}

int onChain(const nlmsghdr* message, void* data)
{
    auto* shape = static_cast<TableShape*>(data);
    const auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(message));
    for (auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(message, sizeof(nfgenmsg)));
         mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr))); attr = mnl_attr_next(attr)) {
        if (mnl_attr_get_type(attr) == NFTA_CHAIN_NAME && mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0) {
            (*shape)[mnl_attr_get_str(attr)]; // an empty chain has a place too
        }
    }
    return MNL_CB_OK;
}

// Runs one dump request of our table (and one chain of it, when named).
bool dump(std::uint16_t messageType, std::uint16_t tableAttribute, const std::string& chain, mnl_cb_t callback,
          void* data, std::string& error)
{
    // An empty chain name asks for the whole table.
    std::vector<char> buffer = tableDumpRequest(messageType, tableAttribute, chain);
    std::string failure;
    if (!runNetlinkDump(NETLINK_NETFILTER, buffer, callback, data, failure)) {
        error = "nftables: reading the table: " + failure;
        return false;
    }
    return true;
}

#endif

} // namespace

std::uint64_t counterOfLine(std::string_view line)
{
    // Example: a line holding counter name "r12" gives 12; "r12x", a missing reference or an id
    // that overflows 64 bits gives 0.
    const auto at = line.find(kCounterRef);
    if (at == std::string_view::npos) {
        return 0;
    }
    std::uint64_t id = 0;
    const char* first = line.data() + at + kCounterRef.size();
    const auto [ptr, ec] = std::from_chars(first, line.data() + line.size(), id);
    // ptr is checked to be inside the line before it is read, since a line may end right after the
    // digits.
    return ec == std::errc() && ptr < line.data() + line.size() && *ptr == '"' ? id : 0;
}


// Every "\tchain " line starts an entry, rule chain or not, so a chain without rules still appears
// as onChain gives it; "\t}" ends it, so lines of set, map and counter blocks are never counted.
TableShape shapeOfScript(const std::string& script)
{
    TableShape shape;
    std::string_view rest = script;
    std::vector<std::uint64_t>* chain = nullptr;
    while (!rest.empty()) {
        const auto eol = rest.find('\n');
        const std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        if (startsWith(line, "\tchain ") && line.size() > 9) {
            chain = &shape[std::string(line.substr(7, line.size() - 9))];
        } else if (line == "\t}") {
            chain = nullptr;
        } else if (chain != nullptr && startsWith(line, "\t\t") && !startsWith(line, "\t\ttype filter hook")) {
            chain->push_back(counterOfLine(line));
        }
    }
    return shape;
}

bool readTableShape(TableShape& shape, bool& tableFound, std::string& error)
{
    shape.clear();
    tableFound = false;
#if KW_HAVE_LIBMNL
    // The chain names come first, so every chain, even an empty one, has a vector before the rule
    // dumps fill them.
    if (!dump(NFT_MSG_GETCHAIN, NFTA_CHAIN_TABLE, {}, &onChain, &shape, error)) {
        return false;
    }
    // Chain by chain: each part of a dump of the whole table walks the table again from its
    // first rule to where the last part ended, which on a large table costs seconds.
    for (auto& [chain, rules] : shape) {
        // The callback appends into the map's own vector for that chain.
        if (!dump(NFT_MSG_GETRULE, NFTA_RULE_TABLE, chain, &onRule, &rules, error)) {
            return false;
        }
    }
    // A table with no chains leaves shape empty and so reads as not found.
    tableFound = !shape.empty();
    return true;
#else
    error = "nftables: this build cannot read the kernel's rules (libmnl was not found)";
    return false;
#endif
}

std::optional<TableDelta> tableDelta(const std::string& loaded, const std::string& wanted)
{
    const ParsedScript before = parse(loaded);
    const ParsedScript after = parse(wanted);
    // Any difference outside rule chains, counter blocks and mark elements needs a full load.
    if (before.fixed != after.fixed) {
        return std::nullopt;
    }

    // Chains: none new, and those that stay keep their order.
    std::unordered_map<std::string_view, const RuleChain*> loadedChains;
    for (const auto& c : before.chains) {
        loadedChains.emplace(c.name, &c);
    }
    std::unordered_set<std::string_view> wantedNames;
    std::size_t lastPlace = 0;
    std::size_t wantedLines = 0;
    std::size_t rewritten = 0;
    std::vector<std::pair<const RuleChain*, const RuleChain*>> changed; // (loaded, wanted)
    for (const auto& c : after.chains) {
        const auto found = loadedChains.find(c.name);
        if (found == loadedChains.end()) {
            return std::nullopt;
        }
        // The chain's loaded index, taken from its address in before.chains.
        const auto place = static_cast<std::size_t>(found->second - before.chains.data());
        // Wanted chains must keep their loaded relative order. Example: loaded in_1, out_1 and
        // wanted out_1, in_1: in_1 has place 0 after lastPlace 1, so nullopt.
        if (!wantedNames.empty() && place < lastPlace) {
            return std::nullopt;
        }
        lastPlace = place;
        wantedNames.insert(c.name);
        wantedLines += c.lines.size();
        if (found->second->lines != c.lines) {
            changed.emplace_back(found->second, &c);
            // Adds the wanted lines of each changed chain, since its whole body is written again.
            rewritten += c.lines.size();
        }
    }
    // Example: 4000 wanted rule lines allow 1000 rewritten; 300 lines still allow 512.
    if (rewritten > std::max(kRewriteFloor, wantedLines / 4)) {
        return std::nullopt;
    }

    // Counters: new ones above every loaded one.
    const std::set<std::uint64_t> loadedCounters(before.counters.begin(), before.counters.end());
    const std::set<std::uint64_t> wantedCounters(after.counters.begin(), after.counters.end());
    TableDelta delta;
    std::set_difference(wantedCounters.begin(), wantedCounters.end(), loadedCounters.begin(), loadedCounters.end(),
                        std::back_inserter(delta.addedCounters));
    std::set_difference(loadedCounters.begin(), loadedCounters.end(), wantedCounters.begin(), wantedCounters.end(),
                        std::back_inserter(delta.removedCounters));
    // The smallest added id must exceed the largest loaded one. Example: with 3 and 8 loaded,
    // adding 5 gives nullopt and adding 9 passes.
    if (!delta.addedCounters.empty() && !loadedCounters.empty() &&
        delta.addedCounters.front() < *loadedCounters.rbegin()) {
        return std::nullopt;
    }
    delta.addedMarks = missingFrom(after.marks, before.marks);
    delta.addedMarkCounters = missingFrom(after.markCounters, before.markCounters);
    for (const auto& [was, c] : changed) {
        TableDelta::Chain chain { c->name, std::vector<std::string>(c->lines.begin(), c->lines.end()) };
        const auto& old = was->lines;
        const std::size_t most = std::min(old.size(), chain.lines.size());
        // keptFront counts equal leading lines and keptBack equal trailing ones, and their sum
        // never exceeds the shorter chain. Example: old a, b, c and new a, x, c give one and one.
        while (chain.keptFront < most && old[chain.keptFront] == chain.lines[chain.keptFront]) {
            ++chain.keptFront;
        }
        while (chain.keptFront + chain.keptBack < most &&
               old[old.size() - 1 - chain.keptBack] == chain.lines[chain.lines.size() - 1 - chain.keptBack]) {
            ++chain.keptBack;
        }
        delta.changedChains.push_back(std::move(chain));
    }
    for (const auto& c : before.chains) {
        if (!wantedNames.contains(c.name)) {
            delta.goneChains.push_back(c.name);
        }
    }
    // Map elements are removed by key, as keyOf cuts it.
    for (const auto& item : missingFrom(before.markCounters, after.markCounters)) {
        delta.removedMarkKeys.push_back(keyOf(item));
    }
    delta.removedMarks = missingFrom(before.marks, after.marks);
    return delta;
}

// Orders commands so counters and elements exist before the rules that name them, and rules stop
// naming them before they are deleted. Each changed chain is flushed and all its lines added
// again; keptFront and keptBack are not read here.
std::string deltaScript(const TableDelta& delta)
{
    const std::string table = tableSpec();
    std::string script;
    for (const auto id : delta.addedCounters) {
        script += "add counter " + table + " r" + std::to_string(id) + "\n";
    }
    if (!delta.addedMarks.empty()) {
        script += elementCommand("add", kMarkSet, delta.addedMarks);
    }
    if (!delta.addedMarkCounters.empty()) {
        script += elementCommand("add", kMarkMap, delta.addedMarkCounters);
    }
    for (const auto& c : delta.changedChains) {
        script += "flush chain " + table + " " + c.name + "\n";
        for (const auto& line : c.lines) {
            script.append("add rule ").append(table).append(" ").append(c.name).append(" ").append(line).append("\n");
        }
    }
    // A chain that goes is emptied first, then deleted, once nothing jumps to it any more.
    for (const auto& name : delta.goneChains) {
        script += "flush chain " + table + " " + name + "\n";
    }
    for (const auto& name : delta.goneChains) {
        script += "delete chain " + table + " " + name + "\n";
    }
    if (!delta.removedMarkKeys.empty()) {
        script += elementCommand("delete", kMarkMap, delta.removedMarkKeys);
    }
    if (!delta.removedMarks.empty()) {
        script += elementCommand("delete", kMarkSet, delta.removedMarks);
    }
    for (const auto id : delta.removedCounters) {
        script += "delete counter " + table + " r" + std::to_string(id) + "\n";
    }
    return script;
}

std::optional<std::string> incrementalScript(const std::string& loaded, const std::string& wanted)
{
    const auto delta = tableDelta(loaded, wanted);
    // nullopt is passed on; an empty delta gives an empty script.
    if (!delta) {
        return std::nullopt;
    }
    return deltaScript(*delta);
}

// Compiles a ruleset of this rule paired with 2 and a final accept rule numbered 65535 paired with
// 1, then reports whether any chain line of the result names counter 2.
bool hasKernelRules(const IPFWRule& rule)
{
    IPFWRule last;
    last.number = 65535;
    last.action = IPFWAction::Accept;
    last.in = last.out = true;
    const KernelRule alone[] = { { 2, &rule }, { 1, &last } };
    for (const auto& [chain, counters] : shapeOfScript(compileRuleset(alone, {}))) {
        if (std::find(counters.begin(), counters.end(), 2u) != counters.end()) {
            return true;
        }
    }
    return false;
}

std::string withCounterValues(const std::string& script, const std::unordered_map<std::uint64_t, RuleCounter>& counts)
{
    // With no counts to add the script comes back unchanged.
    if (counts.empty()) {
        return script;
    }
    std::string out;
    out.reserve(script.size() + counts.size() * 40);
    std::string_view rest = script;
    while (!rest.empty()) {
        const auto eol = rest.find('\n');
        // Each line keeps its newline, so out copies the script byte for byte apart from the
        // inserted lines.
        const std::string_view line = rest.substr(0, eol == std::string_view::npos ? rest.size() : eol + 1);
        rest.remove_prefix(line.size());
        out.append(line);
        // Only a counter block whose next line closes it gets a count line, placed inside the
        // braces.
        if (startsWith(line, "\tcounter r") && startsWith(rest, "\t}\n")) {
            // For "\tcounter r7 {\n" of 14 characters, substr(9, 2) is "r7", wrapped as counter
            // name "r7" so counterOfLine gives 7.
            const auto id = counterOfLine("counter name \"" + std::string(line.substr(9, line.size() - 12)) + "\"");
            // Counters with zero packets and zero bytes get no line and so start at zero.
            if (const auto found = counts.find(id); found != counts.end() && found->second.packets + found->second.bytes > 0) {
                out += "\t\tpackets " + std::to_string(found->second.packets) + " bytes " +
                       std::to_string(found->second.bytes) + "\n";
            }
        }
    }
    return out;
}

} // namespace kw::nft
