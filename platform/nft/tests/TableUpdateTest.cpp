// A change of a loaded table sent as only what differs: the batch, applied to a model of the
// loaded table, must give exactly the table a full load of the new rules gives.
#include "NftCompiler.h"
#include "NftDiff.h"

#include "IPFWTable.h"
#include "KernelUpdate.h"
#include "QuickActivation.h"

#include "base/Release.h"
#include "syntax/IPFWGrammar.h"
#include "syntax/NameServices.h"

#include "TableTestSupport.h"
#include "testsupport/TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kw::nfttest::without;
using kw::nfttest::with;
using kw::nfttest::replaced;

using namespace kw;

// Our table as the kernel would hold it after a script: counters in the order they were made,
// the connection-mark set and map, the chains in the order they were made with their rules,
// and the rest of the declarations as text.
struct Model {
    std::vector<std::string> counters;
    std::set<std::string> marks;
    std::map<std::string, std::string> markCounters;
    std::vector<std::pair<std::string, std::vector<std::string>>> chains;
    std::string fixed;

    bool operator==(const Model&) const = default;

    std::vector<std::string>* chain(const std::string& name)
    {
        for (auto& [n, lines] : chains) {
            if (n == name) {
                return &lines;
            }
        }
        return nullptr;
    }
};

std::vector<std::string> items(const std::string& text)
{
    std::vector<std::string> out;
    const auto open = text.find("{ ");
    const auto close = text.rfind(" }");
    std::string rest = text.substr(open + 2, close - open - 2);
    std::size_t start = 0;
    while (start <= rest.size()) {
        const auto comma = rest.find(", ", start);
        out.push_back(rest.substr(start, comma - start));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 2;
    }
    return out;
}

// A full load's table, read from the compiled script.
Model loadedFrom(const std::string& script)
{
    Model m;
    std::istringstream in(script);
    std::string line;
    std::vector<std::string>* chain = nullptr;
    std::string block;
    while (std::getline(in, line)) {
        if (line.rfind("\tcounter ", 0) == 0) {
            m.counters.push_back(line.substr(9, line.size() - 11));
            block = "counter";
        } else if (line == "\tset statemarks {" || line == "\tmap statecounters {") {
            block = line;
            m.fixed += line + "\n";
        } else if (line.rfind("\t\telements = ", 0) == 0 && block == "\tset statemarks {") {
            for (const auto& e : items(line)) {
                m.marks.insert(e);
            }
        } else if (line.rfind("\t\telements = ", 0) == 0 && block == "\tmap statecounters {") {
            for (const auto& e : items(line)) {
                m.markCounters[e.substr(0, e.find(" : "))] = e.substr(e.find(" : ") + 3);
            }
        } else if (line.rfind("\tchain in_", 0) == 0 || line.rfind("\tchain out_", 0) == 0) {
            m.chains.push_back({ line.substr(7, line.size() - 9), {} });
            chain = &m.chains.back().second;
        } else if (line == "\t}") {
            if (chain == nullptr && block != "counter") {
                m.fixed += line + "\n";
            }
            chain = nullptr;
            block.clear();
        } else if (chain != nullptr) {
            chain->push_back(line.substr(2));
        } else {
            m.fixed += line + "\n";
        }
    }
    return m;
}

