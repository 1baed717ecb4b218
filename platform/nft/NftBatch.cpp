#include "NftBatch.h"

#include "NftKernel.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <unistd.h>
#include <vector>

#if KW_HAVE_LIBMNL && KW_HAVE_NFTABLES
#include "NftAttributes.h"
#include "base/AtomicFile.h"
#include "network/NetlinkDump.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <ctime>
#include <endian.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <nftables/libnftables.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kw::nft {

namespace {

constexpr std::string_view kCounterRef = "counter name \"r";
constexpr std::string_view kMarkSet = "statemarks";
constexpr std::string_view kMarkMap = "statecounters";

bool startsWith(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

// The rule counters a line counts on by name.
void countersOfLine(std::string_view line, std::set<std::uint64_t>& ids)
{
    for (auto at = line.find(kCounterRef); at != std::string_view::npos; at = line.find(kCounterRef, at + 1)) {
        std::uint64_t id = 0;
        const char* first = line.data() + at + kCounterRef.size();
        const auto [ptr, ec] = std::from_chars(first, line.data() + line.size(), id);
        if (ec == std::errc() && ptr < line.data() + line.size() && *ptr == '"') {
            ids.insert(id);
        }
    }
}

// The id in a rule counter's name ("r7"), or 0 when the name is not one.
std::uint64_t counterOfName(std::string_view name)
{
    std::uint64_t id = 0;
    if (!startsWith(name, "r")) {
        return 0;
    }
    const auto [ptr, ec] = std::from_chars(name.data() + 1, name.data() + name.size(), id);
    return ec == std::errc() && ptr == name.data() + name.size() ? id : 0;
}

// The chains a line jumps or goes to.
void chainsOfLine(std::string_view line, std::unordered_set<std::string>& names)
{
    for (const std::string_view verb : { std::string_view("jump "), std::string_view("goto ") }) {
        for (auto at = line.find(verb); at != std::string_view::npos; at = line.find(verb, at + 1)) {
            if (at > 0 && line[at - 1] != ' ') {
                continue;
            }
            const std::string_view rest = line.substr(at + verb.size());
            names.emplace(rest.substr(0, rest.find(' ')));
        }
    }
}

} // namespace

std::string scratchScript(const TableDelta& delta, const std::string& wanted)
{
    // Each changed chain's rules between its kept ends: those are all that is compiled.
    std::set<std::uint64_t> referenced;
    std::unordered_map<std::string_view, const TableDelta::Chain*> changed;
    std::unordered_set<std::string> jumpedTo;
    for (const auto& c : delta.changedChains) {
        changed.emplace(c.name, &c);
        for (std::size_t i = c.keptFront; i + c.keptBack < c.lines.size(); ++i) {
            countersOfLine(c.lines[i], referenced);
            chainsOfLine(c.lines[i], jumpedTo);
        }
    }
    std::string out;
    std::string_view rest = wanted;
    const auto nextLine = [&rest]() {
        const auto eol = rest.find('\n');
        const std::string_view line = rest.substr(0, eol == std::string_view::npos ? rest.size() : eol + 1);
        rest.remove_prefix(line.size());
        return line;
    };
    while (!rest.empty()) {
        const std::string_view line = nextLine();
        if (startsWith(line, "\tcounter r") && startsWith(rest, "\t}\n")) {
            const std::string_view close = nextLine();
            std::uint64_t id = 0;
            std::from_chars(line.data() + 10, line.data() + line.size(), id);
            if (referenced.contains(id)) {
                out.append(line).append(close);
            }
            continue;
        }
        if (startsWith(line, "\t\telements = {")) {
            continue;
        }
        // The scratch namespace holds no table yet: nothing to replace. A table deleted in the
        // load would leave the kernel releasing it after a grace period, which the child's exit
        // (and so the command) would wait for.
        if (startsWith(line, "add table ") || startsWith(line, "delete table ")) {
            continue;
        }
        if (startsWith(line, "\tchain ") && line.size() > 10 && line.substr(line.size() - 3) == " {\n") {
            const std::string_view name = line.substr(7, line.size() - 10);
            // A changed chain holds the rules to compile; any other chain is there only when one
            // of them jumps to it, and then empty: the hooks and the rest of the table play no
            // part in compiling them.
            if (const auto found = changed.find(name); found != changed.end()) {
                const auto& c = *found->second;
                out.append(line);
                for (std::size_t i = c.keptFront; i + c.keptBack < c.lines.size(); ++i) {
                    out.append("\t\t").append(c.lines[i]).append("\n");
                }
                out.append("\t}\n");
            } else if (jumpedTo.contains(std::string(name))) {
                out.append(line).append("\t}\n");
            }
            while (!rest.empty() && nextLine() != "\t}\n") {
            }
            continue;
        }
        out.append(line);
    }
    return out;
}

#if KW_HAVE_LIBMNL && KW_HAVE_NFTABLES

namespace {

// One message of a batch under construction.
class Message {
public:
    Message(std::uint16_t type, std::uint16_t flags, std::size_t room = 0)
        : m_buffer(512 + room)
    {
        m_header = mnl_nlmsg_put_header(m_buffer.data());
        m_header->nlmsg_type = static_cast<std::uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | type);
        m_header->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
        auto* g = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(m_header, sizeof(nfgenmsg)));
        g->nfgen_family = NFPROTO_INET;
        g->version = NFNETLINK_V0;
        g->res_id = 0;
    }

