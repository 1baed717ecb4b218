#pragma once

// The command lines Keepwall's programs send each other, written once: wallctl's command words
// with their argument forms, and the forms of the platform commands the application runs. The
// tool's dispatcher, its usage line, the application's gateway and the setuid starter's policy
// all read these tables, so a word the application sends is a word the starter lets through.
// Header-only: the starter uses it without the rest of the core.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace kw::vocabulary {

// What follows a tool command word.
enum class Arguments {
    None,        // nothing
    Index,       // a setting's index: "select 2"
    Seconds,     // a trial's length, 1 to kMaxTrialSeconds: "try 30"
    OptionalFile // a settings file or "-" at a shell; none from the application ("store")
};

inline constexpr int kMaxTrialSeconds = 86400;

struct ToolCommand {
    std::string_view word;
    Arguments arguments;
    // Sent by the application's gateway, and so let through by the setuid starter; the other
    // words are for an administrator at a shell (sudo wallctl ...).
    bool fromApplication;
};

// In the order of the usage line.
inline constexpr std::array<ToolCommand, 21> kToolCommands { {
    { "activate", Arguments::None, true },
    { "select", Arguments::Index, false },
    { "clear", Arguments::None, false },
    { "list", Arguments::None, false },
    { "show", Arguments::Index, false },
    { "generate", Arguments::Index, false },
    { "store", Arguments::OptionalFile, true },
    { "showlog", Arguments::None, true },
    { "delete-log", Arguments::None, true },
    { "install", Arguments::None, true },
    { "uninstall", Arguments::None, true },
    { "enable-log", Arguments::None, true },
    { "disable-log", Arguments::None, true },
    { "sharing-status", Arguments::None, false },
    { "sharing-start", Arguments::None, true },
    { "sharing-stop", Arguments::None, true },
    { "allow-lans", Arguments::None, false },
    { "try", Arguments::Seconds, true },
    { "confirm", Arguments::None, true },
    { "revert", Arguments::None, true },
    { "diff", Arguments::None, false },
} };

inline const ToolCommand* findToolCommand(std::string_view word)
{
    for (const auto& command : kToolCommands) {
        if (command.word == word) {
            return &command;
        }
    }
    return nullptr;
}

// Decimal digits only, no sign, no leading zero, at most the given number of digits.
inline bool isPlainNumber(std::string_view text, std::size_t maxDigits, unsigned long minimum, unsigned long maximum)
{
    if (text.empty() || text.size() > maxDigits || (text[0] == '0' && text.size() > 1)) {
        return false;
    }
    unsigned long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    return value >= minimum && value <= maximum;
}

// A rule number as the monitor shows it: 1 to 65535.
inline bool isRuleNumber(std::string_view text)
{
    return isPlainNumber(text, 5, 1, 65535);
}

inline bool isTrialSeconds(std::string_view text)
{
    return isPlainNumber(text, 6, 1, static_cast<unsigned long>(kMaxTrialSeconds));
}

inline bool isSettingIndex(std::string_view text)
{
    return isPlainNumber(text, 9, 0, 999999999);
}

// The words of the usage line: "select <idx>", "try <seconds>", "store [FILE|-]".
inline std::string usageForm(const ToolCommand& command)
{
    std::string form(command.word);
    switch (command.arguments) {
    case Arguments::None:
        break;
    case Arguments::Index:
        form += " <idx>";
        break;
    case Arguments::Seconds:
        form += " <seconds>";
        break;
    case Arguments::OptionalFile:
        form += " [FILE|-]";
        break;
    }
    return form;
}

// True when the arguments (after the program's own name) are a command line the application
// sends to the tool: one of its words in its form, never a file for "store" (that is for a shell).
inline bool isApplicationToolCommand(const std::vector<std::string>& arguments)
{
    if (arguments.empty()) {
        return false;
    }
    const ToolCommand* command = findToolCommand(arguments[0]);
    if (command == nullptr || !command->fromApplication) {
        return false;
    }
    switch (command->arguments) {
    case Arguments::None:
    case Arguments::OptionalFile:
        return arguments.size() == 1;
    case Arguments::Index:
        return arguments.size() == 2 && isSettingIndex(arguments[1]);
    case Arguments::Seconds:
        return arguments.size() == 2 && isTrialSeconds(arguments[1]);
    }
    return false;
}

// The packet filter's command lines the application runs as root: the monitor's listing and
// counter resets, the plain listing, and flushing the table.
inline bool isApplicationFirewallCommand(const std::vector<std::string>& a)
{
    switch (a.size()) {
    case 1:
        return a[0] == "list";
    case 2:
        return (a[0] == "-at" && a[1] == "list") || (a[0] == "-q" && (a[1] == "zero" || a[1] == "flush"));
    case 3:
        return a[0] == "-q" && a[1] == "zero" && isRuleNumber(a[2]);
    default:
        return false;
    }
}

// Rotate Log: the daily maintenance, nothing else.
inline bool isApplicationPeriodicCommand(const std::vector<std::string>& a)
{
    return a.size() == 1 && a[0] == "daily";
}

inline constexpr const char* kFirewallLoggingVariable = "net.inet.ip.fw.verbose";

} // namespace kw::vocabulary
