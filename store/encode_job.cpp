#include "store/encode_job.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "config/disk_space.h"
#include "config/encode_config.h"
#include "config/log.h"
#include "config/owner.h"
#include "encoder/encoder.h"
#include "encoder/movie_check.h"
#include "store/cavstorage.h"
#include "store/picture_grid.h"
#include "store/project_follow.h"

namespace {

constexpr int32_t kSoundStepBytes = 4096;
constexpr int64_t kTimePerSoundByte = 10000000 / kStoredSoundBytesPerSecond;  // 100 ns units
// A capture time this far beyond both its predecessor and the end of the sound, or this far
// before the start, cannot be a real one.
constexpr int64_t kDamagedTimeSlack = 100000000;  // 10 s

// A crash while encoding costs no more than this much of the movie: the movie is written in
// fragments of it, and a resume point is saved behind each (the codecs hold back a few
// hundredths more).
constexpr int64_t kCheckpointMicroseconds = 8000000;
constexpr int64_t kCheckpointSoundBytes =
    kCheckpointMicroseconds * kStoredSoundBytesPerSecond / 1000000;

const std::string& movieSuffix() {
    static const std::string suffix = std::string(".mp4") + kPartialMovieSuffix;
    return suffix;
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() > tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool sameFolder(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Players expect one index, at the front: a movie that cannot be rewritten stays in fragments,
// which plays as well.
void defragment(const std::string& movie, double pictureEnd) {
    std::string why;
    if (!Encoder_Defragment(movie.c_str(), pictureEnd, &why))
        logLine(LogLevel::Error, "jobs", "%s stays in fragments: %s", movie.c_str(), why.c_str());
}

// Makes a finished movie of the part of a partial movie that a checkpoint covers: cut there,
// read back, given its name. Only a partial movie of the media directory is touched, whatever
// the checkpoint names; `kept` receives the movie's name.
CAVStorageCheckpointMovie keepPartialMovie(const CAVStorageCheckpoint& c,
                                           const std::string& mediaDirectory, std::string* kept) {
    const std::string& part = c.moviePath;
    const size_t slash = part.rfind('/');
    if (!endsWith(part, movieSuffix()) || slash == std::string::npos ||
        !sameFolder(part.substr(0, slash), mediaDirectory))
        return CAVStorageCheckpointMovie::Lost;
    const int fd = ::open(part.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return CAVStorageCheckpointMovie::Lost;
    // A job writing it holds it locked.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return CAVStorageCheckpointMovie::InUse;
    }
    auto lose = [&](const std::string& why) {
        logLine(LogLevel::Error, "jobs", "The partial movie %s cannot be kept: %s", part.c_str(),
                why.c_str());
        ::unlink(part.c_str());
        ::close(fd);
        return CAVStorageCheckpointMovie::Lost;
    };
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return lose("it is not a regular file");
    if (st.st_size < c.movieBytes) return lose("it is shorter than its checkpoint");
    // What came after the checkpoint may end in half a fragment.
    if (st.st_size > c.movieBytes && ::ftruncate(fd, off_t(c.movieBytes)) != 0)
        return lose(std::strerror(errno));
    MovieExpectation expected;
    expected.picturePeriod = 1.0 / my_out_fr[fr_index];
    if (c.soundSamples > 0) expected.audioSeconds = double(c.soundSamples) / kStoredSampleRate;
    if (c.pictureEnd >= 0) expected.videoSeconds = double(c.pictureEnd) / 1e7;
    std::string why;
    if (!Encoder_VerifyMovie(part.c_str(), expected, &why)) return lose(why);
    const std::string movie = part.substr(0, part.size() - std::strlen(kPartialMovieSuffix));
    *kept = publishUniqueFile(part, movie, mediaDirectory.c_str());
    if (kept->empty())
        return lose(std::string("it cannot be given its name (") + std::strerror(errno) + ")");
    ::close(fd);
    return CAVStorageCheckpointMovie::Kept;
}

// The movie so far of an encoding that was cut off, and the seconds of sound it holds.
struct KeptMovie {
    std::string path;  // empty when there is none
    std::string seconds;
};

// Settles a checkpoint that `holder` (a project folder, or the store of the job that gives its
// movie up) has: the movie up to it is kept where it can be, and the project resumes there, as a
// Stop would have left them.
template <typename Holder>
KeptMovie keepCheckpointMovie(Holder holder, const std::string& mediaDirectory) {
    KeptMovie kept;
    CAVStorageCheckpoint settled;
    CAVStorage_SettleCheckpoint(holder, [&](const CAVStorageCheckpoint& c) {
        settled = c;
        return keepPartialMovie(c, mediaDirectory, &kept.path);
    });
    if (kept.path.empty()) return kept;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f",
                  double(settled.soundSamples) / kStoredSampleRate);
    kept.seconds = seconds;
    defragment(kept.path, settled.pictureEnd >= 0 ? double(settled.pictureEnd) / 1e7 : -1.0);
    return kept;
}

void keepInterruptedEncoding(const std::string& project, const std::string& mediaDirectory) {
    const KeptMovie kept = keepCheckpointMovie(project.c_str(), mediaDirectory);
    if (!kept.path.empty())
        logLine(LogLevel::Warning, "jobs",
                "The encoding of %s was cut off; %s holds its first %s s and the project resumes "
                "there",
                project.c_str(), kept.path.c_str(), kept.seconds.c_str());
}

// Hands one submission to the job's encoder and to its listener's observer, if any.
class Submitter {
  public:
    Submitter(MovieEncoder& movie, EncodeJob& job, const EncodeSubmissionObserver& observer)
        : movie_(movie), job_(job), observer_(observer) {}
    void picture(const uint8_t* picture, int64_t pts, int32_t frameCount, int32_t w, int32_t h) {
        proc_2(movie_, picture, pts, frameCount, w, h, nullptr, 0);
        ++pictures;
        if (observer_) observer_(job_, picture, pts, frameCount, w, h, nullptr, 0);
    }
    int64_t pictures = 0;  // handed over so far
    void sound(const int16_t* samples, int32_t bytes) {
        proc_2(movie_, nullptr, 0, 0, 0, 0, samples, bytes);
        if (observer_) observer_(job_, nullptr, 0, 0, 0, 0, samples, bytes);
    }

  private:
    MovieEncoder& movie_;
    EncodeJob& job_;
    const EncodeSubmissionObserver& observer_;
};

// A stored picture with its capture time relative to this run's time zero.
struct HeldPicture {
    std::vector<uint8_t> pixels;
    int64_t time = 0;
    int32_t index = 0;  // its place in the folder: a resume point there reads it first
};

// The stored pictures on the movie's grid of picture periods, read ahead of the sound. A
// picture's place needs its successor's time (the grid's rule, shared with the capture), and its
// duration its successor's place: so one picture waits placed and one waits read.
class PictureFeed {
  public:
    using Reader = std::function<bool(HeldPicture&)>;

    PictureFeed(Reader read, Submitter& submit, int64_t period, int32_t width, int32_t height,
                size_t pictureBytes)
        : read_(std::move(read)), submit_(submit), grid_(period), width_(width), height_(height) {
        for (HeldPicture* p : {&placed_, &pending_, &next_}) p->pixels.resize(pictureBytes);
    }

    // Reads, and submits what is placed, until a picture taken after `until` has been read;
    // false once the pictures have run out.
    bool feedUntil(int64_t until) {
        while (!(havePending_ && pending_.time > until))
            if (!readOne()) return false;
        return true;
    }
    // Everything left, then the last picture lasting until `end`.
    void finish(int64_t end, bool readRest) {
        if (readRest)
            while (readOne()) {
            }
        if (havePending_) place(grid_.place(pending_.time));
        havePending_ = false;
        if (!havePlaced_) return;
        const int64_t period = grid_.period();
        submitPlaced(std::max<int64_t>(1, (end - placedAt_ * period) / period));
        havePlaced_ = false;
    }

    // A picture was read; the place of the last one submitted (-1 before the first).
    bool any() const { return readAny_; }
    int64_t lastPlace() const { return lastSubmitted_; }
    // Where in the folder the first picture read but not yet submitted is: a resume point
    // there reads it again. `none`: every picture read is in the movie (or left out).
    int32_t firstWaiting(int32_t none) const {
        return havePlaced_ ? placed_.index : havePending_ ? pending_.index : none;
    }

  private:
    bool readOne() {
        if (ended_ || !read_(next_)) {
            ended_ = true;
            return false;
        }
        readAny_ = true;
        if (havePending_) place(grid_.place(pending_.time, next_.time));
        std::swap(pending_, next_);
        havePending_ = true;
        return true;
    }
    // The waiting picture's place is `slot` (-1: left out, the grid has no period for it).
    void place(int64_t slot) {
        if (slot < 0) return;
        if (havePlaced_) submitPlaced(slot - placedAt_);
        std::swap(placed_, pending_);
        placedAt_ = slot;
        havePlaced_ = true;
    }
    void submitPlaced(int64_t periods) {
        submit_.picture(placed_.pixels.data(), placedAt_, int32_t(periods), width_, height_);
        lastSubmitted_ = placedAt_;
    }

    Reader read_;
    Submitter& submit_;
    PictureGrid grid_;
    const int32_t width_, height_;
    HeldPicture placed_, pending_, next_;  // swapped, never copied
    int64_t placedAt_ = 0;
    bool havePlaced_ = false, havePending_ = false, ended_ = false, readAny_ = false;
    int64_t lastSubmitted_ = -1;
};

}  // namespace

void EncodeJob_RemoveStaleMovies(const std::string& mediaDirectory) {
    DIR* dir = opendir(mediaDirectory.c_str());
    if (!dir) return;
    std::vector<std::string> projects, parts;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (endsWith(name, ".proj")) projects.push_back(mediaDirectory + "/" + name);
        if (endsWith(name, movieSuffix())) parts.push_back(mediaDirectory + "/" + name);
    }
    closedir(dir);
    // Movies of encodings a crash cut off are kept first; one whose project is in use keeps
    // its checkpoint and stays for later.
    std::set<std::pair<dev_t, ino_t>> named;
    struct stat st;
    for (const std::string& project : projects) {
        keepInterruptedEncoding(project, mediaDirectory);
        CAVStorageCheckpoint c;
        if (CAVStorage_ReadCheckpoint(project.c_str(), &c) == CAVStorageCheckpointRead::Read &&
            ::lstat(c.moviePath.c_str(), &st) == 0)
            named.insert({st.st_dev, st.st_ino});
    }
    for (const std::string& path : parts) {
        if (::lstat(path.c_str(), &st) != 0 || named.count({st.st_dev, st.st_ino})) continue;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        // A job writing its movie holds it locked.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
        ::close(fd);
    }
}