    nlmsghdr* header() { return m_header; }
    std::size_t room() const { return m_buffer.size() - m_header->nlmsg_len; }

    // Appends an attribute that is already whole (header, payload and padding as the kernel
    // wrote it).
    bool appendRaw(std::string_view attribute)
    {
        if (MNL_ALIGN(attribute.size()) > room()) {
            return false;
        }
        std::memcpy(mnl_nlmsg_get_payload_tail(m_header), attribute.data(), attribute.size());
        m_header->nlmsg_len += MNL_ALIGN(static_cast<std::uint32_t>(attribute.size()));
        return true;
    }

    void appendTo(std::vector<char>& batch, std::uint32_t sequence)
    {
        m_header->nlmsg_seq = sequence;
        batch.insert(batch.end(), m_buffer.data(), m_buffer.data() + m_header->nlmsg_len);
    }

private:
    std::vector<char> m_buffer;
    nlmsghdr* m_header = nullptr;
};

// The batch's opening or closing message; the opening one names the generation the batch was
// made for, so that the kernel refuses it when any other change came first.
void appendBatchMark(std::vector<char>& batch, std::uint16_t type, std::uint32_t sequence, const std::uint32_t* generation)
{
    std::vector<char> buffer(128);
    nlmsghdr* header = mnl_nlmsg_put_header(buffer.data());
    header->nlmsg_type = type;
    header->nlmsg_flags = NLM_F_REQUEST;
    header->nlmsg_seq = sequence;
    auto* g = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(nfgenmsg)));
    g->nfgen_family = AF_UNSPEC;
    g->version = NFNETLINK_V0;
    g->res_id = htons(NFNL_SUBSYS_NFTABLES);
    if (generation != nullptr) {
        mnl_attr_put_u32(header, NFNL_BATCH_GENID, htonl(*generation));
    }
    batch.insert(batch.end(), buffer.data(), buffer.data() + header->nlmsg_len);
}

Message counterMessage(std::uint16_t type, std::uint64_t id)
{
    Message m(type, type == NFT_MSG_NEWOBJ ? NLM_F_CREATE : 0);
    std::string name = "r";
    name += std::to_string(id);
    mnl_attr_put_strz(m.header(), NFTA_OBJ_TABLE, kTableName);
    mnl_attr_put_strz(m.header(), NFTA_OBJ_NAME, name.c_str());
    mnl_attr_put_u32(m.header(), NFTA_OBJ_TYPE, htonl(NFT_OBJECT_COUNTER));
    if (type == NFT_MSG_NEWOBJ) {
        nlattr* data = mnl_attr_nest_start(m.header(), NFTA_OBJ_DATA);
        mnl_attr_put_u64(m.header(), NFTA_COUNTER_BYTES, htobe64(0));
        mnl_attr_put_u64(m.header(), NFTA_COUNTER_PACKETS, htobe64(0));
        mnl_attr_nest_end(m.header(), data);
    }
    return m;
}

// A connection mark as the set and map hold it ("0x80000007", kept in host order).
bool markValue(std::string_view text, std::uint32_t& mark)
{
    if (!startsWith(text, "0x")) {
        return false;
    }
    const auto [ptr, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), mark, 16);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// Elements of the connection-mark set, or of its map ("0x80000007 : \"r7\"") when withCounter.
bool elementMessage(std::string_view set, const std::vector<std::string>& items, bool withCounter,
                    Message& m)
{
    mnl_attr_put_strz(m.header(), NFTA_SET_ELEM_LIST_TABLE, kTableName);
    mnl_attr_put_strz(m.header(), NFTA_SET_ELEM_LIST_SET, std::string(set).c_str());
    nlattr* list = mnl_attr_nest_start(m.header(), NFTA_SET_ELEM_LIST_ELEMENTS);
    for (const auto& item : items) {
        const std::string_view text = item;
        const auto colon = text.find(" : \"");
        std::uint32_t mark = 0;
        if (!markValue(text.substr(0, colon), mark) || (withCounter != (colon != std::string_view::npos)) ||
            m.room() < 256) {
            return false;
        }
        nlattr* element = mnl_attr_nest_start(m.header(), NFTA_LIST_ELEM);
        nlattr* key = mnl_attr_nest_start(m.header(), NFTA_SET_ELEM_KEY);
        mnl_attr_put(m.header(), NFTA_DATA_VALUE, sizeof mark, &mark);
        mnl_attr_nest_end(m.header(), key);
        if (withCounter) {
            std::string_view counter = text.substr(colon + 4);
            if (counter.empty() || counter.back() != '"') {
                return false;
            }
            counter.remove_suffix(1);
            mnl_attr_put_strz(m.header(), NFTA_SET_ELEM_OBJREF, std::string(counter).c_str());
        }
        mnl_attr_nest_end(m.header(), element);
    }
    mnl_attr_nest_end(m.header(), list);
    return true;
}

