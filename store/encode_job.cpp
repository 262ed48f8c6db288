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

namespace {

constexpr int32_t kSoundStepBytes = 4096;
constexpr int64_t kTimePerSoundByte = 10000000 / kStoredSoundBytesPerSecond;  // 100 ns units
constexpr double kBytesPerSecond = double(kStoredSoundBytesPerSecond);
constexpr double kSampleRate = kBytesPerSecond / 2;  // mono 16-bit
// A capture time this far beyond both its predecessor and the end of the sound, or this far
// before the start, cannot be a real one.
constexpr int64_t kDamagedTimeSlack = 100000000;  // 10 s

// A crash while encoding costs no more than this much of the movie: the movie is written in
// fragments of it, and a resume point is saved behind each (the codecs hold back a few
// hundredths more).
constexpr int64_t kCheckpointMicroseconds = 8000000;
constexpr int64_t kCheckpointSoundBytes = int64_t(kCheckpointMicroseconds * kBytesPerSecond / 1e6);

std::mutex g_lock;  // guards the observer
EncodeSubmissionObserver g_observer;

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

// Players expect one index, at the end: a movie that cannot be rewritten stays in fragments,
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
    if (c.soundSamples > 0) expected.audioSeconds = double(c.soundSamples) / kSampleRate;
    if (c.pictureEnd >= 0) expected.videoSeconds = double(c.pictureEnd) / 1e7;
    std::string why;
    if (!Encoder_VerifyMovie(part.c_str(), expected, &why)) return lose(why);
    const std::string movie = part.substr(0, part.size() - std::strlen(kPartialMovieSuffix));
    *kept = publishUniqueFile(part, movie, mediaDirectory.c_str(), "mp4");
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
    std::snprintf(seconds, sizeof seconds, "%.1f", double(settled.soundSamples) / kSampleRate);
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

EncodeJobResult finish(EncodeJobResult result, std::chrono::steady_clock::time_point start) {
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

// Hands one submission to the job's encoder and to the observer, if any.
class Submitter {
  public:
    Submitter(MovieEncoder& movie, EncodeJob& job) : movie_(movie), job_(job) {
        std::lock_guard<std::mutex> guard(g_lock);
        observer_ = g_observer;
    }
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
    EncodeSubmissionObserver observer_;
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

void EncodeJob_SetObserver(EncodeSubmissionObserver observer) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_observer = std::move(observer);
}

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

EncodeJob::EncodeJob(std::unique_ptr<ENCODE_CONFIG> record, Listener listener)
    : record_(std::move(record)), listener_(std::move(listener)) {}

void EncodeJob::reportProgress(int percent) {
    if (progress_.exchange(percent) != percent && listener_.progressed)
        listener_.progressed(percent);
}

EncodeJobResult EncodeJob::encode() {
    const ENCODE_CONFIG* job = record_.get();
    const auto start = std::chrono::steady_clock::now();
    EncodeJobResult result;

    AppConfig* config = job->owner->getAppConfig();
    const std::string mediaDir = job->owner->mediaDirectoryPath();
    EncodeJob_RemoveStaleMovies(mediaDir);
    // A project kept elsewhere than the media directory is not among those.
    keepInterruptedEncoding(job->projectPath, mediaDir);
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

    // Ending without a movie: the folder exactly as it was, and the reason said.
    auto endUnchanged = [&](EncodeJobOutcome outcome, const std::string& reason) {
        logLine(LogLevel::Error, "jobs", "Cannot encode %s: %s", job->projectPath, reason.c_str());
        CAVStorage_DeinitUnchanged(store);
        result.outcome = outcome;
        result.reason = reason;
        result.moviePath[0] = '\0';
        return finish(result, start);
    };

    // A movie of nothing would be no movie; the folder is not taken for one either.
    const bool picturesStored = CAVStorage_PicturesLeft(store);
    if (!picturesStored && store->audioTotal - store->info.audioReadPos < 2)
        return endUnchanged(EncodeJobOutcome::Refused,
                            "there is nothing to encode in it: no sound and no pictures");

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
    // Sound alone makes a movie of sound alone: a picture track without pictures is no track.
    target.hasVideo = picturesStored ? 1 : 0;
    target.hasAudio = 1;
    // The run's own movie, finished or dropped before the run returns.
    MovieEncoder movie;
    bool opened = partPath.size() < sizeof target.fileName;
    if (opened) {
        Encoder_SetFragmented(movie, kCheckpointMicroseconds);
        opened = proc_1(movie, &settings, &target, 8000, 1,
                        videoKbpsForQuality(config->imageQuality), job->audioBitrate, 0, 1) >= 0;
    }
    if (!opened) {
        Encoder_Close(movie, 0);
        dropMovie();
        return endUnchanged(EncodeJobOutcome::Failed,
                            "the movie " + moviePath + " could not be created");
    }

    const int64_t P = int64_t(10000000.0 / my_out_fr[fr_index]);
    reportProgress(0);
    Submitter submit(movie, *this);

    // A resumed movie starts at the resume point: its pictures are timed from there.
    const int64_t origin = int64_t(store->info.audioReadPos) * kTimePerSoundByte;
    const int64_t storedSoundEnd = int64_t(store->audioTotal) * kTimePerSoundByte;
    int64_t lastCaptured = INT64_MIN;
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
            p.index = store->frameIndex - 1;
            return true;
        }
    };
    PictureFeed feed(readPicture, submit, P, width, height, size_t(pictureBytes));
    int64_t samplesSubmitted = 0;  // mono samples handed over

