#pragma once

#include "syntax/IPFWGrammar.h"
#include "syntax/NameServices.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kw {

// Longest line the checker examines (its line buffer holds this many bytes and a NUL).
inline constexpr std::size_t kIPFWMaxLineLength = 1023;
// Most words a line may have; one more stops the check.
inline constexpr int kIPFWMaxWords = 31;

// A line of 32 words or more stops the whole check. The command-line programs end with
// exitStatus() (64) after writing "<program>: " and what() ("Line 7: too many arguments") to
// standard error; the application reports it and goes on.
class IPFWTooManyArguments : public std::runtime_error {
public:
    explicit IPFWTooManyArguments(int lineNumber);
    int lineNumber() const { return m_lineNumber; }
    static constexpr int exitStatus() { return 64; }

private:
    int m_lineNumber;
};

// One problem the checker found: the 1-based line over the whole text (empty and comment
// lines counted) and the message (at most 99 characters).
struct IPFWDiagnostic {
    int line = 0;
    std::string message;
    bool operator==(const IPFWDiagnostic&) const = default;
};

// What a check of a rule text found, in line order.
struct IPFWTextCheck {
    bool accepted = true; // every examined line was accepted, and none stopped the check
    std::vector<IPFWDiagnostic> diagnostics;
    int lineCount = 0; // the lines seen, up to the one that stopped the check
    // The line of 32 words or more that stopped the check; lines after it were not examined.
    std::optional<int> tooManyArgumentsLine;
};

// Checks a whole rule text line by line (lines end at a line feed; a carriage return is white
// space; "#" starts a comment) and returns what it found. A line longer than
// kIPFWMaxLineLength bytes is rejected with "line too long (max is 1023 bytes)"; a line of 32
// words or more stops the check. Has no side effect (no standard error, no notification, no
// shared state), so checks may run on several threads at once.
IPFWTextCheck examineIPFWText(std::string_view text, NameServices& names,
                              IPFWGrammarMode mode = IPFWGrammarMode::Checker);

// Writes and posts a syntax event for each diagnostic, in order, on the calling thread
// (see postIPFWSyntaxError).
void postIPFWSyntaxEvents(const std::vector<IPFWDiagnostic>& diagnostics);

// examineIPFWText, then its diagnostics posted as syntax events on the calling thread, in line
// order, before the call returns; answers 1 when every examined line was accepted, else 0.
// Throws IPFWTooManyArguments (after posting the events of the lines before it) for a line of
// 32 words or more.
int checkIPFWText(std::string_view text);
// The same with given name databases (their answers are cached there).
int checkIPFWText(std::string_view text, NameServices& names);
// The same against the given grammar (IPFWGrammarMode::Release: the configured release's own).
int checkIPFWText(std::string_view text, NameServices& names, IPFWGrammarMode mode);

// True when the line is empty once spaces and tabs are trimmed from both ends.
bool isEmptyLine(std::string_view line);

// The object front of the rule text checker; it holds no state.
class IPFWParser {
public:
    static IPFWParser& sharedInstance();

    bool checkIPFWText(std::string_view text);
    // Checks against the given grammar; IPFWGrammarMode::Release checks the text as the
    // configured release's ipfw would read it (the newer forms on 10.4, no dynamic rules on
    // 10.1), with the same events and line numbers.
    bool checkIPFWText(std::string_view text, IPFWGrammarMode mode);

    IPFWParser(const IPFWParser&) = delete;
    IPFWParser& operator=(const IPFWParser&) = delete;

private:
    IPFWParser() = default;
};

} // namespace kw
