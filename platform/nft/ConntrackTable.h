#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kw::nft {

// One IPv4 connection of the kernel's connection tracking that a keep-state rule let through
// (its mark carries the rule's id), in the direction of its first packet. Addresses and ports
// in host order; ICMP flows have no ports.
struct TrackedConnection {
    std::uint64_t ruleId = 0;
    std::uint8_t protocol = 0;
    std::uint32_t src = 0;
    std::uint16_t srcPort = 0;
    std::uint32_t dst = 0;
    std::uint16_t dstPort = 0;
    std::uint32_t timeout = 0; // seconds until the kernel forgets the connection
    // Both directions together. The kernel counts per connection only with accounting on
    // (net.netfilter.nf_conntrack_acct); without it both stay 0 and counted is false.
    bool counted = false;
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
};

// The rule id a connection mark names, or 0 when the mark is not one a keep-state rule left.
std::uint64_t ruleIdOfMark(std::uint32_t mark);

// Reads the connections of the current network namespace that keep-state rules marked, over a
// netfilter netlink socket (the namespace of the process when it is called). False with the
// reason when the kernel cannot be asked (no connection tracking, no rights).
bool readMarkedConnections(std::vector<TrackedConnection>& connections, std::string& error);

} // namespace kw::nft