// Applies an incremental script as the kernel would, failing the test where the kernel would
// refuse the batch.
void apply(Model& m, const std::string& script)
{
    static const char* const kCommands[] = { "add counter ", "delete counter ", "add element ", "delete element ",
                                             "flush chain ", "add rule ",       "delete chain " };
    const std::string table = "inet keepwall ";
    std::istringstream in(script);
    std::string line;
    while (std::getline(in, line)) {
        SCOPED_TRACE(line);
        std::string command;
        for (const char* c : kCommands) {
            if (line.rfind(c + table, 0) == 0) {
                command = c;
            }
        }
        ASSERT_FALSE(command.empty()) << "not a command the update sends";
        const std::string arg = line.substr(command.size() + table.size());
        if (command == "add counter ") {
            ASSERT_EQ(std::count(m.counters.begin(), m.counters.end(), arg), 0);
            m.counters.push_back(arg);
        } else if (command == "delete counter ") {
            const auto found = std::find(m.counters.begin(), m.counters.end(), arg);
            ASSERT_NE(found, m.counters.end());
            for (const auto& [chainName, lines] : m.chains) {
                for (const auto& l : lines) {
                    ASSERT_EQ(l.find("counter name \"" + arg + "\""), std::string::npos) << "still used in " << chainName;
                }
            }
            m.counters.erase(found);
        } else if (command == "add element ") {
            for (const auto& e : items(arg)) {
                if (arg.rfind("statemarks", 0) == 0) {
                    ASSERT_TRUE(m.marks.insert(e).second);
                } else {
                    const std::string counter = e.substr(e.find(" : ") + 3);
                    ASSERT_EQ(std::count(m.counters.begin(), m.counters.end(), counter.substr(1, counter.size() - 2)), 1);
                    ASSERT_TRUE(m.markCounters.emplace(e.substr(0, e.find(" : ")), counter).second);
                }
            }
        } else if (command == "delete element ") {
            for (const auto& e : items(arg)) {
                ASSERT_EQ(arg.rfind("statemarks", 0) == 0 ? m.marks.erase(e) : m.markCounters.erase(e), 1u);
            }
        } else if (command == "flush chain ") {
            auto* chain = m.chain(arg);
            ASSERT_NE(chain, nullptr);
            chain->clear();
        } else if (command == "add rule ") {
            auto* chain = m.chain(arg.substr(0, arg.find(' ')));
            ASSERT_NE(chain, nullptr);
            chain->push_back(arg.substr(arg.find(' ') + 1));
        } else {
            auto* chain = m.chain(arg);
            ASSERT_NE(chain, nullptr);
            ASSERT_TRUE(chain->empty());
            std::erase_if(m.chains, [&](const auto& c) { return c.first == arg; });
            for (const auto& [chainName, lines] : m.chains) {
                for (const auto& l : lines) {
                    ASSERT_EQ(l.find("goto " + arg), std::string::npos) << "still used in " << chainName;
                }
            }
        }
    }
    // Every rule counts on a counter the table has.
    for (const auto& [chainName, lines] : m.chains) {
        for (const auto& l : lines) {
            const auto at = l.find("counter name \"");
            if (at != std::string::npos) {
                const std::string name = l.substr(at + 14, l.find('"', at + 14) - at - 14);
                EXPECT_EQ(std::count(m.counters.begin(), m.counters.end(), name), 1) << chainName << ": " << l;
            }
        }
    }
}

// A table as the emulated and the kernel's ipfw keep it, from rule lines.
ipfwemu::Table tableOf(const std::vector<std::string>& lines)
{
    ipfwemu::Table t;
    NameServices names;
    for (const auto& line : lines) {
        const IPFWParseResult result = parseIPFWRuleLine(line, names, IPFWGrammarMode::AnyRelease);
        EXPECT_TRUE(result.accepted) << line;
        t.add(result.rule, 0);
    }
    return t;
}

std::string compiled(const std::vector<ipfwemu::TableRule>& rules)
{
    std::vector<nft::KernelRule> kernelRules;
    for (const auto& r : rules) {
        kernelRules.push_back({ r.id, &r.rule });
    }
    return nft::compileRuleset(kernelRules, {});
}

const std::vector<std::string> kSetting = {
    "add 100 check-state",
    "add 1000 allow tcp from any to me 22 in via en0 setup keep-state",
    "add 1100 deny log udp from 10.0.0.0/8 to any in",
    "add 1200 allow ip from me to any out keep-state",
    "add 1300 skipto 2000 ip from any to any in via en1",
    "add 1400 deny tcp from any to any 23",
    "add 2000 count ip from any to any",
    "add 2100 unreach port udp from any to any 137",
};

// A long table: its chains are cut into blocks.
std::vector<std::string> longSetting()
{
    std::vector<std::string> lines;
    for (int i = 1; i <= 1500; ++i) {
        lines.push_back("add " + std::to_string(i * 10) + " allow tcp from any to any " + std::to_string(i) +
                        (i % 3 == 0 ? " in via en0 keep-state" : " out"));
    }
    return lines;
}

