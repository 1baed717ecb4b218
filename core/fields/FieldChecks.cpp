/*
 * Turns the header's character checks into the messages a sheet shows, and builds the address and
 * port checks on top of them, each answering with a message or a number only when the text passes.
 */
#include "FieldChecks.h"

#include <KWSecurity/AddressValidation.h>

namespace kw {

std::optional<std::string> unsafeFieldText(std::string_view text)
{
    // The default rules apply here, so a tab counts as a control character and "#" counts as a
    // comment sign. Only the first fault in the text decides which message comes back.
    switch (fieldFault(text)) {
    case FieldFault::None:
        return std::nullopt;
    case FieldFault::CommentSign:
        return "Fields cannot hold the comment sign \"#\".";
    case FieldFault::LineBreak:
    case FieldFault::Nul:
    case FieldFault::ControlCharacter:
        break;
    }
    return "Fields cannot hold line breaks or other control characters.";
}

std::optional<std::string> addressProblem(std::string_view text, bool allowNetwork)
{
    if (auto unsafe = unsafeFieldText(text)) {
        return unsafe;
    }
    if (text.find(' ') != std::string_view::npos) {
        return "An address cannot hold blanks.";
    }
    std::string message;
    if (!validateIpOrNetworkAddress(std::string(text), &message)) {
        // An empty message from the validator is replaced by a fixed text, so a refusal never
        // comes back as an empty string.
        return message.empty() ? std::string("Not an IPv4 address.") : message;
    }
    if (!allowNetwork && text.find('/') != std::string_view::npos) {
        return "A single IPv4 address is needed here, not a network.";
    }
    return std::nullopt;
}

std::optional<int> portNumber(std::string_view text)
{
    // A port needs at most five digits, so longer text is refused before any arithmetic. This also
    // keeps the value at or below 99999, well within an int. Leading zeros still count, so "08080"
    // gives 8080.
    if (text.empty() || text.size() > 5) {
        return std::nullopt;
    }
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) {
        return std::nullopt;
    }
    return value;
}

} // namespace kw
