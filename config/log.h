#pragma once
// One way out for every diagnostic line. Standard output is kept for results (a movie's path, a
// picture size, progress lines for scripts); what the program has to say goes to standard error.
// Trace lines, the engine's and the media libraries' own chatter, are for developers and are
// shown only when verbose (`--verbose`).

#include <cstdarg>

enum class LogLevel { Trace, Info, Warning, Error };

// Info, warnings and errors are written as they are: they are texts the user reads. A trace line
// is written "subsystem: text" so that the chatter of many parts can be told apart.
void logLine(LogLevel level, const char* subsystem, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void logLineV(LogLevel level, const char* subsystem, const char* format, va_list args);

void logSetVerbose(bool verbose);
bool logVerbose();

// Where lines go instead of standard error (tests); null restores standard error. The sink sees
// every line, trace lines too, with its trailing line end removed.
using LogSink = void (*)(LogLevel level, const char* subsystem, const char* text);
void logSetSink(LogSink sink);
