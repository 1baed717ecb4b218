/*
 * Lists the IPv4 connections in the kernel's connection tracking table whose mark carries the
 * keep-state bit, using a ctnetlink dump. readMarkedConnections builds a filtered GET request and
 * hands it to runNetlinkDump with onConnection as the callback. onConnection decodes each reply's
 * nested attributes through Attributes and appends one TrackedConnection per kept entry.
 * ruleIdOfMark turns a mark into a rule id for the callback and for other callers. Without libmnl,
 * only ruleIdOfMark works and reading fails with a reason.
 */
#include "ConntrackTable.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <endian.h>
#include <sys/socket.h>
#include <unistd.h>

#if KW_HAVE_LIBMNL
#include "network/NetlinkDump.h"
#include <arpa/inet.h>

#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <netinet/in.h>
#endif

namespace kw::nft {

namespace {

// The top bit of a connection mark flags it as left by a keep-state rule; the lower 31 bits carry
// the rule id (see ruleIdOfMark).
constexpr std::uint32_t kKeepStateBit = 0x80000000u;

#if KW_HAVE_LIBMNL

// The attributes of one nesting level, by type; attributes of unknown types are skipped.
template <int Max> struct Attributes {
    // Indexed by attribute type; an entry stays null when the message lacked that type, and a
    // repeated type keeps the last one seen.
    const nlattr* at[Max + 1] = {};

    static int collect(const nlattr* attr, void* data)
    {
        auto* self = static_cast<Attributes*>(data);
        const int type = mnl_attr_get_type(attr);
        // Types above Max would index past the array, so they are dropped here.
        if (type >= 0 && type <= Max) {
            self->at[type] = attr;
        }
        return MNL_CB_OK;
    }
    void readNested(const nlattr* nest) { mnl_attr_parse_nested(nest, &Attributes::collect, this); }

    // Each reader yields 0 for an absent attribute or for one whose payload is too short for its
    // width, and converts from network byte order; u8 needs no conversion.
    std::uint32_t u32(int type) const
    {
        return at[type] != nullptr && mnl_attr_get_payload_len(at[type]) >= 4 ? ntohl(mnl_attr_get_u32(at[type])) : 0;
    }
    std::uint16_t u16(int type) const
    {
        return at[type] != nullptr && mnl_attr_get_payload_len(at[type]) >= 2 ? ntohs(mnl_attr_get_u16(at[type])) : 0;
    }
    std::uint8_t u8(int type) const
    {
        return at[type] != nullptr && mnl_attr_get_payload_len(at[type]) >= 1 ? mnl_attr_get_u8(at[type]) : 0;
    }
    std::uint64_t u64(int type) const
    {
        return at[type] != nullptr && mnl_attr_get_payload_len(at[type]) >= 8 ? be64toh(mnl_attr_get_u64(at[type])) : 0;
    }
};

// Adds one direction's packet and byte counters into the connection, so the totals cover both
// directions once both nests are passed; a missing nest leaves counted untouched.
void addCounters(const nlattr* nest, TrackedConnection& c)
{
    if (nest == nullptr) {
        return;
    }
    Attributes<CTA_COUNTERS_MAX> counters;
    counters.readNested(nest);
    c.counted = true;
    c.packets += counters.u64(CTA_COUNTERS_PACKETS);
    c.bytes += counters.u64(CTA_COUNTERS_BYTES);
}

int onConnection(const nlmsghdr* message, void* data)
{
    auto* connections = static_cast<std::vector<TrackedConnection>*>(data);
    const auto* header = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(message));
    // Only IPv4 entries are kept; others are skipped without error so the dump goes on.
    if (header->nfgen_family != AF_INET) {
        return MNL_CB_OK;
    }
    Attributes<CTA_MAX> top;
    mnl_attr_parse(message, sizeof(nfgenmsg), &Attributes<CTA_MAX>::collect, &top);
    TrackedConnection c;
    c.ruleId = ruleIdOfMark(top.u32(CTA_MARK));
    // A mark without the keep-state bit, or with it but a zero id (0x80000000), gives rule id 0
    // and is skipped, as is an entry without its original-direction tuple.
    if (c.ruleId == 0 || top.at[CTA_TUPLE_ORIG] == nullptr) {
        return MNL_CB_OK;
    }
    Attributes<CTA_TUPLE_MAX> tuple;
    tuple.readNested(top.at[CTA_TUPLE_ORIG]);
    if (tuple.at[CTA_TUPLE_IP] == nullptr || tuple.at[CTA_TUPLE_PROTO] == nullptr) {
        return MNL_CB_OK;
    }
    Attributes<CTA_IP_MAX> ip;
    ip.readNested(tuple.at[CTA_TUPLE_IP]);
    Attributes<CTA_PROTO_MAX> proto;
    proto.readNested(tuple.at[CTA_TUPLE_PROTO]);
    c.src = ip.u32(CTA_IP_V4_SRC);
    c.dst = ip.u32(CTA_IP_V4_DST);
    c.protocol = proto.u8(CTA_PROTO_NUM);
    // ICMP and other portless protocols carry no port attributes, so both ports stay 0.
    if (proto.at[CTA_PROTO_SRC_PORT] != nullptr) {
        c.srcPort = proto.u16(CTA_PROTO_SRC_PORT);
        c.dstPort = proto.u16(CTA_PROTO_DST_PORT);
    }
    c.timeout = top.u32(CTA_TIMEOUT);
    addCounters(top.at[CTA_COUNTERS_ORIG], c);
    addCounters(top.at[CTA_COUNTERS_REPLY], c);
    connections->push_back(c);
    return MNL_CB_OK;
}

#endif

} // namespace

// Example: 0x80000007 gives 7; 0x00000007 gives 0 because the keep-state bit is clear.
std::uint64_t ruleIdOfMark(std::uint32_t mark)
{
    return (mark & kKeepStateBit) != 0 ? (mark & ~kKeepStateBit) : 0;
}

// Clears the output first; a build without libmnl always fails.
bool readMarkedConnections(std::vector<TrackedConnection>& connections, std::string& error)
{
    connections.clear();
#if KW_HAVE_LIBMNL
    std::vector<char> buffer(32768); // room for a dump batch of the kernel
    nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
    // The netlink message type packs the subsystem in the high byte and the ctnetlink command in
    // the low byte.
    request->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_GET;
    auto* header = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(nfgenmsg)));
    header->nfgen_family = AF_INET;
    header->version = NFNETLINK_V0;
    header->res_id = 0;
    // Let the kernel send only marked connections; the callback checks the mark again.
    mnl_attr_put_u32(request, CTA_MARK, htonl(kKeepStateBit));
    // With mark and mask both set to the keep-state bit, the kernel's filter passes entries that
    // have that bit set, whatever their id bits.
    mnl_attr_put_u32(request, CTA_MARK_MASK, htonl(kKeepStateBit));
    // ENOENT: no connection tracking table in this namespace yet, so nothing tracked.
    std::string failure;
    // onConnection receives the reply messages with the vector as its data and appends each
    // matching entry.
    if (!runNetlinkDump(NETLINK_NETFILTER, buffer, &onConnection, &connections, failure)) {
        error = "connection tracking: " + failure;
        return false;
    }
    return true;
#else
    error = "connection tracking: this build has no netlink library (libmnl was not found)";
    return false;
#endif
}

} // namespace kw::nft
