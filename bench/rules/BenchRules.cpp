// Times reading the settings document and rule text generation for a large quick setting
// (32 interfaces of 500 filters each, about 16,000 rules) and, for comparison, how long nft
// takes to check a ruleset of the same size.
//
//   bench-rules [--interfaces N] [--filters N] [--runs N] [--write-setting FILE]
//               [--write-document FILE] [--write-rules FILE] [--no-nft]
//
// --write-setting writes the setting dictionary as an XML property list; --write-document
// writes a whole settings document holding it as the current setting "Benchmark".

#include "BenchProcess.h"
#include "base/PlistValue.h"
#include "base/Release.h"
#include "config/SettingsKeys.h"
#include "rules/ConfigurationText.h"
#include "rules/ServiceFilter.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace {

using kw::bench::runQuietly;

using kw::Value;
using Clock = std::chrono::steady_clock;

// Command-line choices. The defaults give the 32 × 500 setting. parse() keeps interfaces and
// filters at zero or more and runs at one or more, so timeGeneration always has a first and a
// middle value to print.
struct Options {
    int interfaces = 32;
    int filters = 500;
    int runs = 30;
    // Each of these three paths stays empty unless its option is given, and main() writes a file
    // only when the path is not empty.
    std::string writeSetting;
    std::string writeDocument;
    std::string writeRules;
    // Cleared by --no-nft, which skips the nft comparison after the generation timings.
    bool nft = true;
};

// Filter number i is built from its remainders alone, so every interface gets the same list and
// every run builds the same setting. For i = 21: 21 % 7 == 0 gives the label "Custom Service", 21
// % 3 == 0 gives deny, kProtocols[21 % 5] is "udp", the port is "1021", 21 % 4 == 1 leaves the
// source port empty, 21 % 3 == 0 keeps the source host "any", and 21 % 2 == 1 turns logging on.
Value filterFor(int i)
{
    // Indexed by i % 5: remainders 0 and 3 give tcp, 1 and 4 udp, and 2 icmp. nftRuleset uses the
    // same split.
    static const char* const kProtocols[] = { "tcp", "udp", "icmp", "tcp", "udp" };
    Value f;
    f.set(kw::ServiceFilterLabel, i % 7 == 0 ? Value("Custom Service") : Value("Service " + std::to_string(i)));
    f.set(kw::ServiceFilterCustomLabel, "Custom " + std::to_string(i));
    f.set(kw::ServiceFilterOrderNumber, Value::integer(1000 + 10 * i));
    f.set(kw::ServiceFilterAction, i % 3 == 0 ? "deny" : "allow");
    f.set(kw::ServiceFilterProtocol, kProtocols[i % 5]);
    f.set(kw::ServiceFilterPort, std::to_string(1000 + i));
    // Every fourth filter gets a source port range, and the others leave it empty.
    f.set(kw::ServiceFilterSourcePort, i % 4 == 0 ? "1024-65535" : "");
    f.set(kw::ServiceFilterSrcHostType, Value::integer(i % 3));
    // Only i % 3 == 2 gets a subnet. Its third octet is i % 256, so the address stays valid for
    // any filter count.
    f.set(kw::ServiceFilterSrcHost, i % 3 == 2 ? "192.168." + std::to_string(i % 256) + ".0/24" : std::string("any"));
    f.set(kw::ServiceFilterDstHostType, Value::integer((i + 1) % 2));
    f.set(kw::ServiceFilterDstHost, "any");
    f.set(kw::ServiceFilterIPOptions, "");
    f.set(kw::ServiceFilterTCPFlags, i % 11 == 0 ? "syn" : "");
    // i % 5 == 2 is exactly the icmp slot of kProtocols, so ICMP types appear only on icmp
    // filters.
    f.set(kw::ServiceFilterICMPTypes, i % 5 == 2 ? "0,8" : "");
    f.set(kw::ServiceFilterShouldLog, Value::integer(i % 2));
    return f;
}

