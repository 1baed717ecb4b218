#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kw::testing {

// The processes running a program copied into the system root (the daemons a test started there
// through natd, ipfwloggerd, ...). They are found by their executable, so a daemon whose root's
// registry is gone or that never registered is found too.
inline std::vector<pid_t> processesOfRoot(const std::string& root)
{
    std::vector<pid_t> pids;
    const std::string prefix = root + "/";
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return pids;
    }
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == ::getpid()) {
            continue;
        }
        char target[4096];
        const std::string link = std::string("/proc/") + entry->d_name + "/exe";
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)).rfind(prefix, 0) == 0) {
            pids.push_back(static_cast<pid_t>(pid));
        }
    }
    ::closedir(proc);
    return pids;
}

// Ends what a test left running in its root before the root is removed: a terminate signal,
// then a kill for whatever is still there after two seconds.
inline void endProcessesOfRoot(const std::string& root)
{
    std::vector<pid_t> pids = processesOfRoot(root);
    for (const pid_t pid : pids) {
        ::kill(pid, SIGTERM);
    }
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!pids.empty() && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // A process that has ended but was not yet reaped (its parent may be an init that
        // never reaps) has no executable any more.
        std::erase_if(pids, [](pid_t pid) {
            char target[16];
            return ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target) < 0;
        });
    }
    for (const pid_t pid : pids) {
        ::kill(pid, SIGKILL);
    }
}

} // namespace kw::testing
