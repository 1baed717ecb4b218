/*
 * Reads the firewall logger daemon's process id from its pid file under the system root and asks
 * ps whether that process exists. ipfwloggerIsRunning depends on ipfwloggerPid, whose strict
 * parsing lets only a decimal number within int range reach ps's arguments; a failed read,
 * unusable text or a pipe error all answer "not running".
 */
#include "LoggerDaemon.h"

#include "base/AtomicFile.h"
#include "base/CommandRunner.h"
#include "base/Log.h"
#include "base/SystemRoot.h"

#include <algorithm>
#include <climits>

namespace kw {

namespace {

std::optional<std::string> pidFromFile(const std::string& text)
{
    // For empty or all-white-space text, begin becomes text.size(), and the check end == begin
    // then rejects it.
    const size_t begin = std::min(text.find_first_not_of(" \t\r\n"), text.size());
    size_t end = begin;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        ++end;
    }
    // At most 10 digits keeps stoll in range; "  4321\n" passes, while "12 34" or "12abc" fails
    // the trailing check.
    if (end == begin || end - begin > 10 || text.find_first_not_of(" \t\r\n", end) != std::string::npos) {
        return std::nullopt;
    }
    const long long pid = std::stoll(text.substr(begin, end - begin));
    // "0" and values such as "4294967295" are rejected.
    if (pid <= 0 || pid > INT_MAX) {
        return std::nullopt;
    }
    // Re-formatting drops leading zeros: "007" gives "7".
    return std::to_string(pid);
}

// "tail -n 1 | grep -v PID" on a listing: the last line, unless it holds "PID".
bool lastLineIsAProcess(const std::string& listing)
{
    if (listing.empty()) {
        return false;
    }
    std::string body = listing;
    // One trailing newline is removed so that the last line is not taken as empty.
    if (body.back() == '\n') {
        body.pop_back();
    }
    const auto newline = body.find_last_of('\n');
    const std::string last = newline == std::string::npos ? body : body.substr(newline + 1);
    // A listing holding only ps's "PID" header line means no such process.
    return last.find("PID") == std::string::npos;
}

} // namespace

std::optional<std::string> ipfwloggerPid()
{
    std::string text;
    if (!readFile(SystemRoot::path(kLoggerPidFile), text)) {
        return std::nullopt;
    }
    auto pid = pidFromFile(text);
    if (!pid) {
        logf("Ignoring %s: it holds no process id", kLoggerPidFile);
    }
    return pid;
}

bool ipfwloggerIsRunning(const std::function<void(int status)>& psEnded)
{
    const auto pid = ipfwloggerPid();
    if (!pid) {
        return false;
    }
    std::string listing;
    const int status = runCommandWithOutput("/bin/ps", { "-p", *pid, "-o", "pid" }, listing);
    // -1 means the command could not be run; psEnded is not called in that case.
    if (status == -1) {
        logLine("Error opening pipe");
        return false;
    }
    if (psEnded) {
        psEnded(status);
    }
    return lastLineIsAProcess(listing);
}

} // namespace kw
