#include "store/encode_job.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "config/disk_space.h"
#include "config/encode_config.h"
#include "config/log.h"
#include "config/owner.h"
#include "config/shared_state.h"
#include "encoder/encoder.h"
#include "encoder/movie_check.h"
#include "store/cavstorage.h"

namespace {

constexpr int32_t kSoundStepBytes = 4096;
constexpr int64_t kTimePerSoundByte = 625;  // 100 ns units: 16000 bytes per second
constexpr double kBytesPerSecond = 16000.0;
// A capture time this far beyond both its predecessor and the end of the sound, or this far
// before the start, cannot be a real one.
constexpr int64_t kDamagedTimeSlack = 100000000;  // 10 s

std::mutex g_lock;  // guards the observer
EncodeSubmissionObserver g_observer;

EncodeJobResult finish(EncodeJobResult result, std::chrono::steady_clock::time_point start) {
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    encodeJobRunning = false;
    curProgress = 101;
    return result;
}

// Hands one submission to the encoder and to the observer, if any.
class Submitter {
  public:
    Submitter() {
        std::lock_guard<std::mutex> guard(g_lock);
        observer_ = g_observer;
    }
    void picture(const uint8_t* picture, int64_t pts, int32_t frameCount, int32_t w, int32_t h) {
        proc_2(picture, pts, frameCount, w, h, nullptr, 0);
        if (observer_) observer_(picture, pts, frameCount, w, h, nullptr, 0);
    }
    void sound(const int16_t* samples, int32_t bytes) {
        proc_2(nullptr, 0, 0, 0, 0, samples, bytes);
        if (observer_) observer_(nullptr, 0, 0, 0, 0, samples, bytes);
    }

  private:
    EncodeSubmissionObserver observer_;
};

// A stored picture with its capture time relative to this run's time zero.
struct HeldPicture {
    std::vector<uint8_t> pixels;
    int64_t time = 0;
};

}  // namespace

void EncodeJob_SetObserver(EncodeSubmissionObserver observer) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_observer = std::move(observer);
}

void EncodeJob_RemoveStaleMovies(const std::string& mediaDirectory) {
    DIR* dir = opendir(mediaDirectory.c_str());
    if (!dir) return;
    const std::string suffix = std::string(".mp4") + kPartialMovieSuffix;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() <= suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string path = mediaDirectory + "/" + name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        // A job writing its movie holds it locked.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
        ::close(fd);
    }
    closedir(dir);
}