EncodeJob::EncodeJob(std::unique_ptr<ENCODE_CONFIG> record, Listener listener,
                     std::shared_ptr<ProjectFollow> follow)
    : record_(std::move(record)), listener_(std::move(listener)), follow_(std::move(follow)) {
    if (follow_) follow_->attach();
}

EncodeJob::~EncodeJob() {
    if (follow_) follow_->detach();
}

void EncodeJob::requestStop() {
    stop_ = true;
    if (follow_) follow_->wake();
}

void EncodeJob::abandon() {
    abandon_ = true;
    requestStop();
}

void EncodeJob::confirm() {
    confirmed_ = true;
    if (follow_) follow_->wake();
}

void EncodeJob::reportProgress(int percent) {
    // The first report is heard even when it is the 0 the job was made with: its owner learns
    // where the run starts.
    const bool first = !progressTold_;
    progressTold_ = true;
    if ((progress_.exchange(percent) != percent || first) && listener_.progressed)
        listener_.progressed(percent);
}

// One run of a job over its folder: the store it holds, the partial movie it writes and how far
// each has got. Made and used up by EncodeJob::encode() on the job's thread.
class EncodeJob::Run {
  public:
    explicit Run(EncodeJob& job)
        : job_(job),
          record_(*job.record_),
          config_(record_.owner->getAppConfig()),
          mediaDir_(record_.owner->mediaDirectoryPath()) {}
    EncodeJobResult encode();

