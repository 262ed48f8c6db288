#pragma once
// Process-wide flags and times shared by the recording, store and encoding threads. Each is
// written whole by the party named and polled by the others; none needs another to be consistent.

#include <atomic>
#include <cstdint>

struct CAVStorage;

// Writer: recording controller (Record press / stop). Readers: capture loop, audio callback.
extern std::atomic<bool> isRecording;
// Writer: the audio thread or the encoding job while it runs. Readers: main-thread timers.
extern std::atomic<bool> bAudioThread;
// Writer: the capture thread while it runs. Readers: main-thread timers, store thread.
extern std::atomic<bool> bVideoThread;
// Writer: recording controller (Stop). Reader: capture thread.
extern std::atomic<bool> captureExit;
// Writer: main thread (sheet's Stop, quitting). Reader: the encoding job, once per sound step.
extern std::atomic<bool> encodeExit;
// Writer: audio engine listener when the queue stops. Reader: the audio engine's wait loop.
extern std::atomic<bool> myShouldExit;
// Writer: audio engine when the input starts (time zero). Readers: capture loop, store.
extern std::atomic<uint64_t> encode_time_base;
// Writer: stopCapturing (Stop press). Reader: audio callback's stop rule.
extern std::atomic<uint64_t> stop_time_base;
// Writer: store thread (after Init / before Deinit). Reader: audio callback.
extern std::atomic<CAVStorage*> currentStorage;
// Writer: the encoding job (0..100, 101 at the end). Reader: the progress sheet's timer.
extern std::atomic<int> curProgress;
// Writer: the encoding job, true while it runs. Readers: whoever waits for it.
extern std::atomic<bool> encodeJobRunning;
