#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct nflog_handle;
struct nflog_g_handle;

namespace kw::nft {

// One packet the kernel sent to an NFLOG group: the prefix of the rule that logged it, the
// packet from its IPv4 or IPv6 header on (cut to the first bytes), and the interfaces it came in
// by and goes out by (interface indexes of the namespace; 0 when there is none).
struct LoggedPacket {
    std::string prefix;
    std::vector<std::uint8_t> packet;
    std::uint32_t inInterface = 0;
    std::uint32_t outInterface = 0;
};

// The reading end of an NFLOG group in the network namespace of the calling thread (enter the
// backend's namespace first: each namespace has its groups of its own). Only one socket of a
// namespace can hold a group, so a second reader is refused with the kernel's "busy".
class NflogGroup {
public:
    NflogGroup() = default;
    ~NflogGroup();
    NflogGroup(const NflogGroup&) = delete;
    NflogGroup& operator=(const NflogGroup&) = delete;

    // False with the reason when the group cannot be read: the program was built without
    // libnetfilter_log, the kernel offers no NFLOG, or another reader holds the group.
    bool open(std::uint16_t group, std::string& error);
    void close();

    // The socket to wait on for packets.
    int fd() const;

    // Takes every message that waits on the socket, without blocking, and adds its packets.
    // Each time the kernel dropped packets because the socket's buffer ran over, lost grows by one.
    // False with the reason when the socket fails.
    bool receive(std::vector<LoggedPacket>& packets, std::uint64_t& lost, std::string& error);

private:
    nflog_handle* m_handle = nullptr;
    nflog_g_handle* m_group = nullptr;
    std::vector<LoggedPacket>* m_sink = nullptr; // where the callback puts packets, during receive
};

} // namespace kw::nft
