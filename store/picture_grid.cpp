#include "store/picture_grid.h"

#include <cstdlib>

// Two intervals together of a period and a half or more: a camera no faster than the grid (taken
// unevenly perhaps), each of whose pictures is meant for a period of its own. One interval alone
// would take an uneven camera for a fast one.
bool PictureGrid::slowCamera(int64_t first, int64_t third) const {
    return first != kUnknown && third != kNoNext && (third - first) * 2 >= period_ * 3;
}

int64_t PictureGrid::place(int64_t time, int64_t next) {
    if (time < 0) time = 0;
    const int64_t own = nearest(time);
    const int64_t at = own * period_;
    int64_t slot = -1;
    if (own > last_) {
        if (next == kNoNext || nearest(next) != own)
            slot = own;
        else if (own - 1 > last_ && time <= at)
            slot = own - 1;  // room before it: both keep a period
        else if (slowCamera(previous_, next) || std::llabs(next - at) >= std::llabs(time - at))
            slot = own;  // else the next one, close behind and nearer, shows the period better
    } else if (own == last_ && time >= at) {
        if (slowCamera(beforePrevious_, time) || next == kNoNext || nearest(next) > own + 1)
            slot = own + 1;
    }
    beforePrevious_ = previous_;
    previous_ = time;
    if (slot >= 0) last_ = slot;
    return slot;
}
