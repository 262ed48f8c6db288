#pragma once
// A length of time as the program shows it everywhere (the recording's clock, a movie's length in
// the library, the messages): whole minutes and seconds, "0:07", "12:30", "75:03"; and with its
// hours, "00:00:07", "01:15:03", where the command line says when a recording was paused.

#include <cstdint>
#include <cstdio>
#include <string>

inline std::string clockText(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", (long long)(seconds / 60),
                  (long long)(seconds % 60));
    return text;
}

inline std::string hoursClockText(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    char text[40];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", (long long)(seconds / 3600),
                  (long long)(seconds / 60 % 60), (long long)(seconds % 60));
    return text;
}
