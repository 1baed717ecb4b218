/*
 * Parses a kernel rule listing with IPFWListingParser, handing an absent listing on as nullopt. It
 * then drops the dynamic lines that are blank.
 */
#include "models/MonitorListing.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace kw::app {

ListingResult readMonitorListing(const std::optional<std::string>& listing, PortNameLookup serviceNameForPort)
{
    const IPFWListingParser parser(std::move(serviceNameForPort));
    ListingResult result = parser.parseOutput(listing ? std::optional<std::string_view>(*listing) : std::nullopt);
    auto& dynamic = result.dynamicFilters;
    // A line of only spaces, tabs or "\r" counts as blank too.
    dynamic.erase(
        std::remove_if(dynamic.begin(), dynamic.end(),
                       [](const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }),
        dynamic.end());
    return result;
}

} // namespace kw::app
