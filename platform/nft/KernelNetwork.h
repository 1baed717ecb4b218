#pragma once

#include "common/NetworkInterfaces.h"
#include "common/RoutingTable.h"

#include <string>
#include <vector>

namespace kw::nft {

// The interfaces and IPv4 routes of the namespace the process is in (enter the backend's
// namespace first), in the shapes the ifconfig and route stand-ins print, and changes made
// through iproute2's "ip" command, started without a shell, one argument per word.

// The namespace's interfaces with their IPv4 addresses, in index order.
bool loadKernelInterfaces(std::vector<platform::NetworkInterface>& out, std::string& error);

// The routes of the main table ("default", networks and hosts, with or without a gateway).
bool loadKernelRoutes(std::vector<platform::Route>& out, std::string& error);

// Parses one line of "ip -4 -o route show table main"; false for lines that are no IPv4
// unicast route (the interface is left empty when the line names none).
bool parseRouteLine(const std::string& line, platform::Route& route);

// Runs "ip" with the arguments; on failure error holds what it printed ("RTNETLINK answers: "
// taken off) or why it could not start.
bool runIpCommand(const std::vector<std::string>& args, std::string& output, std::string& error);

} // namespace kw::nft
