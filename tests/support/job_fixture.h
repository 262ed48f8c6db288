#pragma once
// Project folders written through the store the way a recording writes them, a stand-in owner
// whose media directory is a scratch folder, and a recorder of every submission the job makes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include "tests/support/fixed_owner.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/app_config.h"
#include "config/encode_config.h"
#include "config/owner.h"
#include "store/cavstorage.h"
#include "store/encode_job.h"
#include "tests/support/movie_sync.h"
#include "tests/support/movie_test_util.h"
#include "tests/support/scratch.h"

namespace jobtest {

constexpr int32_t kWidth = 16;
constexpr int32_t kHeight = 16;
constexpr int64_t kPeriod = 500000;     // one picture at 20 frames per second, 100 ns units
constexpr int64_t kSecond = 10000000;   // 100 ns units
constexpr int32_t kStepBytes = 4096;    // the job's sound step
constexpr int32_t kBufferBytes = 8192;  // a recording's sound buffer
constexpr int32_t kBytesPerSecond = 16000;

inline int32_t pictureBytes(int32_t w, int32_t h) {
    return int32_t(float(w * h) * VIDEO_BPP);
}

// Mid-grey picture whose first two luma bytes carry its number, so a submission can be traced
// back to the stored picture it came from.
inline std::vector<uint8_t> numberedPicture(int32_t w, int32_t h, int number) {
    std::vector<uint8_t> p(size_t(pictureBytes(w, h)), 128);
    p[0] = uint8_t(number & 0xff);
    p[1] = uint8_t((number >> 8) & 0xff);
    return p;
}
inline int pictureNumber(const uint8_t* p) {
    return p[0] | (p[1] << 8);
}

// Mono samples whose values show where in the recording they came from: quiet, no two steps
// alike.
inline std::vector<int16_t> markedSound(size_t samples) {
    std::vector<int16_t> s(samples);
    for (size_t i = 0; i < samples; ++i) s[i] = int16_t(int(i % 997) - 498);
    return s;
}

inline std::vector<int64_t> regularTimes(int count, int64_t interval, int64_t first = 0) {
    std::vector<int64_t> t;
    for (int i = 0; i < count; ++i) t.push_back(first + int64_t(i) * interval);
    return t;
}

struct ProjectContent {
    int32_t width = kWidth;
    int32_t height = kHeight;
    std::vector<int64_t> times;  // capture times of the pictures, in order
    std::vector<int16_t> sound;  // mono samples
    uint32_t gainMilli = 2000;   // gain while recording; stored, not applied
    bool saveGain = true;        // false: no audio-gain.dat, like a recording cut off
    // Paints picture `index` (0-based); numbered pictures when empty.
    std::function<std::vector<uint8_t>(int index, int64_t time)> paint;
};

// Writes the folder through the store: sound in 8192-byte buffers, pictures as the store thread
// writes them, then the gain history and the close. False when the store refused something.
inline bool writeProject(const std::string& path, const ProjectContent& content) {
    const int32_t bytes = pictureBytes(content.width, content.height);
    CAVStorage* s =
        CAVStorage_Init(path.c_str(), content.width, content.height, bytes, 8000, 2, 0, 0);
    if (!s) return false;
    bool ok = true;
    const auto* sound = reinterpret_cast<const uint8_t*>(content.sound.data());
    const size_t soundBytes = content.sound.size() * 2;
    for (size_t at = 0; at < soundBytes; at += kBufferBytes) {
        const int32_t n = int32_t(std::min<size_t>(kBufferBytes, soundBytes - at));
        ok = ok && CAVStorage_PutAudioData(s, sound + at, n, content.gainMilli) == n;
    }
    for (size_t i = 0; i < content.times.size(); ++i) {
        const std::vector<uint8_t> p = content.paint
                                           ? content.paint(int(i), content.times[i])
                                           : numberedPicture(content.width, content.height, int(i));
        ok = ok && CAVStorage_WriteVideoData(s, content.times[i], bytes, p.data()) == bytes;
    }
    if (content.saveGain) CAVStorage_SaveGain(s);
    CAVStorage_Deinit(s);
    return ok;
}

// The owner the job asks for settings and for where movies go.
class TestOwner : public FixedOwner {
  public:
    explicit TestOwner(std::string media) : FixedOwner(std::move(media)) {
        config.recordingGain = 1.0f;  // sound reaches the encoder as stored unless a test says
    }
};

struct Submission {
    bool isPicture = false;
    int64_t pts = 0;
    int32_t frameCount = 0;
    int32_t width = 0;
    int32_t height = 0;
    int number = -1;               // the stored picture's number
    std::vector<uint8_t> picture;  // the picture bytes
    std::vector<int16_t> samples;  // the sound as handed over (stereo: interleaved)
    int progress = -1;             // the job's progress when the submission was seen
    bool running = false;          // whether the job said it ran when the submission was seen
};

// Records every submission of the jobs that JobTest runs while it lives; of two at once, the
// newer.
class Recorder {
  public:
    // Called after each submission was recorded, with all submissions so far and the job that
    // made them (on its thread).
    std::function<void(const std::vector<Submission>&, EncodeJob&)> onSubmit;

