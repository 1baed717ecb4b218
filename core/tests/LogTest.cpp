/*
 * Checks the logging functions from two sides: the bytes that reach file descriptor 2, caught by
 * standardErrorOf, and the lines a kw::LogCapture callback receives while it is in scope. A
 * non-exclusive capture sees lines that are still written out, while an exclusive one takes them
 * alone. debugf output goes to standard error only while the process-wide debug flag is on, but
 * reaches a capture either way.
 */
#include "base/Log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// What the process writes to its standard error while the work runs.
template <typename F> std::string standardErrorOf(F&& work)
{
    // Flushing before the redirect keeps earlier buffered output out of the file; flushing again
    // after the work makes its buffered output land there before descriptor 2 is restored from the
    // saved copy.
    std::fflush(stderr);
    std::FILE* file = std::tmpfile();
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file), STDERR_FILENO);
    work();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    // At most 4096 bytes are read back; the string is cut to the count fread returns.
    std::string text(4096, '\0');
    std::rewind(file);
    text.resize(std::fread(text.data(), 1, text.size(), file));
    std::fclose(file);
    return text;
}

} // namespace

TEST(LogCapture, AnExclusiveCaptureAloneReceivesTheLines)
{
    struct Row {
        bool exclusive;
        const char* onStandardError;
    };
    for (const Row& row : { Row { false, "a line for the capture\n" }, Row { true, "" } }) {
        std::vector<std::string> captured;
        const std::string written = standardErrorOf([&] {
            kw::LogCapture capture([&](const std::string& l) { captured.push_back(l); }, row.exclusive);
            kw::logLine("a line for the capture");
        });
        EXPECT_EQ(written, row.onStandardError) << row.exclusive;
        EXPECT_EQ(captured, std::vector<std::string> { "a line for the capture" }) << row.exclusive;
    }
    // Once the exclusive capture is gone, lines are written again.
    EXPECT_EQ(standardErrorOf([] { kw::logLine("after"); }), "after\n");
}

TEST(LogDebug, DiagnosticLinesReachTheTerminalOnlyWhileDebugLoggingIsOn)
{
    // The flag is process-wide, so its value is saved here and put back at the end for the tests
    // that follow.
    const bool before = kw::debugLogging();
    for (const bool on : { false, true }) {
        kw::setDebugLogging(on);
        std::vector<std::string> captured;
        const std::string written = standardErrorOf([&] {
            kw::LogCapture capture([&](const std::string& l) { captured.push_back(l); });
            kw::debugf("Is Authorized==%d", -60007);
        });
        EXPECT_EQ(written, on ? "Is Authorized==-60007\n" : "") << on;
        // Tests and consoles that capture the log see the line either way.
        EXPECT_EQ(captured, std::vector<std::string> { "Is Authorized==-60007" }) << on;
    }
    kw::setDebugLogging(before);
}

TEST(LogExitStatus, SaysHowAChildEnded)
{
    struct Row {
        int status; // as waitpid(2) hands it back
        const char* line;
    };
    // waitpid keeps an exit code in bits 8 to 15 and a signal number in the low bits: 3 << 8 is
    // 768, exit status 3, while 9 means ended by signal 9.
    const Row rows[] = {
        { 0, "/bin/tool executed successfully" },
        { 3 << 8, "/bin/tool exited with status 3" },
        { 9, "/bin/tool terminated from signal 9" },
    };
    for (const Row& row : rows) {
        std::vector<std::string> captured;
        kw::LogCapture capture([&](const std::string& line) { captured.push_back(line); }, true);
        kw::logExitStatus("/bin/tool", row.status);
        EXPECT_EQ(captured, std::vector<std::string> { row.line }) << row.status;
    }
}