struct UpdateCase {
    const char* what;
    std::vector<std::string> loaded;
    std::vector<std::string> wanted;
    bool incremental;
};

TEST(TableUpdate, SendsOnlyWhatDiffersAndEndsAsAFullLoadWould)
{
    const std::vector<std::string> big = longSetting();
    const UpdateCase cases[] = {
        { "nothing changed", kSetting, kSetting, true },
        { "one rule added", kSetting, with(kSetting, "add 1150 deny tcp from any to any 25 in"), true },
        { "one rule removed", kSetting, without(kSetting, kSetting[2]), true },
        { "one rule changed", kSetting,
          replaced(kSetting, kSetting[2], "add 1100 deny log udp from 10.0.0.0/8 to any 53 in"), true },
        { "one rule moved", kSetting, replaced(kSetting, kSetting[5], "add 1250 deny tcp from any to any 23"), true },
        { "a keep-state rule added", kSetting, with(kSetting, "add 1050 allow udp from any to me 53 in keep-state"),
          true },
        { "a keep-state rule removed", kSetting, without(kSetting, kSetting[1]), true },
        { "a rule of the same number after it", kSetting, with(kSetting, "add 1000 deny ip from any to any via en2"),
          true },
        // The chains stay the same ones (in_0, in_1); only their rules move between them.
        { "a skipto target moved", kSetting,
          replaced(kSetting, kSetting[4], "add 1300 skipto 1400 ip from any to any in via en1"), true },
        // A new target starts a chain of its own, which only a full load places where it belongs.
        { "a skipto target added", kSetting, with(kSetting, "add 1350 skipto 2100 ip from any to any out"), false },
        { "the last keep-state rules removed", kSetting, without(without(kSetting, kSetting[1]), kSetting[3]), false },
        { "every rule replaced", kSetting, { "add 500 deny ip from any to any" }, false },
        { "one filter changed in a long table", big,
          replaced(big, big[700], "add 7010 allow tcp from any to any 9999 in via en0 keep-state"), true },
        { "one filter added to a long table", big, with(big, "add 7015 deny udp from any to any 53"), true },
        { "one filter removed from a long table", big, without(big, big[900]), true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ipfwemu::Table table = tableOf(c.loaded);
        const std::vector<ipfwemu::TableRule> loaded = table.rules();
        // An activation: the rule file flushes the table and adds every rule again.
        table.flush();
        NameServices names;
        for (const auto& line : c.wanted) {
            table.add(parseIPFWRuleLine(line, names, IPFWGrammarMode::AnyRelease).rule, 0);
        }
        ipfwemu::keepLoadedRules(loaded, table.rules());
        const std::string before = compiled(loaded);
        const std::string after = compiled(table.rules());
        const auto script = nft::incrementalScript(before, after);
        ASSERT_EQ(script.has_value(), c.incremental) << (script ? *script : "");
        if (!script) {
            continue;
        }
        Model model = loadedFrom(before);
        apply(model, *script);
        EXPECT_EQ(model, loadedFrom(after)) << *script;
        const auto rewritten = static_cast<std::size_t>(std::count(script->begin(), script->end(), '\n'));
        EXPECT_LE(rewritten, std::max<std::size_t>(64, c.wanted.size() / 10)) << "more than the change";
    }
}

// Rules that stay keep their id (so their counter and connection marks); a changed rule, and a
// rule that takes another's place among rules of its number, gets a new one.
TEST(TableUpdate, UnchangedRulesKeepTheirIds)
{
    ipfwemu::Table table = tableOf(kSetting);
    std::vector<ipfwemu::TableRule> loaded = table.rules();
    loaded[1].packets = 7;
    loaded[1].bytes = 420;
    table.flush();
    NameServices names;
    const std::vector<std::string> wanted = {
        "add 100 check-state",
        "add 1000 allow ip from any to any via en2", // takes the first place among the 1000s
        "add 1000 allow tcp from any to me 22 in via en0 setup keep-state",
        "add 1100 deny log udp from 10.0.0.0/8 to any 53 in",
        "add 1200 allow ip from me to any out keep-state",
    };
    for (const auto& line : wanted) {
        table.add(parseIPFWRuleLine(line, names, IPFWGrammarMode::AnyRelease).rule, 0);
    }
    ipfwemu::keepLoadedRules(loaded, table.rules());
    const auto& rules = table.rules();
    ASSERT_EQ(rules.size(), wanted.size() + 1);
    const struct {
        std::size_t index;
        std::optional<std::uint64_t> loadedId; // nothing: a new id
    } expected[] = { { 0, loaded[0].id }, { 1, std::nullopt }, { 2, std::nullopt }, { 3, std::nullopt },
                     { 4, loaded[3].id }, { 5, loaded.back().id } };
    std::set<std::uint64_t> ids;
    for (const auto& e : expected) {
        SCOPED_TRACE(rules[e.index].text);
        ids.insert(rules[e.index].id);
        if (e.loadedId) {
            EXPECT_EQ(rules[e.index].id, *e.loadedId);
        } else {
            EXPECT_GE(rules[e.index].id, table.nextId() - wanted.size());
            EXPECT_EQ(rules[e.index].packets, 0u);
        }
    }
    EXPECT_EQ(ids.size(), rules.size()) << "ids stay unique";
}

TEST(TableUpdate, CounterValuesStartAFullLoadFromTheKeptCounts)
{
    const std::string script = "table inet keepwall {\n\tcounter r3 {\n\t}\n\tcounter r12 {\n\t}\n\tchain in_0 {\n"
                               "\t\tcounter name \"r3\" return\n\t}\n}\n";
    const std::unordered_map<std::uint64_t, nft::RuleCounter> counts = { { 12, { 5, 300 } }, { 4, { 1, 60 } } };
    EXPECT_EQ(nft::withCounterValues(script, counts),
              "table inet keepwall {\n\tcounter r3 {\n\t}\n\tcounter r12 {\n\t\tpackets 5 bytes 300\n\t}\n"
              "\tchain in_0 {\n\t\tcounter name \"r3\" return\n\t}\n}\n");
}

// The kernel's shape of a table (its chains, and per rule the counter it names) as the
// compiled script gives it.
TEST(TableUpdate, ShapeOfAScriptFollowsItsChains)
{
    ipfwemu::Table table = tableOf(kSetting);
    const nft::TableShape shape = nft::shapeOfScript(compiled(table.rules()));
    for (const char* chain : { "in_0", "out_0", "in_1", "out_1", "input", "output", "forward" }) {
        EXPECT_TRUE(shape.contains(chain)) << chain;
    }
    const auto& in1 = shape.at("in_1");
    ASSERT_FALSE(in1.empty());
    EXPECT_EQ(in1.back(), table.rules().back().id) << "the default rule ends the last chain";
}

} // namespace