Message chainMessage(std::uint16_t type, const std::string& chain)
{
    Message m(type, 0);
    if (type == NFT_MSG_DELRULE) {
        mnl_attr_put_strz(m.header(), NFTA_RULE_TABLE, kTableName);
        mnl_attr_put_strz(m.header(), NFTA_RULE_CHAIN, chain.c_str());
    } else {
        mnl_attr_put_strz(m.header(), NFTA_CHAIN_TABLE, kTableName);
        mnl_attr_put_strz(m.header(), NFTA_CHAIN_NAME, chain.c_str());
    }
    return m;
}

// The rules of a chain as the kernel keeps them: each rule's expressions attribute, whole.
int onRuleExpressions(const nlmsghdr* message, void* data)
{
    auto* rules = static_cast<std::vector<std::string>*>(data);
    std::string expressions;
    forEachAttribute(message, [&](const nlattr* attr) {
        if (mnl_attr_get_type(attr) == NFTA_RULE_EXPRESSIONS) {
            expressions.assign(reinterpret_cast<const char*>(attr), attr->nla_len);
        }
    });
    rules->push_back(std::move(expressions));
    return MNL_CB_OK;
}

// A rule of one of our chains as the kernel of the process's namespace holds it: its handle and
// the rule counter it counts on by name (0 for none).
struct HeldRule {
    std::uint64_t handle = 0;
    std::uint64_t counter = 0;
};

int onHeldRule(const nlmsghdr* message, void* data)
{
    auto* rules = static_cast<std::vector<HeldRule>*>(data);
    HeldRule rule;
    forEachAttribute(message, [&](const nlattr* attr) {
        if (mnl_attr_get_type(attr) == NFTA_RULE_HANDLE && mnl_attr_get_payload_len(attr) == sizeof(std::uint64_t)) {
            rule.handle = be64toh(mnl_attr_get_u64(attr));
        } else if (mnl_attr_get_type(attr) == NFTA_RULE_EXPRESSIONS) {
            forEachNested(attr, [&](const nlattr* element) {
                const char* name = rule.counter == 0 ? counterNameOfExpression(element) : nullptr;
                if (name != nullptr) {
                    rule.counter = counterOfName(name);
                }
            });
        }
    });
    rules->push_back(rule);
    return MNL_CB_OK;
}

// The bytes of a value, to write as they are.
template <typename T> std::string_view bytesOf(const T& value)
{
    return { reinterpret_cast<const char*>(&value), sizeof value };
}

// Loads the scratch script into the namespace of this process and writes the named chains' rules
// to out as "<chain index> <length> <expressions>" records.
bool writeScratchRules(nft_ctx* ctx, const std::vector<std::string>& chains, const std::string& script, int out)
{
    if (nft_run_cmd_from_buffer(ctx, script.c_str()) != 0) {
        return false;
    }
    for (std::uint32_t i = 0; i < chains.size(); ++i) {
        std::vector<char> buffer = tableDumpRequest(NFT_MSG_GETRULE, NFTA_RULE_TABLE, chains[i]);
        std::vector<std::string> rules;
        std::string failure;
        if (!runNetlinkDump(NETLINK_NETFILTER, buffer, &onRuleExpressions, &rules, failure)) {
            return false;
        }
        for (const auto& rule : rules) {
            const std::uint32_t header[2] = { i, static_cast<std::uint32_t>(rule.size()) };
            if (!writeAll(out, bytesOf(header)) || !writeAll(out, rule)) {
                return false;
            }
        }
    }
    return true;
}

// A context for the scratch namespace, quiet; null when there is none.
nft_ctx* scratchContext()
{
    nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
    if (ctx != nullptr) {
        nft_ctx_buffer_output(ctx);
        nft_ctx_buffer_error(ctx);
    }
    return ctx;
}

// In the child: a network namespace of its own, the scratch table loaded into it by libnftables,
// and the changed chains' rules written to the pipe.
[[noreturn]] void compileInScratch(const std::vector<std::string>& chains, const std::string& script, int out)
{
    if (::unshare(CLONE_NEWNET) != 0) {
        ::_exit(2);
    }
    nft_ctx* ctx = scratchContext();
    if (ctx == nullptr) {
        ::_exit(3);
    }
    ::_exit(writeScratchRules(ctx, chains, script, out) ? 0 : 4);
}

