// Real-time recordings through the recording controller, in this process: the test pattern
// camera and the test tone (or the test sound server's microphone), a few seconds each. The
// project folders and movies are judged from their bytes and by ffprobe/ffmpeg.

#include "capture/recording_controller.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <QVideoFrame>
#include <QVideoSink>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/audio_engine.h"
#include "capture/recording_session.h"
#include "platform/audio_backends.h"
#include "platform/camera.h"
#include "platform/camera_frames.h"
#include "platform/devices.h"
#include "recording_support.h"
#include "store/cavstorage.h"
#include "store/encode_job.h"

namespace {

using rectest::fs::exists;

const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new rectest::RecordingEnvironment);

constexpr uint64_t kTicks = kHostTicksPerSecond;
constexpr uint64_t kSlice = kTicks / 2;         // the engine's wait-loop slice
constexpr uint64_t kStoreBuffer = 4096 * 1250;  // 0.512 s
constexpr uint64_t kLiveBuffer = LIVE_BUFFER_FRAMES * 1250;
constexpr uint64_t kSlack = 3 * kTicks / 10;  // a loaded machine's late slice

class Recording : public ::testing::Test {
  protected:
    void SetUp() override {
        media_ = std::make_unique<testsupport::ScratchDir>();
        owner_ = std::make_unique<rectest::TestOwner>(media_->path());
        camera_.selectCamera("test");
        ASSERT_TRUE(camera_.startPreview());
        runCurrentLoopFor(0.25);  // as the Record press waits: the preview shows a picture
    }
    void TearDown() override { camera_.stopPreview(); }

    const std::string& media() const { return media_->path(); }
    AppConfig& config() { return *owner_->getAppConfig(); }

    struct StoreRun {
        bool started = false;   // time zero was set
        bool finished = false;  // threads ended and the store closed
        uint64_t origin = 0, stop = 0;
        std::string project;
        RecordingStats stats;
        std::unique_ptr<ENCODE_CONFIG> job;  // for the encoding job
    };

    // A store-road recording stopped `seconds` after time zero.
    StoreRun recordStore(int32_t mode, const std::string& microphone, double seconds) {
        StoreRun run;
        config().videoMode = mode;
        RecordingController controller(owner_.get(), camera_);
        controller.setMicrophone(microphone);
        controller.record();
        EXPECT_FALSE(controller.liveRoad());
        run.started = rectest::waitFor([&] { return controller.timeZero() != 0; }, 10);
        const uint64_t origin = controller.timeZero();
        if (run.started) {
            const uint64_t end = origin + uint64_t(seconds * double(kTicks));
            rectest::waitFor([&] { return hostTime100ns() >= end; }, seconds + 10);
        }
        controller.stopCapturing(1);
        run.finished = rectest::waitFor([&] { return controller.hasFinished(); }, 30);
        run.origin = controller.timeZero();
        run.stop = controller.stopTime();
        run.project = controller.projectPath();
        run.stats = controller.stats();
        run.job = controller.takeJobRecord();
        return run;
    }

    struct LiveRun {
        // record() came back while the recording ran on a thread of its own.
        bool returnedWhileRecording = false;
        uint64_t origin = 0, stop = 0;
        std::string movie;
        RecordingStats stats;
    };

    // A live-road recording, stopped `seconds` after time zero by
    // a timer, as the capture screen's Stop would be.
    LiveRun recordLive(const std::string& microphone, double seconds) {
        LiveRun run;
        config().videoMode = VIDEO_MODE_ON_THE_FLY;
        RecordingController controller(owner_.get(), camera_);
        controller.setMicrophone(microphone);
        QTimer stopper;
        QObject::connect(&stopper, &QTimer::timeout, [&] {
            const uint64_t origin = controller.timeZero();
            if (origin != 0 && controller.stopTime() == 0 &&
                hostTime100ns() >= origin + uint64_t(seconds * double(kTicks)))
                controller.stopCapturing(1);
        });
        stopper.start(10);
        controller.record();
        run.returnedWhileRecording = !controller.hasFinished();
        EXPECT_TRUE(rectest::waitFor([&] { return controller.hasFinished(); }, seconds + 30));
        stopper.stop();
        EXPECT_TRUE(controller.liveRoad());
        EXPECT_TRUE(controller.threadsDone());
        EXPECT_TRUE(controller.projectPath().empty());
        run.origin = controller.timeZero();
        run.stop = controller.stopTime();
        run.movie = controller.moviePath();
        run.stats = controller.stats();
        return run;
    }

