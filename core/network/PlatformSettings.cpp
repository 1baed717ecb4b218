/*
 * Reads the platform configuration file under the system root and answers single settings from it.
 * drivesRealKernel lets a "kernel" line decide first, and falls back to a platform default only
 * when that line is absent.
 */
#include "PlatformSettings.h"

#include "base/AtomicFile.h"
#include "base/ConfigurationLines.h"
#include "base/SystemRoot.h"

namespace kw {

std::optional<std::string> platformSetting(std::string_view key)
{
    std::string text;
    if (!readFile(SystemRoot::path(kPlatformConfigurationPath), text)) {
        return std::nullopt;
    }
    std::optional<std::string> value;
    forEachConfigurationLine(text, [&](const ConfigurationLine& line) {
        // A later line with the same key overwrites an earlier value, so the last non-empty value
        // wins. A line with an empty value leaves the earlier one in place.
        if (line.key == key && !line.value.empty()) {
            value = std::string(line.value);
        }
        return true;
    });
    return value;
}

bool drivesRealKernel()
{
    const auto kernel = platformSetting("kernel");
    if (kernel) {
        // rfind at position 0 is a prefix test: "nftables" and "nftables:NETNS" give true,
        // "emulated" gives false.
        return kernel->rfind("nftables", 0) == 0;
    }
#if defined(__linux__)
    return !SystemRoot::isSandbox();
#else
    return false;
#endif
}

} // namespace kw
