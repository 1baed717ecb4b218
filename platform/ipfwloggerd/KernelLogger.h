#pragma once

#include "NflogGroup.h"

#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace kw::ipfwlogger {

// The interface name for an index of the logger's network namespace ("" when unknown).
using InterfaceNamer = std::function<std::string(std::uint32_t index)>;

// Writes the log lines for packets that "log" rules of a kernel root sent to the NFLOG group,
// where and how the emulated kernel writes its own: nothing at net.inet.ip.fw.verbose 0, the
// release's file and line at 1 and 2. Each rule's lines are counted in the rule table against
// its limit (logamount, else net.inet.ip.fw.verbose_limit when the rule was added) and stop once
// it is reached, with the kernel's "limit N reached on entry M" line, until "ipfw zero" or
// "ipfw resetlog" clears the count. A packet whose rule has left the table since, or whose
// prefix or header cannot be read, is not logged. False with the reason when the table cannot be
// read or saved or a line cannot be written (the other packets are still handled).
bool logKernelPackets(const std::vector<nft::LoggedPacket>& packets, std::time_t when,
                      const InterfaceNamer& interfaceName, std::string& error);

// Answers false with the reason once the logger's namespace is gone.
using NamespaceCheck = std::function<bool(std::string& error)>;

// Reads the group in the calling thread's namespace and logs what arrives until stop becomes
// readable; false with the reason when the socket fails or, checked every few seconds, the
// namespace is gone (the logger would otherwise keep a deleted namespace alive). Failures to log
// a batch and packets the kernel dropped go to report (the same complaint at most once a minute).
bool runKernelLogger(nft::NflogGroup& group, int stop, const NamespaceCheck& namespaceThere,
                     const std::function<void(const std::string&)>& report, std::string& error);

} // namespace kw::ipfwlogger