    std::unique_ptr<testsupport::ScratchDir> media_;
    std::unique_ptr<rectest::TestOwner> owner_;
    CameraController camera_;
};

// The stop rule: the sound stored reaches the Stop request, and goes past it by at most the
// sound of one wait-loop slice and one buffer in flight.
void expectStopRule(uint64_t soundTicks, uint64_t origin, uint64_t stop, uint64_t buffer) {
    ASSERT_GT(stop, origin);
    EXPECT_GE(soundTicks, stop - origin) << "the recording ended before the Stop request";
    EXPECT_LE(soundTicks, stop - origin + kSlice + buffer + kSlack)
        << "the recording went on well past the Stop request";
}

// Signed distance of a host time to the nearest whole second, in 100 ns units.
int64_t fromWholeSecond(uint64_t time) {
    return int64_t((time + kTicks / 2) % kTicks) - int64_t(kTicks / 2);
}

// A store-road project of 3 s in each stored mode: info block, pictures stamped from time zero
// that show the test pattern's flash exactly when their stamps say, the tone unamplified in
// audio.dat as long as the stop rule makes it, and one gain history entry.
TEST_F(Recording, StoreRoadProjectInEachMode) {
    struct Case {
        int32_t mode;
        int32_t width, height, frameBytes;
        double minPicturesPerSecond;  // far below the loop's 20 (100 in mode 2) per second
    };
    const Case cases[] = {
        {VIDEO_MODE_MAX_PICTURE, 320, 416, 199680, 8},
        {VIDEO_MODE_320X240, 320, 240, 115200, 20},
        {VIDEO_MODE_240X320, 240, 320, 115200, 8},
    };
    constexpr double kSeconds = 3.0;
    std::vector<std::string> projects;
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        const uint64_t beforeRecord = hostTime100ns();
        const StoreRun run = recordStore(c.mode, "tone", kSeconds);
        ASSERT_TRUE(run.started);
        ASSERT_TRUE(run.finished);
        projects.push_back(run.project);
        EXPECT_GE(run.origin, beforeRecord);
        EXPECT_EQ(run.stats.audioOverruns, 0u);
        EXPECT_EQ(run.stats.droppedFrames, 0u);

        ASSERT_EQ(rectest::fs::path(run.project).parent_path(), rectest::fs::path(media()));
        EXPECT_EQ(rectest::fs::path(run.project).filename().string().rfind("Cam-", 0), 0u);
        CAVStorageInfo info{};
        std::string why;
        ASSERT_TRUE(CAVStorage_ReadInfo(run.project.c_str(), &info, &why)) << why;
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_EQ(info.frameBytes, c.frameBytes);
        EXPECT_EQ(info.sampleRate, 8000);
        EXPECT_EQ(info.channels, 2);

        // Sound: everything taken in, whole buffers, as long as the stop rule makes it.
        const std::vector<int16_t> sound = rectest::readSamples(run.project + "/audio.dat");
        EXPECT_EQ(sound.size(), run.stats.samplesRecorded);
        EXPECT_EQ(sound.size() % 4096, 0u);
        expectStopRule(sound.size() * 1250, run.origin, run.stop, kStoreBuffer);
        // Unamplified although the gain is 2: the tone's own peak of half of full scale.
        const rectest::SoundLevel level = rectest::measure(sound, 0, sound.size());
        EXPECT_GE(level.peak, 15000);
        EXPECT_LE(level.peak, kToneAmplitude);
        // Sample n was taken at time zero + n x 1250: the beeps start at whole seconds.
        // An onset follows 0.3 s of quiet (a beep already sounding at the start is not one).
        constexpr size_t kQuiet = 2400;
        int beeps = 0;
        size_t lastLoud = 0;
        bool heard = false;
        for (size_t i = 0; i < sound.size(); ++i) {
            if (std::abs(int(sound[i])) < 1000) continue;
            if (heard ? i - lastLoud > kQuiet : i >= kQuiet) {
                ++beeps;
                EXPECT_LE(std::abs(fromWholeSecond(run.origin + i * 1250)), 500'000)
                    << "beep at sample " << i;
            }
            lastLoud = i;
            heard = true;
        }
        EXPECT_GE(beeps, int(kSeconds) - 1);

        // The gain as it stood, once, with the first buffer; then the closing pair.
        const std::vector<uint8_t> gain = testsupport::readBytes(run.project + "/audio-gain.dat");
        ASSERT_EQ(gain.size(), 16u);
        EXPECT_EQ(rectest::le32(&gain[0]), uint32_t(config().recordingGain * 1000));
        EXPECT_EQ(rectest::le32(&gain[4]), 8192u);
        EXPECT_EQ(rectest::le32(&gain[8]), 1000u);
        EXPECT_EQ(rectest::le32(&gain[12]), 0x7FFFFFFFu);

        // Pictures: in order of capture, from time zero until the Stop request.
        bool complete = false;
        const auto frames =
            rectest::readStoredFrames(run.project, c.width, c.height, c.frameBytes, &complete);
        EXPECT_TRUE(complete);
        const double seconds = double(run.stop - run.origin) / double(kTicks);
        EXPECT_GE(double(frames.size()), c.minPicturesPerSecond * seconds);
        ASSERT_FALSE(frames.empty());
        EXPECT_GE(frames.front().time, 0);
        EXPECT_LT(frames.front().time, int64_t(kSlice));
        EXPECT_LE(frames.back().time, int64_t(run.stop - run.origin) + 1'000'000);
        EXPECT_GE(frames.back().time, int64_t(run.stop - run.origin) - int64_t(kSlice));
        int flashes = 0, misplaced = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            if (i > 0) {
                EXPECT_GT(frames[i].time, frames[i - 1].time) << i;
            }
            const uint64_t phase = (run.origin + uint64_t(frames[i].time)) % kTicks;
            const bool white = frames[i].lumaMean > 200;
            if (phase >= 600'000 && phase <= 1'100'000) {
                (white ? flashes : misplaced) += 1;
            } else if (phase >= 4'000'000 && phase <= 9'000'000 && white) {
                ++misplaced;
            }
        }
        EXPECT_EQ(misplaced, 0) << "pictures whose stamps disagree with what they show";
        EXPECT_GE(flashes, 1);
    }
    // Recordings in a row, within the same few seconds, each got a project of its own.
    EXPECT_EQ(rectest::filesEndingWith(media(), ".proj").size(), projects.size());
}

