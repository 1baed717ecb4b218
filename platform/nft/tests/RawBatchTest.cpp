// A change of a loaded table sent as one raw netlink batch, in a network namespace the test makes
// and removes: the kernel's table afterwards lists exactly as a full load of the new rules lists
// it, a batch made for another generation changes nothing, and rules the batch cannot carry are
// left to the nft script.
#include "NamespaceSupport.h"
#include "testsupport/TempRoot.h"

#include "IPFWTable.h"
#include "KernelUpdate.h"
#include "NftBatch.h"
#include "NftCompiler.h"
#include "NftDiff.h"
#include "NftKernel.h"

#include "syntax/IPFWGrammar.h"
#include "syntax/NameServices.h"

#include "TableTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using kw::nfttest::without;
using kw::nfttest::with;
using kw::nfttest::replaced;
using kw::nfttest::withoutCounts;

using namespace kw;
using namespace kw::nft::netns;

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

// The compiled scripts of a loaded table and of an activation of the wanted lines after it (the
// rule file flushes the table and adds every rule again; unchanged rules keep their ids).
std::pair<std::string, std::string> activation(const std::vector<std::string>& loadedLines,
                                               const std::vector<std::string>& wantedLines)
{
    ipfwemu::Table table = tableOf(loadedLines);
    const std::vector<ipfwemu::TableRule> loaded = table.rules();
    table.flush();
    NameServices names;
    for (const auto& line : wantedLines) {
        table.add(parseIPFWRuleLine(line, names, IPFWGrammarMode::AnyRelease).rule, 0);
    }
    ipfwemu::keepLoadedRules(loaded, table.rules());
    return { compiled(loaded), compiled(table.rules()) };
}

const std::vector<std::string> kSetting = {
    "add 100 check-state",
    "add 1000 allow tcp from any to me 22 in via en0 setup keep-state",
    "add 1100 deny log udp from 10.0.0.0/8 to any in",
    "add 1200 allow ip from me to any out keep-state",
    "add 1300 skipto 2000 ip from any to any in via en1",
    "add 1400 deny tcp from any to any 23",
    "add 1500 allow tcp from any to any 1000-2000 in recv en0 keep-state",
    "add 2000 count ip from any to any",
    "add 2100 unreach port udp from any to any 137",
};

std::vector<std::string> longSetting()
{
    std::vector<std::string> lines { "add 5 check-state" };
    for (int i = 1; i <= 600; ++i) {
        lines.push_back("add " + std::to_string(i * 10) + (i % 7 == 0 ? " allow log" : " allow") +
                        " tcp from any to any " + std::to_string(i) + (i % 3 == 0 ? " in via en0 keep-state" : " out"));
    }
    return lines;
}

class RawBatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_ns = "kwraw-" + std::to_string(::getpid());
        if (::geteuid() != 0 || shell("ip netns add " + m_ns) != 0) {
            GTEST_SKIP() << "needs root and network namespaces (ip netns add)";
        }
        m_made = true;
    }

    void TearDown() override
    {
        if (m_made) {
            shell("ip netns del " + m_ns);
        }
    }

    // Loads a compiled script whole, with nft, into the namespace.
    void load(const std::string& script)
    {
        const std::string path = m_root.path() + "/load.nft";
        std::ofstream(path) << script;
        int status = 0;
        const std::string out = capture("ip netns exec " + m_ns + " nft -f " + path + " 2>&1", status);
        ASSERT_EQ(status, 0) << out;
    }

    std::string listing()
    {
        int status = 0;
        return withoutCounts(capture("ip netns exec " + m_ns + " nft list table inet keepwall 2>&1", status));
    }

    // Runs the call inside the namespace; the test never goes on in it.
    template <typename Call> void inNamespace(Call call)
    {
        const int self = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(("/var/run/netns/" + m_ns).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(self, 0);
        ASSERT_GE(target, 0);
        ASSERT_EQ(::setns(target, CLONE_NEWNET), 0);
        call();
        if (::setns(self, CLONE_NEWNET) != 0) {
            std::abort();
        }
        ::close(self);
        ::close(target);
    }

    nft::BatchOutcome send(const nft::TableDelta& delta, const std::string& wanted, std::int64_t generationOffset,
                           std::string& error)
    {
        nft::BatchOutcome outcome = nft::BatchOutcome::NotSent;
        inNamespace([&]() {
            nft::RulesetGeneration generation;
            ASSERT_TRUE(nft::readRulesetGeneration(generation, error)) << error;
            outcome = nft::sendDeltaBatch(delta, wanted,
                                          static_cast<std::uint32_t>(generation.id + generationOffset), error);
        });
        return outcome;
    }

    // As send, through a helper process made beforehand, in the two steps an activation takes.
    nft::BatchOutcome sendThrough(nft::BatchHelper& helper, const nft::TableDelta& delta, const std::string& wanted,
                                  std::string& error)
    {
        nft::BatchOutcome outcome = nft::BatchOutcome::NotSent;
        inNamespace([&]() {
            nft::RulesetGeneration generation;
            ASSERT_TRUE(nft::readRulesetGeneration(generation, error)) << error;
            nft::DeltaBatch batch(delta, wanted, generation.id, &helper);
            ASSERT_TRUE(batch.prepare(error)) << error;
            outcome = batch.send(error);
        });
        return outcome;
    }

    std::string m_ns;
    bool m_made = false;
    kw::testing::TempRoot m_root;
};

