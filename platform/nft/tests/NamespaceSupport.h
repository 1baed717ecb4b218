#pragma once

// Small helpers for the tests that send real packets between network namespaces they make.

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kw::nft::netns {

// How long a test waits for one packet or connection, in milliseconds.
inline constexpr int kWaitMs = 1500;

inline int shell(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str());
}

inline std::string capture(const std::string& command, int& status)
{
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        status = -1;
        return out;
    }
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    const int rc = ::pclose(p);
    status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// A socket made in a named namespace; it stays there whichever namespace the test runs in.
inline int socketIn(const std::string& ns, int type, int protocol, int family = AF_INET)
{
    const int self = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (self >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0) {
        fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
        if (::setns(self, CLONE_NEWNET) != 0) {
            std::abort(); // never run on in a foreign namespace
        }
    }
    if (self >= 0) {
        ::close(self);
    }
    if (target >= 0) {
        ::close(target);
    }
    return fd;
}

inline sockaddr_in endpoint(const char* address, int port)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// An IPv4 or IPv6 socket address: the text's family decides (IPv6 when it holds a colon).
struct AnyEndpoint {
    sockaddr_storage storage {};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

inline AnyEndpoint anyEndpoint(const std::string& address, int port)
{
    AnyEndpoint e;
    if (address.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&e.storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        e.length = sizeof *a;
    } else {
        const sockaddr_in a = endpoint(address.c_str(), port);
        std::memcpy(&e.storage, &a, sizeof a);
        e.length = sizeof a;
    }
    return e;
}

inline bool readable(int fd)
{
    pollfd p { fd, POLLIN, 0 };
    return ::poll(&p, 1, kWaitMs) == 1;
}

// A "host" namespace and a "peer" namespace joined by a veth pair, each end with its address
// (a /24); both namespaces go when the object does, whatever the test's outcome.
class HostPeerBed {
public:
    enum class Outcome { Made, Unavailable, Failed };

    HostPeerBed() = default;
    HostPeerBed(const HostPeerBed&) = delete;
    HostPeerBed& operator=(const HostPeerBed&) = delete;
    ~HostPeerBed() { remove(); }

    // Names the namespaces "<prefix>-host-<pid>" and "<prefix>-peer-<pid>". Unavailable when this
    // machine cannot make namespaces at all (the test skips), Failed when the bed broke halfway.
    // With IPv6 addresses too (a /64 each, ready at once: no duplicate address detection) when
    // both are given.
    Outcome make(const std::string& prefix, const char* hostLink, const char* hostAddress, const char* peerLink,
                 const char* peerAddress, const char* hostAddress6 = nullptr, const char* peerAddress6 = nullptr)
    {
        const std::string id = std::to_string(::getpid());
        m_host = prefix + "-host-" + id;
        m_peer = prefix + "-peer-" + id;
        if (::geteuid() != 0 || shell("ip netns add " + m_host) != 0) {
            return Outcome::Unavailable;
        }
        m_made = true;
        const std::string h = std::string("ip -n ") + m_host + " ";
        const std::string p = std::string("ip -n ") + m_peer + " ";
        const bool ok =
            shell("ip netns add " + m_peer) == 0 &&
            shell(h + "link add " + hostLink + " type veth peer name " + peerLink + " netns " + m_peer) == 0 &&
            shell(h + "addr add " + hostAddress + "/24 dev " + hostLink) == 0 &&
            shell(p + "addr add " + peerAddress + "/24 dev " + peerLink) == 0 &&
            shell(h + "link set " + hostLink + " up") == 0 && shell(p + "link set " + peerLink + " up") == 0 &&
            shell(h + "link set lo up") == 0;
        const bool ok6 = hostAddress6 == nullptr || peerAddress6 == nullptr ||
                         (shell(h + "addr add " + hostAddress6 + "/64 dev " + hostLink + " nodad") == 0 &&
                          shell(p + "addr add " + peerAddress6 + "/64 dev " + peerLink + " nodad") == 0);
        return ok && ok6 ? Outcome::Made : Outcome::Failed;
    }

    void remove()
    {
        if (m_made) {
            shell("ip netns del " + m_host);
            shell("ip netns del " + m_peer);
            m_made = false;
        }
    }

    const std::string& host() const { return m_host; }
    const std::string& peer() const { return m_peer; }

private:
    std::string m_host;
    std::string m_peer;
    bool m_made = false;
};

// Makes the folder a system root whose platform commands drive the namespace's kernel; the
// command's output when that failed, else nothing.
inline std::optional<std::string> makeKernelRoot(const std::string& root, const std::string& ns)
{
    int status = 0;
    const std::string out =
        capture(std::string(KW_PLATFORM_BIN) + "/kw-sandbox --kernel nftables:" + ns + " " + root, status);
    if (status != 0) {
        return out;
    }
    return std::nullopt;
}

} // namespace kw::nft::netns
