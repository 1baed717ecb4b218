/*
 * Runs nft scripts through one libnftables context and reads kernel state about our table, over
 * netfilter netlink when built with libmnl or by parsing the library's text listings otherwise.
 * NftKernel creates the context once with buffered output and error, so query can return what a
 * command printed and why it failed; run drops the output, and check wraps run in a dry run. The
 * netlink readers build a request, hand it to runNetlinkDump and gather attributes in a callback
 * into the caller's container. The free functions read the ruleset generation with the boot id,
 * and read or write the IPv4 forwarding switch.
 */
#include "NftKernel.h"

#include "base/AtomicFile.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

#if KW_HAVE_NFTABLES
#include <nftables/libnftables.h>
#endif

#if KW_HAVE_LIBMNL
#include "NftAttributes.h"
#include "network/NetlinkDump.h"

#include <arpa/inet.h>
#include <ctime>
#include <endian.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#endif

namespace kw::nft {

namespace {

constexpr const char* kForwardingPath = "/proc/sys/net/ipv4/ip_forward";
constexpr const char* kBootIdPath = "/proc/sys/kernel/random/boot_id";

#ifndef SO_NETNS_COOKIE
// Used only when the system headers lack the option; on a kernel without it the getsockopt in
// queryGeneration fails.
#define SO_NETNS_COOKIE 71 // Linux 5.14 and later
#endif

std::string tableSpec()
{
    return std::string(kTableFamily) + " " + kTableName;
}

std::string trimmedMessage(const char* text)
{
    // A null message becomes empty; trailing newlines and spaces are dropped.
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
        s.pop_back();
    }
    return s;
}

std::uint64_t numberAfter(std::string_view line, std::string_view word)
{
    // Finds the first occurrence of word, skips spaces and parses the digits after it. Example:
    // "packets 10 bytes 600" with "bytes" gives 600; a missing word or no digits gives 0.
    const auto at = line.find(word);
    if (at == std::string_view::npos) {
        return 0;
    }
    std::string_view rest = line.substr(at + word.size());
    while (!rest.empty() && rest.front() == ' ') {
        rest.remove_prefix(1);
    }
    std::uint64_t n = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), n);
    return n;
}

// The rule id a counter name "r<digits>" stands for; false for any other name.
bool ruleIdOfCounter(std::string_view name, std::uint64_t& id)
{
    // Example: "r12" gives 12; "r", "rx", "r12a" and ids that overflow 64 bits are refused.
    if (name.size() < 2 || name.front() != 'r') {
        return false;
    }
    const auto [ptr, ec] = std::from_chars(name.data() + 1, name.data() + name.size(), id);
    return ec == std::errc() && ptr == name.data() + name.size();
}

#if KW_HAVE_LIBMNL

int onCounterObject(const nlmsghdr* message, void* data)
{
    auto* counters = static_cast<std::unordered_map<std::uint64_t, RuleCounter>*>(data);
    const nlattr* name = nullptr;
    const nlattr* counter = nullptr;
    const auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(message));
    for (auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(message, sizeof(nfgenmsg)));
         mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr))); attr = mnl_attr_next(attr)) {
        const int type = mnl_attr_get_type(attr);
        // If an attribute repeats, the last name and data attributes of the message are kept.
        if (type == NFTA_OBJ_NAME && mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0) {
            name = attr;
        } else if (type == NFTA_OBJ_DATA) {
            counter = attr;
        }
    }
    std::uint64_t id = 0;
    // Objects without a name or data, or named other than r<digits>, are skipped.
    if (name == nullptr || counter == nullptr || !ruleIdOfCounter(mnl_attr_get_str(name), id)) {
        return MNL_CB_OK;
    }
    RuleCounter c;
    const auto* end = static_cast<const char*>(mnl_attr_get_payload(counter)) + mnl_attr_get_payload_len(counter);
    for (auto* attr = static_cast<const nlattr*>(mnl_attr_get_payload(counter));
         mnl_attr_ok(attr, static_cast<int>(end - reinterpret_cast<const char*>(attr))); attr = mnl_attr_next(attr)) {
        // Only 8-byte attributes are read, as big-endian 64-bit values; a missing packets or bytes
        // attribute leaves what a default RuleCounter holds.
        if (mnl_attr_get_payload_len(attr) != 8) {
            continue;
        }
        if (mnl_attr_get_type(attr) == NFTA_COUNTER_PACKETS) {
            c.packets = be64toh(mnl_attr_get_u64(attr));
        } else if (mnl_attr_get_type(attr) == NFTA_COUNTER_BYTES) {
            c.bytes = be64toh(mnl_attr_get_u64(attr));
        }
    }
    (*counters)[id] = c;
    return MNL_CB_OK;
}

