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
// which is empty while a natd of the root holds the port (the packet goes on with the next
// rule, translated by natd's table) and drops the packet otherwise, as the packet filter drops
// what it diverts to a port nobody reads.
std::string divertChainName(int port);
std::string divertChainBody(bool natdHoldsPort);

// The divert ports the live natd daemons of the root in force hold.
std::set<int> divertPortsInUse();

// Sets the packet filter's divert chain of the port to what a natd holding it (or not) means,
// when the filter table has one. Taken under the rule table's lock, so a concurrent ipfw change
// either sees the natd's registration or is corrected by this call after it.
bool updateDivertChain(NftKernel& kernel, int port, bool natdHoldsPort, std::string& error);

// The namespace's forwarding switch as it was before Keepwall first changed it, kept under the
// root ("/var/db/kw-platform/forwarding.before") so that the end of IP sharing puts it back.
// rememberForwarding records the current value unless a record exists (call it in the
// namespace, before the change); restoreForwarding writes the recorded value back and drops the
// record (nothing when there is none).
bool rememberForwarding(std::string& error);
bool restoreForwarding(std::string& error);

} // namespace kw::nft
