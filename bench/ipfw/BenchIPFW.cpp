// Loads a 16,000-rule file (32 interfaces x 500 filters) into the emulated packet filter and
// replays 1,000,000 packets against it; prints rules loaded per second and packets per second,
// and compares the load with "nft -f" of a ruleset of the same size in a network namespace.
// Usage: bench-ipfw [packets]
#include "BenchProcess.h"
#include "IPFWCommand.h"
#include "IPFWEngine.h"
#include "IPFWSystem.h"
#include "IPFWTable.h"

#include "base/AtomicFile.h"
#include "syntax/IPFWGrammar.h"

#include "ipfw/BenchRuleFile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace kw::ipfwemu;
using namespace kw::bench;

// Prefixes the command so it runs as root. Without root rights, "unshare -r" maps the caller to
// root in a new user namespace. "-n" adds a fresh network namespace for the command. A root caller
// with no network namespace needed gets the command back unchanged.
std::vector<std::string> asRoot(std::vector<std::string> argv, bool network)
{
    if (geteuid() != 0) {
        argv.insert(argv.begin(), { "unshare", network ? "-rn" : "-r", "--" });
    } else if (network) {
        argv.insert(argv.begin(), { "unshare", "-n", "--" });
    }
    return argv;
}

// Best of a few runs of a command, in seconds; negative when it fails.
double timeCommand(const std::vector<std::string>& argv, const std::vector<std::string>& before, int runs)
{
    // best starts far above any real time; with zero runs that value is returned.
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        // The preparatory command runs before each timed run, outside the timing, and its exit
        // status is ignored.
        if (!before.empty()) {
            runQuietly(before);
        }
        const auto start = Clock::now();
        // A single failing run makes the whole result -1, which callers test with "> 0".
        if (runQuietly(argv) != 0) {
            return -1;
        }
        best = std::min(best, secondsSince(start));
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    // The optional first argument is the number of packets to evaluate; the default is one
    // million.
    const long packetCount = argc > 1 ? std::atol(argv[1]) : 1000000;
    // mkdtemp replaces the trailing XXXXXX in place with a unique name and creates that directory.
    std::string pattern = (std::filesystem::temp_directory_path() / "kw-bench-ipfw-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        return 1;
    }
    const std::filesystem::path root = pattern;
    // Set before any child is started, so every command run below inherits it.
    setenv("KEEPWALL_ROOT", root.c_str(), 1);
    std::filesystem::create_directories(root / "etc");
    std::filesystem::create_directories(root / "var/db/kw-platform");
    const std::string rules = ruleFile();
    std::ofstream(root / "etc/bench.conf") << rules;
    const int ruleCount = kInterfaces * kFiltersPerInterface + 4;

    // In-process load: parse every line with the grammar, add it, write the state file.
    double loadSeconds = 1e9;
    Table table;
    // Three full loads, each into a fresh table. Only the fastest time is kept, and the last run's
    // table is kept for the traffic test.
    for (int run = 0; run < 3; ++run) {
        const auto start = Clock::now();
        Table t;
        kw::NameServices names;
        std::string_view rest = rules;
        // A last line without a newline is taken whole, since substr with npos runs to the end. A
        // trailing newline leaves rest empty, so no blank line is parsed.
        while (!rest.empty()) {
            const auto eol = rest.find('\n');
            const auto parsed = kw::parseIPFWRuleLine(rest.substr(0, eol), names);
            rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
            if (!parsed.accepted) {
                std::fprintf(stderr, "rule refused\n");
                return 1;
            }
            t.add(parsed.rule, 0);
        }
        if (!kw::writeFileAtomically(stateFilePath(), t.serialize(), 0644)) {
            std::fprintf(stderr, "cannot write the state\n");
            return 1;
        }
        loadSeconds = std::min(loadSeconds, secondsSince(start));
        table = std::move(t);
    }
    std::printf("load (in process, parse + table + state file): %d rules in %.1f ms, %.0f rules/s\n", ruleCount,
                loadSeconds * 1e3, ruleCount / loadSeconds);

    // The whole command, as activation runs it after a flush.
    const double commandSeconds = timeCommand(asRoot({ KW_IPFW_PATH, "-q", "/etc/bench.conf" }, false),
                                              asRoot({ KW_IPFW_PATH, "-q", "flush" }, false), 3);
    if (commandSeconds > 0) {
        std::printf("load (kw-ipfw -q file, whole command after a flush): %.1f ms, %.0f rules/s\n",
                    commandSeconds * 1e3, ruleCount / commandSeconds);
    } else {
        std::printf("load (kw-ipfw -q file): the command failed\n");
    }

    const auto nftFile = root / "bench.nft";
    std::ofstream(nftFile) << nftRuleset();
    const double nftSeconds = timeCommand(asRoot({ "nft", "-f", nftFile.string() }, true), {}, 3);
    if (nftSeconds > 0) {
        std::printf("nft -f (in a network namespace): %d rules in %.1f ms, %.0f rules/s\n", ruleCount, nftSeconds * 1e3,
                    ruleCount / nftSeconds);
        // The whole command is compared when it ran; otherwise the in-process load is used. For
        // example, 120 ms against 40 ms for nft prints 3.00x.
        std::printf("ratio: kw-ipfw load takes %.2fx the time of nft -f (in process %.2fx)\n",
                    (commandSeconds > 0 ? commandSeconds : loadSeconds) / nftSeconds, loadSeconds / nftSeconds);
    } else {
        std::printf("nft -f: not available here\n");
    }

    // Traffic: services of random interfaces, answers, strangers, outgoing connections.
    Engine engine(table);
    // Every incoming packet below is addressed to this same value.
    engine.setMyAddresses({ 0x0a000001 });
    std::vector<int> interfaces;
    for (int i = 0; i < kInterfaces; ++i) {
        interfaces.push_back(engine.interfaceId("en" + std::to_string(i)));
    }
    // The fixed seed gives the same 65,536 packets on every run, so results from different runs
    // can be compared.
    std::mt19937 random(42);
    std::vector<Packet> packets(65536);
    for (auto& p : packets) {
        const int i = static_cast<int>(random() % kInterfaces);
        const int f = static_cast<int>(random() % kFiltersPerInterface);
        // One packet in four is protocol 17 and the rest are 6. Only protocol 6 packets get a
        // flag, either SYN or ACK.
        p.protocol = random() % 4 == 0 ? 17 : 6;
        p.src = 0x01020000u | (random() & 0xffff);
        p.dst = 0x0a000001;
        p.srcPort = static_cast<std::uint16_t>(1024 + random() % 60000);
        // About two thirds aim at the chosen interface's filter port; the rest aim at a random
        // port.
        p.dstPort = random() % 3 == 0 ? static_cast<std::uint16_t>(random() % 65536) : servicePort(i, f);
        p.tcpFlags = p.protocol == 6 ? (random() % 2 == 0 ? kw::ipfw::kTcpSyn : kw::ipfw::kTcpAck) : 0;
        p.length = 64 + static_cast<std::uint32_t>(random() % 1400);
        // About one in five becomes outgoing on the same interface, with addresses and ports
        // swapped; the others arrive on it.
        if (random() % 5 == 0) {
            p.outgoing = true;
            p.transmitInterface = interfaces[static_cast<std::size_t>(i)];
            std::swap(p.src, p.dst);
            std::swap(p.srcPort, p.dstPort);
        } else {
            p.receiveInterface = interfaces[static_cast<std::size_t>(i)];
        }
    }
    // Warm the per-interface indexes.
    for (const auto& p : packets) {
        // The warm-up evaluates every packet once at time 1000, outside the timing.
        engine.evaluate(p, 1000);
    }
    std::uint64_t allowed = 0;
    const auto start = Clock::now();
    for (long n = 0; n < packetCount; ++n) {
        // The mask cycles through the 65,536 packets. The time passed in advances by one every
        // 100,000 packets, so packet 250,000 is evaluated at 1002.
        const Verdict v = engine.evaluate(packets[static_cast<std::size_t>(n) & 0xffff], 1000 + n / 100000);
        allowed += v.passes() ? 1 : 0;
    }
    const double evalSeconds = secondsSince(start);
    std::printf("evaluation: %ld packets in %.1f ms, %.0f packets/s (%.1f%% allowed, %zu dynamic rules)\n", packetCount,
                evalSeconds * 1e3, packetCount / evalSeconds, 100.0 * static_cast<double>(allowed) / packetCount,
                table.dynamic().size());
    // Removes the temporary root and everything written under it.
    std::filesystem::remove_all(root);
    return 0;
}
