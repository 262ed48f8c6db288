#pragma once
// Collects what the program logs while it lives, in place of standard error. One at a time.

#include <mutex>
#include <string>
#include <vector>

#include "config/log.h"

class LogCapture {
  public:
    struct Line {
        LogLevel level;
        std::string subsystem;
        std::string text;
    };

    LogCapture() {
        clear();
        logSetSink(&LogCapture::take);
    }
    ~LogCapture() { logSetSink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Static, so that helpers reading the lines need not hold the capture.
    static std::vector<Line> lines() {
        const std::lock_guard<std::mutex> hold(lock());
        return store();
    }
    // The texts of one level (and subsystem, when named), each with its line end, in the order
    // they came.
    static std::string text(LogLevel level, const char* subsystem = nullptr) {
        std::string all;
        for (const Line& l : lines())
            if (l.level == level && (!subsystem || l.subsystem == subsystem)) all += l.text + "\n";
        return all;
    }
    static void clear() {
        const std::lock_guard<std::mutex> hold(lock());
        store().clear();
    }

  private:
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<Line>& store() {
        static std::vector<Line> s;
        return s;
    }
    static void take(LogLevel level, const char* subsystem, const char* text) {
        const std::lock_guard<std::mutex> hold(lock());
        store().push_back({level, subsystem, text});
    }
};