  private:
    bool openStore(std::string* why);
    bool refused(std::string* why) const;
    bool startMovie(std::string* why);
    bool openEncoder();
    void startFeeding();
    // How much of the folder's sound has been read, in whole percent; while the recording
    // runs, its end is not known.
    int percentDone() const {
        const int percent = store_->audioTotal >= 1 ? int(soundPos_ * 100 / store_->audioTotal) : 0;
        return store_->follows ? std::min(percent, 99) : percent;
    }
    bool awaitRecording();
    void awaitWord();
    bool awaitData(const std::function<bool(const ProjectFollow::Durable&)>& enough);
    bool givingUp() const;
    bool readPicture(HeldPicture& p);
    void encodeSoundAndPictures();
    void submitSound(int32_t bytes);
    void saveResumePoint();
    EncodeJobResult finishMovie(bool soundUnread);
    bool closeAndVerify(bool soundUnread, bool havePicture, std::string* why);
    EncodeJobResult endWithMovie(const std::string& finalPath, double pictureEnd);
    EncodeJobResult endWithCheckpointMovie(std::string why);
    EncodeJobResult endUnchanged(Outcome outcome, const std::string& reason);
    EncodeJobResult endStoppedBeforeSound();
    void dropMovie();
    EncodeJobResult done();

