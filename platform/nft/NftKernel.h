#pragma once

#include "KernelBackend.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct nft_ctx;

namespace kw::nft {

// The name of the one table the backend owns ("table inet keepwall"); nothing else on the host
// is ever changed or deleted.
inline constexpr const char* kTableFamily = "inet";
inline constexpr const char* kTableName = "keepwall";

struct RuleCounter {
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
};

// The kernel's packet filter through libnftables, in the namespace of the process (enter the
// backend's namespace first). Every change is one batch: it applies whole or not at all.
class NftKernel {
public:
    NftKernel();
    ~NftKernel();
    NftKernel(const NftKernel&) = delete;
    NftKernel& operator=(const NftKernel&) = delete;

    // False with the reason when the library is missing or gives no context.
    bool available(std::string& error) const;

    // Runs a script of nft commands as one transaction; the library's messages go to error.
    bool run(const std::string& script, std::string& error);
    // Hands the script to the kernel as one transaction that is checked whole and then dropped:
    // what the kernel would refuse is refused here, and nothing changes.
    bool check(const std::string& script, std::string& error);
    // Runs a command and keeps what it prints.
    bool query(const std::string& command, std::string& output, std::string& error);

    // True when our table exists.
    bool hasTable();
    // Deletes our table when it exists.
    bool removeTable(std::string& error);
    // The ids of the rules our table holds: every kernel rule of the table that counts on a
    // rule's named counter ("r<id>") stands for that rule. tableFound tells whether the table
    // exists at all.
    bool readHeldRuleIds(std::unordered_set<std::uint64_t>& ids, bool& tableFound, std::string& error);
    // The packet and byte counts of our named rule counters ("r<id>"), by rule id.
    bool readCounters(std::unordered_map<std::uint64_t, RuleCounter>& counters, std::string& error);
    // Zeroes the counters of the given rule ids (all of them when the list is empty).
    bool resetCounters(const std::vector<std::uint64_t>& ids, std::string& error);

private:
    nft_ctx* m_ctx = nullptr;
};

// Which ruleset the kernel of the process's namespace holds: nftables' generation id, which every
// change anyone commits moves on by one, with what tells this namespace apart from every other
// one since boot (its cookie, never reused while the machine runs) and the boot itself.
struct RulesetGeneration {
    std::uint32_t id = 0;
    std::uint64_t netnsCookie = 0;
    std::string bootId;

    bool operator==(const RulesetGeneration&) const = default;
};

// Reads the generation; false with the reason when the kernel cannot tell it (no libmnl in the
// build, or a kernel without namespace cookies).
bool readRulesetGeneration(RulesetGeneration& generation, std::string& error);

// Parses the text "list counters table inet keepwall" prints into counts by rule id; counters
// not named "r<digits>" are skipped.
void parseCounterListing(const std::string& text, std::unordered_map<std::uint64_t, RuleCounter>& counters);

// The namespace's IPv4 forwarding switch (/proc/sys/net/ipv4/ip_forward, which shows the
// namespace of the process that opens it).
bool readIPv4Forwarding(bool& on, std::string& error);
bool writeIPv4Forwarding(bool on, std::string& error);

} // namespace kw::nft