// The rules of our table straight from the kernel, each as the names of the counters it counts
// on by name.
void onRuleCounterName(const nlattr* expression, std::unordered_set<std::uint64_t>& ids)
{
    std::uint64_t id = 0;
    // Only names of the form r<digits> are collected.
    if (const char* name = counterNameOfExpression(expression); name != nullptr && ruleIdOfCounter(name, id)) {
        ids.insert(id);
    }
}

// Every expression of every rule adds its id, not just the first per rule, and the set drops
// duplicates.
int onRule(const nlmsghdr* message, void* data)
{
    auto* ids = static_cast<std::unordered_set<std::uint64_t>*>(data);
    forEachAttribute(message, [&](const nlattr* attr) {
        if (mnl_attr_get_type(attr) != NFTA_RULE_EXPRESSIONS) {
            return;
        }
        forEachNested(attr, [&](const nlattr* element) {
            if (mnl_attr_get_type(element) == NFTA_LIST_ELEM) {
                onRuleCounterName(element, *ids);
            }
        });
    });
    return MNL_CB_OK;
}

bool dumpRuleCounterNames(std::unordered_set<std::uint64_t>& ids, std::string& error)
{
    // No chain is named, so the request covers every rule of the table.
    std::vector<char> buffer = tableDumpRequest(NFT_MSG_GETRULE, NFTA_RULE_TABLE);
    std::string failure;
    if (!runNetlinkDump(NETLINK_NETFILTER, buffer, &onRule, &ids, failure)) {
        error = "nftables: reading the rules: " + failure;
        return false;
    }
    return true;
}

int onTable(const nlmsghdr* message, void* data)
{
    // Sets the flag only on a match and never clears it.
    auto* found = static_cast<bool*>(data);
    const auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(message));
    for (auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(message, sizeof(nfgenmsg)));
         mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr))); attr = mnl_attr_next(attr)) {
        if (mnl_attr_get_type(attr) == NFTA_TABLE_NAME && mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0 &&
            std::string_view(mnl_attr_get_str(attr)) == kTableName) {
            *found = true;
        }
    }
    return MNL_CB_OK;
}

// Whether our table exists, from the kernel's list of tables of the family: the library's
// listing of tables first fetches the whole rule set.
bool dumpHasTable(bool& found, std::string& error)
{
    // Asks for the tables of the inet family with no table named, so the dump covers all of them
    // and onTable picks ours by name.
    std::vector<char> buffer(65536);
    nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
    request->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETTABLE;
    auto* header = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(nfgenmsg)));
    header->nfgen_family = NFPROTO_INET;
    header->version = NFNETLINK_V0;
    header->res_id = 0;
    // onTable only ever sets found, so it must start false.
    found = false;
    std::string failure;
    if (!runNetlinkDump(NETLINK_NETFILTER, buffer, &onTable, &found, failure)) {
        error = "nftables: reading the tables: " + failure;
        return false;
    }
    return true;
}