EncodeJobResult EncodeThreadProc(ENCODE_CONFIG* jobRecord) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<ENCODE_CONFIG> job(jobRecord);
    EncodeJobResult result;
    encodeJobRunning = true;

    AppConfig* config = job->owner->getAppConfig();
    const std::string mediaDir = job->owner->mediaDirectoryPath();
    EncodeJob_RemoveStaleMovies(mediaDir);
    const int32_t frameBytes = int32_t(float(job->width * job->height) * VIDEO_BPP);
    CAVStorage* store = CAVStorage_Init(job->projectPath, job->width, job->height, frameBytes, 8000,
                                        job->audioChannels, 1, job->fromBeginning);
    if (!store) {
        // The store has said why; the folder stays as it is and no movie is started.
        result.outcome = EncodeJobOutcome::Refused;
        result.reason = CAVStorage_LastRefusal();
        return finish(result, start);
    }
    CAVStorage_LoadGain(store);
    store->gainMilli = uint32_t(config->recordingGain * 1000.0f);

    // Pictures are encoded at the size they were stored with, whatever mode is current now.
    const int32_t width = store->info.width;
    const int32_t height = store->info.height;
    const int32_t pictureBytes = store->info.frameBytes;

    std::vector<int16_t> sound(kSoundStepBytes / 2);
    std::vector<int16_t> stereo(kSoundStepBytes);
    HeldPicture pictures[2];
    pictures[0].pixels.resize(size_t(pictureBytes));
    pictures[1].pixels.resize(size_t(pictureBytes));

    // Ending without a movie: the folder exactly as it was, and the reason said.
    auto endUnchanged = [&](EncodeJobOutcome outcome, const std::string& reason) {
        logLine(LogLevel::Error, "jobs", "Cannot encode %s: %s", job->projectPath, reason.c_str());
        CAVStorage_DeinitUnchanged(store);
        result.outcome = outcome;
        result.reason = reason;
        result.moviePath[0] = '\0';
        job.reset();
        return finish(result, start);
    };

    // A movie that the disk cannot take would fail midway: it is not started. Its size is about
    // what its bit rates give for the sound left, with room to spare.
    {
        const double seconds =
            double(std::max(0, store->audioTotal - store->info.audioReadPos)) / kBytesPerSecond;
        const int64_t kbps =
            int64_t(videoKbpsForQuality(config->imageQuality)) + std::max(0, job->audioBitrate);
        const int64_t expected = int64_t(seconds * double(kbps) * 1000.0 / 8.0 * 1.25) + (1 << 20);
        const int64_t free = freeDiskBytes(mediaDir);
        if (free >= 0 && free < expected) {
            return endUnchanged(EncodeJobOutcome::Refused,
                                "there is not enough room on the disk for the movie (" +
                                    describeBytes(expected) + " needed, " + describeBytes(free) +
                                    " free)");
        }
    }

    // The movie is written under a temporary name, taken exclusively and held locked while it
    // is written, and gets its own name only once it has been read back complete.
    int partFd = -1;
    const std::string moviePath =
        createUniqueFile(mediaDir.c_str(), "mp4", kPartialMovieSuffix, &partFd);
    if (moviePath.empty()) {
        return endUnchanged(EncodeJobOutcome::Failed, "no movie can be created in " + mediaDir +
                                                          " (" + std::strerror(errno) + ")");
    }
    const std::string partPath = moviePath + kPartialMovieSuffix;
    ::flock(partFd, LOCK_EX | LOCK_NB);
    auto dropMovie = [&] {
        ::unlink(partPath.c_str());
        ::close(partFd);
    };
    EncoderSettings settings{};
    settings.frameRateIndex = fr_index;
    settings.audioChannels = job->audioChannels;
    EncoderTarget target{};
    std::snprintf(target.fileName, sizeof target.fileName, "%s", partPath.c_str());
    target.frameWidth = width;
    target.frameHeight = height;
    target.hasVideo = 1;
    target.hasAudio = 1;
    if (partPath.size() >= sizeof target.fileName ||
        proc_1(&settings, &target, 8000, 1, videoKbpsForQuality(config->imageQuality),
               job->audioBitrate, 0, 1) < 0) {
        Encoder_Close(0);
        dropMovie();
        return endUnchanged(EncodeJobOutcome::Failed,
                            "the movie " + moviePath + " could not be created");
    }

    const int64_t P = int64_t(10000000.0 / my_out_fr[fr_index]);
    curProgress = 0;
    Submitter submit;

    // A resumed movie starts at the resume point: its pictures are timed from there.
    const int64_t origin = int64_t(store->info.audioReadPos) * kTimePerSoundByte;
    const int64_t storedSoundEnd = int64_t(store->audioTotal) * kTimePerSoundByte;
    int64_t lastCaptured = INT64_MIN;
    int held = 0;  // index of the picture read but not yet submitted
    // Reads the next stored picture whose capture time can be right; one that goes back in
    // time or leaps far ahead was damaged on disk and is left out, not the ones after it.
    auto readPicture = [&](HeldPicture& p) {
        for (;;) {
            int64_t captured = 0;
            if (CAVStorage_GetVideoData(store, &captured, p.pixels.data()) != pictureBytes)
                return false;  // the end, or a record cut short by a crash
            const int64_t ahead = std::max(storedSoundEnd, lastCaptured);
            if ((lastCaptured != INT64_MIN && captured < lastCaptured) ||
                captured < -kDamagedTimeSlack || captured - ahead > kDamagedTimeSlack) {
                ++result.damagedPictures;
                continue;
            }
            lastCaptured = captured;
            p.time = std::max<int64_t>(0, captured - origin);
            return true;
        }
    };
    bool havePicture = readPicture(pictures[held]);
    int64_t emitted = 0;
    int64_t lastPts = -1;          // the last submitted picture's place, in picture periods
    int64_t samplesSubmitted = 0;  // mono samples handed over
    // Where a picture taken at `time` is shown: the period it was taken in. When an earlier
    // picture holds that period already, the next period, provided it would otherwise show
    // nothing new (the next picture, taken at `until`, belongs to a later one); else it is
    // left to the encoder, which keeps the first of a period. Pictures taken unevenly (a
    // 30-a-second camera seen 20 times a second gives pairs 33 ms apart) so still fill every
    // period, each shown at most one period after it was taken.
    auto placeOf = [&](int64_t time, int64_t until) {
        const int64_t own = time / P;
        return own <= lastPts && until / P > lastPts + 1 ? lastPts + 1 : own;
    };
    // `until` is the successor's capture time; the duration counts from the emitted time.
    auto submitHeld = [&](int64_t until) {
        const HeldPicture& p = pictures[held];
        const int32_t frameCount = int32_t(std::max<int64_t>(1, (until - emitted) / P));
        const int64_t pts = placeOf(p.time, until);
        submit.picture(p.pixels.data(), pts, frameCount, width, height);
        lastPts = std::max(lastPts, pts);
        emitted += int64_t(frameCount) * P;
    };
    // The last picture has no successor: it lasts from where it is shown to `end`. Counting
    // from the emitted time instead would stop short whenever pictures came faster than one a
    // period, since each of them adds a whole period to it.
    auto submitLast = [&](int64_t end) {
        const HeldPicture& p = pictures[held];
        const int64_t pts = placeOf(p.time, end);
        const int32_t frameCount = int32_t(std::max<int64_t>(1, (end - pts * P) / P));
        submit.picture(p.pixels.data(), pts, frameCount, width, height);
        lastPts = std::max(lastPts, pts);
    };
    // Submits the held picture with its successor's timing and makes the successor held.
    // False when there is no successor.
    auto advance = [&]() {
        HeldPicture& next = pictures[held ^ 1];
        if (!readPicture(next)) return false;
        submitHeld(next.time);
        held ^= 1;
        return true;
    };

    int64_t soundPos = store->info.audioReadPos;
    bool picturesLeft = havePicture;
    bool stopped = false;
    for (;;) {
        // A stop with no sound left changes nothing: only the last pictures remain.
        if (encodeExit && store->info.audioReadPos < store->audioTotal) {
            stopped = true;
            break;
        }
        const int32_t got = CAVStorage_GetAudioData(store, sound.data(), kSoundStepBytes);
        if (got <= 0) break;
        soundPos += got;
        if (store->audioTotal >= 1) curProgress = int(soundPos * 100 / store->audioTotal);

        // An odd byte (a recording cut inside a sample) is no sample: only whole ones go on.
        const int32_t samples = got / 2;
        if (samples > 0 && job->audioChannels == 2) {
            for (int32_t i = 0; i < samples; ++i) stereo[2 * i] = stereo[2 * i + 1] = sound[i];
            submit.sound(stereo.data(), samples * 4);
        } else if (samples > 0 && job->audioChannels == 1) {
            submit.sound(sound.data(), samples * 2);
        }
        samplesSubmitted += samples;

        // Pictures keep up with the sound: all captured up to its end, and one beyond.
        const int64_t soundEnd = soundPos * kTimePerSoundByte - origin;
        while (picturesLeft) {
            const int64_t submittedTime = pictures[held].time;
            if (!advance()) {
                picturesLeft = false;
                break;
            }
            if (submittedTime > soundEnd) break;
        }
    }
    // The sound stops short of its end only when it could not be read: that is no end.
    const bool soundUnread = !stopped && store->info.audioReadPos < store->audioTotal;

    // Nothing stored is left out: pictures beyond the end of the sound follow it, and the last
    // picture lasts until the sound ends.
    if (!stopped)
        while (picturesLeft && advance()) {
        }
    if (havePicture) submitLast(soundPos * kTimePerSoundByte - origin);

    const bool written = Encoder_Close(1) >= 0;
    std::string why;
    bool complete = written;
    if (!written) {
        why = "the movie could not be written completely (is the disk full?)";
    } else if (soundUnread) {
        complete = false;
        why = "audio.dat could not be read to its end";
    } else if (havePicture || samplesSubmitted > 0) {
        MovieExpectation expected;
        expected.picturePeriod = double(P) / 1e7;
        if (havePicture) expected.videoSeconds = double((lastPts + 1) * P) / 1e7;
        if (samplesSubmitted > 0) expected.audioSeconds = double(samplesSubmitted) / 8000.0;
        complete = Encoder_VerifyMovie(partPath.c_str(), expected, &why);
    }
    std::string finalPath;
    if (complete) {
        finalPath = publishUniqueFile(partPath, moviePath, mediaDir.c_str(), "mp4");
        if (finalPath.empty()) {
            complete = false;
            why =
                std::string("the movie could not be given its name (") + std::strerror(errno) + ")";
        }
    }
    if (!complete) {
        // No movie that could be mistaken for a finished one, and the folder with the resume
        // point it had: nothing of the recording is lost.
        dropMovie();
        return endUnchanged(EncodeJobOutcome::Failed, why);
    }
    ::close(partFd);
    std::snprintf(result.moviePath, sizeof result.moviePath, "%s", finalPath.c_str());
    if (result.damagedPictures > 0)
        logLine(LogLevel::Warning, "jobs",
                "%d pictures of %s had impossible capture times and were left out",
                result.damagedPictures, job->projectPath);
    if (stopped) {
        CAVStorage_Deinit(store);  // writes the resume point
        result.outcome = EncodeJobOutcome::Stopped;
    } else {
        CAVStorage_ClearFile(store);
        CAVStorage_Deinit(store);
        result.outcome = EncodeJobOutcome::Completed;
    }
    job.reset();
    return finish(result, start);
}
