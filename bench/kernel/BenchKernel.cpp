// The kernel backend against nft itself, in a network namespace this benchmark makes and removes:
// loading the 16,000-rule benchmark file with "ipfw -q file" on a kernel root (after a flush,
// as activation does) against "nft -f" of the backend's own compiled text of the same rules
// (which filters IPv4 and IPv6) and of the hand-written IPv4 ruleset, each into an empty
// namespace, and "ipfw -at list" against "nft list table" of that ruleset. The hand-written rules
// carry a counter each, as the backend's do. Goals: a load at most 1.0 times nft -f of its
// compiled text, a listing at most 1.5 times nft's. Then an activation of a rule file that
// differs from the loaded one by one filter (as wallctl writes it, starting with a flush) against
// the full load: at most 0.05 times. The two loads and the activation are measured in rounds, each
// ratio from runs made in the same minute.
// Needs root; prints why and ends when it is not.
// Usage: bench-kernel [runs]
#include "BenchProcess.h"
#include "ipfw/BenchRuleFile.h"

#include "IPFWTable.h"
#include "NftCompiler.h"
#include "NftKernel.h"
#include "syntax/IPFWGrammar.h"
#include "syntax/NameServices.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace kw::bench;

constexpr double kLoadGoal = 1.0;
constexpr double kListGoal = 1.5;
constexpr double kChangeGoal = 0.05;

// One run of a command after its untimed preparation, in seconds; negative when it fails.
double timeOnce(const std::vector<std::string>& argv, const std::vector<std::string>& before)
{
    if (!before.empty()) {
        runQuietly(before);
    }
    const auto start = Clock::now();
    if (runQuietly(argv) != 0) {
        return -1;
    }
    return secondsSince(start);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Median of the runs of a command, in seconds, each after the untimed preparation; negative when
// the command fails.
double timeCommand(const std::vector<std::string>& argv, const std::vector<std::string>& before, int runs)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const double seconds = timeOnce(argv, before);
        if (seconds < 0) {
            return -1;
        }
        times.push_back(seconds);
    }
    return median(times);
}

// The hand-written ruleset with a counter in every rule, in front of its verdict.
std::string withCounters(const std::string& ruleset)
{
    std::string out;
    std::size_t start = 0;
    while (start < ruleset.size()) {
        const auto eol = ruleset.find('\n', start);
        std::string line = ruleset.substr(start, eol - start);
        start = eol == std::string::npos ? ruleset.size() : eol + 1;
        for (const char* verdict : { " accept", " drop" }) {
            const std::string v = verdict;
            if (line.find("policy") == std::string::npos && line.size() > v.size() &&
                line.compare(line.size() - v.size(), v.size(), v) == 0) {
                line.insert(line.size() - v.size(), " counter");
                break;
            }
        }
        out += line + '\n';
    }
    return out;
}

// The script the backend sends to the kernel for the benchmark file, compiled in-process the
// same way; empty when a line does not parse.
std::string compiledRuleFile()
{
    std::vector<kw::IPFWRule> parsed;
    std::istringstream in(ruleFile());
    std::string line;
    while (std::getline(in, line)) {
        kw::NameServices names;
        const kw::IPFWParseResult result = kw::parseIPFWRuleLine(line, names);
        if (!result.accepted) {
            return {};
        }
        parsed.push_back(result.rule);
    }
    parsed.push_back(kw::ipfwemu::defaultRule());
    std::vector<kw::nft::KernelRule> rules;
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        rules.push_back({ i + 1, &parsed[i] });
    }
    return kw::nft::compileRuleset(rules, {});
}

// Prints one comparison against its peer; with a figure, it also goes into the summary table
// against its goal. The ratio is given apart when it comes from paired runs.
void report(const char* what, const char* figure, double ours, double theirs, double goal, const char* peer = "nft",
            double ratio = 0)
{
    if (ours < 0 || theirs < 0) {
        std::printf("%s: %s failed\n", what, ours < 0 ? "the backend" : peer);
        return;
    }
    if (ratio <= 0) {
        ratio = ours / theirs;
    }
    if (figure == nullptr) {
        std::printf("%s: backend %.1f ms, %s %.1f ms, ratio %.2fx\n", what, ours * 1e3, peer, theirs * 1e3, ratio);
        return;
    }
    std::printf("%s: backend %.1f ms, %s %.1f ms, ratio %.*fx (goal %.2gx: %s)\n", what, ours * 1e3, peer,
                theirs * 1e3, ratio < 0.1 ? 3 : 2, ratio, goal, ratio <= goal ? "met" : "missed");
    reportAtMost(figure, ratio, goal, "x");
}

// The loads and the one-filter activation, measured in rounds: nft's load of the compiled text
// into an empty namespace, the backend's load of the same rules after a flush, then an activation
// that changes one filter. The machine may be shared: what slows one side in a round slows its
// peer in the same round, so each goal's ratio is the median of the rounds' own ratios.
struct Rounds {
    std::vector<double> nft;
    std::vector<double> load;
    std::vector<double> change;

