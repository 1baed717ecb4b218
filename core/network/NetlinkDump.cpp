/*
 * Sends one netlink dump request that the caller has prepared in the buffer, then feeds each batch
 * of answers to the callback until the kernel marks the dump done. The dump flags and the sequence
 * number are set here, so callers fill in only the message type and the fixed header. The socket
 * is closed on every path once opened, and the failing step is named in the failure text.
 */
#include "NetlinkDump.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/socket.h>

namespace kw {

bool runNetlinkDump(int bus, std::vector<char>& buffer, mnl_cb_t callback, void* data, std::string& failure)
{
    auto* request = reinterpret_cast<nlmsghdr*>(buffer.data());
    request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    const auto sequence = static_cast<unsigned>(std::time(nullptr));
    request->nlmsg_seq = sequence;
    mnl_socket* socket = mnl_socket_open2(bus, SOCK_CLOEXEC);
    if (socket == nullptr) {
        failure = std::string("open: ") + std::strerror(errno);
        return false;
    }
    const auto fail = [&](const char* step) {
        failure = std::string(step) + ": " + std::strerror(errno);
        mnl_socket_close(socket);
        return false;
    };
    if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) {
        return fail("bind");
    }
    if (mnl_socket_sendto(socket, request, request->nlmsg_len) < 0) {
        return fail("send");
    }
    const unsigned portId = mnl_socket_get_portid(socket);
    for (;;) {
        const ssize_t n = mnl_socket_recvfrom(socket, buffer.data(), buffer.size());
        if (n < 0) {
            return fail("receive");
        }
        // mnl_cb_run checks each message's sequence number and port id against the request's.
        const int rc = mnl_cb_run(buffer.data(), static_cast<size_t>(n), sequence, portId, callback, data);
        // MNL_CB_STOP marks the end of the dump; an ENOENT error also ends it as a success.
        if (rc == MNL_CB_STOP || (rc < 0 && errno == ENOENT)) {
            break;
        }
        if (rc < 0) {
            return fail("dump");
        }
    }
    mnl_socket_close(socket);
    return true;
}

} // namespace kw