// The changed chains' rules compiled in a child process made for them.
bool compileInChild(const std::vector<std::string>& chains, const std::string& script, std::string& bytes,
                    std::string& error)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (child == 0) {
        ::close(fds[0]);
        compileInScratch(chains, script, fds[1]);
    }
    ::close(fds[1]);
    // A read error leaves the records cut short; the child's status or their parsing says so.
    readAll(fds[0], bytes);
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "the changed rules could not be compiled in a namespace of their own";
        return false;
    }
    return true;
}

// The changed chains' rules as the scratch namespace compiled them (records of
// compileInScratch): for each chain, one expressions attribute per line. False when they do not
// match the delta's lines.
bool parseCompiledRules(const TableDelta& delta, const std::string& bytes,
                        std::vector<std::vector<std::string>>& rules, std::string& error)
{
    rules.assign(delta.changedChains.size(), {});
    std::string_view rest = bytes;
    while (rest.size() >= 8) {
        std::uint32_t header[2];
        std::memcpy(header, rest.data(), sizeof header);
        rest.remove_prefix(sizeof header);
        if (header[0] >= rules.size() || header[1] > rest.size() || header[1] < sizeof(nlattr)) {
            error = "the compiled rules came back garbled";
            return false;
        }
        rules[header[0]].emplace_back(rest.substr(0, header[1]));
        rest.remove_prefix(header[1]);
    }
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const auto& c = delta.changedChains[i];
        if (!rest.empty() || rules[i].size() != c.lines.size() - c.keptFront - c.keptBack) {
            error = "the compiled rules do not match their lines";
            return false;
        }
    }
    return true;
}

// What passes between an activation and its helper process: a request (kind and payload size,
// then the payload) one way; compiled records and an end record the other.
constexpr std::uint32_t kHelperCompile = 1; // payload: chain count, each name (length, bytes), the script
constexpr std::uint32_t kHelperHold = 2;    // no payload; the descriptor comes with the request
constexpr std::uint32_t kHelperRemove = 3;  // payload: paths, each ended by a NUL
constexpr std::uint32_t kHelperEnd = 0xffffffff; // ends a compile's records; then 1 when it worked
// The longest a helper may take to answer, for a request it was sent.
constexpr int kHelperTimeoutMs = 30000;
// No compiled rule comes near this.
constexpr std::uint32_t kLargestRecord = 1U << 20;