    int64_t soundPos = store->info.audioReadPos;
    bool picturesLeft = true;
    bool stopped = false;

    // What info.dat said before this run: what a checkpoint whose movie is lost goes back to.
    CAVStorageInfo before{};
    CAVStorage_ReadInfoBlock(job->projectPath, &before);
    const int64_t runStart = store->info.audioReadPos;
    int64_t nextCheckpoint = runStart + kCheckpointSoundBytes;
    bool checkpointed = false;
    // The movie so far is made safe where the file holds all that was handed over: the sound up
    // to a point and every picture, all on the disk; the resume point stands behind it.
    auto checkpoint = [&] {
        EncoderFlushed flushed;
        if (Encoder_WriteFailed(movie) || !Encoder_FlushFragment(movie, &flushed) ||
            flushed.soundSamples <= 0 || flushed.pictures != submit.pictures ||
            2 * flushed.soundSamples > soundPos - runStart || ::fdatasync(partFd) != 0)
            return;
        CAVStorageCheckpoint c;
        c.moviePath = partPath;
        c.movieBytes = flushed.fileBytes;
        c.audioReadPos = int32_t(runStart + 2 * flushed.soundSamples);
        c.videoReadFrames = feed.firstWaiting(store->info.videoReadFrames);
        c.priorAudioReadPos = std::max(0, before.audioReadPos);
        c.priorVideoReadFrames = std::max(0, before.videoReadFrames);
        c.soundSamples = flushed.soundSamples;
        c.pictureEnd = flushed.pictureEnd >= 0 ? std::llround(flushed.pictureEnd * 1e7) : -1;
        checkpointed = CAVStorage_SaveCheckpoint(store, c) || checkpointed;
    };
    for (;;) {
        // A stop with no sound left changes nothing: only the last pictures remain.
        if (stopRequested() && store->info.audioReadPos < store->audioTotal) {
            stopped = true;
            break;
        }
        const int32_t got = CAVStorage_GetAudioData(store, sound.data(), kSoundStepBytes);
        if (got <= 0) break;
        soundPos += got;
        if (store->audioTotal >= 1) reportProgress(int(soundPos * 100 / store->audioTotal));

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
        if (picturesLeft) picturesLeft = feed.feedUntil(soundPos * kTimePerSoundByte - origin);
        if (soundPos >= nextCheckpoint) {
            checkpoint();
            nextCheckpoint = soundPos + kCheckpointSoundBytes;
        }
    }
    // The sound stops short of its end only when it could not be read: that is no end.
    const bool soundUnread = !stopped && store->info.audioReadPos < store->audioTotal;