Value makeSetting(const Options& o)
{
    using namespace kw::keys;
    Value::Array interfaces;
    for (int n = 0; n < o.interfaces; ++n) {
        Value i;
        i.set(kInterfaceName, "en" + std::to_string(n));
        i.set(kInterfaceLabel, "Ethernet " + std::to_string(n));
        i.set(kEnableFirewall, Value::integer(1));
        // All eight extras are switched on, so the generator's per-interface extra rules are timed
        // along with the filters.
        for (const char* key : { kAdvAllowBootp, kAdvAllowBroadcast, kDenySourceRoute, kAdvAllowNtp,
                                 kAdvAllowRendezvous, kAdvAllowIcmp, kAdvAllowFtpData, kAdvAllowDns }) {
            i.set(key, Value::integer(1));
        }
        i.set(kAdvDnsType, Value::integer(0));
        i.set(kAdvDnsAddress, "");
        i.set(kIpHostAddressType, Value::integer(1));
        i.set(kIpHostAddress, "10.0." + std::to_string(n) + ".2");
        i.set(kDefaultOutgoingAllow, Value::integer(0));
        i.set(kDefaultIncomingAllow, Value::integer(1));
        Value::Array filters;
        for (int f = 0; f < o.filters; ++f) {
            filters.push_back(filterFor(f));
        }
        i.set(kFilterList, Value(std::move(filters)));
        interfaces.push_back(std::move(i));
    }
    Value s;
    s.set(kSettingName, "Benchmark");
    s.set(kConfigMode, "0");
    s.set(kExpertConfigEdit, Value::integer(0));
    s.set(kExpertConfigText, "");
    s.set(kNatdExpertText, "");
    s.set(kInterfaceList, Value(std::move(interfaces)));
    Value nat;
    nat.set(kNatdInterface, Value::integer(0));
    nat.set(kGateways, Value(Value::Array {}));
    s.set(kNatConfig, std::move(nat));
    return s;
}

// Wall time from start to now, in milliseconds as a double, so runs shorter than a millisecond
// keep their fraction.
double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of this thread: on a machine shared with other work it shows what generation
// itself costs, where wall time also counts the waits for a core.
double threadCpuMilliseconds()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Counts only the "add " matches that begin a line. For "add 1 allow\n# add 2\nadd 3" there are
// three matches; the one after "# " fails the newline test, giving 2. The ++at lets each search
// start past the last match.
size_t countRules(const std::string& text)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find("add ", at)) != std::string::npos; ++at) {
        if (at == 0 || text[at - 1] == '\n') {
            ++n;
        }
    }
    return n;
}

// Times o.runs generations of the setting's rule text under the given release flags. It prints
// min, median and max wall time and the median thread CPU time, and reports the CPU median against
// 20 ms. When keep is given, it receives the text of the last run.
void timeGeneration(const Value& setting, double release, const char* name, const Options& o, std::string* keep)
{
    // Set before the warm-up, so the untimed run already produces the same form as the timed ones.
    kw::setReleaseFlags(release);
    // The untimed first generation means every timed run comes after one full generation.
    std::string text = kw::ipfwTextForSetting(setting); // warm-up
    std::vector<double> times, cpuTimes;
    for (int r = 0; r < o.runs; ++r) {
        const auto start = Clock::now();
        const double cpuStart = threadCpuMilliseconds();
        text = kw::ipfwTextForSetting(setting);
        cpuTimes.push_back(threadCpuMilliseconds() - cpuStart);
        times.push_back(millisecondsSince(start));
    }
    // The two lists are sorted separately, so the wall and CPU medians may come from different
    // runs. With 30 runs, the index 30 / 2 = 15 is the upper of the two middle values.
    std::sort(times.begin(), times.end());
    std::sort(cpuTimes.begin(), cpuTimes.end());
    std::printf("generate (%s): %zu rules, %zu bytes; per generation wall min %.2f / median %.2f / max %.2f ms, "
                "CPU median %.2f ms (%d runs; goal < 20 ms)\n",
                name, countRules(text), text.size(), times.front(), times[times.size() / 2], times.back(),
                cpuTimes[cpuTimes.size() / 2], o.runs);
    const std::string figure = std::string("rule generation CPU median (") + name + ")";
    kw::bench::reportAtMost(figure, cpuTimes[cpuTimes.size() / 2], 20, "ms");
    if (keep != nullptr) {
        *keep = std::move(text);
    }
}