namespace {

// A rule without a kernel rule of its own has only its counter in the kernel: the listing keeps
// it while the table is there, rather than taking it for a rule another program removed.
TEST(TableUpdate, KnowsTheRulesWithoutKernelRules)
{
    const std::pair<const char*, bool> cases[] = {
        { "add 100 check-state", false },
        { "add 100 deny ip from not any to any", false },
        { "add 100 deny tcp from any to not any 22", false },
        { "add 100 allow ip from any to any", true },
        { "add 100 allow tcp from any to any 22 in keep-state", true },
        { "add 100 count ip from any to any out", true },
    };
    for (const auto& [line, expected] : cases) {
        NameServices names;
        const IPFWParseResult result = parseIPFWRuleLine(line, names, IPFWGrammarMode::AnyRelease);
        ASSERT_TRUE(result.accepted) << line;
        EXPECT_EQ(nft::hasKernelRules(result.rule), expected) << line;
    }
}

} // namespace

namespace {

// ---- an activation by a rule file, the whole way and the quick way ----

// The rule file command reads rules as the configured release does: 10.4 here.
class QuickActivation : public ::testing::Test {
protected:
    void SetUp() override { kw::setReleaseFlags(824); }
};

std::string fileOf(const std::vector<std::string>& lines)
{
    std::string text = "-f flush\n";
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

// The log limit of the system (net.inet.ip.fw.verbose_limit) for "log" rules that name none.
constexpr std::uint64_t kVerboseLimit = 7;

// The whole path of an activation, as the rule file command takes it: the table file read back,
// the file's flush and rules run on it, the loaded rules kept.
ipfwemu::Table activateWhole(const std::string& stateText, const std::string& file)
{
    ipfwemu::Table table;
    NameServices names;
    std::string error;
    if (!stateText.empty()) {
        EXPECT_TRUE(table.deserialize(stateText, names, error)) << error;
    }
    const std::vector<ipfwemu::TableRule> loaded = table.rules();
    std::istringstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const std::string command = line.substr(0, line.find('#'));
        if (command.find("flush") != std::string::npos) {
            table.flush();
        } else if (command.find_first_not_of(" \t") != std::string::npos) {
            const IPFWParseResult result = parseIPFWRuleLine(command, names, IPFWGrammarMode::Release);
            EXPECT_TRUE(result.accepted) << line;
            table.add(result.rule, kVerboseLimit);
        }
    }
    ipfwemu::keepLoadedRules(loaded, table.rules());
    return table;
}

// The record a whole activation leaves.
ipfwemu::ActivationRecord recordOf(const std::string& file, const ipfwemu::Table& table)
{
    auto record = ipfwemu::activationRecordOf(file, table.rules());
    EXPECT_TRUE(record.has_value()) << "no record for\n" << file.substr(0, 200);
    if (!record) {
        return {};
    }
    record->fingerprint = ipfwemu::rulesFingerprint(table.rules());
    return *record;
}

std::optional<ipfwemu::QuickActivation> planQuick(const ipfwemu::ActivationRecord& record, const std::string& state,
                                                  const std::string& file, std::string& why,
                                                  const FileIdentity& stateFile = {})
{
    NameServices names;
    auto plan = ipfwemu::planQuickActivation(
        record, state, stateFile, file, names, []() { return kVerboseLimit; }, why);
    if (plan) {
        ipfwemu::finishTableFile(*plan);
    }
    return plan;
}

// The quick activation gives what the whole one gives: the same table file, a kernel table equal
// to a full load of the new rules (the delta applied to the loaded table), the same record after.
void expectSameAsWhole(const ipfwemu::QuickActivation& plan, const ipfwemu::Table& loaded, const ipfwemu::Table& whole,
                       const std::string& file)
{
    const std::string text = plan.tableFileText();
    EXPECT_EQ(text, whole.serialize());
    EXPECT_EQ(plan.tableFileSize(), text.size());
    const std::string before = compiled(loaded.rules());
    const std::string after = compiled(whole.rules());
    Model model = loadedFrom(before);
    const std::string script = nft::deltaScript(plan.delta);
    (apply)(model, script); // the test's apply, not std::apply
    EXPECT_EQ(model, loadedFrom(after)) << script;
    const ipfwemu::ActivationRecord expected = recordOf(file, whole);
    EXPECT_EQ(plan.record.rules, expected.rules);
    EXPECT_EQ(plan.record.fingerprint, expected.fingerprint);
    EXPECT_EQ(plan.record.ruleFile, file);
    EXPECT_EQ(plan.record.lineStarts, expected.lineStarts);
    ipfwemu::TableFileIndex index;
    EXPECT_TRUE(ipfwemu::indexTableFile(text, index));
    EXPECT_EQ(plan.record.tableIndex, index) << "the index is what reading the table file finds";
}

// A table long enough to be cut into blocks, with state checks, keep-state and logging rules.
std::vector<std::string> quickSetting()
{
    std::vector<std::string> lines { "add 5 check-state" };
    for (int i = 1; i <= 600; ++i) {
        const std::string n = std::to_string(i * 10);
        switch (i % 4) {
        case 0:
            lines.push_back("add " + n + " allow tcp from any to any " + std::to_string(i) + " in via en0 keep-state");
            break;
        case 1:
            lines.push_back("add " + n + " deny log udp from 10.0.0.0/8 to any " + std::to_string(i) + " in");
            break;
        case 2:
            lines.push_back("add " + n + " allow ip from me to any out via en" + std::to_string(i % 3));
            break;
        default:
            lines.push_back("add " + n + " unreach port tcp from any to any " + std::to_string(i) + "-" +
                            std::to_string(i + 5) + " in");
            break;
        }
    }
    return lines;
}

// A rule number between the setting's numbers whose rule would start a block of its own.
std::uint32_t newBlockNumber(const std::vector<std::string>& lines)
{
    std::vector<std::uint32_t> numbers;
    for (const auto& line : lines) {
        numbers.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(4))));
    }
    const auto chainsWith = [&](std::optional<std::uint32_t> extra) {
        std::vector<std::uint32_t> all = numbers;
        if (extra) {
            all.insert(std::upper_bound(all.begin(), all.end(), *extra), *extra);
        }
        all.push_back(65535);
        std::vector<IPFWRule> rules(all.size());
        std::vector<nft::KernelRule> table;
        for (std::size_t i = 0; i < all.size(); ++i) {
            rules[i].number = all[i];
            table.push_back({ i + 1, &rules[i] });
        }
        return nft::tableLayout(table).chains.size();
    };
    const std::size_t base = chainsWith(std::nullopt);
    for (std::uint32_t n = 1001; n < 6000; n += 10) {
        if (chainsWith(n) > base) {
            return n;
        }
    }
    ADD_FAILURE() << "no number starts a block";
    return 1001;
}