// Stop pressed before the audio engine has set up: the request is not lost, the recording ends
// at once with no picture, and the store is closed.
TEST_F(Recording, StopBeforeTheInputRunsEndsTheRecording) {
    config().videoMode = VIDEO_MODE_MAX_PICTURE;
    RecordingController controller(owner_.get(), camera_);
    controller.setMicrophone("tone");
    controller.record();
    controller.stopCapturing(1);
    ASSERT_TRUE(rectest::waitFor([&] { return controller.hasFinished(); }, 15))
        << "the Stop request was lost";
    EXPECT_FALSE(exists(controller.projectPath() + "/video-1.dat")) << "pictures were queued";
    const std::string audio = controller.projectPath() + "/audio.dat";
    EXPECT_LE(exists(audio) ? rectest::fs::file_size(audio) : 0, 8192u);
}

// A microphone that cannot start on the store road: no time zero, so nothing is grabbed, and
// the recording ends by itself, as the live road's does, leaving an empty project and the
// reason; a Stop after it changes nothing.
TEST_F(Recording, StoreRoadWithAMicrophoneThatCannotStart) {
    config().videoMode = VIDEO_MODE_MAX_PICTURE;
    RecordingController controller(owner_.get(), camera_);
    controller.setMicrophone("no_such_microphone");
    controller.record();
    ASSERT_TRUE(rectest::waitFor([&] { return controller.hasFinished(); }, 15))
        << "a recording without its microphone goes on";
    EXPECT_EQ(controller.timeZero(), 0u);
    EXPECT_TRUE(controller.microphoneFailed());
    EXPECT_EQ(controller.problem(), "The microphone could not start: nothing was recorded.");
    controller.stopCapturing(1);
    EXPECT_TRUE(exists(controller.projectPath() + "/info.dat"));
    EXPECT_FALSE(exists(controller.projectPath() + "/video-1.dat"));
    EXPECT_EQ(controller.stats().samplesRecorded, 0u);
}

