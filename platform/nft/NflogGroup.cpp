/*
 * Reads the packets the kernel logs to an NFLOG group through libnetfilter_log; without that
 * library every call refuses or does nothing. open binds the group and registers collect with the
 * address of m_sink, not with a vector. receive points m_sink at the caller's vector, drains the
 * socket without blocking, and hands each message to the library, which calls collect for every
 * packet in it. m_sink is reset before receive returns, so collect drops any packet it sees
 * outside a receive. close unbinds the group before closing the handle, and the destructor calls
 * it.
 */
#include "NflogGroup.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#if KW_HAVE_NETFILTER_LOG
extern "C" {
#include <libnetfilter_log/libnetfilter_log.h>
}
#endif

namespace kw::nft {

namespace {

// Enough for the IPv4 header with its options, or the IPv6 header with the usual extension
// headers, and the first bytes after it (ports, ICMP type).
constexpr std::uint32_t kCopiedBytes = 256;

} // namespace

NflogGroup::~NflogGroup()
{
    close();
}

#if KW_HAVE_NETFILTER_LOG

namespace {

// Adds one logged packet to the batch that receive() is filling.
int collect(nflog_g_handle*, nfgenmsg*, nflog_data* data, void* sinkPointer)
{
    // The double indirection reads m_sink as it is now, so one registration serves every later
    // receive call with its own vector.
    auto* sink = *static_cast<std::vector<LoggedPacket>**>(sinkPointer);
    if (sink == nullptr) {
        return 0;
    }
    LoggedPacket p;
    if (const char* prefix = nflog_get_prefix(data); prefix != nullptr) {
        p.prefix = prefix;
    }
    char* payload = nullptr;
    const int length = nflog_get_payload(data, &payload);
    if (length > 0 && payload != nullptr) {
        p.packet.assign(reinterpret_cast<const std::uint8_t*>(payload),
                        reinterpret_cast<const std::uint8_t*>(payload) + length);
    }
    p.inInterface = nflog_get_indev(data);
    p.outInterface = nflog_get_outdev(data);
    sink->push_back(std::move(p));
    return 0;
}

} // namespace

bool NflogGroup::open(std::uint16_t group, std::string& error)
{
    // Calling open again first releases the group and handle it already holds.
    close();
    m_handle = nflog_open();
    if (m_handle == nullptr) {
        error = std::string("cannot open the kernel's packet log (NFLOG): ") + std::strerror(errno);
        return false;
    }
    // Older kernels want each address family bound first; newer ones ignore it.
    nflog_bind_pf(m_handle, AF_INET);
    nflog_bind_pf(m_handle, AF_INET6);
    // Cleared so that a bind failure which sets no errno is reported as EIO, not as a value left
    // by an earlier call.
    errno = 0;
    m_group = nflog_bind_group(m_handle, group);
    if (m_group == nullptr) {
        const int e = errno;
        error = "cannot read NFLOG group " + std::to_string(group) + ": " +
                (e == EBUSY ? std::string("another program reads it") : std::strerror(e != 0 ? e : EIO));
        close();
        return false;
    }
    // Every packet is handed over at once, not held back for a batch.
    if (nflog_set_mode(m_group, NFULNL_COPY_PACKET, kCopiedBytes) < 0 || nflog_set_qthresh(m_group, 1) < 0 ||
        nflog_set_timeout(m_group, 1) < 0) {
        error = "cannot set up NFLOG group " + std::to_string(group) + ": " + std::strerror(errno);
        close();
        return false;
    }
    nflog_callback_register(m_group, &collect, &m_sink);
    return true;
}

void NflogGroup::close()
{
    // The group handle is released before the library handle it was made from.
    if (m_group != nullptr) {
        nflog_unbind_group(m_group);
        m_group = nullptr;
    }
    if (m_handle != nullptr) {
        nflog_close(m_handle);
        m_handle = nullptr;
    }
}

int NflogGroup::fd() const
{
    return m_handle != nullptr ? nflog_fd(m_handle) : -1;
}

bool NflogGroup::receive(std::vector<LoggedPacket>& packets, std::uint64_t& lost, std::string& error)
{
    if (m_handle == nullptr) {
        error = "the packet log is not open";
        return false;
    }
    // Each thread reuses one 64 KiB buffer across calls instead of placing it on the stack.
    alignas(16) static thread_local char buffer[65536];
    m_sink = &packets;
    for (;;) {
        // MSG_DONTWAIT ends the loop at EAGAIN once the queue is empty, so receive returns even
        // when fd() was not reported ready.
        const ssize_t n = ::recv(fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == ENOBUFS) {
                ++lost; // the kernel dropped messages; the socket goes on
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            }
            error = std::string("cannot read the packet log: ") + std::strerror(errno);
            m_sink = nullptr;
            return false;
        }
        if (n == 0) {
            break;
        }
        // The library walks the message and calls collect once for each logged packet in it.
        nflog_handle_packet(m_handle, buffer, static_cast<int>(n));
    }
    // Cleared on this exit as on the error one.
    m_sink = nullptr;
    return true;
}

#else

// In this build open and receive fail with the reason, fd is -1 and close has nothing to release.
bool NflogGroup::open(std::uint16_t, std::string& error)
{
    error = "this build has no libnetfilter_log";
    return false;
}

void NflogGroup::close() {}

int NflogGroup::fd() const
{
    return -1;
}

bool NflogGroup::receive(std::vector<LoggedPacket>&, std::uint64_t&, std::string& error)
{
    error = "this build has no libnetfilter_log";
    return false;
}

#endif

} // namespace kw::nft