struct QuickCase {
    const char* what;
    std::string file;
    bool quick;
};

TEST_F(QuickActivation, EndsAsTheWholeActivationWouldAndBack)
{
    kw::testing::TempRoot root; // the name databases: a service of the root's own
    root.writeFile("/etc/services", "kwtest\t4242/tcp\n");
    const std::vector<std::string> base = quickSetting();
    const std::string baseFile = fileOf(base);
    std::vector<std::string> reordered = base;
    std::reverse(reordered.begin() + 100, reordered.begin() + 140);
    std::vector<std::string> sameNumberFirst = base;
    sameNumberFirst.insert(sameNumberFirst.begin() + 300, "add 3000 deny ip from any to any via en9");
    std::string commented = "# written by hand\n\n" + baseFile;
    commented.insert(commented.find("add 2000 "), "   # a block of its own\n\t\n");
    const QuickCase cases[] = {
        { "nothing changed", baseFile, true },
        { "a changed line",
          fileOf(replaced(base, base[300], "add 3000 allow tcp from any to any 9999 in via en0 keep-state")), true },
        { "an added line", fileOf(with(base, "add 4015 deny log udp from any to any 53 in")), true },
        { "an added keep-state line", fileOf(with(base, "add 4015 allow udp from any to me 53 in keep-state")), true },
        { "a removed line", fileOf(without(base, base[450])), true },
        { "a removed keep-state line", fileOf(without(base, base[200])), true },
        { "a reordered block", fileOf(reordered), true },
        { "a rule put before another of its number", fileOf(sameNumberFirst), true },
        { "comments and blank lines", commented, true },
        { "a line that names a service", fileOf(with(base, "add 4015 allow tcp from any to any kwtest in")), true },
        { "a changed line in the first block",
          fileOf(replaced(base, base[1], "add 10 deny log udp from any to any 7 in")), true },
        // What only the whole table decides goes the whole way.
        { "a skipto added", fileOf(with(base, "add 4015 skipto 5000 ip from any to any in")), false },
        { "a logging keep-state rule added",
          fileOf(with(base, "add 4015 allow log tcp from any to any 53 in keep-state")), false },
        { "a rule that checks state first", fileOf(with(base, "add 3 allow tcp from any to any 22 keep-state")),
          false },
        { "a rule that starts a new block",
          fileOf(with(base, "add " + std::to_string(newBlockNumber(base)) + " deny ip from any to any via en7")),
          false },
        { "a table too short for blocks", fileOf(std::vector<std::string>(base.begin(), base.begin() + 20)), false },
        { "a line that does not read", fileOf(with(base, "add 4015 allow bogus")), false },
        { "a rule without its number", baseFile + "add allow ip from any to any\n", false },
        { "a rule before the flush", "add 1 deny ip from any to any\n" + baseFile, false },
        { "a flush after the rules", baseFile + "-f flush\n", false },
        { "a delete", baseFile + "delete 10\n", false },
        { "no rule left", "-f flush\n", false },
    };
    const ipfwemu::Table first = activateWhole("", baseFile);
    const std::string state = first.serialize();
    const ipfwemu::ActivationRecord record = recordOf(baseFile, first);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        const auto plan = planQuick(record, state, c.file, why);
        ASSERT_EQ(plan.has_value(), c.quick) << why;
        if (!plan) {
            continue;
        }
        const ipfwemu::Table whole = activateWhole(state, c.file);
        expectSameAsWhole(*plan, first, whole, c.file);
        EXPECT_LE(plan->delta.changedChains.size(), 6u) << "more than the change";
        if (c.file == baseFile) {
            EXPECT_TRUE(plan->delta.empty());
        }
        // And back again, from the record the quick activation left: with the table file it
        // wrote read anew, or taken as recorded (the record's index of it, and of the lines).
        const std::string written = plan->tableFileText();
        ipfwemu::ActivationRecord left = plan->record;
        left.table = { 1, 2, 3, 4, 5 };
        for (const bool asRecorded : { false, true }) {
            SCOPED_TRACE(asRecorded ? "as recorded" : "read anew");
            const auto back = planQuick(left, written, baseFile, why, asRecorded ? left.table : FileIdentity {});
            ASSERT_TRUE(back.has_value()) << why;
            EXPECT_EQ(back->tableAsRecorded, asRecorded);
            expectSameAsWhole(*back, whole, activateWhole(written, baseFile), baseFile);
        }
    }
}