// Two recordings by one controller, as the application makes them: nothing of the first reaches
// the second. The first fits a microphone clock 1 % fast; the second's microphone cannot start,
// so it has no time zero, no sound and no fit of its own, and must show none of the first's.
TEST_F(Recording, NothingOfOneRecordingReachesTheNext) {
    config().videoMode = VIDEO_MODE_MAX_PICTURE;
    RecordingController controller(owner_.get(), camera_);
    struct Seen {
        uint64_t origin = 0, stop = 0;
        RecordingStats stats;
    };
    const auto record = [&](const char* microphone, double seconds) {
        Seen seen;
        controller.setMicrophone(microphone);
        EXPECT_TRUE(controller.record());
        // Either the sound runs for `seconds` or the microphone has given up.
        if (rectest::waitFor(
                [&] { return controller.timeZero() != 0 || controller.microphoneFailed(); }, 10) &&
            controller.timeZero() != 0) {
            const uint64_t end = controller.timeZero() + uint64_t(seconds * double(kTicks));
            rectest::waitFor([&] { return hostTime100ns() >= end; }, seconds + 10);
        }
        controller.stopCapturing(1);
        EXPECT_TRUE(rectest::waitFor([&] { return controller.hasFinished(); }, 30));
        seen.origin = controller.timeZero();
        seen.stop = controller.stopTime();
        seen.stats = controller.stats();
        return seen;
    };
    const Seen first = record("tone:ppm=10000", 3.0);
    ASSERT_NE(first.origin, 0u);
    EXPECT_GT(first.stats.samplesRecorded, 0u);
    EXPECT_NEAR(first.stats.clockRatio, 1.01, 0.004) << "the first recording fitted no clock";

    const Seen second = record("no_such_microphone", 0);
    EXPECT_TRUE(controller.microphoneFailed());
    EXPECT_EQ(second.origin, 0u);
    EXPECT_GT(second.stop, first.stop);
    EXPECT_EQ(second.stats.samplesRecorded, 0u);
    EXPECT_EQ(second.stats.audioOverruns, 0u);
    EXPECT_EQ(second.stats.droppedFrames, 0u);
    EXPECT_EQ(second.stats.clockRatio, 1.0) << "the first recording's clock fit was kept";
    EXPECT_FALSE(exists(controller.projectPath() + "/video-1.dat"));
}

// Live road: one picture per 1.024 s of sound, placed where its stretch begins and lasting until
// the next, the last to the end of the sound and the movie no longer; stereo sound amplified by
// the gain with its limit, as long as the stop rule makes it.
TEST_F(Recording, LiveRoadMovie) {
    const uint64_t beforeRecord = hostTime100ns();
    const LiveRun run = recordLive("tone", 3.3);
    EXPECT_TRUE(run.returnedWhileRecording);
    ASSERT_FALSE(run.movie.empty());
    ASSERT_TRUE(exists(run.movie));
    EXPECT_EQ(rectest::fs::path(run.movie).parent_path(), rectest::fs::path(media()));
    EXPECT_TRUE(rectest::filesEndingWith(media(), ".proj").empty());
    EXPECT_GE(run.origin, beforeRecord);
    EXPECT_EQ(run.stats.audioOverruns, 0u);

    const uint64_t samples = run.stats.samplesRecorded;
    EXPECT_EQ(samples % LIVE_BUFFER_FRAMES, 0u);
    expectStopRule(samples * 1250, run.origin, run.stop, kLiveBuffer);

    const movietest::Movie probe = movietest::probeMovie(run.movie);
    ASSERT_EQ(probe.status, 0);
    const auto videoStream = probe.stream("video");
    const auto audioStream = probe.stream("audio");
    EXPECT_EQ(movietest::number(videoStream, "width"), 320);
    EXPECT_EQ(movietest::number(videoStream, "height"), 240);
    EXPECT_EQ(movietest::number(audioStream, "channels"), 2);
    EXPECT_EQ(movietest::number(audioStream, "sample_rate"), 8000);

    // One picture per 1.024 s of sound, each where its stretch begins (the first at time zero)
    // and lasting until the next; the last lasts to the end of the sound, and so does the movie.
    const double soundEnd = double(samples) / 8000;
    const auto video = rectest::timedPackets(run.movie, "v:0");
    const size_t stretches = size_t((samples + LIVE_PICTURE_FRAMES - 1) / LIVE_PICTURE_FRAMES);
    ASSERT_GE(stretches, 4u);
    ASSERT_EQ(video.size(), stretches) << "one picture per stretch of sound";
    for (size_t k = 0; k < video.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(video[k].pts, std::floor(double(k) * 20.48) / 20, 1e-6);
        const double end = k + 1 < video.size() ? video[k + 1].pts : std::round(soundEnd * 20) / 20;
        EXPECT_NEAR(video[k].pts + video[k].duration, end, 1e-6);
    }
    EXPECT_LE(movietest::number(probe.format, "duration"), soundEnd + 0.025 + 1e-6);

    double soundSeconds = 0;
    for (const auto& p : rectest::timedPackets(run.movie, "a:0")) soundSeconds += p.duration;
    EXPECT_NEAR(soundSeconds, double(samples) / 8000, 0.3);
    const std::vector<int16_t> stereo = rectest::decodeStereo(run.movie);
    ASSERT_GE(stereo.size(), samples);
    int peak = 0, sideways = 0;
    for (size_t i = 0; i + 1 < stereo.size(); i += 2) {
        peak = std::max(peak, std::abs(int(stereo[i])));
        sideways = std::max(sideways, std::abs(int(stereo[i]) - int(stereo[i + 1])));
    }
    EXPECT_GE(peak, 26000) << "the tone (half of full scale) was not amplified by 2";
    EXPECT_LE(sideways, 300) << "left and right differ";
}

