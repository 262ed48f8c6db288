// An encoding that follows its recording: it reads only what the recording has made durable,
// keeps up with it, and hands the encoder exactly what an encoding after the recording would;
// stopped while the recording runs, it leaves the folder as the recording makes it.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "store/project_follow.h"
#include "tests/support/job_fixture.h"

namespace {

using namespace jobtest;

// A recording's store as the store thread and the audio thread write it, telling a follower.
class FollowedRecording {
  public:
    FollowedRecording(const std::string& path, ProjectFollow& follow)
        : store_(CAVStorage_Init(path.c_str(), kWidth, kHeight, pictureBytes(kWidth, kHeight), 8000,
                                 2, 0, 0)) {
        CAVStorage_TellFollower(store_, &follow);
    }
    ~FollowedRecording() { close(); }
    bool opened() const { return store_ != nullptr; }

    // One sound buffer, then the pictures taken before its end, flushed as the store thread
    // flushes them once nothing waits.
    void buffer(const ProjectContent& content, size_t* soundAt, size_t* pictureAt) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(content.sound.data());
        const size_t total = content.sound.size() * 2;
        const int32_t n = int32_t(std::min<size_t>(kBufferBytes, total - *soundAt));
        if (n > 0) CAVStorage_PutAudioData(store_, bytes + *soundAt, n, content.gainMilli);
        *soundAt += size_t(n);
        const int64_t until = int64_t(*soundAt) * kSecond / kBytesPerSecond;
        const int32_t size = pictureBytes(kWidth, kHeight);
        for (; *pictureAt < content.times.size() && content.times[*pictureAt] < until; ++*pictureAt)
            CAVStorage_WriteVideoData(store_, content.times[*pictureAt], size,
                                      numberedPicture(kWidth, kHeight, int(*pictureAt)).data());
        CAVStorage_FlushVideo(store_);
    }
    void close() {
        if (!store_) return;
        CAVStorage_SaveGain(store_);
        CAVStorage_Deinit(store_);
        store_ = nullptr;
    }

  private:
    CAVStorage* store_;
};

// The follower on a thread of its own, as the application runs it; every submission is checked
// against what was durable when it was made.
class FollowTest : public JobTest {
  protected:
    std::shared_ptr<ProjectFollow> follow = std::make_shared<ProjectFollow>();
    Recorder recorder;
    std::mutex lock;
    std::condition_variable submitted;
    size_t soundBytesSubmitted = 0;  // mono bytes
    std::vector<std::string> beyondDurable;
    std::unique_ptr<EncodeJob> job;
    std::thread thread;
    EncodeJobResult result;

    void startFollower() {
        recorder.onSubmit = [this](const std::vector<Submission>& all, EncodeJob&) {
            const ProjectFollow::Durable d = follow->now();
            std::lock_guard<std::mutex> guard(lock);
            const Submission& s = all.back();
            if (s.isPicture && s.number >= d.pictures)
                beyondDurable.push_back("picture " + std::to_string(s.number));
            soundBytesSubmitted += s.samples.size();  // stereo samples: two bytes of mono each
            if (int64_t(soundBytesSubmitted) > d.soundBytes)
                beyondDurable.push_back("sound to byte " + std::to_string(soundBytesSubmitted));
            submitted.notify_all();
        };
        EncodeJob::Listener listener;
        listener.submitted = Recorder::see;
        job = std::make_unique<EncodeJob>(newRecord(1), std::move(listener), follow);
        thread = std::thread([this] { result = EncodeThreadProc(*job); });
    }
    // Until the follower has handed over all the sound that is durable, but for what comes
    // after the last picture: the pictures keep up with the sound, so a stalled camera holds
    // the follower back until it gives a picture again or the recording ends.
    bool caughtUp(const ProjectContent& content, size_t pictureAt) {
        const int64_t lastPicture = pictureAt > 0 ? content.times[pictureAt - 1] : 0;
        const int64_t stepsBeforeIt =
            lastPicture * kBytesPerSecond / kSecond / kStepBytes * kStepBytes;
        return soundReached(std::min(follow->now().soundBytes, stepsBeforeIt));
    }
    bool soundReached(int64_t bytes) {
        std::unique_lock<std::mutex> guard(lock);
        return submitted.wait_for(guard, std::chrono::seconds(30),
                                  [&] { return int64_t(soundBytesSubmitted) >= bytes; });
    }
    void TearDown() override {
        if (!thread.joinable()) return;
        job->abandon();
        thread.join();
    }
};

ProjectContent sixSeconds() {
    ProjectContent content;
    content.sound = markedSound(6 * 8000);
    // A camera that stalls for a second and a half in the middle.
    content.times = regularTimes(50, kPeriod);
    for (int64_t t : regularTimes(40, kPeriod, 79 * kPeriod + kPeriod / 2))
        content.times.push_back(t);
    return content;
}

