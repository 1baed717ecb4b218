#include "PlatformSettings.h"

#include "base/AtomicFile.h"
#include "base/SystemRoot.h"

namespace kw {

namespace {

std::string_view trimmed(std::string_view s)
{
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

} // namespace

std::optional<std::string> platformSetting(std::string_view key)
{
    std::string text;
    if (!readFile(SystemRoot::path(kPlatformConfigurationPath), text)) {
        return std::nullopt;
    }
    std::optional<std::string> value;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        line = trimmed(line.substr(0, line.find('#')));
        const auto blank = line.find_first_of(" \t");
        if (blank != std::string_view::npos && line.substr(0, blank) == key) {
            value = std::string(trimmed(line.substr(blank)));
        }
    }
    return value;
}

bool drivesRealKernel()
{
    const auto kernel = platformSetting("kernel");
    if (kernel) {
        return kernel->rfind("nftables", 0) == 0;
    }
#if defined(__linux__)
    return !SystemRoot::isSandbox();
#else
    return false;
#endif
}

} // namespace kw
