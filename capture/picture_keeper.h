#pragma once
// Which of the camera's pictures a recording keeps, and where they stand: every picture a tap
// queued, in order, from the newest taken before time zero up to where the sound ends, but for
// those taken while paused, each placed on the sound's clock less the pauses before it
// (capture/pause_line.h) and on the movie's grid (store/picture_grid.h) once its successor
// is known. The store road and the camera road keep pictures alike; they differ in what they
// keep them as, and in their taps' pictures, whose time `takenAt()` tells.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "capture/recording_session.h"
#include "store/picture_grid.h"

struct CameraPicture;
// When a tap's picture was taken, in host time (100 ns units).
uint64_t takenAt(const PictureTap::Picture& picture);
uint64_t takenAt(const CameraPicture& picture);

// A picture taken at a moment may still be on its way from a busy camera thread this long after.
constexpr auto kLatePictureGap = std::chrono::milliseconds(300);
// After the sound has ended, pictures taken before its end are waited for while they keep
// coming, this long between two and this long in all. A running camera ends the wait with its
// first picture past the end, so the gap is spent only on one that has stopped: it allows for a
// camera thread starved of the processor on a busy machine.
constexpr auto kEndPictureGap = std::chrono::seconds(1);
constexpr auto kLatePictureWait = std::chrono::seconds(2);

template <class Picture>
class PictureKeeper {
  public:
    // Given each kept picture with its time from time zero (100 ns units, on the sound's clock)
    // and its period on the grid.
    using Keep = std::function<void(Picture& picture, int64_t time, int64_t period)>;

    PictureKeeper(RecordingSession& session, int64_t gridPeriod, Keep keep)
        : session_(session), grid_(gridPeriod), keep_(std::move(keep)) {}

    // Takes one picture from the tap; false once the camera has passed the recording's end, so
    // that nothing more of it belongs to the recording. The recording ends where its sound does,
    // which the Stop press decides only once the sound has reached it: until then a picture
    // taken after the press waits.
    bool handle(Picture& picture) {
        const uint64_t origin = session_.encode_time_base;
        const uint64_t taken = takenAt(picture);
        if (origin == 0 || taken <= origin) {
            // Before time zero only the newest counts: what the recording starts with.
            std::swap(beforeStart_, picture);
            haveBeforeStart_ = true;
            return true;
        }
        // Placed on the sound's clock, which the movie keeps, less the pauses before it.
        bool pauseGoesOn = false;
        const int64_t mapped = session_.pauses.recordedTime(
            session_.soundClock.soundTime(taken, origin), &pauseGoesOn);
        const int64_t end = session_.soundLength;
        // Taken while paused: left out. A sound that ended in its pause ended the recording.
        if (mapped == PauseLine::kLeftOut) return !(pauseGoesOn && end >= 0);
        if (end >= 0 && mapped >= end) return false;
        const uint64_t stop = session_.stop_time_base;
        if (end < 0 && stop != 0 && taken >= stop) {
            afterStop_.push_back(std::move(picture));
            return true;
        }
        offerBeforeStart();
        // Never before the last one, as the clock's first fit may set it back a little.
        lastTime_ = std::max(lastTime_, mapped);
        offer(picture, lastTime_);
        return true;
    }

    // The sound's end is known: the pictures taken after the Stop press are decided by it.
    // False when one of them is past it.
    bool soundEnded() {
        std::vector<Picture> waiting;
        waiting.swap(afterStop_);
        for (Picture& picture : waiting)
            if (!handle(picture)) return false;
        return true;
    }

    // Whether the recording's end is known, so that pictures past it can be told.
    bool endKnown() const { return session_.soundLength >= 0 && session_.encode_time_base != 0; }

    // The camera gives nothing more: what is held is decided without a successor.
    void finish() {
        const uint64_t origin = session_.encode_time_base;
        const uint64_t stop = session_.stop_time_base;
        if (origin != 0 && (stop == 0 || stop > origin)) offerBeforeStart();
        if (haveCandidate_) {
            if (const int64_t period = grid_.place(candidateTime_); period >= 0)
                keep_(candidate_, candidateTime_, period);
        }
        haveCandidate_ = false;
    }

    // The whole of a capture thread's work: the tap's pictures until the sound is over (a
    // picture taken after its end ends it sooner), then those still on their way.
    template <class Tap>
    void run(Tap& tap) {
        Picture picture;
        bool pastEnd = false;
        while (!pastEnd && tap.take(&picture)) pastEnd = !handle(picture);
        if (!pastEnd) pastEnd = !soundEnded();
        if (!pastEnd && endKnown()) {
            const auto limit = std::chrono::steady_clock::now() + kLatePictureWait;
            while (!pastEnd) {
                const auto deadline =
                    std::min(limit, std::chrono::steady_clock::now() + kEndPictureGap);
                if (!tap.takeBefore(&picture, deadline)) break;
                pastEnd = !handle(picture);
            }
        }
        finish();
    }

  private:
    void offerBeforeStart() {
        if (!haveBeforeStart_) return;
        haveBeforeStart_ = false;
        offer(beforeStart_, 0);
    }

    // The held picture's place is known once its successor's time is.
    void offer(Picture& picture, int64_t time) {
        if (haveCandidate_) {
            if (const int64_t period = grid_.place(candidateTime_, time); period >= 0)
                keep_(candidate_, candidateTime_, period);
        }
        std::swap(candidate_, picture);
        candidateTime_ = time;
        haveCandidate_ = true;
    }

    RecordingSession& session_;
    PictureGrid grid_;
    const Keep keep_;
    Picture beforeStart_{};
    bool haveBeforeStart_ = false;
    std::vector<Picture> afterStop_;  // taken after the Stop press, before the end
    Picture candidate_{};             // taken, waiting for its successor to be placed
    int64_t candidateTime_ = 0;
    bool haveCandidate_ = false;
    int64_t lastTime_ = 0;
};