    EncodeJob& job_;
    const ENCODE_CONFIG& record_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    AppConfig* const config_;
    const std::string mediaDir_;
    EncodeJobResult result_;

    CAVStorage* store_ = nullptr;
    int32_t width_ = 0, height_ = 0, pictureBytes_ = 0;  // as the folder stored them
    bool picturesStored_ = false;
    std::vector<int16_t> sound_ = std::vector<int16_t>(kSoundStepBytes / 2);
    std::vector<int16_t> stereo_ = std::vector<int16_t>(kSoundStepBytes);

    // The run's own movie, finished or dropped before the run returns.
    MovieEncoder movie_;
    std::string moviePath_, partPath_;
    int partFd_ = -1;
    int64_t period_ = 0;  // of a picture, in 100 ns units
    std::optional<Submitter> submit_;
    std::optional<PictureFeed> feed_;

    int64_t origin_ = 0;          // the resume point's time: the movie's zero
    int64_t storedSoundEnd_ = 0;  // 100 ns units, from the recording's start
    int64_t lastCaptured_ = INT64_MIN;
    int64_t samplesSubmitted_ = 0;  // mono samples handed over
    int64_t soundPos_ = 0;          // bytes of audio.dat read
    bool stopped_ = false;
    ProjectFollow* const follow_ = job_.follow_.get();
    bool givenUp_ = false;  // the movie is dropped and the folder left as it was

    // What info.dat said before this run: what a checkpoint whose movie is lost goes back to.
    CAVStorageInfo before_{};
    int64_t runStart_ = 0;  // the sound byte this run started at
    int64_t nextCheckpoint_ = 0;
    bool checkpointed_ = false;
};

EncodeJobResult EncodeJob::Run::encode() {
    EncodeJob_RemoveStaleMovies(mediaDir_);
    // A project kept elsewhere than the media directory is not among those.
    keepInterruptedEncoding(record_.projectPath, mediaDir_);
    std::string why;
    if (follow_ && !awaitRecording()) {
        result_.outcome = Outcome::Stopped;
        return done();
    }
    if (!openStore(&why)) {
        // The folder stays as it is and no movie is started.
        result_.outcome = Outcome::Refused;
        result_.problem = why;
        return done();
    }
    if (refused(&why)) return endUnchanged(Outcome::Refused, why);
    if (!startMovie(&why)) return endUnchanged(Outcome::Failed, why);
    startFeeding();
    encodeSoundAndPictures();
    if (follow_ && !givenUp_) awaitWord();
    if (givenUp_) return endStoppedBeforeSound();
    // The sound stops short of its end only when it could not be read: that is no end.
    const bool soundUnread = !stopped_ && store_->info.audioReadPos < store_->audioTotal;
    if (stopped_ && samplesSubmitted_ == 0) return endStoppedBeforeSound();
    return finishMovie(soundUnread);
}

// A follower starts once the recording's first picture is on the disk, so that the movie has a
// picture track when the recording has pictures; it gives up when stopped before.
bool EncodeJob::Run::awaitRecording() {
    const ProjectFollow::Durable d = follow_->waitFor(
        [&](const ProjectFollow::Durable& d) { return d.pictures > 0 || givingUp(); });
    return d.closed || !givingUp();
}

