#pragma once

#include "monitor/IPFWListingParser.h"

#include <optional>
#include <string>

namespace kw::app {

// The kernel's rule listing ("ipfw -at list") as the monitor shows it, read on its refresh
// thread: the static rules as rule rows with their display strings, ports named through
// serviceNameForPort, and the dynamic rules as lines. The empty line the listing ends with is
// no dynamic rule. Without a listing both lists are empty.
ListingResult readMonitorListing(const std::optional<std::string>& listing, PortNameLookup serviceNameForPort);

} // namespace kw::app