// A line that names a service reads again on every activation; the record says so.
TEST_F(QuickActivation, RecordMarksTheLinesToReadAgain)
{
    kw::testing::TempRoot root;
    root.writeFile("/etc/services", "kwtest\t4242/tcp\n");
    const std::vector<std::string> lines = { "add 100 allow tcp from any to any kwtest in",
                                             "add 200 allow tcp from any to any 22 in via en0",
                                             "add 300 skipto 500 ip from any to any",
                                             "add 400 allow udp from me to any out keep-state", "add 500 check-state" };
    const std::string file = "# activation\n" + fileOf(lines);
    const ipfwemu::ActivationRecord record = recordOf(file, activateWhole("", file));
    const std::vector<ipfwemu::ActivationRecord::Rule> expected = {
        { 2, ipfwemu::trait::kReadAgain },  { 3, 0 },
        { 4, ipfwemu::trait::kWholeTable }, { 5, ipfwemu::trait::kKeepState },
        { 6, ipfwemu::trait::kCheckState },
    };
    EXPECT_EQ(record.rules, expected);
}

// A record that is cut short, corrupt, of another table or of another file is never used; the
// counts the table file holds (a listing wrote them) are kept as the whole path keeps them.
TEST_F(QuickActivation, TakesOnlyTheRecordOfTheTableInForce)
{
    const std::vector<std::string> base = quickSetting();
    const std::string baseFile = fileOf(base);
    const std::string changedFile = fileOf(with(base, "add 4015 deny udp from any to any 53 in"));
    const ipfwemu::Table first = activateWhole("", baseFile);
    const ipfwemu::ActivationRecord record = recordOf(baseFile, first);

    ipfwemu::ActivationRecord stored = record;
    stored.table = { 7, 8, 9, 10, 11 };
    ASSERT_TRUE(ipfwemu::indexTableFile(first.serialize(), stored.tableIndex));
    ASSERT_FALSE(stored.lineStarts.empty());
    const std::string bytes = ipfwemu::serializeActivationRecord(stored);
    ipfwemu::ActivationRecord back;
    ASSERT_TRUE(ipfwemu::parseActivationRecord(bytes, back));
    EXPECT_EQ(back.rules, record.rules);
    EXPECT_EQ(back.ruleFile, record.ruleFile);
    EXPECT_EQ(back.fingerprint, record.fingerprint);
    EXPECT_EQ(back.table, stored.table);
    EXPECT_EQ(back.lineStarts, stored.lineStarts);
    EXPECT_EQ(back.tableIndex, stored.tableIndex);
    std::string flipped = bytes;
    flipped[bytes.size() / 2] ^= 0x20;
    const std::pair<const char*, std::string> damaged[] = {
        { "empty", "" },
        { "cut in its header", bytes.substr(0, 10) },
        { "cut in half", bytes.substr(0, bytes.size() / 2) },
        { "one byte short", bytes.substr(0, bytes.size() - 1) },
        { "one byte more", bytes + "x" },
        { "one bit changed", flipped },
    };
    for (const auto& [what, text] : damaged) {
        EXPECT_FALSE(ipfwemu::parseActivationRecord(text, back)) << what;
    }

    // Counts a listing wrote into the table file are the rules' own: they go on.
    ipfwemu::Table counted = first;
    counted.rules()[10].packets = 12;
    counted.rules()[10].bytes = 840;
    counted.rules()[10].lastMatch = 1700000000;
    std::string why;
    const std::string countedText = counted.serialize(); // the plan's kept lines are views of it
    const auto plan = planQuick(record, countedText, changedFile, why);
    ASSERT_TRUE(plan.has_value()) << why;
    expectSameAsWhole(*plan, counted, activateWhole(countedText, changedFile), changedFile);

    ipfwemu::Table other = activateWhole("", fileOf(with(base, "add 4016 deny ip from any to any")));
    ipfwemu::ActivationRecord pastTheEnd = record;
    pastTheEnd.rules[7].line = 100000;
    ipfwemu::ActivationRecord otherFile = record;
    const std::string otherText = fileOf(without(base, base[3]));
    otherFile.ruleFile = otherText;
    const struct {
        const char* what;
        ipfwemu::ActivationRecord record;
        std::string state;
    } stale[] = {
        { "another table in force", record, other.serialize() },
        { "a table file cut short", record, first.serialize().substr(0, 5000) },
        { "a record of another file", otherFile, first.serialize() },
        { "lines past the file's end", pastTheEnd, first.serialize() },
    };
    for (const auto& c : stale) {
        EXPECT_FALSE(planQuick(c.record, c.state, changedFile, why).has_value()) << c.what;
    }

    // The table file the record names, not written since, is taken for the record's table without
    // a look at its rules; any other file is checked against the record.
    ipfwemu::ActivationRecord named = record;
    named.fingerprint ^= 1; // no table has it
    named.table = { 1, 2, 3, 4, 5 };
    ASSERT_TRUE(ipfwemu::indexTableFile(first.serialize(), named.tableIndex));
    const std::string firstText = first.serialize();
    auto plan2 = planQuick(named, firstText, changedFile, why, named.table);
    ASSERT_TRUE(plan2.has_value()) << why;
    EXPECT_TRUE(plan2->tableAsRecorded);
    FileIdentity written = named.table;
    written.modifiedNanoseconds = 6;
    EXPECT_FALSE(planQuick(named, first.serialize(), changedFile, why, written).has_value());
    EXPECT_FALSE(planQuick(named, first.serialize(), changedFile, why).has_value()) << "a file of no known identity";
    ipfwemu::ActivationRecord unindexed = named;
    unindexed.tableIndex = {};
    EXPECT_FALSE(planQuick(unindexed, first.serialize(), changedFile, why, named.table).has_value())
        << "a record without the file's index";
    ipfwemu::ActivationRecord misplaced = named;
    misplaced.tableIndex.rules.back().length += 1; // past the line's end
    EXPECT_FALSE(planQuick(misplaced, first.serialize(), changedFile, why, named.table).has_value())
        << "an index that does not fit the file";
    named.table = {};
    EXPECT_FALSE(planQuick(named, first.serialize(), changedFile, why).has_value()) << "a record naming no file";
}

} // namespace
