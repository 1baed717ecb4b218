/*
 * Table-driven tests of the field checks. Each row pairs an input with the fault, message or port
 * it must give, and each loop streams the input into a failure so the failing row can be
 * identified.
 */
#include "fields/FieldChecks.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kw::FieldFault;

TEST(FieldChecks, FirstFaultOfTheText)
{
    // The rules are set per row with designated initializers; any flag not named stays false, as
    // in the header's defaults.
    struct Row {
        std::string text;
        kw::FieldRules rules;
        FieldFault fault;
    };
    // Rows that allow a tab or "#" show that only that one character is let through. The last
    // three rows fix that the scan reports the first fault it meets. For example, "#\n" gives
    // CommentSign, but once "#" is allowed, the newline at index 1 gives LineBreak.
    const Row rows[] = {
        { "", {}, FieldFault::None },
        { "en0 192.168.1.1/24 ok-_.:,", {}, FieldFault::None },
        { "caf\xc3\xa9", {}, FieldFault::None }, // UTF-8 is text, not control
        { "a\nb", {}, FieldFault::LineBreak },
        { "a\rb", {}, FieldFault::LineBreak },
        { std::string("a\0b", 3), {}, FieldFault::Nul },
        { "a\tb", {}, FieldFault::ControlCharacter },
        { "a\tb", { .tabAllowed = true }, FieldFault::None },
        { "a\x1b[2Jb", {}, FieldFault::ControlCharacter },
        { "a\x7f", {}, FieldFault::ControlCharacter },
        { "a#b", {}, FieldFault::CommentSign },
        { "a#b", { .commentSignAllowed = true }, FieldFault::None },
        // The first fault decides.
        { "#\n", {}, FieldFault::CommentSign },
        { "\x01#", {}, FieldFault::ControlCharacter },
        { "#\n", { .commentSignAllowed = true }, FieldFault::LineBreak },
    };
    for (const Row& row : rows) {
        EXPECT_EQ(kw::fieldFault(row.text, row.rules), row.fault) << "text: " << row.text;
    }
}

TEST(FieldChecks, SheetMessages)
{
    // These are the exact texts unsafeFieldText returns. A tab maps to the control text because
    // sheets use the default rules.
    const std::string control = "Fields cannot hold line breaks or other control characters.";
    const std::string comment = "Fields cannot hold the comment sign \"#\".";
    EXPECT_EQ(kw::unsafeFieldText("Web server"), std::nullopt);
    // The text after the line break would otherwise read as a line of its own in the line-based
    // files the settings reach.
    EXPECT_EQ(kw::unsafeFieldText("web\nadd 1 allow ip from any to any"), control);
    EXPECT_EQ(kw::unsafeFieldText("tab\there"), control);
    EXPECT_EQ(kw::unsafeFieldText("web # everything after is lost"), comment);
}

TEST(FieldChecks, Addresses)
{
    struct Row {
        const char* text;
        bool allowNetwork;
        bool ok;
        // A null message only requires some non-empty message. The validator's own wording is not
        // pinned down.
        const char* message; // the start of the message, when not ok and fixed here
    };
    const Row rows[] = {
        { "10.0.1.2", false, true, "" },
        { "10.0.1.0/24", true, true, "" },
        { "10.0.1.0/24", false, false, "A single IPv4 address is needed here" },
        { "10.0.1.2 ", false, false, "An address cannot hold blanks." },
        { "10.0.1.2\n", false, false, "Fields cannot hold line breaks" },
        { "10.0.1.2#", false, false, "Fields cannot hold the comment sign" },
        { "10.0.1", false, false, nullptr },
        { "300.0.0.1", false, false, nullptr },
        { "", false, true, "" }, // an empty field: a sheet that needs an address says so itself
        { "host.example", false, false, nullptr },
    };
    for (const Row& row : rows) {
        const auto problem = kw::addressProblem(row.text, row.allowNetwork);
        // A row is ok exactly when addressProblem returns no message.
        EXPECT_EQ(!problem.has_value(), row.ok) << row.text;
        if (problem) {
            EXPECT_FALSE(problem->empty()) << row.text;
            if (row.message != nullptr) {
                // rfind with position 0 looks for a match only at the start, so comparing the
                // result with 0 tests that the message begins with the expected text.
                EXPECT_EQ(problem->rfind(row.message, 0), 0u) << row.text << ": " << *problem;
            }
        }
    }
}

TEST(FieldChecks, Ports)
{
    struct Row {
        const char* text;
        std::optional<int> port;
    };
    // The rows cover the bounds 1 and 65535, the values just past them, text longer than five
    // characters, signs, blanks, letters and ranges.
    const Row rows[] = {
        { "1", 1 },
        { "80", 80 },
        { "65535", 65535 },
        { "08080", 8080 },
        { "0", std::nullopt },
        { "65536", std::nullopt },
        { "99999", std::nullopt },
        { "123456", std::nullopt },
        { "", std::nullopt },
        { "-1", std::nullopt },
        { "+80", std::nullopt },
        { " 80", std::nullopt },
        { "80 ", std::nullopt },
        { "8o", std::nullopt },
        { "6000-6010", std::nullopt },
    };
    for (const Row& row : rows) {
        EXPECT_EQ(kw::portNumber(row.text), row.port) << row.text;
    }
}

} // namespace
