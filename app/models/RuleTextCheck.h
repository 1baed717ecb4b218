#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kw::app {

// One finding of a rule text check: its 1-based line over the whole text, the message and
// whether it is only a warning.
struct RuleTextFinding {
    int line = 0;
    std::string message;
    bool warning = false;
};

// Checks an expert rule text as the syntax checker shows it: the grammar's errors in line order
// (a line of too many words stops the check and is listed like the other errors), then the
// lint's warnings, each handed to found as soon as it is known. The grammar's errors are also
// posted as syntax events, as every check of the grammar posts them. releaseGrammar checks the
// text as the configured release's own packet filter would read it. Shares nothing, so it may
// run on a worker thread. True when the grammar accepted every line.
bool checkRuleText(std::string_view text, bool releaseGrammar,
                   const std::function<void(const RuleTextFinding&)>& found);

} // namespace kw::app
