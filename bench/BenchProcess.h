#pragma once

// Running the commands a benchmark times, and reading the clock, shared by the benchmarks.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kw::bench {

inline double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs the command (found through PATH) with its output thrown away; its exit status, or -1
// when it could not run or ended by a signal.
inline int runQuietly(const std::vector<std::string>& argv)
{
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        if (std::freopen("/dev/null", "w", stdout) == nullptr || std::freopen("/dev/null", "w", stderr) == nullptr) {
            ::_exit(126);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) < 0) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One row of the summary that bench/run.sh prints at the end of a run: the figure, its goal, the
// value measured, and whether it meets the goal. The row is a line of its own, starting with
// "FIGURE" and tab-separated, so that the script can pick it out of the benchmark's output.
inline void reportFigure(std::string_view figure, std::string_view goal, std::string_view measured, bool met)
{
    std::printf("FIGURE\t%.*s\t%.*s\t%.*s\t%s\n", static_cast<int>(figure.size()), figure.data(),
                static_cast<int>(goal.size()), goal.data(), static_cast<int>(measured.size()), measured.data(),
                met ? "met" : "NOT MET");
    std::fflush(stdout);
}

// A figure whose goal is a limit (upper with "<=", lower with ">="), with the unit written after
// both numbers ("ms", "x").
inline void reportAgainst(std::string_view figure, double measured, std::string_view relation, double limit,
                          std::string_view unit)
{
    char goal[64];
    char value[64];
    const int goalDigits = limit < 10 ? 2 : 0;
    // A small ratio keeps a third digit: 0.055 is not 0.05.
    const int valueDigits = measured < 0.1 ? 3 : measured < 10 ? 2 : (measured < 1000 ? 1 : 0);
    std::snprintf(goal, sizeof goal, "%.*s %.*f %.*s", static_cast<int>(relation.size()), relation.data(), goalDigits,
                  limit, static_cast<int>(unit.size()), unit.data());
    std::snprintf(value, sizeof value, "%.*f %.*s", valueDigits, measured, static_cast<int>(unit.size()), unit.data());
    reportFigure(figure, goal, value, relation == "<=" ? measured <= limit : measured >= limit);
}

inline void reportAtMost(std::string_view figure, double measured, double limit, std::string_view unit)
{
    reportAgainst(figure, measured, "<=", limit, unit);
}

inline void reportAtLeast(std::string_view figure, double measured, double limit, std::string_view unit)
{
    reportAgainst(figure, measured, ">=", limit, unit);
}

} // namespace kw::bench