// Reads exactly size bytes, waiting at most the helper's time for each part; false at the end of
// the stream, on an error, or when it took too long.
bool readExactly(int fd, void* data, std::size_t size)
{
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        pollfd waiting { fd, POLLIN, 0 };
        const int ready = ::poll(&waiting, 1, kHelperTimeoutMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready != 1) {
            return false;
        }
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads a request's header in the helper, with the descriptor that may come with it (-1 when none).
bool receiveRequest(int socket, std::uint32_t (&header)[2], int& fd)
{
    fd = -1;
    std::size_t got = 0;
    while (got < sizeof header) {
        iovec part { reinterpret_cast<char*>(header) + got, sizeof header - got };
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr message {};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && fd < 0) {
                std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
            }
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// The helper process: its namespace and context made at once, then requests served until the
// activation ends the stream (or is gone). Only then does it close the batch socket it was handed
// and remove the files it was given: the activation has let go of its own reference by then, so
// the kernel's delayed release is paid here, and so is the freeing of the files.
[[noreturn]] void serveActivation(int socket)
{
    if (socket > 0) {
        ::close_range(0, static_cast<unsigned>(socket - 1), 0);
    }
    ::close_range(static_cast<unsigned>(socket + 1), ~0U, 0);
    ::signal(SIGPIPE, SIG_IGN); // an activation that went early is no reason to die mid-way
    nft_ctx* ctx = ::unshare(CLONE_NEWNET) == 0 ? scratchContext() : nullptr;
    int held = -1;
    bool compiled = false; // the namespace holds a table
    std::vector<std::string> removals;
    for (;;) {
        std::uint32_t header[2];
        int fd = -1;
        if (!receiveRequest(socket, header, fd)) {
            break;
        }
        if (fd >= 0) {
            if (held >= 0) {
                ::close(held);
            }
            held = fd;
        }
        std::string payload(header[1], '\0');
        if (!readExactly(socket, payload.data(), payload.size())) {
            break;
        }
        if (header[0] == kHelperRemove) {
            for (std::size_t at = 0; at < payload.size();) {
                const std::size_t end = std::min(payload.find('\0', at), payload.size());
                removals.emplace_back(payload.substr(at, end - at));
                at = end + 1;
            }
            continue;
        }
        if (header[0] != kHelperCompile) {
            continue;
        }
        std::string_view rest = payload;
        const auto take = [&](std::uint32_t& n) {
            if (rest.size() < sizeof n) {
                return false;
            }
            std::memcpy(&n, rest.data(), sizeof n);
            rest.remove_prefix(sizeof n);
            return true;
        };
        std::uint32_t count = 0;
        bool ok = take(count);
        std::vector<std::string> chains;
        for (std::uint32_t i = 0; ok && i < count; ++i) {
            std::uint32_t length = 0;
            ok = take(length) && length <= rest.size();
            if (ok) {
                chains.emplace_back(rest.substr(0, length));
                rest.remove_prefix(length);
            }
        }
        // A namespace that holds an earlier request's table is emptied first.
        ok = ok && ctx != nullptr && (!compiled || nft_run_cmd_from_buffer(ctx, "flush ruleset") == 0) &&
             writeScratchRules(ctx, chains, std::string(rest), socket);
        compiled = true;
        const std::uint32_t end[2] = { kHelperEnd, ok ? 1U : 0U };
        if (!sendAll(socket, bytesOf(end))) {
            break;
        }
    }
    if (held >= 0) {
        ::close(held);
    }
    for (const auto& path : removals) {
        ::unlink(path.c_str());
    }
    ::_exit(0);
}

// Whether the kernel holds the chain's kept ends where the delta says: the same rules, by the
// counters they count on, at the start and at the end of the chain.
bool holdsKeptEnds(const TableDelta::Chain& chain, const std::vector<HeldRule>& held)
{
    if (chain.keptFront + chain.keptBack > held.size() || chain.keptFront + chain.keptBack > chain.lines.size()) {
        return false;
    }
    for (std::size_t i = 0; i < chain.keptFront; ++i) {
        if (held[i].counter != counterOfLine(chain.lines[i])) {
            return false;
        }
    }
    for (std::size_t i = 1; i <= chain.keptBack; ++i) {
        if (held[held.size() - i].counter != counterOfLine(chain.lines[chain.lines.size() - i])) {
            return false;
        }
    }
    return true;
}

// Closes a netfilter socket without waiting for the kernel. After a commit that replaced rules,
// the kernel releases a netfilter socket only once those rules are freed, a grace period later
// (5 to 30 ms); a process that outlives this one holds the last reference and pays that wait
// instead of the command. It keeps nothing else open, so whoever reads the command's output or
// waits for its locks is not held up either. Where it cannot be made, the socket is closed here.
void closeInBackground(int fd)
{
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) {
        ::close(fd);
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // The holder is the child's child: orphaned at once, so nothing ever waits for it.
        if (::fork() != 0) {
            ::_exit(0);
        }
        const int low = std::min(fd, gate[0]);
        const int high = std::max(fd, gate[0]);
        if (low > 0) {
            ::close_range(0, static_cast<unsigned>(low - 1), 0);
        }
        if (high > low + 1) {
            ::close_range(static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1), 0);
        }
        ::close_range(static_cast<unsigned>(high + 1), ~0U, 0);
        // Until the command has let go of its reference (or is gone).
        char c = 0;
        while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(gate[0]);
    if (child > 0) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(fd);
    ::close(gate[1]);
}

// Sends the batch and reads every answer; Committed only when each message was acknowledged.
// beforeProcess is called before a process is started to close the socket.
BatchOutcome sendBatch(const std::vector<char>& batch, std::size_t acknowledged, BatchHelper* helper,
                       const std::function<void()>& beforeProcess, std::string& error)
{
    mnl_socket* socket = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (socket == nullptr) {
        error = std::string("nftables: batch: ") + std::strerror(errno);
        return BatchOutcome::NotSent;
    }
    const int fd = mnl_socket_get_fd(socket);
    const int one = 1;
    ::setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
    // Room for the whole batch, and for an acknowledgement of each message.
    const int size = static_cast<int>(batch.size() * 2 + 65536);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    const int answers = static_cast<int>(acknowledged * 128 + 65536);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &answers, sizeof answers) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &answers, sizeof answers);
    }
    if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) {
        error = std::string("nftables: batch: bind: ") + std::strerror(errno);
        mnl_socket_close(socket);
        return BatchOutcome::NotSent;
    }
    if (mnl_socket_sendto(socket, batch.data(), batch.size()) < 0) {
        // The kernel took nothing of a batch it could not receive.
        error = std::string("nftables: batch: send: ") + std::strerror(errno);
        mnl_socket_close(socket);
        return BatchOutcome::NotSent;
    }
    // The kernel handles the batch while it is sent: every answer is queued by now. A short wait
    // covers the rest, and never hangs.
    std::size_t acks = 0;
    std::size_t errors = 0;
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE * 4);
    while (acks + errors < acknowledged) {
        pollfd p { fd, POLLIN, 0 };
        if (::poll(&p, 1, 1000) != 1) {
            break;
        }
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            break;
        }
        int length = static_cast<int>(n);
        for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); mnl_nlmsg_ok(h, length);
             h = mnl_nlmsg_next(h, &length)) {
            if (h->nlmsg_type != NLMSG_ERROR) {
                continue;
            }
            const auto* e = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(h));
            if (e->error == 0) {
                ++acks;
            } else {
                if (errors++ == 0) {
                    error = std::string("nftables: the kernel refused the change: ") + std::strerror(-e->error);
                }
            }
        }
    }
    // The batch's own reference goes with the library's socket; the holder takes the last one.
    const int last = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    mnl_socket_close(socket);
    if (last >= 0 && (helper == nullptr || !helper->hold(last))) {
        if (beforeProcess) {
            beforeProcess();
        }
        closeInBackground(last);
    }
    if (errors > 0) {
        return BatchOutcome::Refused;
    }
    if (acks != acknowledged) {
        error = "nftables: the kernel's answer to the change could not be read whole";
        return BatchOutcome::Uncertain;
    }
    return BatchOutcome::Committed;
}

} // namespace

