/*
 * Reads the kernel's IPv4 interfaces and main routing table into the platform's NetworkInterface
 * and Route types. loadKernelInterfaces walks the getifaddrs records, merging records of the same
 * name through entryFor and filling in hardware and IPv4 addresses, then orders the list by
 * interface index. Routes come from running "ip -4 -o route show table main" through runIpCommand,
 * which spawns ip with its stdout and stderr captured. Each output line is then parsed with
 * parseRouteLine, and lines that are not unicast routes are dropped.
 */
#include "KernelNetwork.h"

#include "common/Addresses.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn so ip runs with this process's environment.
extern char** environ;

namespace kw::nft {

namespace {

// Where iproute2 installs "ip"; the first that exists is used (no search of PATH, which the
// caller's environment could point elsewhere).
constexpr const char* kIpPrograms[] = { "/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip" };

std::uint32_t hostOrder(const sockaddr* a)
{
    return ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr);
}

// Falls back to 1500 when the socket or the SIOCGIFMTU query fails; snprintf truncates a name
// longer than the ifreq field.
int mtuOf(const std::string& name)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 1500;
    }
    ifreq request {};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name.c_str());
    const int mtu = ::ioctl(fd, SIOCGIFMTU, &request) == 0 ? request.ifr_mtu : 1500;
    ::close(fd);
    return mtu;
}

// Finds the entry by name or appends a new one, taking its kind and up state from the flags of the
// first record seen for that name: loopback before point-to-point, otherwise Ethernet. The
// returned reference lasts only until the next append to the list.
platform::NetworkInterface& entryFor(std::vector<platform::NetworkInterface>& list, const ifaddrs* a)
{
    const auto found = std::find_if(list.begin(), list.end(),
                                    [&](const platform::NetworkInterface& i) { return i.name == a->ifa_name; });
    if (found != list.end()) {
        return *found;
    }
    platform::NetworkInterface i;
    i.name = a->ifa_name;
    i.kind = (a->ifa_flags & IFF_LOOPBACK)      ? platform::NetworkInterface::Kind::Loopback
             : (a->ifa_flags & IFF_POINTOPOINT) ? platform::NetworkInterface::Kind::PointToPoint
                                                : platform::NetworkInterface::Kind::Ethernet;
    i.up = (a->ifa_flags & IFF_UP) != 0;
    i.mtu = mtuOf(i.name);
    list.push_back(std::move(i));
    return list.back();
}

// Strips every occurrence of the two iproute2 message prefixes, then trailing newlines, periods
// and spaces; for example "Error: Nexthop has invalid gateway.\n" becomes "Nexthop has invalid
// gateway".
std::string withoutPrefix(std::string text)
{
    for (const char* noise : { "RTNETLINK answers: ", "Error: " }) {
        for (auto at = text.find(noise); at != std::string::npos; at = text.find(noise)) {
            text.erase(at, std::strlen(noise));
        }
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '.' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

} // namespace

bool loadKernelInterfaces(std::vector<platform::NetworkInterface>& out, std::string& error)
{
    out.clear();
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) {
        error = std::string("getifaddrs: ") + std::strerror(errno);
        return false;
    }
    for (const ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
        // A record without an address still creates the interface, so interfaces that have no
        // address are listed too.
        if (a->ifa_addr == nullptr) {
            entryFor(out, a);
            continue;
        }
        if (a->ifa_addr->sa_family == AF_PACKET) {
            platform::NetworkInterface& i = entryFor(out, a);
            const auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
            // The hardware address is kept only for Ethernet-kind interfaces with a 6-byte
            // address; 18 bytes hold the 17 characters plus the terminator.
            if (i.kind == platform::NetworkInterface::Kind::Ethernet && link->sll_halen == 6) {
                char text[18];
                const unsigned char* m = link->sll_addr;
                std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
                i.ether = text;
            }
        } else if (a->ifa_addr->sa_family == AF_INET) {
            platform::NetworkInterface& i = entryFor(out, a);
            platform::InterfaceAddress address;
            address.address = hostOrder(a->ifa_addr);
            // A missing netmask is taken as a host mask, 255.255.255.255.
            address.netmask = a->ifa_netmask != nullptr ? hostOrder(a->ifa_netmask) : 0xffffffffu;
            if ((a->ifa_flags & IFF_POINTOPOINT) && a->ifa_dstaddr != nullptr) {
                address.destination = hostOrder(a->ifa_dstaddr);
            } else if (a->ifa_flags & IFF_BROADCAST) {
                // An address given without one shows its own address here; the listing then
                // shows the network's broadcast address, as it would be in use.
                const std::uint32_t given = a->ifa_broadaddr != nullptr ? hostOrder(a->ifa_broadaddr) : 0;
                address.broadcast = given != 0 && given != address.address ? given : address.address | ~address.netmask;
            }
            i.addresses.push_back(address);
        }
    }
    ::freeifaddrs(all);
    // Orders by kernel interface index; the sort is stable, so records with an equal index (a name
    // that vanished gives 0) keep their getifaddrs order.
    std::stable_sort(out.begin(), out.end(),
                     [](const platform::NetworkInterface& x, const platform::NetworkInterface& y) {
                         return ::if_nametoindex(x.name.c_str()) < ::if_nametoindex(y.name.c_str());
                     });
    return true;
}

