// What reaches standard error, by level and verbosity.

#include <gtest/gtest.h>

#include <string>

#include "config/log.h"

namespace {

// Each case sets the verbosity, captures what one logLine call writes to stderr and compares it
// exactly with the expected text.
std::string stderrOf(bool verbose, LogLevel level, const char* subsystem, const char* text) {
    logSetVerbose(verbose);
    testing::internal::CaptureStderr();
    // Going through "%s" keeps a percent sign in the text from being read as a format.
    logLine(level, subsystem, "%s", text);
    const std::string err = testing::internal::GetCapturedStderr();
    // The setting outlasts this call, so it goes back to quiet for the next test.
    logSetVerbose(false);
    return err;
}

TEST(Log, LevelsAndVerbosity) {
    struct Case {
        bool verbose;
        LogLevel level;
        const char* text;
        std::string shown;
    };
    // Shown lines end in exactly one newline: none gains one, two shrink to one.
    const Case cases[] = {
        {false, LogLevel::Trace, "Find format mp4\n", ""},
        {true, LogLevel::Trace, "Find format mp4\n", "encoder: Find format mp4\n"},
        {false, LogLevel::Info, "Camera: test pattern", "Camera: test pattern\n"},
        {false, LogLevel::Warning, "disk low\n\n", "disk low\n"},
        {true, LogLevel::Error, "Could not alloc stream\n", "Could not alloc stream\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(stderrOf(c.verbose, c.level, "encoder", c.text), c.shown);
    }
}

}  // namespace