// The counter objects of our table straight from the kernel: a listing through the library
// would first fetch every rule of every table into its cache, which on a large rule set costs
// seconds where this costs milliseconds.
bool dumpCounterObjects(std::unordered_map<std::uint64_t, RuleCounter>& counters, std::string& error)
{
    std::vector<char> buffer(65536);
    nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
    request->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETOBJ;
    auto* header = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(nfgenmsg)));
    header->nfgen_family = NFPROTO_INET;
    header->version = NFNETLINK_V0;
    header->res_id = 0;
    // The request is limited to our table and to counter objects; the object type goes in network
    // byte order.
    mnl_attr_put_strz(request, NFTA_OBJ_TABLE, kTableName);
    mnl_attr_put_u32(request, NFTA_OBJ_TYPE, htonl(NFT_OBJECT_COUNTER));
    // ENOENT: no table of ours, so no counters.
    std::string failure;
    if (!runNetlinkDump(NETLINK_NETFILTER, buffer, &onCounterObject, &counters, failure)) {
        error = "nftables: reading the counters: " + failure;
        return false;
    }
    return true;
}

int onGeneration(const nlmsghdr* message, void* data)
{
    // Stays empty unless a valid 32-bit generation attribute arrives, which lets the caller tell a
    // missing answer apart.
    auto* generation = static_cast<std::optional<std::uint32_t>*>(data);
    forEachAttribute(message, [&](const nlattr* attr) {
        if (mnl_attr_get_type(attr) == NFTA_GEN_ID && mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) {
            *generation = ntohl(mnl_attr_get_u32(attr));
        }
    });
    return MNL_CB_OK;
}

// The generation id and the namespace's cookie, read through one socket of the namespace.
bool queryGeneration(std::uint32_t& id, std::uint64_t& cookie, std::string& error)
{
    // Cookie and generation come through the same socket, so both belong to the namespace that
    // socket was opened in.
    mnl_socket* socket = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (socket == nullptr) {
        error = std::string("nftables: generation: ") + std::strerror(errno);
        return false;
    }
    // Every failure after the socket opens goes through here, so the socket is closed on each such
    // path.
    const auto fail = [&](const char* step) {
        error = std::string("nftables: generation: ") + step + ": " + std::strerror(errno);
        mnl_socket_close(socket);
        return false;
    };
    socklen_t length = sizeof cookie;
    // The cookie must fill all 8 bytes; a shorter answer counts as a failure.
    if (::getsockopt(mnl_socket_get_fd(socket), SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &length) != 0 ||
        length != sizeof cookie) {
        return fail("namespace cookie");
    }
    if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) {
        return fail("bind");
    }
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
    request->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETGEN;
    // A plain request without the dump flag, so one reply is read.
    request->nlmsg_flags = NLM_F_REQUEST;
    // mnl_cb_run drops a reply whose sequence or port id differ from the request's.
    const auto sequence = static_cast<unsigned>(std::time(nullptr));
    request->nlmsg_seq = sequence;
    auto* header = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(nfgenmsg)));
    header->nfgen_family = AF_UNSPEC;
    header->version = NFNETLINK_V0;
    header->res_id = 0;
    if (mnl_socket_sendto(socket, request, request->nlmsg_len) < 0) {
        return fail("send");
    }
    std::optional<std::uint32_t> generation;
    const ssize_t n = mnl_socket_recvfrom(socket, buffer.data(), buffer.size());
    if (n < 0) {
        return fail("receive");
    }
    if (mnl_cb_run(buffer.data(), static_cast<size_t>(n), sequence, mnl_socket_get_portid(socket), &onGeneration,
                   &generation) < 0) {
        return fail("answer");
    }
    mnl_socket_close(socket);
    if (!generation) {
        error = "nftables: generation: the kernel's answer holds none";
        return false;
    }
    id = *generation;
    return true;
}

#endif

} // namespace

NftKernel::NftKernel()
{
#if KW_HAVE_NFTABLES
    // m_ctx stays null when creation fails; available reports that, and each method that uses the
    // context checks available first.
    m_ctx = nft_ctx_new(NFT_CTX_DEFAULT);
    if (m_ctx != nullptr) {
        // Buffering keeps the library from printing; query reads both buffers after each command.
        nft_ctx_buffer_output(m_ctx);
        nft_ctx_buffer_error(m_ctx);
    }
#endif
}

NftKernel::~NftKernel()
{
#if KW_HAVE_NFTABLES
    if (m_ctx != nullptr) {
        nft_ctx_free(m_ctx);
    }
#endif
}