// Reading the settings document that holds the setting: every wallctl run and every window
// of the application reads it whole.
void timeReading(const Value& setting, const Options& o)
{
    // Wraps the setting in the same document shape that main() writes for --write-document,
    // converts it to XML once, and times only the parsing.
    Value stored;
    stored.set("Benchmark", setting);
    Value document;
    document.set("STORED_SETTINGS", stored);
    document.set("CURRENT_SETTING", "Benchmark");
    const std::string xml = kw::valueToXml(document);
    std::vector<double> times;
    // At most 10 runs are made, whatever --runs asks for.
    const int runs = std::min(o.runs, 10);
    for (int r = 0; r < runs; ++r) {
        const auto start = Clock::now();
        const auto read = kw::valueFromXml(xml);
        times.push_back(millisecondsSince(start));
        // Each parse is compared with the original document. On the first difference only that
        // message is printed, and no timing is shown.
        if (!read || *read != document) {
            std::printf("read settings document: the document read back differs\n");
            return;
        }
    }
    std::sort(times.begin(), times.end());
    std::printf("read settings document: %zu bytes; min %.2f / median %.2f ms (%d runs)\n", xml.size(), times.front(),
                times[times.size() / 2], runs);
}

// An nftables ruleset of the same shape: per interface the extra rules, one rule per filter
// in the direction's chain, and the two default policies.
std::string nftRuleset(const Options& o)
{
    // Per interface there are 7 extra input rules, 1 DNS output rule, one rule per filter and one
    // closing rule in each chain, which is 10 + o.filters. With the defaults, 32 × 510 plus the
    // shared established rule gives 16,321 rules.
    std::string in, out;
    for (int n = 0; n < o.interfaces; ++n) {
        const std::string iif = "iifname \"en" + std::to_string(n) + "\" ";
        const std::string oif = "oifname \"en" + std::to_string(n) + "\" ";
        in += "    " + iif + "udp sport 67-68 udp dport 67-68 accept\n";
        in += "    " + iif + "ip daddr 255.255.255.255 udp dport 67-68 accept\n";
        in += "    " + iif + "ip option ssrr exists reject\n";
        in += "    " + iif + "udp sport 123 accept\n";
        in += "    " + iif + "udp sport 5353 udp dport 5353 accept\n";
        in += "    " + iif + "meta l4proto icmp accept\n";
        in += "    " + iif + "tcp sport 20-21 tcp dport 1024-65535 accept\n";
        out += "    " + oif + "udp dport 53 ct state new accept\n";
        for (int f = 0; f < o.filters; ++f) {
            // Mirrors filterFor: f % 3 == 0 is a deny filter, which goes to the output chain as a
            // drop. The others are accepted on input.
            const bool inbound = (f % 3) != 0;
            const std::string& iface = inbound ? iif : oif;
            std::string rule = "    " + iface;
            if (f % 3 == 2) {
                rule += "ip saddr 192.168." + std::to_string(f % 256) + ".0/24 ";
            }
            // Same protocol split as kProtocols: 0 and 3 tcp, 1 and 4 udp, 2 icmp.
            switch (f % 5) {
            case 0:
            case 3:
                rule += "tcp dport " + std::to_string(1000 + f) + " tcp flags & (syn | ack) == syn ";
                break;
            case 1:
            case 4:
                rule += "udp dport " + std::to_string(1000 + f) + " ";
                break;
            default:
                rule += "icmp type { echo-reply, echo-request } ";
                break;
            }
            // Logs odd filters, matching ShouldLogging set to i % 2 in filterFor.
            rule += f % 2 ? "log " : "";
            rule += f % 3 == 0 ? "drop\n" : "ct state new accept\n";
            (inbound ? in : out) += rule;
        }
        out += "    " + oif + "ct state new accept\n";
        in += "    " + iif + "log drop\n";
    }
    return "table inet keepwall_bench {\n  chain input {\n    type filter hook input priority 0; policy accept;\n"
           "    ct state established,related accept\n" +
           in + "  }\n  chain output {\n    type filter hook output priority 0; policy accept;\n" + out + "  }\n}\n";
}