BatchHelper::~BatchHelper()
{
    stop();
}

void BatchHelper::stop()
{
    if (m_socket >= 0) {
        ::close(m_socket); // the helper ends when it reads the end of the stream
        m_socket = -1;
    }
    // A helper with work left outlives this process, which never waits for it; any other has
    // nothing to finish, and is ended and waited for here.
    if (m_pid > 0 && !m_outlives) {
        ::kill(m_pid, SIGKILL);
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    m_pid = -1;
}

bool BatchHelper::start()
{
    stop();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return false;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        serveActivation(pair[1]);
    }
    ::close(pair[1]);
    if (child < 0) {
        ::close(pair[0]);
        return false;
    }
    m_socket = pair[0];
    m_pid = child;
    return true;
}

bool BatchHelper::ask(const std::vector<std::string>& chains, const std::string& script)
{
    if (m_socket < 0 || m_asked) {
        return false;
    }
    std::string payload;
    const auto put = [&](std::uint32_t n) { payload.append(bytesOf(n)); };
    put(static_cast<std::uint32_t>(chains.size()));
    for (const auto& name : chains) {
        put(static_cast<std::uint32_t>(name.size()));
        payload += name;
    }
    payload += script;
    if (payload.size() > UINT32_MAX) {
        return false;
    }
    const std::uint32_t request[2] = { kHelperCompile, static_cast<std::uint32_t>(payload.size()) };
    if (!sendAll(m_socket, bytesOf(request)) || !sendAll(m_socket, payload)) {
        stop();
        return false;
    }
    m_asked = true;
    return true;
}

bool BatchHelper::take(std::string& records)
{
    if (m_socket < 0 || !m_asked) {
        return false;
    }
    m_asked = false;
    for (;;) {
        std::uint32_t header[2];
        if (!readExactly(m_socket, header, sizeof header)) {
            stop();
            return false;
        }
        if (header[0] == kHelperEnd) {
            return header[1] == 1;
        }
        if (header[1] > kLargestRecord) {
            stop();
            return false;
        }
        const std::size_t at = records.size();
        records.append(bytesOf(header));
        records.resize(at + sizeof header + header[1]);
        if (!readExactly(m_socket, records.data() + at + sizeof header, header[1])) {
            stop();
            return false;
        }
    }
}

bool BatchHelper::hold(int fd)
{
    if (m_socket < 0) {
        return false;
    }
    std::uint32_t request[2] = { kHelperHold, 0 };
    iovec part { request, sizeof request };
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof fd);
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ssize_t sent = -1;
    do {
        sent = ::sendmsg(m_socket, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof request)) {
        stop();
        return false;
    }
    // This process's reference goes first; the helper closes its own once the stream ends.
    ::close(fd);
    m_outlives = true;
    return true;
}

void BatchHelper::removeLater(const std::vector<std::string>& paths)
{
    std::string payload;
    for (const auto& path : paths) {
        if (!path.empty()) {
            payload.append(path).push_back('\0');
        }
    }
    if (payload.empty()) {
        return;
    }
    const std::uint32_t request[2] = { kHelperRemove, static_cast<std::uint32_t>(payload.size()) };
    if (m_socket >= 0 && sendAll(m_socket, bytesOf(request)) && sendAll(m_socket, payload)) {
        m_outlives = true;
        return;
    }
    stop();
    for (const auto& path : paths) {
        if (!path.empty()) {
            ::unlink(path.c_str());
        }
    }
}