    // Stopped before any sound was handed over: a movie of a picture or two without sound is
    // no part of the recording, and the resume point stays where it was.
    if (stopped && samplesSubmitted == 0) {
        Encoder_Close(movie, 0);
        dropMovie();
        CAVStorage_DeinitUnchanged(store);
        result.outcome = EncodeJobOutcome::Stopped;
        return finish(result, start);
    }

    // Nothing stored is left out: pictures beyond the end of the sound follow it, and the last
    // picture lasts until the sound ends.
    feed.finish(soundPos * kTimePerSoundByte - origin, !stopped);
    const bool havePicture = feed.any();

    // Where the pictures end, for the rewrite without fragments.
    EncoderFlushed all;
    const double pictureEnd = Encoder_FlushFragment(movie, &all) ? all.pictureEnd : -1.0;
    const bool written = Encoder_Close(movie, 1) >= 0;
    std::string why;
    bool complete = written;
    if (!written) {
        why = "the movie could not be written completely (is the disk full?)";
    } else if (soundUnread) {
        complete = false;
        why = "audio.dat could not be read to its end";
    } else if (!havePicture && samplesSubmitted == 0) {
        // Every picture had an impossible capture time and there is no sound.
        complete = false;
        why = "there is nothing to encode in it: no sound and no usable pictures";
    } else {
        MovieExpectation expected;
        expected.picturePeriod = double(P) / 1e7;
        if (havePicture) expected.videoSeconds = double((feed.lastPlace() + 1) * P) / 1e7;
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
    if (!complete && checkpointed) {
        // What the last checkpoint covers is kept, as after a crash; the rest stays to finish.
        ::close(partFd);
        const KeptMovie kept = keepCheckpointMovie(store, mediaDir);
        if (kept.path.empty())
            ::unlink(partPath.c_str());
        else
            why += "; " + kept.path + " holds its first " + kept.seconds +
                   " s and the project resumes there";
        logLine(LogLevel::Error, "jobs", "Cannot encode %s: %s", job->projectPath, why.c_str());
        CAVStorage_DeinitUnchanged(store);
        result.outcome = EncodeJobOutcome::Failed;
        result.reason = why;
        std::snprintf(result.moviePath, sizeof result.moviePath, "%s", kept.path.c_str());
        return finish(result, start);
    }
    if (!complete) {
        // No movie that could be mistaken for a finished one, and the folder with the resume
        // point it had: nothing of the recording is lost.
        dropMovie();
        const bool nothing = !havePicture && samplesSubmitted == 0;
        return endUnchanged(nothing ? EncodeJobOutcome::Refused : EncodeJobOutcome::Failed, why);
    }
    ::close(partFd);
    std::snprintf(result.moviePath, sizeof result.moviePath, "%s", finalPath.c_str());
    if (result.damagedPictures > 0)
        logLine(LogLevel::Warning, "jobs",
                "%d pictures of %s had impossible capture times and were left out",
                result.damagedPictures, job->projectPath);
    if (stopped) {
        CAVStorage_DropCheckpoint(store);
        CAVStorage_Deinit(store);  // writes the resume point
        result.outcome = EncodeJobOutcome::Stopped;
    } else {
        CAVStorage_ClearFile(store);
        CAVStorage_Deinit(store);
        result.outcome = EncodeJobOutcome::Completed;
    }
    defragment(finalPath, pictureEnd);
    return finish(result, start);
}

EncodeJobResult EncodeThreadProc(EncodeJob& job) {
    job.running_ = true;
    job.result_ = job.encode();
    job.running_ = false;
    job.progress_ = 101;
    // Nothing of the job is read after its last word.
    const EncodeJobResult result = job.result_;
    if (job.listener_.ended) job.listener_.ended();
    return result;
}