    bool measure(const std::string& ipfw, const std::string& compiledFile, int runs)
    {
        for (int i = 0; i < runs; ++i) {
            nft.push_back(timeOnce({ "nft", "-f", compiledFile },
                                   { "nft", "delete", "table", kw::nft::kTableFamily, kw::nft::kTableName }));
            load.push_back(timeOnce({ ipfw, "-q", "/etc/bench.conf" }, { ipfw, "-q", "flush" }));
            // One filter differs from the loaded table: only that is sent, in one batch.
            change.push_back(timeOnce({ ipfw, "-q", "/etc/changed.conf" }, { ipfw, "-q", "/etc/active.conf" }));
            if (nft.back() < 0 || load.back() < 0 || change.back() < 0) {
                return false;
            }
        }
        return true;
    }

    static double medianRatio(const std::vector<double>& ours, const std::vector<double>& theirs)
    {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            ratios.push_back(ours[i] / theirs[i]);
        }
        return median(ratios);
    }
};

// The benchmark file as an activation writes it, with one filter's port changed when asked.
std::string activationFile(bool changed)
{
    std::string text = "-f flush\n" + ruleFile();
    if (changed) {
        const std::string filter = " to any " + std::to_string(servicePort(kInterfaces / 2, 0)) + " setup";
        const auto at = text.find(filter);
        if (at != std::string::npos) {
            text.replace(at, filter.size(), " to any 65000 setup");
        }
    }
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (geteuid() != 0) {
        std::printf("bench-kernel: needs root (it makes a network namespace); skipped\n");
        return 0;
    }
    const std::string ns = "kwbench-" + std::to_string(getpid());
    if (runQuietly({ "ip", "netns", "add", ns }) != 0) {
        std::printf("bench-kernel: cannot make a network namespace; skipped\n");
        return 0;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "kw-bench-kernel-XXXXXX").string();
    const int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    int status = 1;
    // Everything from here runs in the namespace: the commands below inherit it, and the root's
    // backend drives the namespace its commands run in.
    if (self >= 0 && target >= 0 && mkdtemp(pattern.data()) != nullptr && setns(target, CLONE_NEWNET) == 0) {
        const std::filesystem::path root = pattern;
        const std::string ipfw = (root / "sbin/ipfw").string();
        setenv("KEEPWALL_ROOT", root.c_str(), 1);
        if (runQuietly({ KW_SANDBOX_PATH, "--kernel", "nftables", root.string() }) == 0) {
            std::filesystem::create_directories(root / "etc");
            std::ofstream(root / "etc/bench.conf") << ruleFile();
            std::ofstream(root / "etc/active.conf") << activationFile(false);
            std::ofstream(root / "etc/changed.conf") << activationFile(true);
            const auto nftFile = root / "bench.nft";
            std::ofstream(nftFile) << withCounters(nftRuleset());
            const auto compiledFile = root / "compiled.nft";
            const std::string compiled = compiledRuleFile();
            if (compiled.empty()) {
                std::printf("bench-kernel: the benchmark file does not compile\n");
            }
            std::ofstream(compiledFile) << compiled;
            std::printf("%d rules; median of %d runs each (ratios: median of the rounds' ratios), in network namespace %s\n", kRuleFileRules, runs,
                        ns.c_str());

            const double nftLoad =
                timeCommand({ "nft", "-f", nftFile.string() }, { "nft", "delete", "table", "inet", "kwbench" }, runs);
            Rounds rounds;
            const bool measured = rounds.measure(ipfw, compiledFile.string(), runs);
            const double compiledLoad = measured ? median(rounds.nft) : -1;
            const double load = measured ? median(rounds.load) : -1;
            const double change = measured ? median(rounds.change) : -1;
            report("load, IPv4 and IPv6 (ipfw -q file after a flush vs nft -f of its compiled text into an empty "
                   "namespace)",
                   "kernel backend full load of 16,000 rules / nft -f of the same compiled text", load, compiledLoad,
                   kLoadGoal, "nft", measured ? Rounds::medianRatio(rounds.load, rounds.nft) : 0);
            report("load (ipfw -q file after a flush vs nft -f of the hand-written IPv4 ruleset)", nullptr, load,
                   nftLoad, 0);

            // Both tables are loaded now (each command loaded its own table last: the rounds end
            // with the backend's activation).
            const double list = timeCommand({ ipfw, "-at", "list" }, {}, runs);
            const double nftList = timeCommand({ "nft", "list", "table", "inet", "kwbench" }, {}, runs);
            report("list with counters (ipfw -at list vs nft list table)",
                   "kernel backend listing with counters / nft list table", list, nftList, kListGoal);

            report("activate a setting that differs by one filter (ipfw -q file vs the full load above)",
                   "kernel one-filter activation / full load, 16,000 rules", change, load, kChangeGoal, "full load",
                   measured ? Rounds::medianRatio(rounds.change, rounds.load) : 0);
            report("activate a setting that differs by one filter (ipfw -q file vs nft -f of its compiled text)",
                   nullptr, change, compiledLoad, kChangeGoal);

            runQuietly({ ipfw, "-q", "flush" });
            status = load > 0 && compiledLoad > 0 && nftLoad > 0 && list > 0 && nftList > 0 && change > 0 ? 0 : 1;
        } else {
            std::printf("bench-kernel: kw-sandbox failed\n");
        }
        if (setns(self, CLONE_NEWNET) != 0) {
            std::abort(); // never run on in the benchmark's namespace
        }
        std::filesystem::remove_all(root);
    }
    if (self >= 0) {
        close(self);
    }
    if (target >= 0) {
        close(target);
    }
    runQuietly({ "ip", "netns", "del", ns });
    return status;
}