// The recording is in the movie: its owner says whether it becomes the movie.
void EncodeJob::Run::awaitWord() {
    follow_->waitForWord([&] { return job_.confirmed_ || job_.stopRequested(); });
    if (givingUp()) givenUp_ = true;
}

// Waits for what `enough` asks of the recording; false when the job gives up meanwhile. Once the
// recording has closed, the folder is the job's, as if it had opened it after the recording.
bool EncodeJob::Run::awaitData(const std::function<bool(const ProjectFollow::Durable&)>& enough) {
    if (!store_->follows) return true;
    const ProjectFollow::Durable d =
        follow_->waitFor([&](const ProjectFollow::Durable& d) { return enough(d) || givingUp(); });
    if (d.closed) {
        if (!CAVStorage_TakeOverHold(store_))
            logLine(LogLevel::Error, "jobs", "The recording of %s left no hold on it",
                    record_.projectPath);
        storedSoundEnd_ = int64_t(store_->audioTotal) * kTimePerSoundByte;
        // The first resume point comes a fragment on: what the recording left is a few
        // seconds, and a flush of the movie's disk now would only delay it.
        nextCheckpoint_ = int64_t(store_->info.audioReadPos) + kCheckpointSoundBytes;
        return true;
    }
    if (givingUp()) {
        givenUp_ = true;
        return false;
    }
    storedSoundEnd_ = std::max(storedSoundEnd_, d.soundBytes * kTimePerSoundByte);
    return true;
}

// A stop while the recording runs gives the movie up: the job holds nothing it could leave a
// resume point in. So does an abandon, unless a resume point is already saved.
bool EncodeJob::Run::givingUp() const {
    if (!job_.stopRequested()) return false;
    return !store_ || store_->follows || (job_.abandon_ && !checkpointed_);
}

bool EncodeJob::Run::openStore(std::string* why) {
    const int32_t frameBytes = int32_t(float(record_.width * record_.height) * VIDEO_BPP);
    store_ = follow_ ? CAVStorage_InitFollowing(record_.projectPath, *follow_, why)
                     : CAVStorage_Init(record_.projectPath, record_.width, record_.height,
                                       frameBytes, kStoredSampleRate, record_.audioChannels, 1,
                                       record_.fromBeginning, why);
    if (!store_) return false;
    CAVStorage_LoadGain(store_);
    store_->gainMilli = uint32_t(config_->recordingGain * 1000.0f);
    // Pictures are encoded at the size they were stored with, whatever mode is current now.
    width_ = store_->info.width;
    height_ = store_->info.height;
    pictureBytes_ = store_->info.frameBytes;
    picturesStored_ = CAVStorage_PicturesLeft(store_);
    return true;
}

// Whether the folder is not taken for a movie, and why.
bool EncodeJob::Run::refused(std::string* why) const {
    // A movie of nothing would be no movie.
    if (!picturesStored_ && store_->audioTotal - store_->info.audioReadPos < 2) {
        *why = "there is nothing to encode in it: no sound and no pictures";
        return true;
    }
    // A movie that the disk cannot take would fail midway. Its size is about what its bit rates
    // give for the sound left, with room to spare.
    const double seconds = double(std::max(0, store_->audioTotal - store_->info.audioReadPos)) /
                           double(kStoredSoundBytesPerSecond);
    const int64_t kbps =
        int64_t(videoKbpsForQuality(config_->imageQuality)) + std::max(0, record_.audioBitrate);
    const int64_t expected = int64_t(seconds * double(kbps) * 1000.0 / 8.0 * 1.25) + (1 << 20);
    const int64_t free = freeDiskBytes(mediaDir_);
    if (free < 0 || free >= expected) return false;
    *why = "there is not enough room on the disk for the movie (" + describeBytes(expected) +
           " needed, " + describeBytes(free) + " free)";
    return true;
}