struct BatchCase {
    const char* what;
    std::vector<std::string> loaded;
    std::vector<std::string> wanted;
};

TEST_F(RawBatchTest, EndsAsAFullLoadWould)
{
    const std::vector<std::string> big = longSetting();
    const BatchCase cases[] = {
        { "one rule added", kSetting, with(kSetting, "add 1150 deny tcp from any to any 25 in") },
        { "one rule removed", kSetting, without(kSetting, kSetting[2]) },
        { "one rule changed", kSetting,
          replaced(kSetting, kSetting[2], "add 1100 deny log udp from 10.0.0.0/8 to any 53 in") },
        { "a keep-state rule added", kSetting, with(kSetting, "add 1050 allow udp from any to me 53 in keep-state") },
        { "a keep-state rule removed", kSetting, without(kSetting, kSetting[1]) },
        { "a skipto target moved", kSetting,
          replaced(kSetting, kSetting[4], "add 1300 skipto 1400 ip from any to any in via en1") },
        { "the skipto removed, its chains gone", kSetting, without(kSetting, kSetting[4]) },
        { "one filter changed in a long table", big,
          replaced(big, big[301], "add 3010 allow tcp from any to any 9999 in via en0 keep-state") },
        { "one filter added to a long table", big, with(big, "add 4015 deny log udp from any to any 53 in") },
        { "a logging keep-state filter added to a long table", big,
          with(big, "add 2015 allow log udp from any to any 53 in keep-state") },
        { "one filter removed from a long table", big, without(big, big[450]) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [before, after] = activation(c.loaded, c.wanted);
        const auto delta = nft::tableDelta(before, after);
        ASSERT_TRUE(delta.has_value());
        ASSERT_FALSE(delta->empty());
        if (std::string(c.what).find("gone") != std::string::npos) {
            EXPECT_FALSE(delta->goneChains.empty());
        }
        load(after);
        const std::string full = listing();
        load(before);
        std::string error;
        ASSERT_EQ(send(*delta, after, 0, error), nft::BatchOutcome::Committed) << error;
        EXPECT_EQ(listing(), full);
    }
}

// The kernel rules around a changed one are left as they are (their handles stay): only the
// rule that changed is deleted and made again.
TEST_F(RawBatchTest, ReplacesOnlyTheRulesThatChanged)
{
    const std::vector<std::string> big = longSetting();
    const auto [before, after] =
        activation(big, replaced(big, big[301], "add 3010 allow tcp from any to any 9999 in via en0 keep-state"));
    const auto delta = nft::tableDelta(before, after);
    ASSERT_TRUE(delta.has_value());
    load(before);
    int status = 0;
    const auto handles = [&]() {
        std::set<std::string> lines;
        std::istringstream in(capture("ip netns exec " + m_ns + " nft -a list table inet keepwall", status));
        for (std::string line; std::getline(in, line);) {
            if (line.find("counter name") != std::string::npos) {
                lines.insert(line);
            }
        }
        return lines;
    };
    const std::set<std::string> was = handles();
    std::string error;
    ASSERT_EQ(send(*delta, after, 0, error), nft::BatchOutcome::Committed) << error;
    const std::set<std::string> now = handles();
    std::vector<std::string> made;
    std::set_difference(now.begin(), now.end(), was.begin(), was.end(), std::back_inserter(made));
    std::size_t changedLines = 0;
    for (const auto& c : delta->changedChains) {
        changedLines += c.lines.size() - c.keptFront - c.keptBack;
    }
    EXPECT_EQ(made.size(), changedLines);
    EXPECT_LE(made.size(), 2u) << "one filter compiles to a rule of one pass, at most one per family";
    EXPECT_EQ(was.size() - (now.size() - made.size()), made.size()) << "as many rules went as came";
}

// Through a helper made before the work (as an activation makes it): the same table as a full
// load, and the files it was given are removed once it is let go, not before.
TEST_F(RawBatchTest, HelperCompilesTheRulesAndRemovesFilesWhenLetGo)
{
    const std::vector<std::string> big = longSetting();
    const BatchCase cases[] = {
        { "one filter changed in a long table", big,
          replaced(big, big[301], "add 3010 allow tcp from any to any 9999 in via en0 keep-state") },
        { "the skipto removed, its chains gone", kSetting, without(kSetting, kSetting[4]) },
        { "one rule added", kSetting, with(kSetting, "add 1150 deny tcp from any to any 25 in") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [before, after] = activation(c.loaded, c.wanted);
        const auto delta = nft::tableDelta(before, after);
        ASSERT_TRUE(delta.has_value());
        load(after);
        const std::string full = listing();
        load(before);
        const std::string leftover = m_root.path() + "/replaced";
        std::ofstream(leftover) << "the file an activation replaced\n";
        {
            nft::BatchHelper helper;
            ASSERT_TRUE(helper.start());
            std::string error;
            ASSERT_EQ(sendThrough(helper, *delta, after, error), nft::BatchOutcome::Committed) << error;
            helper.removeLater({ leftover, "" });
            EXPECT_TRUE(std::filesystem::exists(leftover)) << "removed only once the helper is let go";
        }
        EXPECT_EQ(listing(), full);
        for (int i = 0; i < 500 && std::filesystem::exists(leftover); ++i) {
            ::usleep(10000);
        }
        EXPECT_FALSE(std::filesystem::exists(leftover));
    }

    // Kept ends the kernel does not hold (a rule another program put in front): the helper had
    // started on the rules between the ends the delta names; the chain is replaced whole, its
    // rules compiled again.
    {
        const auto [before, after] =
            activation(big, replaced(big, big[301], "add 3010 allow tcp from any to any 9999 in via en0 keep-state"));
        const auto delta = nft::tableDelta(before, after);
        ASSERT_TRUE(delta.has_value());
        ASSERT_FALSE(delta->changedChains.empty());
        const nft::TableDelta::Chain& chain = delta->changedChains.front();
        ASSERT_GT(chain.keptFront, 0u);
        load(after);
        const std::string full = listing();
        load(before);
        int status = 0;
        const std::string out =
            capture("ip netns exec " + m_ns + " nft insert rule inet keepwall " + chain.name + " counter 2>&1", status);
        ASSERT_EQ(status, 0) << out;
        nft::BatchHelper helper;
        ASSERT_TRUE(helper.start());
        std::string error;
        ASSERT_EQ(sendThrough(helper, *delta, after, error), nft::BatchOutcome::Committed) << error;
        EXPECT_EQ(listing(), full);
    }

    // Without a helper process, the files go at once.
    const std::string leftover = m_root.path() + "/replaced";
    std::ofstream(leftover) << "x\n";
    nft::BatchHelper none;
    none.removeLater({ leftover });
    EXPECT_FALSE(std::filesystem::exists(leftover));
}

TEST_F(RawBatchTest, BatchForAnotherGenerationChangesNothing)
{
    const auto [before, after] = activation(kSetting, without(kSetting, kSetting[2]));
    const auto delta = nft::tableDelta(before, after);
    ASSERT_TRUE(delta.has_value());
    load(before);
    const std::string loaded = listing();
    std::string error;
    EXPECT_EQ(send(*delta, after, -1, error), nft::BatchOutcome::Refused);
    EXPECT_EQ(listing(), loaded);
}

TEST_F(RawBatchTest, RulesWithAnonymousSetsAreLeftToTheScript)
{
    const auto [before, after] =
        activation(kSetting, with(kSetting, "add 1160 deny icmp from any to any icmptypes 8,13"));
    const auto delta = nft::tableDelta(before, after);
    ASSERT_TRUE(delta.has_value());
    load(before);
    const std::string loaded = listing();
    std::string error;
    EXPECT_EQ(send(*delta, after, 0, error), nft::BatchOutcome::NotSent);
    EXPECT_EQ(listing(), loaded);
}

// The scratch table holds what the changed chains' rules between their kept ends refer to and
// nothing more.
TEST(ScratchScript, HoldsOnlyWhatTheChangedChainsNeed)
{
    const auto [before, after] =
        activation(kSetting, replaced(kSetting, kSetting[2], "add 1100 deny log udp from 10.0.0.0/8 to any 53 in"));
    const auto delta = nft::tableDelta(before, after);
    ASSERT_TRUE(delta.has_value());
    ASSERT_EQ(delta->changedChains.size(), 1u);
    const auto& chain = delta->changedChains[0];
    // One rule replaced: the kernel keeps the rules around it.
    ASSERT_EQ(chain.keptFront + chain.keptBack + 1, chain.lines.size());
    EXPECT_NE(chain.lines[chain.keptFront].find("\"r" + std::to_string(delta->addedCounters.front()) + "\""),
              std::string::npos);
    const std::string scratch = nft::scratchScript(*delta, after);
    EXPECT_EQ(scratch.find("elements = {"), std::string::npos) << scratch;
    // Only the replaced rule, with the one counter it counts on.
    for (std::size_t i = 0; i < chain.lines.size(); ++i) {
        const bool kept = i < chain.keptFront || i >= chain.lines.size() - chain.keptBack;
        EXPECT_EQ(scratch.find("\t\t" + chain.lines[i] + "\n") == std::string::npos, kept) << chain.lines[i];
    }
    ASSERT_EQ(delta->addedCounters.size(), 1u);
    const std::string counter = "\tcounter r" + std::to_string(delta->addedCounters.front()) + " {\n";
    EXPECT_NE(scratch.find(counter), std::string::npos) << scratch;
    EXPECT_EQ(scratch.find("\tcounter r1 {\n"), std::string::npos) << "a counter no changed rule names";
    EXPECT_EQ(scratch.find("hook"), std::string::npos) << scratch;
    // Made into an empty namespace: nothing is deleted there.
    EXPECT_EQ(scratch.find("delete table"), std::string::npos) << scratch;

    // The chain replaced whole: every rule, and the chain its last rule goes on to, empty; the
    // hooks and the chains no changed rule names are not there.
    nft::TableDelta whole = *delta;
    whole.changedChains[0].keptFront = 0;
    whole.changedChains[0].keptBack = 0;
    const std::string all = nft::scratchScript(whole, after);
    for (const auto& line : chain.lines) {
        EXPECT_NE(all.find("\t\t" + line + "\n"), std::string::npos) << line;
    }
    EXPECT_NE(chain.lines.back().find("goto in_1"), std::string::npos);
    EXPECT_NE(all.find("\tchain in_1 {\n\t}\n"), std::string::npos) << all;
    EXPECT_EQ(all.find("\tchain out_0 {"), std::string::npos) << all;
    EXPECT_EQ(all.find("hook"), std::string::npos) << all;
}

// The record of the loaded script reads back whole, and nothing that is not whole reads.
TEST(LoadedScriptRecord, ReadsBackAndRefusesWhatIsCut)
{
    ipfwemu::LoadedScript record;
    record.generation = { 4294967295u, 7, "740c6837-59c3-4a39-87d8-683ab0d703db" };
    record.fingerprint = 0x0123456789abcdefull;
    record.script = "table inet keepwall {\n}\nend\n";
    const std::string text = ipfwemu::serializeLoadedScript(record);
    ipfwemu::LoadedScript back;
    ASSERT_TRUE(ipfwemu::parseLoadedScript(text, back));
    EXPECT_EQ(back.generation, record.generation);
    EXPECT_EQ(back.fingerprint, record.fingerprint);
    EXPECT_EQ(back.script, record.script);
    for (const std::size_t cut : { std::size_t { 0 }, std::size_t { 10 }, text.size() / 2, text.size() - 1 }) {
        EXPECT_FALSE(ipfwemu::parseLoadedScript(text.substr(0, cut), back)) << cut;
    }
    EXPECT_FALSE(ipfwemu::parseLoadedScript(text + "x", back));
}

// Any change of a rule's id, number or text changes the fingerprint.
TEST(LoadedScriptRecord, FingerprintFollowsIdsNumbersAndTexts)
{
    const ipfwemu::Table table = tableOf(kSetting);
    const std::uint64_t base = ipfwemu::rulesFingerprint(table.rules());
    auto changedId = table.rules();
    changedId[1].id += 100;
    auto changedNumber = table.rules();
    changedNumber[1].rule.number += 1;
    auto changedText = table.rules();
    changedText[1].text += " ";
    auto counted = table.rules();
    counted[1].packets = 5; // counts are not what a load decides
    EXPECT_NE(ipfwemu::rulesFingerprint(changedId), base);
    EXPECT_NE(ipfwemu::rulesFingerprint(changedNumber), base);
    EXPECT_NE(ipfwemu::rulesFingerprint(changedText), base);
    EXPECT_EQ(ipfwemu::rulesFingerprint(counted), base);
}

} // namespace
