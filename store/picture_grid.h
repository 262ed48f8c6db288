#pragma once
// Where pictures taken at uneven times stand on a movie's even grid of picture periods, at most
// one a period. The capture uses it to store no more than the grid can show, the encoding job to
// place what was stored; both must decide alike, so the rule lives here once.
//
// A picture goes to the period nearest its time. When the next picture wants that period too,
// the first moves one period earlier if that is free and it was taken in the earlier half of its
// period; else it gives way to the next one if the camera is faster than the grid and the next is
// nearer the period's start. A picture whose period an earlier one holds moves one later if it
// was taken in the later half of its period and either that period is not wanted by the picture
// after it or the camera is no faster than the grid. A picture is left out only when no period
// within one period of its time is free for it, as when a camera gives more pictures than the
// grid has periods; no picture stands more than a period from when it was taken.

#include <cstdint>

class PictureGrid {
  public:
    // No picture follows (the last one, or one whose successor is not known yet).
    static constexpr int64_t kNoNext = -1;

    // `period`: the grid's period, in the same units as the times (100 ns).
    explicit PictureGrid(int64_t period) : period_(period) {}

    // The period of the picture taken at `time` (from time zero, never negative), whose
    // successor was taken at `next`; -1 when it is left out. Pictures come in order of time.
    int64_t place(int64_t time, int64_t next = kNoNext);

    // The nearest period of `time`.
    int64_t nearest(int64_t time) const { return (time + period_ / 2) / period_; }
    // The last period given, -1 before the first.
    int64_t last() const { return last_; }
    int64_t period() const { return period_; }

  private:
    bool slowCamera(int64_t first, int64_t third) const;

    int64_t period_;
    int64_t last_ = -1;
    // The times of the two pictures before, kept or not.
    static constexpr int64_t kUnknown = INT64_MIN;
    int64_t previous_ = kUnknown, beforePrevious_ = kUnknown;
};
