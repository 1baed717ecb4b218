/*
 * Runs the rule text checker over a whole text. examineIPFWText cuts the text at line feeds, skips
 * empty and comment lines, rejects lines that are too long, splits each remaining line into words
 * and hands them to parseIPFWRule. It gathers every message with its line into an IPFWTextCheck
 * and has no side effect. checkIPFWText then posts those diagnostics as syntax events. A line with
 * too many words becomes an IPFWTooManyArguments exception, thrown only after the earlier lines'
 * events are out. The IPFWParser object front forwards to these free functions.
 */
#include "syntax/IPFWParser.h"

#include <climits>
#include <functional>
#include <vector>

namespace kw {

namespace {

// Built once from kIPFWMaxLineLength, so every overlong line gets the same "line too long (max is
// 1023 bytes)" text.
const std::string kLineTooLong =
    "line too long (max is " + std::to_string(kIPFWMaxLineLength) + " bytes)";

std::string lineLabel(int line)
{
    return "Line " + std::to_string(line);
}

} // namespace

IPFWTooManyArguments::IPFWTooManyArguments(int lineNumber)
    : std::runtime_error(lineLabel(lineNumber) + ": too many arguments")
    , m_lineNumber(lineNumber)
{}

bool isEmptyLine(std::string_view line)
{
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

IPFWTextCheck examineIPFWText(std::string_view text, NameServices& names, IPFWGrammarMode mode)
{
    IPFWTextCheck check;
    // Counts every line of the text, empty and comment lines included, so each diagnostic names
    // the 1-based line over the whole text.
    int line = 0;
    std::string buffer;
    buffer.reserve(kIPFWMaxLineLength + 1);
    std::vector<const char*> words;
    words.reserve(kIPFWMaxWords + 2);
    IPFWRule rule;
    // Captures line by reference, so each message takes the line being examined when parseIPFWRule
    // reports it, not the line at construction.
    const std::function<void(const std::string&)> onError = [&check, &line](const std::string& message) {
        check.diagnostics.push_back(IPFWDiagnostic { line, message });
    };

    std::size_t start = 0;
    bool more = true;
    // A text ending in a line feed yields one last empty line, which is counted and skipped; a
    // text without a final line feed still has its last line examined.
    while (more) {
        const std::size_t end = text.find('\n', start);
        more = end != std::string_view::npos;
        std::string_view lineText = text.substr(start, more ? end - start : std::string_view::npos);
        start = more ? end + 1 : text.size();
        // Stops counting at INT_MAX so the signed counter cannot overflow; any later lines then
        // share that number.
        if (line < INT_MAX) {
            ++line;
        }

        if (lineText.empty() || isEmptyLine(lineText)) {
            continue;
        }
        // The loader reads a line into a buffer of this size: a longer line would reach it cut
        // in two, so it is rejected here rather than checked in a form that will not be loaded.
        if (lineText.size() > kIPFWMaxLineLength) {
            onError(kLineTooLong);
            check.accepted = false;
            continue;
        }
        if (lineText.front() == '#') {
            continue;
        }
        // A "#" anywhere ends the rule, even with no blank before it: "to any#in via en0" keeps
        // only "to any".
        lineText = lineText.substr(0, lineText.find('#'));
        buffer.assign(lineText);
        words.clear();
        // Asks for one word more than allowed, so a line of 32 words or more shows up as a count
        // of 32 without being split any further.
        const std::size_t count = ipfw::splitWords(buffer, words, kIPFWMaxWords + 1);
        if (count == 0) {
            continue;
        }
        // Ends the whole check: the lines after this one are neither counted nor examined, and
        // lineCount stops at this line.
        if (count > static_cast<std::size_t>(kIPFWMaxWords)) {
            check.tooManyArgumentsLine = line;
            check.accepted = false;
            break;
        }
        if (!parseIPFWRule(words, names, rule, onError, mode)) {
            check.accepted = false;
        }
    }
    check.lineCount = line;
    return check;
}

void postIPFWSyntaxEvents(const std::vector<IPFWDiagnostic>& diagnostics)
{
    for (const IPFWDiagnostic& diagnostic : diagnostics) {
        postIPFWSyntaxError(diagnostic.line, diagnostic.message);
    }
}

int checkIPFWText(std::string_view text, NameServices& names)
{
    return checkIPFWText(text, names, IPFWGrammarMode::Checker);
}

int checkIPFWText(std::string_view text, NameServices& names, IPFWGrammarMode mode)
{
    const IPFWTextCheck check = examineIPFWText(text, names, mode);
    postIPFWSyntaxEvents(check.diagnostics);
    // examineIPFWText stopped at the offending line, so every event posted above belongs to an
    // earlier line.
    if (check.tooManyArgumentsLine) {
        throw IPFWTooManyArguments(*check.tooManyArgumentsLine);
    }
    return check.accepted ? 1 : 0;
}

int checkIPFWText(std::string_view text)
{
    NameServices names;
    return checkIPFWText(text, names);
}

IPFWParser& IPFWParser::sharedInstance()
{
    // Created on first use; the object holds no state, so sharing it between threads shares
    // nothing.
    static IPFWParser instance;
    return instance;
}

bool IPFWParser::checkIPFWText(std::string_view text)
{
    return kw::checkIPFWText(text) != 0;
}

bool IPFWParser::checkIPFWText(std::string_view text, IPFWGrammarMode mode)
{
    // A fresh NameServices per call, so no cached answers are kept from one call to the next.
    NameServices names;
    return kw::checkIPFWText(text, names, mode) != 0;
}

} // namespace kw