bool NftKernel::available(std::string& error) const
{
#if KW_HAVE_NFTABLES
    if (m_ctx == nullptr) {
        error = "nftables: cannot make a library context";
        return false;
    }
    return true;
#else
    error = "nftables: this build has no kernel backend (libnftables was not found)";
    return false;
#endif
}

bool NftKernel::run(const std::string& script, std::string& error)
{
    std::string output;
    return query(script, output, error);
}

bool NftKernel::query(const std::string& command, std::string& output, std::string& error)
{
    if (!available(error)) {
        return false;
    }
#if KW_HAVE_NFTABLES
    const int rc = nft_run_cmd_from_buffer(m_ctx, command.c_str());
    // Reading a buffer empties it: each is read once.
    const char* printed = nft_ctx_get_output_buffer(m_ctx);
    output = printed ? printed : "";
    const std::string message = trimmedMessage(nft_ctx_get_error_buffer(m_ctx));
    if (rc != 0) {
        // A failure with an empty error buffer still gets a message.
        error = message.empty() ? std::string("nftables: the kernel refused the change") : "nftables: " + message;
        return false;
    }
    return true;
#else
    (void)command;
    (void)output;
    return false;
#endif
}

bool NftKernel::check(const std::string& script, std::string& error)
{
    if (!available(error)) {
        return false;
    }
#if KW_HAVE_NFTABLES
    // Dry run is switched off again whatever run returns, so later commands change the kernel.
    nft_ctx_set_dry_run(m_ctx, true);
    const bool ok = run(script, error);
    nft_ctx_set_dry_run(m_ctx, false);
    return ok;
#else
    (void)script;
    return false;
#endif
}

bool NftKernel::hasTable()
{
    std::string output;
    std::string error;
    // Any failure to list reads as no table; the error is dropped.
    if (!query("list tables " + std::string(kTableFamily), output, error)) {
        return false;
    }
    // Matching the whole "table <family> <name>" line with its newline keeps a table whose name
    // only begins with ours from matching.
    return output.find("table " + tableSpec() + "\n") != std::string::npos;
}

bool NftKernel::removeTable(std::string& error)
{
    // Adding first makes the deletion succeed whether or not the table exists, in one batch.
    return run("add table " + tableSpec() + "\ndelete table " + tableSpec() + "\n", error);
}

bool NftKernel::readHeldRuleIds(std::unordered_set<std::uint64_t>& ids, bool& tableFound, std::string& error)
{
    // The outputs are cleared first, so a false return leaves no ids behind.
    ids.clear();
    tableFound = false;
    if (!available(error)) {
        return false;
    }
#if KW_HAVE_LIBMNL
    if (!dumpHasTable(tableFound, error)) {
        return false;
    }
    // Rules are dumped only when the table exists; a missing table is a success with no ids.
    return !tableFound || dumpRuleCounterNames(ids, error);
#else
    std::string output;
    if (!query("list tables " + std::string(kTableFamily), output, error)) {
        return false;
    }
    tableFound = output.find("table " + tableSpec() + "\n") != std::string::npos;
    if (!tableFound) {
        return true;
    }
    if (!query("list table " + tableSpec(), output, error)) {
        return false;
    }
    std::string_view rest = output;
    constexpr std::string_view kMarker = "counter name \"";
    // Each occurrence of the marker is consumed in turn; the name runs to the next quote, and only
    // r<digits> names are kept.
    for (auto at = rest.find(kMarker); at != std::string_view::npos; at = rest.find(kMarker)) {
        rest.remove_prefix(at + kMarker.size());
        std::uint64_t id = 0;
        if (ruleIdOfCounter(rest.substr(0, rest.find('"')), id)) {
            ids.insert(id);
        }
    }
    return true;
#endif
}

