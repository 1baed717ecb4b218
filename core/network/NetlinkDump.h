#pragma once

#include <string>
#include <vector>

#include <libmnl/libmnl.h>

namespace kw {

// Sends the request that the caller built at the start of the buffer as a dump on a fresh
// netlink socket of the bus (NETLINK_ROUTE, NETLINK_NETFILTER, ...), then runs the callback over
// each answer until the dump ends; the buffer takes the answers. A kernel that answers ENOENT
// (no table of that kind exists yet) gave an empty dump. On failure, "<step>: <reason>".
bool runNetlinkDump(int bus, std::vector<char>& buffer, mnl_cb_t callback, void* data, std::string& failure);

} // namespace kw