// The movie is written under a temporary name, taken exclusively and held locked while it is
// written, and gets its own name only once it has been read back complete. It is named after
// the project, so that it keeps the time its recording began, not the encoding's.
bool EncodeJob::Run::startMovie(std::string* why) {
    moviePath_ = createNamedFile(mediaDir_.c_str(), nameAfter(record_.projectPath, "mp4"),
                                 kPartialMovieSuffix, &partFd_);
    if (moviePath_.empty()) {
        *why = "no movie can be created in " + mediaDir_ + " (" + std::strerror(errno) + ")";
        return false;
    }
    partPath_ = moviePath_ + kPartialMovieSuffix;
    ::flock(partFd_, LOCK_EX | LOCK_NB);
    if (openEncoder()) return true;
    Encoder_Close(movie_, 0);
    dropMovie();
    *why = "the movie " + moviePath_ + " could not be created";
    return false;
}

bool EncodeJob::Run::openEncoder() {
    EncoderSettings settings{};
    settings.frameRateIndex = fr_index;
    settings.audioChannels = record_.audioChannels;
    EncoderTarget target{};
    if (partPath_.size() >= sizeof target.fileName) return false;
    std::snprintf(target.fileName, sizeof target.fileName, "%s", partPath_.c_str());
    target.frameWidth = width_;
    target.frameHeight = height_;
    // Sound alone makes a movie of sound alone: a picture track without pictures is no track.
    target.hasVideo = picturesStored_ ? 1 : 0;
    target.hasAudio = 1;
    Encoder_SetFragmented(movie_, kCheckpointMicroseconds);
    return proc_1(movie_, &settings, &target, kStoredSampleRate, 1,
                  videoKbpsForQuality(config_->imageQuality), record_.audioBitrate, 0, 1) >= 0;
}

void EncodeJob::Run::startFeeding() {
    period_ = int64_t(10000000.0 / my_out_fr[fr_index]);
    submit_.emplace(movie_, job_, job_.listener_.submitted);
    // A resumed movie starts at the resume point: its pictures are timed from there.
    origin_ = int64_t(store_->info.audioReadPos) * kTimePerSoundByte;
    storedSoundEnd_ = int64_t(store_->audioTotal) * kTimePerSoundByte;
    feed_.emplace([this](HeldPicture& p) { return readPicture(p); }, *submit_, period_, width_,
                  height_, size_t(pictureBytes_));
    soundPos_ = store_->info.audioReadPos;
    job_.reportProgress(percentDone());  // a resumed folder starts at its resume point
    CAVStorage_ReadInfoBlock(record_.projectPath, &before_);
    runStart_ = store_->info.audioReadPos;
    nextCheckpoint_ = runStart_ + kCheckpointSoundBytes;
}

// Reads the next stored picture whose capture time can be right; one that goes back in time or
// leaps far ahead was damaged on disk and is left out, not the ones after it.
bool EncodeJob::Run::readPicture(HeldPicture& p) {
    for (;;) {
        if (!awaitData(
                [&](const ProjectFollow::Durable& d) { return d.pictures > store_->frameIndex; }))
            return false;
        int64_t captured = 0;
        if (CAVStorage_GetVideoData(store_, &captured, p.pixels.data()) != pictureBytes_)
            return false;  // the end, or a record cut short by a crash
        const int64_t ahead = std::max(storedSoundEnd_, lastCaptured_);
        if ((lastCaptured_ != INT64_MIN && captured < lastCaptured_) ||
            captured < -kDamagedTimeSlack || captured - ahead > kDamagedTimeSlack) {
            ++result_.damagedPictures;
            continue;
        }
        lastCaptured_ = captured;
        p.time = std::max<int64_t>(0, captured - origin_);
        p.index = store_->frameIndex - 1;
        return true;
    }
}

