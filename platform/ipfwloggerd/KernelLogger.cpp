/*
 * Turns packets that the kernel hands to an NFLOG group into emulated firewall log lines, and runs
 * the loop that feeds them in. runKernelLogger waits on the group socket and a stop descriptor,
 * checks the namespace after each wake, receives a batch and passes it to logKernelPackets with
 * the current time and an if_indextoname-based namer. logKernelPackets opens the rule table,
 * matches each packet's prefix to a rule by id and number, and writes its line. It raises that
 * rule's logged count and saves the table when any count changed. Repeated complaints from the
 * loop are thinned by reportOnce.
 */
#include "KernelLogger.h"

#include "IPFWEngine.h"
#include "IPFWSystem.h"
#include "PacketLog.h"

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <poll.h>
#include <unordered_map>

namespace kw::ipfwlogger {

namespace {

// Poll timeout: with no packets arriving, a deleted namespace is still noticed within about two
// seconds.
constexpr int kNamespaceCheckMs = 2000;

} // namespace

bool logKernelPackets(const std::vector<nft::LoggedPacket>& packets, std::time_t when,
                      const InterfaceNamer& interfaceName, std::string& error)
{
    if (packets.empty()) {
        return true;
    }
    // A missing variable reads as 0, which counts as logging off.
    const std::int64_t verbose = ipfwemu::kernelVariable("net.inet.ip.fw.verbose", 0);
    if (verbose != 1 && verbose != 2) {
        return true; // logging is off: nothing written, nothing counted
    }
    ipfwemu::StateStore store;
    ipfwemu::Table table;
    NameServices names;
    if (!store.open(ipfwemu::StateStore::Lock::Exclusive, table, names, error)) {
        return false;
    }
    // Pointers into table, which this function changes only through rule fields, so they stay
    // valid until save.
    std::unordered_map<std::uint64_t, ipfwemu::TableRule*> rules;
    for (auto& r : table.rules()) {
        rules.emplace(r.id, &r);
    }
    bool counted = false;
    std::string writeError;
    // Only the first write failure is kept; later packets are still written and counted.
    const auto write = [&](const std::string& words, ipfwemu::LogLineLength length) {
        std::string e;
        if (!ipfwemu::writeFirewallLogLine(words, when, e, length) && writeError.empty()) {
            writeError = e;
        }
    };
    for (const auto& p : packets) {
        const auto prefix = nft::parseLogPrefix(p.prefix);
        if (!prefix) {
            continue;
        }
        const auto found = rules.find(prefix->id);
        // Skipped when the id is gone, the rule no longer logs, or the id now carries another
        // number: a prefix with number 1000 but 1100's id writes nothing.
        if (found == rules.end() || !found->second->rule.log || found->second->rule.number != prefix->number) {
            continue;
        }
        ipfwemu::TableRule& rule = *found->second;
        // A logLimit of 0 means no limit; with logamount 2, a third packet stops here.
        if (rule.logLimit != 0 && rule.logged >= rule.logLimit) {
            continue;
        }
        const auto words = nft::packetLogWords(*prefix, ipfwemu::logAction(rule.rule), p.packet,
                                               interfaceName(prefix->incoming ? p.inInterface : p.outInterface));
        if (!words) {
            continue;
        }
        // Counted only once words exist, so unreadable headers never use up the limit.
        ++rule.logged;
        counted = true;
        // Two IPv6 addresses can outgrow the kernel's message; the line keeps every field.
        const bool ipv6 = (p.packet.front() >> 4) == 6;
        write(*words, ipv6 ? ipfwemu::LogLineLength::Whole : ipfwemu::LogLineLength::KernelMessage);
        // Equality makes the limit line appear once: with limit 2 the second line brings logged to
        // 2 and adds it, and later packets stop at the check above.
        if (rule.logLimit != 0 && rule.logged == rule.logLimit) {
            write("limit " + std::to_string(rule.logLimit) + " reached on entry " + std::to_string(rule.rule.number),
                  ipfwemu::LogLineLength::KernelMessage);
        }
    }
    // Saved only when a count changed, so a batch of unplaceable packets leaves the store
    // untouched.
    if (counted && !store.save(table, error)) {
        return false;
    }
    // Reported after the save, so counts persist even when a line could not be written.
    if (!writeError.empty()) {
        error = writeError;
        return false;
    }
    return true;
}

bool runKernelLogger(nft::NflogGroup& group, int stop, const NamespaceCheck& namespaceThere,
                     const std::function<void(const std::string&)>& report, std::string& error)
{
    // Index 0, or one the namespace does not know, gives an empty name.
    const InterfaceNamer namer = [](std::uint32_t index) {
        char name[IF_NAMESIZE] = {};
        return index != 0 && ::if_indextoname(index, name) != nullptr ? std::string(name) : std::string();
    };
    std::vector<nft::LoggedPacket> batch;
    std::uint64_t overruns = 0;
    // The same complaint is said at most once a minute, so a flood does not fill the log with it.
    std::string lastComplaint;
    std::time_t lastComplaintTime = 0;
    const auto reportOnce = [&](const std::string& complaint, std::time_t now) {
        // Same complaint at t=100 and t=130: the second is dropped; at t=160 it is said again. A
        // different complaint is said at once and restarts the window.
        if (complaint != lastComplaint || now - lastComplaintTime >= 60) {
            report(complaint);
            lastComplaint = complaint;
            lastComplaintTime = now;
        }
    };
    for (;;) {
        // Rebuilt each pass so no revents from the previous poll carry over.
        pollfd fds[2] = { { group.fd(), POLLIN, 0 }, { stop, POLLIN, 0 } };
        const int ready = ::poll(fds, 2, kNamespaceCheckMs);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = std::string("cannot wait for the packet log: ") + std::strerror(errno);
            return false;
        }
        // Checked before the socket, so a pending stop wins over queued packets.
        if (fds[1].revents != 0) {
            return true;
        }
        // Runs on timeouts as well, so a quiet socket still notices a deleted namespace.
        if (!namespaceThere(error)) {
            return false;
        }
        if (ready == 0) {
            continue;
        }
        if ((fds[0].revents & (POLLNVAL | POLLHUP)) != 0) {
            error = "the packet log's socket was closed";
            return false;
        }
        batch.clear();
        // A change in the counter across receive means drops happened during this batch.
        const std::uint64_t overrunsBefore = overruns;
        if (!group.receive(batch, overruns, error)) {
            return false;
        }
        const std::time_t now = std::time(nullptr);
        if (overruns != overrunsBefore) {
            reportOnce("the kernel dropped logged packets: the logger did not keep up", now);
        }
        std::string problem;
        // A failed batch does not end the loop; it is only reported.
        if (!logKernelPackets(batch, now, namer, problem)) {
            reportOnce(problem, now);
        }
    }
}

} // namespace kw::ipfwlogger