// Live road with a microphone that cannot start: the movie opened for the recording is closed
// and removed; the encoder is free for the next recording.
TEST_F(Recording, LiveRoadWithAMicrophoneThatCannotStartLeavesNoMovie) {
    const LiveRun failed = recordLive("no_such_microphone", 1.0);
    EXPECT_TRUE(failed.movie.empty());
    EXPECT_EQ(failed.origin, 0u);
    EXPECT_TRUE(rectest::filesEndingWith(media(), ".mp4").empty());

    const LiveRun next = recordLive("tone", 1.2);
    ASSERT_FALSE(next.movie.empty());
    EXPECT_EQ(rectest::filesEndingWith(media(), ".mp4").size(), 1u);
    EXPECT_GE(rectest::timedPackets(next.movie, "v:0").size(), 1u);
}

// The microphone of the test sound server (its default source, a 440 Hz sine at half of full
// scale) through the Qt backend: the sine lands in audio.dat at its level and pitch, as long as
// the stop rule makes it.
TEST_F(Recording, StoreRoadFromTheTestServerMicrophone) {
    if (!rectest::testSoundServerRunning())
        GTEST_SKIP() << "no test sound server (scripts/test-audio-server start, then source "
                        "build/test-audio-server.env)";
    const DeviceChoice microphone = resolveMicrophone("auto");
    ASSERT_EQ(microphone.id, "kestrel_mic");
    const StoreRun run = recordStore(VIDEO_MODE_MAX_PICTURE, microphone.id, 3.0);
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.stats.audioOverruns, 0u);

    const std::vector<int16_t> sound = rectest::readSamples(run.project + "/audio.dat");
    EXPECT_EQ(sound.size(), run.stats.samplesRecorded);
    expectStopRule(sound.size() * 1250, run.origin, run.stop, kStoreBuffer + kSlice);
    ASSERT_GE(sound.size(), 8192u);
    const rectest::SoundLevel whole = rectest::measure(sound, 0, sound.size());
    EXPECT_NEAR(whole.rms, 16384 / std::sqrt(2.0), 16384 * 0.05);
    EXPECT_NEAR(whole.peak, 16384, 16384 * 0.03);
    EXPECT_NEAR(whole.frequency, 440, 10);
    for (size_t at = 0; at + 2000 <= sound.size(); at += 2000) {
        const rectest::SoundLevel part = rectest::measure(sound, at, at + 2000);
        EXPECT_GT(part.rms, 16384 / std::sqrt(2.0) * 0.8) << "a quiet stretch at sample " << at;
    }
    bool complete = false;
    EXPECT_FALSE(rectest::readStoredFrames(run.project, 320, 416, 199680, &complete).empty());
}

// A camera of 640 x 480 YUYV frames, each carrying its number in eight black or white blocks,
// shown on a sink from a thread of its own. Frame k is taken `offset(k)` after the first, with
// its start time on the camera's clock counted from the first frame, as Qt's camera gives them.
// Frames come in order but late, none to 80 ms (every sixth at once), and at least 40 ms
// apart, as a busy machine hands them over.
class NumberedCamera {
  public:
    static constexpr int kWidth = 640, kHeight = 480;
    static constexpr int kBits = 8;