// Hands the sound over step by step, the pictures keeping up with it, with a resume point saved
// behind each fragment, until the sound ends or a Stop comes.
void EncodeJob::Run::encodeSoundAndPictures() {
    bool picturesLeft = true;
    for (;;) {
        // A follower reads whole steps, as a job after the recording does.
        if (!awaitData([&](const ProjectFollow::Durable& d) {
                return d.soundBytes >= int64_t(store_->info.audioReadPos) + kSoundStepBytes;
            }))
            return;
        if (givingUp()) {
            givenUp_ = true;
            return;
        }
        // A stop with no sound left changes nothing: only the last pictures remain.
        if (job_.stopRequested() && store_->info.audioReadPos < store_->audioTotal) {
            stopped_ = true;
            return;
        }
        const int32_t got = CAVStorage_GetAudioData(store_, sound_.data(), kSoundStepBytes);
        if (got <= 0) return;
        soundPos_ += got;
        job_.reportProgress(percentDone());
        submitSound(got);
        // Pictures keep up with the sound: all captured up to its end, and one beyond.
        if (picturesLeft) picturesLeft = feed_->feedUntil(soundPos_ * kTimePerSoundByte - origin_);
        if (givenUp_) return;
        // No resume point while the recording runs: the folder is the recording's.
        if (soundPos_ >= nextCheckpoint_ && !store_->follows) {
            saveResumePoint();
            nextCheckpoint_ = soundPos_ + kCheckpointSoundBytes;
        }
    }
}

void EncodeJob::Run::submitSound(int32_t bytes) {
    // An odd byte (a recording cut inside a sample) is no sample: only whole ones go on.
    const int32_t samples = bytes / 2;
    if (samples > 0 && record_.audioChannels == 2) {
        for (int32_t i = 0; i < samples; ++i) stereo_[2 * i] = stereo_[2 * i + 1] = sound_[i];
        submit_->sound(stereo_.data(), samples * 4);
    } else if (samples > 0 && record_.audioChannels == 1) {
        submit_->sound(sound_.data(), samples * 2);
    }
    samplesSubmitted_ += samples;
}

// The movie so far is made safe where the file holds all that was handed over: the sound up to
// a point and every picture, all on the disk; the resume point stands behind it.
void EncodeJob::Run::saveResumePoint() {
    EncoderFlushed flushed;
    if (Encoder_WriteFailed(movie_) || !Encoder_FlushFragment(movie_, &flushed) ||
        flushed.soundSamples <= 0 || flushed.pictures != submit_->pictures ||
        2 * flushed.soundSamples > soundPos_ - runStart_ || ::fdatasync(partFd_) != 0)
        return;
    CAVStorageCheckpoint c;
    c.moviePath = partPath_;
    c.movieBytes = flushed.fileBytes;
    c.audioReadPos = int32_t(runStart_ + 2 * flushed.soundSamples);
    c.videoReadFrames = feed_->firstWaiting(store_->info.videoReadFrames);
    c.priorAudioReadPos = std::max(0, before_.audioReadPos);
    c.priorVideoReadFrames = std::max(0, before_.videoReadFrames);
    c.soundSamples = flushed.soundSamples;
    c.pictureEnd = flushed.pictureEnd >= 0 ? std::llround(flushed.pictureEnd * 1e7) : -1;
    checkpointed_ = CAVStorage_SaveCheckpoint(store_, c) || checkpointed_;
}

EncodeJobResult EncodeJob::Run::finishMovie(bool soundUnread) {
    // Nothing stored is left out: pictures beyond the end of the sound follow it, and the last
    // picture lasts until the sound ends.
    feed_->finish(soundPos_ * kTimePerSoundByte - origin_, !stopped_);
    const bool havePicture = feed_->any();
    // Where the pictures end, for the rewrite without fragments.
    EncoderFlushed all;
    const double pictureEnd = Encoder_FlushFragment(movie_, &all) ? all.pictureEnd : -1.0;
    std::string why;
    bool complete = closeAndVerify(soundUnread, havePicture, &why);
    std::string finalPath;
    if (complete) {
        finalPath = publishUniqueFile(partPath_, moviePath_, mediaDir_.c_str());
        if (finalPath.empty()) {
            complete = false;
            why =
                std::string("the movie could not be given its name (") + std::strerror(errno) + ")";
        }
    }
    if (complete) return endWithMovie(finalPath, pictureEnd);
    if (checkpointed_) return endWithCheckpointMovie(why);
    // No movie that could be mistaken for a finished one, and the folder with the resume point
    // it had: nothing of the recording is lost.
    dropMovie();
    const bool nothing = !havePicture && samplesSubmitted_ == 0;
    return endUnchanged(nothing ? Outcome::Refused : Outcome::Failed, why);
}