TEST_F(FollowTest, KeepsUpWithTheRecordingAndEncodesWhatALaterEncodingWould) {
    const ProjectContent content = sixSeconds();
    std::vector<Submission> followed;
    {
        FollowedRecording recording(project, *follow);
        ASSERT_TRUE(recording.opened());
        startFollower();
        size_t soundAt = 0, pictureAt = 0;
        while (soundAt < content.sound.size() * 2) {
            recording.buffer(content, &soundAt, &pictureAt);
            // While the recording runs, its sound on the disk gets encoded.
            ASSERT_TRUE(caughtUp(content, pictureAt)) << "at sound byte " << soundAt;
        }
        EXPECT_LE(job->progress(), 99) << "the end is not known before the recording's close";
        EXPECT_TRUE(CAVStorage_IsBusy(project.c_str()));
        recording.close();
        // The recording's end is encoded, but the movie waits for its owner's word.
        ASSERT_TRUE(soundReached(int64_t(content.sound.size()) * 2));
        EXPECT_TRUE(job->running());
        EXPECT_TRUE(moviesIn(media).size() == 1 && moviesIn(media)[0].ends_with(".part"));
        job->confirm();
        thread.join();
        followed = recorder.all();
    }
    EXPECT_EQ(result.outcome, Outcome::Completed) << result.problem;
    EXPECT_EQ(beyondDurable, std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(project)) << "the movie holds it all";
    const std::string followedMovie = result.kept;
    ASSERT_TRUE(std::filesystem::exists(followedMovie));

    const std::string later = media + "/Cam-2008-05-17 14-03-23.proj";
    ASSERT_TRUE(writeProject(later, content));
    recorder.onSubmit = nullptr;
    recorder.clear();
    const EncodeJobResult afterwards = runRecord(newRecord(1, kWidth, kHeight, later));
    ASSERT_EQ(afterwards.outcome, Outcome::Completed) << afterwards.problem;
    const std::vector<Submission> all = recorder.all();
    ASSERT_EQ(followed.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE("submission " + std::to_string(i));
        EXPECT_EQ(followed[i].isPicture, all[i].isPicture);
        EXPECT_EQ(followed[i].pts, all[i].pts);
        EXPECT_EQ(followed[i].frameCount, all[i].frameCount);
        EXPECT_EQ(followed[i].number, all[i].number);
        EXPECT_EQ(followed[i].samples, all[i].samples);
    }
    // The same packets, to the byte.
    auto packetsDigest = [](const std::string& movie) {
        return movietest::run("ffmpeg -nostdin -v error -i " + movietest::quote(movie) +
                              " -map 0 -c copy -f md5 - 2>&1")
            .out;
    };
    const std::string digest = packetsDigest(followedMovie);
    EXPECT_TRUE(digest.starts_with("MD5=")) << digest;
    EXPECT_EQ(digest, packetsDigest(afterwards.kept));
}

// Stopped (or given up) while the recording runs, at any point of it, the follower ends then,
// before the recording does: no movie, and the folder exactly as the recording leaves it, free
// for the encoding that makes its movie later.
TEST_F(FollowTest, StoppedWhileTheRecordingRunsLeavesTheFolderAsTheRecordingDoes) {
    struct Case {
        const char* name;
        bool abandon;
        size_t buffersBefore;  // 0: before the first picture
    };
    const Case cases[] = {{"stop before a picture", false, 0},
                          {"stop midway", false, 5},
                          {"abandon midway", true, 5}};
    const ProjectContent content = sixSeconds();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        follow = std::make_shared<ProjectFollow>();
        {
            std::lock_guard<std::mutex> guard(lock);
            soundBytesSubmitted = 0;
            beyondDurable.clear();
        }
        recorder.clear();
        FollowedRecording recording(project, *follow);
        ASSERT_TRUE(recording.opened());
        startFollower();
        size_t soundAt = 0, pictureAt = 0;
        for (size_t b = 0; b < c.buffersBefore; ++b) {
            recording.buffer(content, &soundAt, &pictureAt);
            ASSERT_TRUE(caughtUp(content, pictureAt));
        }
        if (c.abandon)
            job->abandon();
        else
            job->requestStop();
        thread.join();
        EXPECT_EQ(result.outcome, Outcome::Stopped) << result.problem;
        EXPECT_EQ(result.kept, "");
        EXPECT_EQ(moviesIn(media), std::vector<std::string>{});
        while (soundAt < content.sound.size() * 2) recording.buffer(content, &soundAt, &pictureAt);
        recording.close();
        job.reset();

        EXPECT_FALSE(CAVStorage_IsBusy(project.c_str())) << "the recording's hold was let go";
        CAVStorageInfo info{};
        ASSERT_TRUE(CAVStorage_ReadInfo(project.c_str(), &info, nullptr));
        EXPECT_EQ(info.audioReadPos, 0);
        EXPECT_EQ(info.videoReadFrames, 0);
        EXPECT_FALSE(std::filesystem::exists(project + "/encoding.dat"));
        recorder.onSubmit = nullptr;
        recorder.clear();
        const EncodeJobResult later = runRecord(newRecord(0));
        EXPECT_EQ(later.outcome, Outcome::Completed) << later.problem;
        EXPECT_EQ(recorder.sound().size(), content.sound.size() * 2);
        for (const std::string& movie : moviesIn(media)) std::filesystem::remove(movie);
    }
}

// A recording that ends with nothing in its folder, or never opens one, gives its follower
// nothing to encode: no movie, and no hold kept on the folder.
TEST_F(FollowTest, RecordingThatLeavesNothingEndsItsFollowerWithoutAMovie) {
    for (const bool opens : {true, false}) {
        SCOPED_TRACE(opens ? "an empty folder" : "no folder");
        follow = std::make_shared<ProjectFollow>();
        std::optional<FollowedRecording> recording;
        if (opens) recording.emplace(project, *follow);
        startFollower();
        if (opens)
            recording->close();
        else
            follow->closed(-1);
        thread.join();
        EXPECT_EQ(result.outcome, Outcome::Refused);
        EXPECT_EQ(moviesIn(media), std::vector<std::string>{});
        job.reset();
        if (opens) {
            EXPECT_FALSE(CAVStorage_IsBusy(project.c_str()));
            EXPECT_TRUE(CAVStorage_RemoveProject(project.c_str(), nullptr));
        }
    }
}

}  // namespace
