#include "capture/sound_clock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr double kTicksPerSecond = 1e7;
constexpr size_t kMostArrivals = 4096;  // beyond, every other one goes: the span stays

// x = a + b y by least squares over `points` (x: host, y: sound); false when degenerate.
bool fitLine(const std::vector<std::pair<double, double>>& points, double* a, double* b) {
    const double n = double(points.size());
    double sx = 0, sy = 0, syy = 0, sxy = 0;
    for (const auto& [x, y] : points) {
        sx += x;
        sy += y;
        syy += y * y;
        sxy += x * y;
    }
    const double d = n * syy - sy * sy;
    if (n < 2 || d <= 0) return false;
    *b = (n * sxy - sx * sy) / d;
    *a = (sx - *b * sy) / n;
    return true;
}

}  // namespace

double SoundClock::fitRatio(const std::vector<std::pair<double, double>>& arrivals) {
    if (arrivals.size() < 4) return 1.0;
    if (arrivals.back().second - arrivals.front().second < 1.0) return 1.0;
    double a = 0, b = 0;
    if (!fitLine(arrivals, &a, &b)) return 1.0;
    // Refitted through the arrivals least late against the last line, a smaller share each
    // time: a long stall tilts the first line, and the choice must not follow the tilt.
    std::vector<std::pair<double, double>> early;
    std::vector<double> late(arrivals.size()), sorted;
    for (const double share : {0.5, 0.3, 0.3}) {
        for (size_t i = 0; i < arrivals.size(); ++i)
            late[i] = arrivals[i].first - (a + b * arrivals[i].second);
        sorted = late;
        const size_t at = size_t(double(sorted.size() - 1) * share);
        std::nth_element(sorted.begin(), sorted.begin() + ptrdiff_t(at), sorted.end());
        early.clear();
        for (size_t i = 0; i < arrivals.size(); ++i)
            if (late[i] <= sorted[at]) early.push_back(arrivals[i]);
        if (early.size() < 3 || early.back().second - early.front().second < 0.5) break;
        double a2 = 0, b2 = 0;
        if (!fitLine(early, &a2, &b2)) break;
        a = a2;
        b = b2;
    }
    if (!(b > 0)) return 1.0;
    const double ratio = 1.0 / b;  // sound seconds per host second
    return std::fabs(ratio - 1.0) <= 0.05 ? ratio : 1.0;
}

void SoundClock::addArrival(uint64_t origin, uint64_t arrival, uint64_t samples,
                            uint32_t sampleRate) {
    std::lock_guard<std::mutex> guard(lock_);
    if (origin != origin_) {
        origin_ = origin;
        arrivals_.clear();
        ratio_ = 1.0;
        fittedAt_ = -1.0;
    }
    if (origin_ == 0 || arrival < origin_) return;
    arrivals_.emplace_back(double(arrival - origin_) / kTicksPerSecond,
                           double(samples) / sampleRate);
    if (arrivals_.size() > kMostArrivals) {
        size_t kept = 0;
        for (size_t i = 0; i < arrivals_.size(); i += 2) arrivals_[kept++] = arrivals_[i];
        arrivals_.resize(kept);
    }
    // Runs of sound come a hundred times a second; a refit four times a second is plenty.
    const double now = arrivals_.back().first;
    if (fittedAt_ >= 0 && now - fittedAt_ < 0.25) return;
    fittedAt_ = now;
    ratio_ = fitting_ ? fitRatio(arrivals_) : 1.0;
}

int64_t SoundClock::soundTime(uint64_t host, uint64_t origin) const {
    std::lock_guard<std::mutex> guard(lock_);
    const int64_t since = int64_t(host - origin);
    if (origin != origin_) return since;
    return int64_t(std::llround(double(since) * ratio_));
}

double SoundClock::ratio() const {
    std::lock_guard<std::mutex> guard(lock_);
    return ratio_;
}

void SoundClock::setFitting(bool on) {
    std::lock_guard<std::mutex> guard(lock_);
    fitting_ = on;
}
