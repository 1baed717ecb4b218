#pragma once

#include <string_view>

namespace kw {

// One line of a small configuration text of "key value" lines.
struct ConfigurationLine {
    int number = 0;         // from 1
    std::string_view key;   // the first word
    std::string_view value; // the rest, trimmed; empty when the line holds only its key
};

// Calls visit(line) for each line that holds anything: "#" starts a comment, blanks and tabs
// around words are dropped. Stops at the first visit that answers false, and answers false then.
template <class Visit> bool forEachConfigurationLine(std::string_view text, Visit&& visit)
{
    const auto trimmed = [](std::string_view s) {
        const auto first = s.find_first_not_of(" \t\r");
        if (first == std::string_view::npos) {
            return std::string_view();
        }
        return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
    };
    int number = 0;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        ++number;
        line = trimmed(line.substr(0, line.find('#')));
        if (line.empty()) {
            continue;
        }
        const auto blank = line.find_first_of(" \t");
        const ConfigurationLine parsed { number, line.substr(0, blank),
                                         blank == std::string_view::npos ? std::string_view()
                                                                         : trimmed(line.substr(blank)) };
        if (!visit(parsed)) {
            return false;
        }
    }
    return true;
}

} // namespace kw