    // Block `bit` of a frame: two rows of four, inside what the 320 x 240 capture rectangle
    // takes from the preview.
    static QRect block(int bit) {
        return QRect(190 + (bit % 4) * 70, 130 + (bit / 4) * 100, 50, 70);
    }

    NumberedCamera(QVideoSink* sink, std::function<uint64_t(int)> offset)
        : thread_([this, sink, offset] {
              constexpr uint64_t kMs = 10'000;
              constexpr uint64_t kLateness[6] = {0,        20 * kMs, 40 * kMs,
                                                 60 * kMs, 80 * kMs, 40 * kMs};
              const uint64_t first = hostTime100ns();
              uint64_t arrival = 0;
              for (int k = 0; k < (1 << kBits) && !stop_; ++k) {
                  const uint64_t taken = first + offset(k);
                  arrival = std::max(taken + kLateness[k % 6], arrival + 40 * kMs);
                  QVideoFrame frame = numbered(k);
                  frame.setStartTime(int64_t(taken - first) / 10);
                  sleepUntilHostTime100ns(arrival);
                  {
                      std::lock_guard<std::mutex> guard(lock_);
                      taken_.push_back(taken);
                      came_.push_back(hostTime100ns());
                  }
                  sink->setVideoFrame(frame);
              }
          }) {}
    ~NumberedCamera() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // When each frame was taken, and when it came, by its number.
    std::vector<uint64_t> taken() const {
        std::lock_guard<std::mutex> guard(lock_);
        return taken_;
    }
    std::vector<uint64_t> came() const {
        std::lock_guard<std::mutex> guard(lock_);
        return came_;
    }

  private:
    static QVideoFrame numbered(int k) {
        QVideoFrame frame(
            QVideoFrameFormat(QSize(kWidth, kHeight), QVideoFrameFormat::Format_YUYV));
        frame.map(QVideoFrame::WriteOnly);
        uint8_t* bits = frame.bits(0);
        const int stride = frame.bytesPerLine(0);
        std::fill(bits, bits + size_t(stride) * kHeight, uint8_t(128));  // grey: Y and U, V
        for (int bit = 0; bit < kBits; ++bit) {
            const QRect b = block(bit);
            const uint8_t luma = (k >> bit) & 1 ? 235 : 16;
            for (int y = b.top(); y <= b.bottom(); ++y)
                for (int x = b.left(); x <= b.right(); ++x) bits[y * stride + 2 * x] = luma;
        }
        frame.unmap();
        return frame;
    }

