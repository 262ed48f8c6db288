#include "store/encode_job.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "config/encode_config.h"
#include "config/owner.h"
#include "config/shared_state.h"
#include "encoder/encoder.h"
#include "store/cavstorage.h"

namespace {

constexpr int32_t kSoundStepBytes = 4096;
constexpr int64_t kTimePerSoundByte = 625;  // 100 ns units: 16000 bytes per second

std::mutex g_lock;  // guards the observer and the last result
EncodeSubmissionObserver g_observer;
EncodeJobResult g_lastResult;

void finish(const EncodeJobResult& result) {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_lastResult = result;
    }
    bAudioThread = false;
    curProgress = 101;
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

EncodeJobResult EncodeJob_LastResult() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_lastResult;
}

void EncodeThreadProc(ENCODE_CONFIG* jobRecord) {
    std::unique_ptr<ENCODE_CONFIG> job(jobRecord);
    EncodeJobResult result;
    bAudioThread = true;

    AppConfig* config = job->owner->getAppConfig();
    const int32_t frameBytes = int32_t(float(job->width * job->height) * VIDEO_BPP);
    CAVStorage* store = CAVStorage_Init(job->projectPath, job->width, job->height, frameBytes, 8000,
                                        job->audioChannels, 1, job->fromBeginning);
    if (!store) {
        // The store has said why; the folder stays as it is and no movie is started.
        result.outcome = EncodeJobOutcome::Refused;
        finish(result);
        return;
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

    const std::string moviePath = findUniquePath(job->owner->mediaDirectoryPath().c_str(), "mp4");
    std::snprintf(result.moviePath, sizeof result.moviePath, "%s", moviePath.c_str());
    EncoderSettings settings{};
    settings.frameRateIndex = fr_index;
    settings.audioChannels = job->audioChannels;
    EncoderTarget target{};
    std::snprintf(target.fileName, sizeof target.fileName, "%s", moviePath.c_str());
    target.frameWidth = width;
    target.frameHeight = height;
    target.hasVideo = 1;
    target.hasAudio = 1;
    if (proc_1(&settings, &target, 8000, 1, videoKbpsForQuality(config->imageQuality),
               job->audioBitrate, 0, 1) < 0) {
        // Without a movie to write into, the recording must stay where it is.
        std::printf("Cannot encode %s: the movie %s could not be created\n", job->projectPath,
                    moviePath.c_str());
        Encoder_Close(0);
        std::remove(moviePath.c_str());
        // Closing a store with sound left writes info.dat; nothing was encoded, so the folder's
        // own resume point (or its lack of info.dat) must stay as it is.
        store->info.audioReadPos = store->audioTotal;
        CAVStorage_Deinit(store);
        result.outcome = EncodeJobOutcome::Failed;
        finish(result);
        return;
    }

    const int64_t P = int64_t(10000000.0 / my_out_fr[fr_index]);
    curProgress = 0;
    Submitter submit;

    // A resumed movie starts at the resume point: its pictures are timed from there.
    const int64_t origin = int64_t(store->info.audioReadPos) * kTimePerSoundByte;
    int held = 0;  // index of the picture read but not yet submitted
    auto readPicture = [&](HeldPicture& p) {
        int64_t captured = 0;
        if (CAVStorage_GetVideoData(store, &captured, p.pixels.data()) != pictureBytes)
            return false;  // the end, or a record cut short by a crash
        p.time = std::max<int64_t>(0, captured - origin);
        return true;
    };
    bool havePicture = readPicture(pictures[held]);
    int64_t emitted = 0;
    // `until` is the successor's capture time; the duration counts from the emitted time.
    auto submitHeld = [&](int64_t until) {
        const HeldPicture& p = pictures[held];
        const int32_t frameCount = int32_t(std::max<int64_t>(1, (until - emitted) / P));
        submit.picture(p.pixels.data(), p.time / P, frameCount, width, height);
        emitted += int64_t(frameCount) * P;
    };
    // The last picture has no successor: it lasts from where it is shown to `end`. Counting
    // from the emitted time instead would stop short whenever pictures came faster than one a
    // period, since each of them adds a whole period to it.
    auto submitLast = [&](int64_t end) {
        const HeldPicture& p = pictures[held];
        const int64_t pts = p.time / P;
        const int32_t frameCount = int32_t(std::max<int64_t>(1, (end - pts * P) / P));
        submit.picture(p.pixels.data(), pts, frameCount, width, height);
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

    // Nothing stored is left out: pictures beyond the end of the sound follow it, and the last
    // picture lasts until the sound ends.
    if (!stopped)
        while (picturesLeft && advance()) {
        }
    if (havePicture) submitLast(soundPos * kTimePerSoundByte - origin);

    const bool written = Encoder_Close(1) >= 0;
    if (stopped) {
        CAVStorage_Deinit(store);  // writes the resume point
        result.outcome = EncodeJobOutcome::Stopped;
    } else if (!written) {
        // A cut movie (a full disk) is no movie: the recording stays as it was.
        std::printf("Cannot finish the movie %s; %s is kept\n", moviePath.c_str(),
                    job->projectPath);
        std::remove(moviePath.c_str());
        store->info.audioReadPos = store->audioTotal;
        CAVStorage_Deinit(store);
        result.outcome = EncodeJobOutcome::Failed;
    } else {
        CAVStorage_ClearFile(store);
        CAVStorage_Deinit(store);
        result.outcome = EncodeJobOutcome::Completed;
    }
    job.reset();
    finish(result);
}
