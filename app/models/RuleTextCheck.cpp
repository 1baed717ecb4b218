/*
 * Runs one rule text through the grammar check, then the lint, and turns each grammar diagnostic,
 * a too-many-arguments line and each lint warning into a finding for the caller's callback, in
 * that order. Grammar findings are also posted as syntax events.
 */
#include "models/RuleTextCheck.h"

#include "lint/RuleLint.h"
#include "syntax/IPFWParser.h"

namespace kw::app {

bool checkRuleText(std::string_view text, bool releaseGrammar, const std::function<void(const RuleTextFinding&)>& found)
{
    NameServices names;
    const IPFWTextCheck check =
        examineIPFWText(text, names, releaseGrammar ? IPFWGrammarMode::Release : IPFWGrammarMode::Checker);
    postIPFWSyntaxEvents(check.diagnostics);
    for (const IPFWDiagnostic& diagnostic : check.diagnostics) {
        found(RuleTextFinding { diagnostic.line, diagnostic.message, false });
    }
    if (check.tooManyArgumentsLine) {
        // The message without the "Line N: " that the command-line programs print before it.
        const std::string what = IPFWTooManyArguments(*check.tooManyArgumentsLine).what();
        // Keeps only what follows the first ": ". When there is none, the finding's message is
        // empty.
        const std::size_t colon = what.find(": ");
        found(RuleTextFinding { *check.tooManyArgumentsLine,
                                colon == std::string::npos ? std::string() : what.substr(colon + 2), false });
    }
    for (const LintWarning& warning : lintRuleText(text, lintOptionsForThisProcess())) {
        found(RuleTextFinding { warning.line, warning.message, true });
    }
    // A too-many-arguments line fails the check even when the grammar accepted the rest; lint
    // warnings never change the result.
    return check.accepted && !check.tooManyArgumentsLine;
}

} // namespace kw::app