// Closes the movie and reads it back; false, with the reason, unless it holds all that was
// handed over.
bool EncodeJob::Run::closeAndVerify(bool soundUnread, bool havePicture, std::string* why) {
    auto fail = [&](const char* text) {
        *why = text;
        return false;
    };
    if (Encoder_Close(movie_, 1) < 0)
        return fail("the movie could not be written completely (is the disk full?)");
    if (soundUnread) return fail("audio.dat could not be read to its end");
    // Every picture had an impossible capture time and there is no sound.
    if (!havePicture && samplesSubmitted_ == 0)
        return fail("there is nothing to encode in it: no sound and no usable pictures");
    MovieExpectation expected;
    expected.picturePeriod = double(period_) / 1e7;
    if (havePicture) expected.videoSeconds = double((feed_->lastPlace() + 1) * period_) / 1e7;
    if (samplesSubmitted_ > 0)
        expected.audioSeconds = double(samplesSubmitted_) / kStoredSampleRate;
    return Encoder_VerifyMovie(partPath_.c_str(), expected, why);
}

EncodeJobResult EncodeJob::Run::endWithMovie(const std::string& finalPath, double pictureEnd) {
    ::close(partFd_);
    result_.kept = finalPath;
    if (result_.damagedPictures > 0)
        logLine(LogLevel::Warning, "jobs",
                "%d pictures of %s had impossible capture times and were left out",
                result_.damagedPictures, record_.projectPath);
    // The movie gets its final form before the project goes: an hour's pictures take seconds
    // to delete, and the movie need not wait for them.
    defragment(finalPath, pictureEnd);
    if (stopped_) {
        CAVStorage_DropCheckpoint(store_);
        CAVStorage_Deinit(store_);  // writes the resume point
        result_.outcome = Outcome::Stopped;
    } else {
        CAVStorage_ClearFile(store_);
        CAVStorage_Deinit(store_);
        result_.outcome = Outcome::Completed;
    }
    return done();
}

// What the last checkpoint covers is kept, as after a crash; the rest stays to finish.
EncodeJobResult EncodeJob::Run::endWithCheckpointMovie(std::string why) {
    ::close(partFd_);
    const KeptMovie kept = keepCheckpointMovie(store_, mediaDir_);
    if (kept.path.empty())
        ::unlink(partPath_.c_str());
    else
        why += "; " + kept.path + " holds its first " + kept.seconds +
               " s and the project resumes there";
    logLine(LogLevel::Error, "jobs", "Cannot encode %s: %s", record_.projectPath, why.c_str());
    CAVStorage_DeinitUnchanged(store_);
    result_.outcome = Outcome::Failed;
    result_.problem = why;
    result_.kept = kept.path;
    return done();
}

// Ending without a movie: the folder exactly as it was, and the reason said.
EncodeJobResult EncodeJob::Run::endUnchanged(Outcome outcome, const std::string& reason) {
    logLine(LogLevel::Error, "jobs", "Cannot encode %s: %s", record_.projectPath, reason.c_str());
    CAVStorage_DeinitUnchanged(store_);
    result_.outcome = outcome;
    result_.problem = reason;
    result_.kept.clear();
    return done();
}

// Stopped before any sound was handed over: a movie of a picture or two without sound is no
// part of the recording, and the resume point stays where it was.
EncodeJobResult EncodeJob::Run::endStoppedBeforeSound() {
    Encoder_Close(movie_, 0);
    dropMovie();
    CAVStorage_DeinitUnchanged(store_);
    result_.outcome = Outcome::Stopped;
    return done();
}

void EncodeJob::Run::dropMovie() {
    ::unlink(partPath_.c_str());
    ::close(partFd_);
}

EncodeJobResult EncodeJob::Run::done() {
    result_.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    return result_;
}

EncodeJobResult EncodeJob::encode() {
    return Run(*this).encode();
}

EncodeJobResult EncodeThreadProc(EncodeJob& job) {
    job.running_ = true;
    job.result_ = job.encode();
    // A recording that closes after this lets its hold go at once.
    if (job.follow_) job.follow_->detach();
    job.running_ = false;
    job.progress_ = 101;
    // Nothing of the job is read after its last word.
    const EncodeJobResult result = job.result_;
    if (job.listener_.ended) job.listener_.ended();
    return result;
}
