#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kw {

// Checks of the text a person types into a field before it can reach the settings, one set for
// the application's sheets and for the tool. The rule file and the natd configuration are line
// based, so a line break, a control character or a comment sign would change what they say.

enum class FieldFault { None, LineBreak, Nul, ControlCharacter, CommentSign };

struct FieldRules {
    bool tabAllowed = false;         // a tab (a blank to the rule file's reader) may stay
    bool commentSignAllowed = false; // the text ends up in a comment line, where "#" is harmless
};

// The first fault of the text, reading from its start.
inline FieldFault fieldFault(std::string_view text, FieldRules rules = {})
{
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7f && c != '#') {
            continue;
        }
        if (c == '\n' || c == '\r') {
            return FieldFault::LineBreak;
        }
        if (c == '\0') {
            return FieldFault::Nul;
        }
        if (c == '\t' && rules.tabAllowed) {
            continue;
        }
        if (c != '#') {
            return FieldFault::ControlCharacter;
        }
        if (!rules.commentSignAllowed) {
            return FieldFault::CommentSign;
        }
    }
    return FieldFault::None;
}

// The message for a field of a sheet that holds a control character (tabs and line breaks
// included) or the comment sign; none when it is clean.
std::optional<std::string> unsafeFieldText(std::string_view text);

// An IPv4 address (or, with allowNetwork, a CIDR network) that the packet filter and natd take;
// the message when it is not one.
std::optional<std::string> addressProblem(std::string_view text, bool allowNetwork);

// A port as a field holds it: decimal digits only, 1 to 65535. None for anything else.
std::optional<int> portNumber(std::string_view text);

} // namespace kw