    Recorder() : outer_(watching().exchange(this)) {}
    ~Recorder() { watching() = outer_; }
    // What a job's listener hands its submissions to: the recorder that lives when they come.
    static void see(EncodeJob& job, const uint8_t* picture, int64_t pts, int32_t frameCount,
                    int32_t w, int32_t h, const int16_t* samples, int32_t sampleBytes) {
        if (Recorder* r = watching().load())
            r->record(job, picture, pts, frameCount, w, h, samples, sampleBytes);
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    std::vector<Submission> all() {
        std::lock_guard<std::mutex> lock(mutex_);
        return all_;
    }
    std::vector<Submission> pictures() {
        std::vector<Submission> p;
        for (const Submission& s : all())
            if (s.isPicture) p.push_back(s);
        return p;
    }
    // Every sound sample handed over, in order.
    std::vector<int16_t> sound() {
        std::vector<int16_t> out;
        for (const Submission& s : all()) out.insert(out.end(), s.samples.begin(), s.samples.end());
        return out;
    }
    size_t soundSubmissions() {
        size_t n = 0;
        for (const Submission& s : all()) n += s.isPicture ? 0 : 1;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        all_.clear();
    }

  private:
    static std::atomic<Recorder*>& watching() {
        static std::atomic<Recorder*> recorder{nullptr};
        return recorder;
    }
    void record(EncodeJob& job, const uint8_t* picture, int64_t pts, int32_t frameCount, int32_t w,
                int32_t h, const int16_t* samples, int32_t sampleBytes) {
        Submission s;
        s.isPicture = picture != nullptr;
        s.pts = pts;
        s.frameCount = frameCount;
        s.width = w;
        s.height = h;
        if (picture) {
            s.picture.assign(picture, picture + pictureBytes(w, h));
            s.number = pictureNumber(picture);
        }
        if (samples) s.samples.assign(samples, samples + sampleBytes / 2);
        s.progress = job.progress();
        s.running = job.running();
        std::lock_guard<std::mutex> lock(mutex_);
        all_.push_back(std::move(s));
        if (onSubmit) onSubmit(all_, job);
    }

    Recorder* const outer_;
    std::mutex mutex_;
    std::vector<Submission> all_;
};

// Stereo as the job hands it over: each mono sample twice in a row.
inline std::vector<int16_t> doubled(const std::vector<int16_t>& mono) {
    std::vector<int16_t> s;
    for (int16_t v : mono) {
        s.push_back(v);
        s.push_back(v);
    }
    return s;
}

inline std::vector<std::string> moviesIn(const std::string& dir) {
    std::vector<std::string> m;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        // A movie left under its temporary name counts too: it must never be left behind.
        if (e.path().extension() == ".mp4" || e.path().string().ends_with(".mp4.part"))
            m.push_back(e.path().string());
    std::sort(m.begin(), m.end());
    return m;
}

// A full disk stands in as a file size limit on this process: a write past it fails, with no
// signal, until the limit is lifted (at the latest when this goes).
class FileSizeLimit {
  public:
    FileSizeLimit() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &savedAction_);
        getrlimit(RLIMIT_FSIZE, &saved_);
    }
    ~FileSizeLimit() {
        lift();
        sigaction(SIGXFSZ, &savedAction_, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool set(uint64_t bytes) {
        struct rlimit limit = saved_;
        limit.rlim_cur = rlim_t(bytes);
        return setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    void lift() { setrlimit(RLIMIT_FSIZE, &saved_); }

  private:
    struct sigaction savedAction_ {};
    struct rlimit saved_ {};
};

// A scratch home with a media directory and an owner pointing at it.
class JobTest : public ::testing::Test {
  protected:
    testsupport::ScratchDir dir;
    std::string media = dir / "Media/Kestrel";
    std::string project = media + "/Cam-2008-05-17 14-03-22.proj";
    TestOwner owner{media};

    // The job last run, kept until the next, and whether the next is told to stop before it
    // starts.
    std::unique_ptr<EncodeJob> lastJob;
    bool stopAtStart = false;

    void SetUp() override { std::filesystem::create_directories(media); }

    // Runs a job of `record` on a thread of its own, as the application does, and waits for its
    // end.
    EncodeJobResult runRecord(std::unique_ptr<ENCODE_CONFIG> record) {
        EncodeJob::Listener listener;
        listener.submitted = Recorder::see;
        lastJob = std::make_unique<EncodeJob>(std::move(record), std::move(listener));
        if (stopAtStart) lastJob->requestStop();
        stopAtStart = false;
        EncodeJobResult result;
        std::thread t([&result, this] { result = EncodeThreadProc(*lastJob); });
        t.join();
        return result;
    }

    // Runs the job on a thread of its own, as the application does, and waits for its end.
    // A job record for `folder` (the project when empty), as the application makes one.
    std::unique_ptr<ENCODE_CONFIG> newRecord(int fromBeginning, int32_t width = kWidth,
                                             int32_t height = kHeight,
                                             const std::string& folder = "") {
        auto job = std::make_unique<ENCODE_CONFIG>();
        job->width = width;
        job->height = height;
        job->spare = owner.config.spare0;
        job->audioChannels = 2;
        job->audioBitrate = owner.config.audioBitrate;
        job->frameRate = int32_t(my_out_fr[fr_index]);
        job->fromBeginning = fromBeginning;
        job->owner = &owner;
        std::snprintf(job->projectPath, sizeof job->projectPath, "%s",
                      (folder.empty() ? project : folder).c_str());
        return job;
    }

    EncodeJobResult runJob(int fromBeginning, int32_t width = kWidth, int32_t height = kHeight,
                           const std::string& folder = "") {
        return runRecord(newRecord(fromBeginning, width, height, folder));
    }

    CAVStorageInfo storedInfo() {
        const std::vector<uint8_t> b = testsupport::readBytes(project + "/info.dat");
        CAVStorageInfo info{};
        if (b.size() == 32) {
            int32_t f[8];
            for (int i = 0; i < 8; ++i)
                f[i] = int32_t(uint32_t(b[4 * i]) | uint32_t(b[4 * i + 1]) << 8 |
                               uint32_t(b[4 * i + 2]) << 16 | uint32_t(b[4 * i + 3]) << 24);
            info = {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]};
        }
        return info;
    }
};

}  // namespace jobtest
