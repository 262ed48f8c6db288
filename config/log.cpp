/*
 * Formats printf-style messages into single lines and hands them to the installed sink or, without
 * one, to standard error; verbosity and sink are atomics, so threads may log while another changes
 * them.
 */
#include "config/log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::atomic<bool> g_verbose{false};
std::atomic<LogSink> g_sink{nullptr};
std::mutex g_writeLock;  // lines from many threads stay whole

}  // namespace

void logSetVerbose(bool verbose) {
    g_verbose.store(verbose);
}

bool logVerbose() {
    return g_verbose.load();
}

void logSetSink(LogSink sink) {
    g_sink.store(sink);
}

void logLineV(LogLevel level, const char* subsystem, const char* format, va_list args) {
    // Loaded once, so the null test and the later call see the same sink even if another thread
    // swaps it.
    const LogSink sink = g_sink.load();
    if (level == LogLevel::Trace && !sink && !g_verbose.load()) return;
    char buffer[1024];
    // Longer text is cut to 1023 characters.
    std::vsnprintf(buffer, sizeof buffer, format ? format : "", args);
    size_t length = std::strlen(buffer);
    while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r'))
        buffer[--length] = '\0';
    if (sink) {
        // Runs outside g_writeLock, so a sink may be called by several threads at once.
        sink(level, subsystem ? subsystem : "", buffer);
        return;
    }
    std::string line;
    if (level == LogLevel::Trace && subsystem && *subsystem) line = std::string(subsystem) + ": ";
    line += buffer;
    line += '\n';
    const std::lock_guard<std::mutex> hold(g_writeLock);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

void logLine(LogLevel level, const char* subsystem, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logLineV(level, subsystem, format, args);
    va_end(args);
}