    mutable std::mutex lock_;
    std::vector<uint64_t> taken_, came_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The number a movie picture of the 320 x 240 capture rectangle shows; -1 when a block is
// neither clearly black nor clearly white.
int pictureNumber(const std::vector<uint8_t>& grey) {
    // The frame fills the preview's height: scaled by 460 / 480, its sides cropped equally.
    const double scale = double(PreviewImage::kHeight) / NumberedCamera::kHeight;
    const double x0 = (NumberedCamera::kWidth - PreviewImage::kWidth / scale) / 2;
    const CaptureRect rect = cameraRectForVideoMode(VIDEO_MODE_320X240);
    int number = 0;
    for (int bit = 0; bit < NumberedCamera::kBits; ++bit) {
        const QPointF centre = QRectF(NumberedCamera::block(bit)).center();
        const int x = int((centre.x() - x0) * scale - rect.x);
        const int y = int(centre.y() * scale - rect.y);
        const int luma = grey[size_t(y) * 320 + size_t(x)];
        if (luma > 170) {
            number |= 1 << bit;
        } else if (luma > 85) {
            return -1;
        }
    }
    return number;
}

// A camera's own frames through the receiver the Qt camera uses, recorded on the store road
// and encoded: every movie picture stands within one picture period of when the camera took
// it, and in order, until the sound ends. At 15 a second every frame taken from time zero to
// that end is in the movie, after the one shown at time zero; taken irregularly, a frame is
// left out only when no period within one period of it is free.
TEST_F(Recording, StoreRoadPicturesStandWhereTheCameraTookThem) {
    camera_.stopPreview();  // the camera is the test's own
    struct Case {
        const char* name;
        std::function<uint64_t(int)> offset;  // of frame k from the first, 100 ns units
        bool everyPicture;
    };
    const Case cases[] = {
        {"15 a second", [](int k) { return uint64_t(k) * kTicks / 15; }, true},
        {"gaps of 30 to 120 ms",
         [](int k) {
             uint64_t offset = 0;
             for (int i = 1; i <= k; ++i) offset += uint64_t(30 + i * 37 % 91) * 10'000;
             return offset;
         },
         false},
    };
    // One picture period, and a little for the sound clock's fit and for the quickest frames
    // of a busy machine coming late too.
    constexpr double kLimit = 1.0 / 20 + 0.005;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVideoSink sink;
        // As the capture screen does: the camera draws the preview only while it is watched.
        const PreviewWatch watch(camera_.preview());
        CameraFrameReceiver receiver(camera_.preview(), camera_.feed());
        receiver.attach(&sink);
        const uint64_t before = camera_.preview().generation();
        NumberedCamera camera(&sink, c.offset);
        ASSERT_TRUE(rectest::waitFor([&] { return camera_.preview().generation() > before; }, 10));
        StoreRun run = recordStore(VIDEO_MODE_320X240, "tone", 3.0);
        camera.stop();
        ASSERT_TRUE(run.started);
        ASSERT_TRUE(run.finished);
        ASSERT_TRUE(run.job);
        EncodeJob encoding(std::move(run.job));
        const EncodeJobResult job = EncodeThreadProc(encoding);
        ASSERT_EQ(job.outcome, Outcome::Completed) << job.problem;

        const std::vector<uint64_t> taken = camera.taken();
        const auto packets = rectest::timedPackets(job.kept, "v:0");
        const auto pictures = rectest::decodeGrey(job.kept, 320, 240);
        ASSERT_EQ(pictures.size(), packets.size());
        ASSERT_FALSE(pictures.empty());
        std::vector<int> shown;
        for (size_t i = 0; i < pictures.size(); ++i) {
            const int number = pictureNumber(pictures[i]);
            ASSERT_GE(number, 0) << "picture " << i << " shows no number";
            ASSERT_LT(size_t(number), taken.size());
            if (!shown.empty()) {
                EXPECT_GT(number, shown.back()) << "picture " << i;
            }
            shown.push_back(number);
            // One taken before the recording began is what the movie starts with.
            const double when =
                std::max(0.0, (double(taken[size_t(number)]) - double(run.origin)) / kTicks);
            EXPECT_NEAR(packets[i].pts, when, kLimit) << "picture " << i << ", frame " << number;
        }
        // Frames that belong to the recording: the last taken before time zero (shown at
        // time zero), then all taken until the sound ends, which is at or after the Stop press.
        // One taken within a few milliseconds of that end may fall either side of it on the
        // fitted sound clock.
        const uint64_t soundEnd = run.origin + run.stats.samplesRecorded * 1250;
        constexpr uint64_t kEdge = 50'000;  // 5 ms
        EXPECT_GE(soundEnd + kEdge, run.stop);
        std::vector<size_t> recorded;
        for (size_t k = 0; k < taken.size(); ++k) {
            if (taken[k] + kEdge >= soundEnd) break;
            if (taken[k] < run.origin && !recorded.empty()) recorded.clear();
            recorded.push_back(k);
        }
        ASSERT_FALSE(recorded.empty());
        EXPECT_EQ(shown.front(), int(recorded.front())) << "the picture at time zero";
        const size_t edge = recorded.back() + 1;
        const bool edgeKept = edge < taken.size() && taken[edge] < soundEnd + kEdge;
        EXPECT_TRUE(shown.back() == int(recorded.back()) || (edgeKept && shown.back() == int(edge)))
            << "the movie ends with frame " << shown.back() << ", the sound after frame "
            << recorded.back();
        std::vector<int64_t> periods;  // where the movie shows its pictures
        for (const auto& packet : packets) periods.push_back(std::llround(packet.pts * 20));
        for (size_t k : recorded) {
            if (std::find(shown.begin(), shown.end(), int(k)) != shown.end()) continue;
            EXPECT_FALSE(c.everyPicture) << "frame " << k << " is missing";
            // Left out only when every period within one period of it shows another picture.
            const double at = std::max(0.0, (double(taken[k]) - double(run.origin)) / kTicks);
            for (int64_t p = int64_t(std::ceil(at * 20 - 1)); p <= int64_t(at * 20 + 1); ++p)
                EXPECT_NE(std::find(periods.begin(), periods.end(), p), periods.end())
                    << "frame " << k << " is missing while period " << p << " is free";
        }
    }
}

}  // namespace