struct DeltaBatch::Work {
    const TableDelta& delta;
    const std::string& wanted;
    std::uint32_t generation;
    BatchHelper* helper;
    // The delta with the kept ends the kernel holds, and the changed chains as it holds them.
    TableDelta edit;
    std::vector<std::vector<HeldRule>> held;
    std::vector<std::string> chains;
    std::string script;
    std::vector<std::vector<std::string>> rules; // each changed chain's compiled rules
    bool prepared = false;
    bool asked = false; // the helper is compiling
    bool compiled = false;
};

DeltaBatch::DeltaBatch(const TableDelta& delta, const std::string& wanted, std::uint32_t generation,
                       BatchHelper* helper)
    : m_work(std::make_unique<Work>(Work { delta, wanted, generation, helper, {}, {}, {}, {}, {} }))
{
}

DeltaBatch::~DeltaBatch() = default;

bool DeltaBatch::prepare(std::string& error)
{
    Work& w = *m_work;
    for (const auto& c : w.delta.changedChains) {
        for (const auto& line : c.lines) {
            if (line.find('{') != std::string::npos) {
                error = "a changed rule uses an anonymous set";
                return false;
            }
        }
    }
    // The helper starts compiling the rules between the kept ends the delta names while the
    // changed chains are read as the kernel holds them now. A batch made from them holds only
    // while the kernel is still at the generation the batch names, which the kernel checks. A
    // chain whose kept ends are not where the delta says is replaced whole, and its rules are
    // compiled again.
    w.edit = w.delta;
    w.chains.clear();
    for (const auto& chain : w.edit.changedChains) {
        w.chains.push_back(chain.name);
    }
    if (!w.edit.changedChains.empty()) {
        w.script = scratchScript(w.edit, w.wanted);
        w.asked = w.helper != nullptr && w.helper->ask(w.chains, w.script);
    }
    w.held.assign(w.edit.changedChains.size(), {});
    bool endsMoved = false;
    for (std::size_t i = 0; i < w.edit.changedChains.size(); ++i) {
        auto& chain = w.edit.changedChains[i];
        std::vector<char> request = tableDumpRequest(NFT_MSG_GETRULE, NFTA_RULE_TABLE, chain.name);
        std::string failure;
        if (!runNetlinkDump(NETLINK_NETFILTER, request, &onHeldRule, &w.held[i], failure)) {
            error = "nftables: the chain " + chain.name + " cannot be read: " + failure;
            return false;
        }
        if (!holdsKeptEnds(chain, w.held[i])) {
            chain.keptFront = 0;
            chain.keptBack = 0;
            endsMoved = true;
        }
    }
    if (endsMoved) {
        w.script = scratchScript(w.edit, w.wanted);
        if (w.asked) {
            std::string stale; // compiled for the ends the kernel does not hold
            w.asked = w.helper->take(stale) && w.helper->ask(w.chains, w.script);
        }
    }
    w.prepared = true;
    return true;
}

bool DeltaBatch::compile(std::string& error)
{
    Work& w = *m_work;
    if (!w.prepared && !prepare(error)) {
        return false;
    }
    if (w.compiled || w.edit.changedChains.empty()) {
        w.compiled = true;
        return true;
    }
    std::string bytes;
    if (!(w.asked && w.helper->take(bytes))) {
        w.asked = false;
        bytes.clear();
        if (m_beforeProcess) {
            m_beforeProcess();
        }
        if (!compileInChild(w.chains, w.script, bytes, error)) {
            return false;
        }
    }
    w.compiled = parseCompiledRules(w.edit, bytes, w.rules, error);
    return w.compiled;
}

