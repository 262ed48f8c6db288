#pragma once
// The pauses of one recording. A paused recording leaves out its sound and its pictures alike,
// from the pause to the resume, so that the movie goes on where it was paused, with no gap and
// no jump. Each pause is cut at a place on the microphone's own timeline, which counts every
// sample the input delivered, paused or not: the sound keeps the samples outside the cuts, and a
// picture stands at its time on that timeline less the paused stretches before it. One cut
// decides both sides, so sound and picture stay in step across any number of pauses. The host
// times of the presses are kept beside the cuts, for the clock a person reads.
//
// Thread model: the recording controller pauses and resumes (main thread); the audio callback's
// thread takes the kept parts of each buffer (keep()), which also counts what was delivered; the
// capture threads ask where a picture stands; the guard and the clock ask whether it is paused.
// Everything under one lock, held for a few statements. A cut is never placed before what was
// delivered by then, so no sound already kept is ever taken back.

#include <cstdint>
#include <mutex>
#include <vector>

class PauseLine {
  public:
    // A part of a delivered buffer that the recording keeps, in samples from the buffer's start.
    struct Span {
        int32_t offset = 0;
        int32_t count = 0;
    };

    // A new recording at `sampleRate`: no pauses, nothing delivered.
    void newRecording(uint32_t sampleRate);

    // Pauses at host time `host`, whose place on the microphone's timeline is `soundTime` (100 ns
    // units from time zero); the cut goes no earlier than what was delivered. False when paused
    // already.
    bool startPause(uint64_t host, int64_t soundTime);
    // Resumes the same way; false when not paused.
    bool endPause(uint64_t host, int64_t soundTime);
    bool paused() const;

    // The next delivered buffer holds `count` samples: the parts of it outside the pauses, in
    // order, into `kept` (emptied first). True when this buffer is the one that reached the cut
    // of the pause going on: everything before that pause has been delivered.
    bool keep(int32_t count, std::vector<Span>* kept);
    // Paused, and the sound has reached the pause's cut.
    bool held() const;
    // Samples delivered so far, kept or not, and as a time (100 ns units).
    int64_t delivered() const;
    int64_t deliveredTime() const;

    // Where `soundTime` (100 ns on the microphone's timeline from time zero) stands in the
    // recording: the time less the pauses before it; kLeftOut when it falls in a pause, and then
    // `open` (when given) tells whether that pause is still going on.
    static constexpr int64_t kLeftOut = -1;
    int64_t recordedTime(int64_t soundTime, bool* open = nullptr) const;

    // Host time spent paused up to host time `now` (the pause going on counted to `now`).
    uint64_t pausedHostTime(uint64_t now) const;
    // Host time of the last resume; 0 before the first.
    uint64_t resumedAt() const;

  private:
    struct Pause {
        int64_t from = 0, to = -1;             // samples on the microphone's timeline; -1: going on
        uint64_t pausedAt = 0, resumedAt = 0;  // host times of the presses
        bool reached = false;                  // the sound has been delivered up to `from`
    };
    int64_t samplesOf(int64_t time) const;
    int64_t timeOf(int64_t samples) const;

    mutable std::mutex lock_;
    uint32_t rate_ = 8000;
    std::vector<Pause> pauses_;  // in order; only the last may be going on
    int64_t delivered_ = 0;
};