void timeNft(const Options& o)
{
    // Writes the ruleset to a fresh temporary file and times nft's check-only mode on it, first
    // directly and, when that fails, inside unshare -rn. The file is removed only after a
    // successful timing. When both ways fail, its path is printed and it is kept.
    char path[] = "/tmp/bench-rules-nft-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        std::printf("nft -c -f: could not make a temporary file\n");
        return;
    }
    close(fd);
    const std::string ruleset = nftRuleset(o);
    std::ofstream(path) << ruleset;
    // All lines but 8 are rules: the table line, two chain lines, two type lines, two chain
    // closings and the table closing. The established rule is counted.
    size_t rules = static_cast<size_t>(std::count(ruleset.begin(), ruleset.end(), '\n')) - 8;

    std::vector<std::vector<std::string>> ways = { { "nft", "-c", "-f", path },
                                                   { "unshare", "-rn", "nft", "-c", "-f", path } };
    for (const auto& way : ways) {
        // This first run is an untimed probe. A non-zero status moves on to the next way.
        if (runQuietly(way) != 0) {
            continue;
        }
        std::vector<double> times;
        for (int r = 0; r < 3; ++r) {
            const auto start = Clock::now();
            runQuietly(way);
            times.push_back(millisecondsSince(start));
        }
        std::sort(times.begin(), times.end());
        // With three sorted runs, times[1] is the median.
        std::printf("nft -c -f%s: %zu rules, %zu bytes; min %.1f ms, median %.1f ms (3 runs)\n",
                    way[0] == "unshare" ? " (in unshare -rn)" : "", rules, ruleset.size(), times.front(), times[1]);
        unlink(path);
        return;
    }
    std::printf("nft -c -f: not available or refused the ruleset (%s kept)\n", path);
}

// Closing before the check folds the final flush into it, so a failed open and a failed write both
// print the message and return false.
bool writeXml(const std::string& path, const Value& value)
{
    std::ofstream out(path, std::ios::binary);
    out << kw::valueToXml(value);
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

// A value option at the end without its value, or any unknown argument, prints the usage and
// returns false, and main() then exits with 2. atoi gives 0 for text that is not a number, so
// "--runs x" becomes 1 through the clamp and "--filters x" becomes 0.
bool parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--interfaces" && hasValue) {
            o.interfaces = std::max(0, std::atoi(argv[++i]));
        } else if (a == "--filters" && hasValue) {
            o.filters = std::max(0, std::atoi(argv[++i]));
        } else if (a == "--runs" && hasValue) {
            o.runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--write-setting" && hasValue) {
            o.writeSetting = argv[++i];
        } else if (a == "--write-document" && hasValue) {
            o.writeDocument = argv[++i];
        } else if (a == "--write-rules" && hasValue) {
            o.writeRules = argv[++i];
        } else if (a == "--no-nft") {
            o.nft = false;
        } else {
            std::fprintf(stderr, "usage: bench-rules [--interfaces N] [--filters N] [--runs N] [--write-setting FILE] "
                                 "[--write-document FILE] [--write-rules FILE] [--no-nft]\n");
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse(argc, argv, o)) {
        return 2;
    }
    // The setting is built once and used by every step. The files are written before any timing,
    // and a failed write ends the program with 1.
    const Value setting = makeSetting(o);
    std::printf("setting: %d interfaces x %d filters\n", o.interfaces, o.filters);
    if (!o.writeSetting.empty()) {
        if (!writeXml(o.writeSetting, setting)) {
            return 1;
        }
        std::printf("setting written to %s (XML property list)\n", o.writeSetting.c_str());
    }
    if (!o.writeDocument.empty()) {
        Value stored;
        stored.set("Benchmark", setting);
        Value document;
        document.set("STORED_SETTINGS", stored);
        document.set("CURRENT_SETTING", "Benchmark");
        if (!writeXml(o.writeDocument, document)) {
            return 1;
        }
        std::printf("settings document written to %s (current setting \"Benchmark\")\n", o.writeDocument.c_str());
    }

    timeReading(setting, o);
    std::string text;
    // Both forms time the same setting. Only the second passes a place for its text, so
    // --write-rules always writes the 10.2+ form.
    timeGeneration(setting, 620, "10.1 form", o, nullptr);
    timeGeneration(setting, 824, "10.2+ form", o, &text);
    if (!o.writeRules.empty()) {
        std::ofstream(o.writeRules, std::ios::binary) << text;
        std::printf("rule text (10.2+ form) written to %s\n", o.writeRules.c_str());
    }
    if (o.nft) {
        timeNft(o);
    }
    return 0;
}