bool NftKernel::readCounters(std::unordered_map<std::uint64_t, RuleCounter>& counters, std::string& error)
{
    counters.clear();
#if KW_HAVE_LIBMNL
    if (!available(error)) {
        return false;
    }
    return dumpCounterObjects(counters, error);
#else
    // Without our table there is nothing to list, and counters stays empty.
    if (!hasTable()) {
        return true;
    }
    std::string output;
    if (!query("list counters table " + tableSpec(), output, error)) {
        return false;
    }
    parseCounterListing(output, counters);
    return true;
#endif
}

bool NftKernel::resetCounters(const std::vector<std::uint64_t>& ids, std::string& error)
{
    // With no table there is nothing to reset, and that counts as success.
    if (!hasTable()) {
        return true;
    }
    std::string script;
    if (ids.empty()) {
        // An empty id list resets every counter of the table; otherwise one command per id, all in
        // one script. Example: ids 3 and 9 give a reset of r3 and one of r9.
        script = "reset counters table " + tableSpec() + "\n";
    } else {
        for (const auto id : ids) {
            script += "reset counter " + tableSpec() + " r" + std::to_string(id) + "\n";
        }
    }
    std::string output;
    return query(script, output, error);
}

// A small state machine over nft's listing: a "counter r<id> {" line opens a counter, the next
// "packets" line records its packets and bytes, and any other "counter " line closes it
// unrecorded. Example: "counter r5 {" then "packets 10 bytes 600" gives counters[5] = {10, 600}.
void parseCounterListing(const std::string& text, std::unordered_map<std::uint64_t, RuleCounter>& counters)
{
    std::string_view rest = text;
    std::uint64_t current = 0;
    bool inCounter = false;
    while (!rest.empty()) {
        const auto eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        // Leading tabs and spaces are dropped so indentation depth does not matter.
        while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) {
            line.remove_prefix(1);
        }
        if (line.rfind("counter r", 0) == 0) {
            std::string_view digits = line.substr(9);
            std::uint64_t id = 0;
            const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
            // At least one digit and then " {" are needed; otherwise inCounter is false and that
            // counter's counts are skipped.
            inCounter = ec == std::errc() && ptr != digits.data() && std::string_view(ptr).rfind(" {", 0) == 0;
            current = id;
        } else if (inCounter && line.rfind("packets ", 0) == 0) {
            counters[current] = { numberAfter(line, "packets"), numberAfter(line, "bytes") };
            inCounter = false;
        } else if (line.rfind("counter ", 0) == 0) {
            inCounter = false;
        }
    }
}

bool readRulesetGeneration(RulesetGeneration& generation, std::string& error)
{
#if KW_HAVE_LIBMNL
    if (!queryGeneration(generation.id, generation.netnsCookie, error)) {
        return false;
    }
    // An empty boot id counts as a failure.
    if (!readFile(kBootIdPath, generation.bootId) || generation.bootId.empty()) {
        error = std::string(kBootIdPath) + ": " + std::strerror(errno);
        return false;
    }
    // Only trailing newlines are stripped from the boot id.
    while (!generation.bootId.empty() && generation.bootId.back() == '\n') {
        generation.bootId.pop_back();
    }
    return true;
#else
    (void)generation;
    error = "nftables: this build cannot read the ruleset's generation (libmnl was not found)";
    return false;
#endif
}

bool readIPv4Forwarding(bool& on, std::string& error)
{
    std::string text;
    if (!readFile(kForwardingPath, text)) {
        error = std::string(kForwardingPath) + ": " + std::strerror(errno);
        return false;
    }
    // Only a first character of '1' reads as on; an empty file reads as off.
    on = !text.empty() && text[0] == '1';
    return true;
}

bool writeIPv4Forwarding(bool on, std::string& error)
{
    const int fd = ::open(kForwardingPath, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::string(kForwardingPath) + ": " + std::strerror(errno);
        return false;
    }
    const char value = on ? '1' : '0';
    // A single byte, '1' or '0', is written.
    const bool ok = ::write(fd, &value, 1) == 1;
    // errno is saved before close, which may change it.
    const int saved = errno;
    ::close(fd);
    if (!ok) {
        error = std::string(kForwardingPath) + ": " + std::strerror(saved);
    }
    return ok;
}

} // namespace kw::nft
