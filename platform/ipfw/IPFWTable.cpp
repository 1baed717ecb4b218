/*
 * Keeps the rule table as a vector sorted by rule number whose last element is the default rule,
 * plus a hash map of dynamic rules keyed by a direction-free FlowKey, each naming its parent rule
 * by id. add, remove and flush keep the order and the default rule in place and call touch(); zero
 * resets counters only. serialize writes a line-based text form: a header, the next ids, one line
 * per rule with counters and listing text, one per dynamic rule, and an end line with counts.
 * deserialize reads that form back all-or-nothing, reparsing each rule's text through the grammar.
 */
#include "IPFWTable.h"

#include "syntax/IPFWGrammar.h"

#include <algorithm>
#include <charconv>

namespace kw::ipfwemu {

namespace {

constexpr std::string_view kStateHeader = "kw-ipfw-state 1";

void appendNumbers(std::string& s, std::initializer_list<std::uint64_t> numbers)
{
    // 24 bytes hold the 20 digits of the largest uint64_t, so to_chars never runs out of room.
    char buf[24];
    for (const auto n : numbers) {
        s += ' ';
        const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
        s.append(buf, end);
    }
}

} // namespace

FlowKey FlowKey::of(std::uint8_t protocol, std::uint32_t src, std::uint16_t sport, std::uint32_t dst,
                    std::uint16_t dport)
{
    FlowKey k;
    k.protocol = protocol;
    // Orders the endpoints so the lower address, or the lower port on equal addresses, comes
    // first. Example: src 5 port 1234 to dst 1 port 80 and its reply both give A = 1:80, B =
    // 5:1234, so one key covers both directions.
    if (src < dst || (src == dst && sport <= dport)) {
        k.addressA = src;
        k.portA = sport;
        k.addressB = dst;
        k.portB = dport;
    } else {
        k.addressA = dst;
        k.portA = dport;
        k.addressB = src;
        k.portB = sport;
    }
    return k;
}

IPFWRule defaultRule()
{
    IPFWRule r;
    r.number = kDefaultRuleNumber;
    // The platform's kernel accepts by default: a flushed filter lets everything through.
    r.action = IPFWAction::Accept;
    r.in = r.out = true;
    return r;
}

Table::Table()
{
    ensureDefaultRule();
}

void Table::ensureDefaultRule()
{
    // Appends only when the last rule is not already numbered 65535, so repeated calls add
    // nothing.
    if (!m_rules.empty() && m_rules.back().rule.number == kDefaultRuleNumber) {
        return;
    }
    TableRule t;
    t.id = m_nextId++;
    t.rule = defaultRule();
    t.text = ruleText(t.rule);
    m_rules.push_back(std::move(t));
}

const TableRule& Table::add(const IPFWRule& rule, std::uint64_t logLimit)
{
    TableRule t;
    t.id = m_nextId++;
    t.rule = rule;
    // Number 0 asks for automatic numbering.
    if (t.rule.number == 0) {
        // The last rule before the default one, plus 100 while that stays below the default.
        std::uint32_t last = 0;
        // With only the default rule present, last stays 0, so the first rule gets
        // kAutoNumberStep. Near the top, for example last 65500 with a step of 100, adding the
        // step would reach or pass 65535, so the new rule also takes 65500 and lands after the
        // existing one.
        if (m_rules.size() >= 2) {
            last = m_rules[m_rules.size() - 2].rule.number;
        }
        t.rule.number = last < kDefaultRuleNumber - kAutoNumberStep ? last + kAutoNumberStep : last;
    }
    t.text = ruleText(t.rule);
    if (t.rule.log) {
        // The rule's own log amount wins over the caller's limit; a rule without log keeps
        // TableRule's default logLimit.
        t.logLimit = t.rule.logAmount != 0 ? t.rule.logAmount : logLimit;
    }
    // After every rule with the same or a lower number, before the default rule.
    auto pos = std::upper_bound(m_rules.begin(), m_rules.end() - 1, t.rule.number,
                                [](std::uint32_t n, const TableRule& r) { return n < r.rule.number; });
    touch();
    // The returned reference points into m_rules and is invalidated by the next insertion or
    // erasure.
    return *m_rules.insert(pos, std::move(t));
}

bool Table::remove(std::uint32_t number)
{
    // The default rule cannot be removed, which keeps it last.
    if (number == kDefaultRuleNumber) {
        return false;
    }
    // Ids are collected first because dynamic rules name their parent by id, not by number. Every
    // rule sharing the number goes, together with all of their dynamic rules.
    std::vector<std::uint64_t> removed;
    for (const auto& r : m_rules) {
        if (r.rule.number == number) {
            removed.push_back(r.id);
        }
    }
    if (removed.empty()) {
        return false;
    }
    std::erase_if(m_rules, [number](const TableRule& r) { return r.rule.number == number; });
    std::erase_if(m_dynamic, [&](const auto& entry) {
        return std::find(removed.begin(), removed.end(), entry.second.parentId) != removed.end();
    });
    touch();
    return true;
}

bool Table::zero(std::optional<std::uint32_t> number)
{
    bool found = false;
    for (auto& r : m_rules) {
        // With no number every rule is reset, so the result is then true; zeroing never calls
        // touch(), since the rule set itself is unchanged.
        if (!number || r.rule.number == *number) {
            r.packets = r.bytes = 0;
            r.lastMatch = 0;
            r.logged = 0;
            found = true;
        }
    }
    return found;
}

void Table::flush()
{
    // Erases all but the last element, the default rule, whose counters survive.
    m_rules.erase(m_rules.begin(), m_rules.end() - 1);
    m_dynamic.clear();
    touch();
}

std::size_t Table::firstIndexAtLeast(std::uint32_t number) const
{
    const auto it = std::lower_bound(m_rules.begin(), m_rules.end(), number,
                                     [](const TableRule& r, std::uint32_t n) { return r.rule.number < n; });
    // With rules 100, 200 and 65535, 150 and 200 both give the index of 200; a number above 65535
    // finds end() and is clamped to the default rule's index.
    return std::min(static_cast<std::size_t>(it - m_rules.begin()), m_rules.size() - 1);
}

void Table::expireDynamic(std::int64_t now)
{
    // Strict comparison: a dynamic rule whose expire equals now survives this sweep.
    std::erase_if(m_dynamic, [now](const auto& entry) { return entry.second.expire < now; });
}

std::string Table::serialize() const
{
    std::string s;
    s.reserve(64 + m_rules.size() * 96 + m_dynamic.size() * 96);
    s += kStateHeader;
    s += "\nnext";
    appendNumbers(s, { m_nextId, m_nextSerial });
    s += '\n';
    for (const auto& r : m_rules) {
        s += "rule";
        // deserialize reads these fields back in this exact order: id, number, packets, bytes,
        // last match, logged count, log limit.
        appendNumbers(s, { r.id, r.rule.number, r.packets, r.bytes, static_cast<std::uint64_t>(r.lastMatch), r.logged,
                           r.logLimit });
        s += ' ';
        if (r.rule.set != 0) {
            s += "set " + std::to_string(r.rule.set) + ' '; // the listing text leaves the set out
        }
        s += r.text;
        s += '\n';
    }
    std::vector<const DynamicRule*> dyn;
    dyn.reserve(m_dynamic.size());
    for (const auto& [key, d] : m_dynamic) {
        dyn.push_back(&d);
    }
    // Sorting by serial makes the output independent of the hash map's order, so an unchanged
    // table always serializes to the same text.
    std::sort(dyn.begin(), dyn.end(), [](const DynamicRule* a, const DynamicRule* b) { return a->serial < b->serial; });
    for (const auto* d : dyn) {
        s += "dynamic";
        appendNumbers(s, { d->parentId, d->serial, d->protocol, d->src, d->srcPort, d->dst, d->dstPort,
                           static_cast<std::uint64_t>(d->expire), d->packets, d->bytes, d->tcpState });
        s += '\n';
    }
    s += "end";
    // The counts let deserialize reject a file that lost whole lines from its middle.
    appendNumbers(s, { m_rules.size(), m_dynamic.size() });
    s += '\n';
    return s;
}

bool Table::deserialize(std::string_view text, NameServices& names, std::string& error)
{
    std::vector<TableRule> rules;
    std::unordered_map<FlowKey, DynamicRule, FlowKeyHash> dynamic;
    std::uint64_t nextId = 0;
    std::uint64_t nextSerial = 0;
    bool ended = false;
    std::size_t lineNumber = 0;
    // Errors carry the 1-based line number; the object changes only after every check has passed.
    const auto fail = [&](const std::string& why) {
        error = "line " + std::to_string(lineNumber) + ": " + why;
        return false;
    };
    std::string ruleLine;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        // Every line, the last included, must end with a newline. Empty text never enters the loop
        // and fails below for lacking an end line.
        if (eol == std::string_view::npos) {
            ++lineNumber;
            return fail("incomplete line (the file is cut short)");
        }
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol + 1);
        ++lineNumber;
        if (ended) {
            return fail("text after the end line");
        }
        if (lineNumber == 1) {
            if (line != kStateHeader) {
                return fail("not an ipfw state file");
            }
            continue;
        }
        const auto space = line.find(' ');
        const std::string_view word = line.substr(0, space);
        // rest keeps the blank before the first argument, and a line with no blank has an empty
        // rest.
        std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space);
        if (word == "next") {
            if (!takeNumber(rest, nextId) || !takeNumber(rest, nextSerial) || !rest.empty()) {
                return fail("bad next line");
            }
        } else if (word == "rule") {
            TableRule t;
            std::uint64_t number = 0;
            std::uint64_t last = 0;
            if (!takeNumber(rest, t.id) || !takeNumber(rest, number) || !takeNumber(rest, t.packets) ||
                !takeNumber(rest, t.bytes) || !takeNumber(rest, last) || !takeNumber(rest, t.logged) ||
                !takeNumber(rest, t.logLimit) || rest.size() < 2 || number == 0 || number > kDefaultRuleNumber) {
                return fail("bad rule line");
            }
            t.lastMatch = static_cast<std::int64_t>(last);
            // Drops the single blank left after the log limit.
            t.text = std::string(rest.substr(1));
            // Read without its number: the default rule's 65535 is not one a rule can be added with.
            // Any release's forms: the table holds what the release that added a rule accepted.
            ruleLine = "add " + t.text;
            auto parsed = parseIPFWRuleLine(ruleLine, names, IPFWGrammarMode::AnyRelease);
            parsed.rule.number = static_cast<std::uint32_t>(number);
            if (!parsed.accepted) {
                return fail("rule " + std::to_string(number) + " does not read back: " +
                            (parsed.errors.empty() ? std::string("bad rule") : parsed.errors.front()));
            }
            // Numbers may repeat but must not decrease, matching the order add keeps.
            if (!rules.empty() && rules.back().rule.number > number) {
                return fail("rules out of order");
            }
            t.rule = std::move(parsed.rule);
            if (t.rule.set != 0) {
                // serialize put "set N " before the text of a rule outside set 0; regenerating the
                // text from the parsed rule drops that prefix again.
                t.text = ruleText(t.rule);
            }
            rules.push_back(std::move(t));
        } else if (word == "dynamic") {
            DynamicRule d;
            std::uint32_t protocol = 0;
            std::uint64_t expire = 0;
            if (!takeNumber(rest, d.parentId) || !takeNumber(rest, d.serial) || !takeNumber(rest, protocol) ||
                !takeNumber(rest, d.src) || !takeNumber(rest, d.srcPort) || !takeNumber(rest, d.dst) ||
                !takeNumber(rest, d.dstPort) || !takeNumber(rest, expire) || !takeNumber(rest, d.packets) ||
                !takeNumber(rest, d.bytes) || !takeNumber(rest, d.tcpState) || !rest.empty() || protocol > 255) {
                return fail("bad dynamic line");
            }
            d.protocol = static_cast<std::uint8_t>(protocol);
            d.expire = static_cast<std::int64_t>(expire);
            // Only rules already read are searched, so each dynamic line must come after its
            // parent's rule line.
            if (std::none_of(rules.begin(), rules.end(), [&](const TableRule& r) { return r.id == d.parentId; })) {
                return fail("dynamic rule without its rule");
            }
            // A repeated flow key overwrites the earlier entry, so the map size falls short of an
            // end count that included both lines.
            dynamic[FlowKey::of(d.protocol, d.src, d.srcPort, d.dst, d.dstPort)] = d;
        } else if (word == "end") {
            std::uint64_t ruleCount = 0;
            std::uint64_t dynamicCount = 0;
            if (!takeNumber(rest, ruleCount) || !takeNumber(rest, dynamicCount) || !rest.empty() ||
                ruleCount != rules.size() || dynamicCount != dynamic.size()) {
                return fail("the end line does not match the rules read");
            }
            ended = true;
        } else {
            return fail("unknown line");
        }
    }
    if (!ended) {
        ++lineNumber;
        return fail("no end line (the file is cut short)");
    }
    // The default rule must be the last one read; the order check and the 65535 cap put it there
    // whenever it is present.
    if (rules.empty() || rules.back().rule.number != kDefaultRuleNumber) {
        return fail("the default rule 65535 is missing");
    }
    for (const auto& r : rules) {
        // An id at or above nextId could be handed out again by add, and dynamic rules would then
        // match the wrong parent.
        if (r.id >= nextId) {
            return fail("rule id " + std::to_string(r.id) + " is not below the next id");
        }
    }
    m_rules = std::move(rules);
    m_dynamic = std::move(dynamic);
    m_nextId = nextId;
    m_nextSerial = std::max<std::uint64_t>(nextSerial, 1);
    touch();
    return true;
}

} // namespace kw::ipfwemu
