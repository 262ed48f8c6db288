#pragma once
// The encoding job's channel with whoever started it: one job runs at a time, and its starter
// resets these before it starts it. A recording's flags are the recording's own
// (capture/recording_session.h).

#include <atomic>

// Writer: main thread (sheet's Stop, quitting). Reader: the encoding job, once per sound step.
extern std::atomic<bool> encodeExit;
// Writer: the encoding job (0..100, 101 at the end). Reader: the progress sheet's timer.
extern std::atomic<int> curProgress;
// Writer: the encoding job, true while it runs. Readers: whoever waits for it.
extern std::atomic<bool> encodeJobRunning;
