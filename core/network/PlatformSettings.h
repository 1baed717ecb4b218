#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kw {

// The root's platform configuration, "/var/db/kw-platform/platform.conf" under the system root:
// lines "key value", "#" starting a comment. The platform commands read the "kernel" line (which
// packet filter they drive); the network environment the "network" line.
inline constexpr const char* kPlatformConfigurationPath = "/var/db/kw-platform/platform.conf";

// The value of the last line with the key, or none (no file, no such line).
std::optional<std::string> platformSetting(std::string_view key);

// True when the root's platform commands drive the machine's real kernel: a root whose
// configuration names the kernel backend ("kernel nftables[:NETNS]"), and on Linux the
// machine's own root "/" unless its configuration says otherwise.
bool drivesRealKernel();

} // namespace kw