BatchOutcome DeltaBatch::send(std::string& error)
{
    Work& w = *m_work;
    if (!w.compiled && !compile(error)) {
        return BatchOutcome::NotSent;
    }
    w.prepared = false; // sent once
    w.compiled = false;
    const TableDelta& delta = w.delta;
    const TableDelta& edit = w.edit;
    const auto& held = w.held;
    const std::uint32_t generation = w.generation;
    const auto& rules = w.rules;

    std::vector<char> batch;
    auto sequence = static_cast<std::uint32_t>(std::time(nullptr));
    std::size_t messages = 0;
    appendBatchMark(batch, NFNL_MSG_BATCH_BEGIN, sequence++, &generation);
    const auto add = [&](Message&& m) {
        m.appendTo(batch, sequence++);
        ++messages;
    };
    for (const auto id : delta.addedCounters) {
        add(counterMessage(NFT_MSG_NEWOBJ, id));
    }
    const auto elements = [&](std::uint16_t type, std::string_view set, const std::vector<std::string>& items,
                              bool withCounter) {
        if (items.empty()) {
            return true;
        }
        Message m(type, type == NFT_MSG_NEWSETELEM ? NLM_F_CREATE : 0, items.size() * 64);
        if (!elementMessage(set, items, withCounter, m)) {
            return false;
        }
        add(std::move(m));
        return true;
    };
    if (!elements(NFT_MSG_NEWSETELEM, kMarkSet, delta.addedMarks, false) ||
        !elements(NFT_MSG_NEWSETELEM, kMarkMap, delta.addedMarkCounters, true)) {
        error = "a connection mark cannot be read";
        return BatchOutcome::NotSent;
    }
    // Only the rules between a changed chain's kept ends are deleted and made again: a one-rule
    // change is one rule replaced, and the kernel's work does not grow with the chain.
    for (std::size_t i = 0; i < edit.changedChains.size(); ++i) {
        const auto& chain = edit.changedChains[i];
        const auto& before = held[i];
        if (chain.keptFront + chain.keptBack == 0) {
            if (!before.empty()) {
                add(chainMessage(NFT_MSG_DELRULE, chain.name)); // the whole chain emptied at once
            }
        } else {
            for (std::size_t j = chain.keptFront; j + chain.keptBack < before.size(); ++j) {
                Message m(NFT_MSG_DELRULE, 0);
                mnl_attr_put_strz(m.header(), NFTA_RULE_TABLE, kTableName);
                mnl_attr_put_strz(m.header(), NFTA_RULE_CHAIN, chain.name.c_str());
                mnl_attr_put_u64(m.header(), NFTA_RULE_HANDLE, htobe64(before[j].handle));
                add(std::move(m));
            }
        }
        // New rules go in order in front of the first rule of the kept end, else at the end.
        const std::uint64_t* position = chain.keptBack > 0 ? &before[before.size() - chain.keptBack].handle : nullptr;
        for (const auto& expressions : rules[i]) {
            Message m(NFT_MSG_NEWRULE, position ? NLM_F_CREATE : NLM_F_CREATE | NLM_F_APPEND, expressions.size());
            mnl_attr_put_strz(m.header(), NFTA_RULE_TABLE, kTableName);
            mnl_attr_put_strz(m.header(), NFTA_RULE_CHAIN, chain.name.c_str());
            if (position != nullptr) {
                mnl_attr_put_u64(m.header(), NFTA_RULE_POSITION, htobe64(*position));
            }
            if (!m.appendRaw(expressions)) {
                error = "a compiled rule does not fit its message";
                return BatchOutcome::NotSent;
            }
            add(std::move(m));
        }
    }
    // A chain that goes is emptied first, then deleted, once nothing jumps to it any more.
    for (const auto& chain : delta.goneChains) {
        add(chainMessage(NFT_MSG_DELRULE, chain));
    }
    for (const auto& chain : delta.goneChains) {
        add(chainMessage(NFT_MSG_DELCHAIN, chain));
    }
    if (!elements(NFT_MSG_DELSETELEM, kMarkMap, delta.removedMarkKeys, false) ||
        !elements(NFT_MSG_DELSETELEM, kMarkSet, delta.removedMarks, false)) {
        error = "a connection mark cannot be read";
        return BatchOutcome::NotSent;
    }
    for (const auto id : delta.removedCounters) {
        add(counterMessage(NFT_MSG_DELOBJ, id));
    }
    appendBatchMark(batch, NFNL_MSG_BATCH_END, sequence++, nullptr);
    return sendBatch(batch, messages, w.helper, m_beforeProcess, error);
}

BatchOutcome sendDeltaBatch(const TableDelta& delta, const std::string& wanted, std::uint32_t generation,
                            std::string& error, BatchHelper* helper)
{
    DeltaBatch batch(delta, wanted, generation, helper);
    return batch.send(error);
}

#else

BatchHelper::~BatchHelper() = default;

void BatchHelper::stop() {}

bool BatchHelper::start()
{
    return false;
}

bool BatchHelper::ask(const std::vector<std::string>&, const std::string&)
{
    return false;
}

bool BatchHelper::take(std::string&)
{
    return false;
}

struct DeltaBatch::Work {};

DeltaBatch::DeltaBatch(const TableDelta&, const std::string&, std::uint32_t, BatchHelper*) {}

DeltaBatch::~DeltaBatch() = default;

bool DeltaBatch::prepare(std::string& error)
{
    error = "nftables: this build cannot send raw batches (libmnl or libnftables was not found)";
    return false;
}

bool DeltaBatch::compile(std::string& error)
{
    return prepare(error);
}

BatchOutcome DeltaBatch::send(std::string& error)
{
    prepare(error);
    return BatchOutcome::NotSent;
}

bool BatchHelper::hold(int)
{
    return false;
}

void BatchHelper::removeLater(const std::vector<std::string>& paths)
{
    for (const auto& path : paths) {
        if (!path.empty()) {
            ::unlink(path.c_str());
        }
    }
}

BatchOutcome sendDeltaBatch(const TableDelta&, const std::string&, std::uint32_t, std::string& error, BatchHelper*)
{
    error = "nftables: this build cannot send raw batches (libmnl or libnftables was not found)";
    return BatchOutcome::NotSent;
}

#endif

} // namespace kw::nft
