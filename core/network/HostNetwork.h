#pragma once

#include "base/PlistValue.h"

#include <optional>
#include <string>
#include <vector>

namespace kw {

// The machine's own network setup, read from the kernel (the network namespace of the process),
// for a root whose network environment is the machine's rather than the sandbox's preference
// files.
struct HostAddress {
    std::string address;    // dotted IPv4
    bool permanent = false; // configured by hand (no lifetime), not leased
};

struct HostInterface {
    std::string name; // the kernel's name: eth0, wlan0, ppp0, ...
    bool loopback = false;
    bool ppp = false;
    std::vector<HostAddress> addresses; // IPv4 only, in the kernel's order
};

struct HostNetwork {
    std::vector<HostInterface> interfaces;       // in the kernel's order
    std::optional<std::string> defaultInterface; // the interface of the IPv4 default route
};

// True when the root in force takes its network environment from the machine: the machine's
// own root "/", or a root whose platform configuration ("/var/db/kw-platform/platform.conf")
// holds the line "network host".
bool usesHostNetwork();

// Reads the interfaces, their IPv4 addresses and the default route over rtnetlink. False with the
// reason when the kernel cannot be asked.
bool readHostNetwork(HostNetwork& network, std::string& error);

// Adds an IPv4 address with the prefix length to the interface over rtnetlink, beside the
// addresses it has (an alias). False with the reason when the interface is unknown or the
// kernel refuses. Adding an address the interface already has succeeds.
bool addHostAddress(const std::string& interfaceName, const std::string& address, int prefixLength,
                    std::string& error);

// The machine's setup as the network preferences document: one location, set "0" ("Automatic"),
// whose services are the interfaces other than loopback, each service named by its interface
// (service identifier, display name and device name alike). A service's IPv4 method is "Manual"
// when an address of its interface is permanent, "DHCP" when it has only leased addresses, and
// absent when it has none; its addresses are listed permanent ones first.
Value hostNetworkPreferences(const HostNetwork& network);

// The machine's setup as the dynamic store: "Setup:" names set "0"; "State:/Network/Global/IPv4"
// names the interface of the default route as the primary service, and is absent without one
// (no network up), or when that interface is no service (loopback).
Value hostDynamicStore(const HostNetwork& network);

} // namespace kw
