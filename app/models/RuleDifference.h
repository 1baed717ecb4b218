#pragma once

#include "adapters/Document.h"

#include <string>
#include <string_view>

namespace kw::app {

// How two rule sets differ, as a unified diff of their rules in canonical form (names looked
// up, each rule as the kernel lists it), so that only a real change of the rules shows.
namespace RuleDifference {

// The rules the active setting of the stored document generates against a listing of the
// kernel ("ipfw list", with or without counters); "" when they are the same rules.
std::string loadedRules(std::string_view listing);
// The rules of two settings, as each would be loaded; "" when they load the same rules.
std::string betweenSettings(const Value& from, const std::string& fromName, const Value& to, const std::string& toName);

} // namespace RuleDifference

} // namespace kw::app
