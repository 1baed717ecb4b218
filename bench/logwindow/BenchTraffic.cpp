// The traffic tab's counting alone, without the window: the log benchmark's archive is made once
// in a folder of the caller's choosing (kept for the next run), then each search is tallied as
// the traffic tab does it (two read-only connections, one read transaction each) a number of
// times. Prints the best and the median time of each, and a digest of its summary, so that two
// builds can be compared for speed and for equal results. A driver to profile with, not part of
// bench/run.sh's figures.
//
// Usage: bench-traffic FOLDER [runs] [lines] [only]   (defaults: 5 runs, 1000000 lines; only: the
// searches whose name holds that text). KW_TRAFFIC_PARTS=n in the environment counts on n
// connections (default 2).
#include "base/Release.h"
#include "base/SystemRoot.h"
#include "logarchive/KWLogManager.h"
#include "logarchive/LogSearch.h"
#include "logarchive/SQLDatabase.h"
#include "SyntheticArchive.h"
#include "windows/log/TrafficSummary.h"

#include <QElapsedTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Processor time the process has used so far, in ms (every thread).
double cpuMilliseconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// One line naming every figure of a summary, hashed: equal summaries give equal digests.
std::size_t digest(const kw::app::TrafficSummary& s)
{
    std::string text =
        std::to_string(s.total) + '|' + s.first + '|' + s.last + '|' + std::to_string(static_cast<int>(s.period));
    for (const std::string& p : s.periods) {
        text += '|' + p;
    }
    for (std::size_t i = 0; i < s.actions.size(); ++i) {
        text += '|' + s.actions[i];
        for (const std::int64_t n : s.counts[i]) {
            text += ',' + std::to_string(n);
        }
    }
    for (const auto& [host, n] : s.topSources) {
        text += '|' + host + '=' + std::to_string(n);
    }
    for (const auto& [port, n] : s.topPorts) {
        text += '|' + std::to_string(port) + '=' + std::to_string(n);
    }
    return std::hash<std::string> {}(text);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench-traffic FOLDER [runs] [lines] [only]\n");
        return 2;
    }
    namespace fs = std::filesystem;
    const std::string root = fs::absolute(argv[1]).string();
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const long lines = argc > 3 ? std::atol(argv[3]) : 1000000;
    const std::string only = argc > 4 ? argv[4] : "";
    setenv(kw::SystemRoot::kEnvironmentVariable, root.c_str(), 1);
    // The release whose log is ipfw.log, as in the window benchmark.
    kw::setReleaseFlags(824.0);
    fs::create_directories(root + "/var/log");
    const std::string archive = kw::KWLogManager::logDBPath();
    if (!fs::exists(archive)) {
        if (!kw::bench::makeArchive(lines)) {
            std::fprintf(stderr, "could not make the archive\n");
            return 1;
        }
        std::printf("archive made: %s\n", archive.c_str());
    }

    struct Case {
        const char* what;
        std::optional<kw::LogSearch> search;
    };
    const Case cases[] = {
        { "every row", std::nullopt },
        { "rule_no = 100", kw::LogSearch::fromMenuTags(6, 0, "100") },
        { "src_host contains .1", kw::LogSearch::fromMenuTags(1, 5, ".1") },
        { "src_host begins with 10.0.1", kw::LogSearch::fromMenuTags(1, 4, "10.0.1") },
        { "action contains deny", kw::LogSearch::fromMenuTags(4, 5, "deny") },
    };
    for (const Case& c : cases) {
        if (std::string(c.what).find(only) == std::string::npos) {
            continue;
        }
        std::vector<double> times;
        std::vector<double> cpu;
        std::size_t hash = 0;
        std::int64_t total = 0;
        for (int run = 0; run < runs; ++run) {
            QElapsedTimer t;
            t.start();
            const double cpuStart = cpuMilliseconds();
            const int parts = std::getenv("KW_TRAFFIC_PARTS") ? std::atoi(std::getenv("KW_TRAFFIC_PARTS")) : 2;
            std::vector<std::unique_ptr<kw::SQLDatabase>> connections;
            std::vector<kw::SQLDatabase*> databases;
            for (int i = 0; i < parts; ++i) {
                connections.push_back(std::make_unique<kw::SQLDatabase>(archive));
                if (!connections.back()->openReadOnlyForOneThread()) {
                    std::fprintf(stderr, "cannot open %s\n", archive.c_str());
                    return 1;
                }
                kw::app::TrafficSummary::beginReading(*connections.back());
                databases.push_back(connections.back().get());
            }
            const auto tally = kw::app::TrafficSummary::tally(databases, c.search);
            const auto summary = kw::app::TrafficSummary::fromTally(*tally, kw::app::TrafficPeriod::Hour);
            for (kw::SQLDatabase* database : databases) {
                database->performQuery("COMMIT");
            }
            times.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
            cpu.push_back(cpuMilliseconds() - cpuStart);
            hash = digest(summary);
            total = summary.total;
        }
        std::sort(times.begin(), times.end());
        std::sort(cpu.begin(), cpu.end());
        std::printf("%-30s best %6.1f ms  median %6.1f ms  cpu best %6.1f ms  median %6.1f ms  (%lld rows, digest "
                    "%016zx)\n",
                    c.what, times.front(), times[times.size() / 2], cpu.front(), cpu[cpu.size() / 2],
                    static_cast<long long>(total), hash);
    }
    return 0;
}
