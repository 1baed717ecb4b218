#pragma once

#include "common/NatdConfiguration.h"

#include <optional>
#include <set>
#include <string>

namespace kw::nft {

class NftKernel;

// The table natd owns on a kernel root ("table ip keepwall-nat"). It is separate from the
// packet filter's table, which ipfw replaces on every rule change: natd makes it when it starts
// and deletes it when it ends. The table is flagged as owned by natd's netlink socket, so the
// kernel drops it by itself when natd dies without ending cleanly.
inline constexpr const char* kNatTableFamily = "ip";
inline constexpr const char* kNatTableName = "keepwall-nat";

// Why natd cannot translate this configuration on the kernel backend, or nothing when it can.
// The text follows "natd: " in the refusal.
std::optional<std::string> translationRefusal(const platform::NatdConfiguration& config);

// The nft script that replaces natd's table with the translation of the instance: source
// translation of what leaves the instance's interface (to the alias address when one is set,
// else to the interface's own address, following it when it changes), and destination
// translation of what arrives on it for every redirect_port. One transaction: a table left by
// an earlier natd is replaced, never merged. The instance must have passed translationRefusal.
// owned: the table is bound to the socket that makes it (kernels without table ownership
// refuse the flag; the caller then makes it unowned).
std::string compileTranslation(const platform::NatdInstance& instance, bool owned);

// The nft script that deletes natd's table when it exists.
std::string removeTranslationScript();

// The packet filter's side of a divert rule: the rule jumps to the chain of its divert port,
// which lets the packet go on with the next rule (translated by natd's table, as a packet natd
// hands back) while the port's lease set holds an element, and drops it otherwise, as the packet
// filter drops what it diverts to a port nobody reads. The natd holding the port renews the
// lease every second (kDivertLeaseRenewal) for kDivertLease, so a natd that dies without ending
// stops the hand-over within that time.
inline constexpr int kDivertLeaseSeconds = 3;
inline constexpr int kDivertLeaseRenewalSeconds = 1;
std::string divertChainName(int port);
std::string divertLeaseSetName(int port);
// The set and chain of a divert port in the filter table; held: a natd holds the port now.
std::string divertDeclarations(int port, bool held);

// The divert ports the live natd daemons of the root in force hold.
std::set<int> divertPortsInUse();

// Renews (held) or ends the lease of the port, when the filter table diverts to it. With
// underLock the rule table's lock is taken, so a concurrent ipfw change either sees the natd's
// registration or is corrected by this call after it (for a natd's start and end).
bool leaseDivertPort(NftKernel& kernel, int port, bool held, bool underLock, std::string& error);

// The namespace's forwarding switch as it was before Keepwall first changed it, kept under the
// root ("/var/db/kw-platform/forwarding.before") so that the end of IP sharing puts it back.
// rememberForwarding records the current value unless a record exists (call it in the
// namespace, before the change); restoreForwarding writes the recorded value back and drops the
// record (nothing when there is none).
bool rememberForwarding(std::string& error);
bool restoreForwarding(std::string& error);

} // namespace kw::nft