bool parseRouteLine(const std::string& line, platform::Route& route)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string word; in >> word;) {
        w.push_back(word);
    }
    if (w.empty()) {
        return false;
    }
    route = {};
    const std::string& destination = w[0];
    if (destination == "default") {
        route.prefixLength = 0;
    } else {
        const auto slash = destination.find('/');
        const auto address = platform::parseIPv4(destination.substr(0, slash));
        if (!address) {
            return false; // "broadcast", "local", "unreachable", ... are no unicast routes
        }
        route.prefixLength = 32;
        if (slash != std::string::npos) {
            const auto bits = platform::parseDecimal(destination.substr(slash + 1), 0, 32);
            if (!bits) {
                return false;
            }
            route.prefixLength = static_cast<int>(*bits);
        }
        route.destination = *address & platform::netmaskForPrefix(route.prefixLength);
    }
    route.direct = true;
    // The bound k + 1 < size never treats the last word as a keyword, since it would have no
    // value. A source address is stored in gateway only while the route is still direct, and a
    // later "via" replaces it.
    for (std::size_t k = 1; k + 1 < w.size(); ++k) {
        if (w[k] == "via") {
            const auto gateway = platform::parseIPv4(w[k + 1]);
            // A via word that is not an IPv4 address rejects the whole line.
            if (!gateway) {
                return false;
            }
            route.gateway = *gateway;
            route.direct = false;
        } else if (w[k] == "dev") {
            route.interfaceName = w[k + 1];
        } else if (w[k] == "src" && route.direct) {
            if (const auto source = platform::parseIPv4(w[k + 1])) {
                route.gateway = *source;
            }
        }
    }
    return true;
}

bool loadKernelRoutes(std::vector<platform::Route>& out, std::string& error)
{
    out.clear();
    std::string text;
    // With -o each route is printed on one line, so each line is parsed on its own; lines that
    // parseRouteLine refuses are skipped, not reported.
    if (!runIpCommand({ "-4", "-o", "route", "show", "table", "main" }, text, error)) {
        return false;
    }
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        platform::Route r;
        if (parseRouteLine(line, r)) {
            out.push_back(r);
        }
    }
    return true;
}

bool runIpCommand(const std::vector<std::string>& args, std::string& output, std::string& error)
{
    output.clear();
    const char* program = nullptr;
    // Only these fixed paths are tried, and each must have execute permission.
    for (const char* candidate : kIpPrograms) {
        if (::access(candidate, X_OK) == 0) {
            program = candidate;
            break;
        }
    }
    if (program == nullptr) {
        error = "ip: not found (iproute2 is needed on a kernel root)";
        return false;
    }
    int out[2];
    int err[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; the dup2 actions give the child
    // its own stdout and stderr, which do not carry the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("ip"));
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    std::string message;
    if (rc == 0) {
        // Both pipes are read together, so a chatty ip never blocks on the other one.
        pollfd fds[2] = { { out[0], POLLIN, 0 }, { err[0], POLLIN, 0 } };
        // Counts the streams not yet at end of file or failed; a finished stream's fd is set to
        // -1, which poll ignores.
        int open = 2;
        while (open > 0) {
            // A poll failure other than EINTR stops reading; whatever arrived so far is kept.
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            for (int k = 0; k < 2; ++k) {
                if (fds[k].fd < 0 || fds[k].revents == 0) {
                    continue;
                }
                char buf[4096];
                const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
                if (n > 0) {
                    (k == 0 ? output : message).append(buf, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    fds[k].fd = -1;
                    --open;
                }
            }
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    // posix_spawn returns the error number itself rather than setting errno.
    if (rc != 0) {
        error = std::string("ip: ") + std::strerror(rc);
        return false;
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A nonzero exit or death by signal fails with ip's cleaned stderr, or with a fixed message
    // when stderr was empty.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = withoutPrefix(message);
        if (error.empty()) {
            error = "ip failed";
        }
        return false;
    }
    return true;
}

} // namespace kw::nft
