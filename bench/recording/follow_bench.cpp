// The encoding that follows a long store-road recording, where recording in real time would take
// too long: a project written through the store exactly as a recording's store writes it (a sound
// buffer of 8192 bytes, the pictures taken before its end, flushed; the gain history and the
// close), paced at a chosen multiple of real time, while an encoding job with the follow runs on
// its own thread and is confirmed right after the close, as the window does. 320 x 240 pictures
// at 20 a second (a few tens made beforehand with motion and texture, cycled), 8000 Hz tone-like
// sound.
//
// For each length: from the close to the movie listed (its final name in the media folder, seen
// by inotify) and to the job's end; how far behind the follower was at the close (the sound on
// the disk less the sound handed to the encoder); the writer's real speed; and where the time
// after the close went, read from the folder's own events (the movie closed and read back, its
// name, the project's removal, the rewrite with the index at the front). The peer: the job over
// a 2 s project written by the same writer, after the fact, from its start to its movie listed
// and to its end, measured before and after each followed run.
//
//   follow_bench [--speed 10] [--lengths 10,600,3600] [--runs 1]
//
// HOME and the media folder are a new folder under TMPDIR (default /tmp), removed at the end.
// The 3600 s project is about 8.3 GB of raw pictures; a length the disk has no room for is
// skipped and said.

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_material.h"
#include "bench/recording/bench_home.h"
#include "bench/recording/media_watch.h"
#include "config/app_config.h"
#include "config/encode_config.h"
#include "encoder/encoder.h"
#include "store/cavstorage.h"
#include "store/encode_job.h"
#include "store/project_follow.h"
#include "tests/support/fixed_owner.h"

namespace {

namespace fs = std::filesystem;
using benchmaterial::kHeight;
using benchmaterial::kWidth;
using benchwatch::Clock;
using benchwatch::endsWith;
using benchwatch::MediaWatch;
using benchwatch::secondsBetween;

constexpr int kPicturesMade = 40;
constexpr int64_t kPeriod = 500000;  // one picture at 20 a second, 100 ns units
constexpr int64_t kSecond = 10000000;

int32_t pictureBytes() {
    return int32_t(CAVStorage_PictureBytes(kWidth, kHeight));
}

std::vector<std::vector<uint8_t>> makePictures() {
    std::vector<std::vector<uint8_t>> pictures(kPicturesMade);
    for (int n = 0; n < kPicturesMade; ++n) benchmaterial::paint(pictures[size_t(n)], n);
    return pictures;
}

struct Written {
    bool ok = false;
    Clock::time_point begun, closing, closed;
};

// Writes `seconds` of recording into the new folder `project` as a recording's store does,
// telling `follow` (when given) what is durable; `speed` times real time, or as fast as it goes
// (0). `atClose` runs when everything is written, before the gain history and the close.
Written writeRecording(const std::string& project, double seconds, double speed,
                       ProjectFollow* follow, const std::vector<std::vector<uint8_t>>& pictures,
                       const std::function<void()>& atClose = {}) {
    Written w;
    const int32_t bytes = pictureBytes();
    CAVStorage* store =
        CAVStorage_Init(project.c_str(), kWidth, kHeight, bytes, kStoredSampleRate, 2, 0, 0);
    if (!store) return w;
    if (follow) CAVStorage_TellFollower(store, follow);
    benchmaterial::ToneLike tone;
    std::vector<int16_t> buffer(CAVSTORAGE_AUDIO_BUFFER_BYTES / 2);
    const int64_t totalBytes = int64_t(seconds * double(kStoredSoundBytesPerSecond)) / 2 * 2;
    int64_t soundAt = 0, picture = 0;
    bool ok = true;
    w.begun = Clock::now();
    while (ok && soundAt < totalBytes) {
        const int32_t n =
            int32_t(std::min<int64_t>(CAVSTORAGE_AUDIO_BUFFER_BYTES, totalBytes - soundAt));
        // A buffer comes when it is full: the pace is a clock of its own, not a wait for a
        // state.
        if (speed > 0)
            std::this_thread::sleep_until(
                w.begun + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                              double(soundAt + n) / kStoredSoundBytesPerSecond / speed)));
        tone.next(buffer.data(), size_t(n / 2));
        ok = CAVStorage_PutAudioData(store, buffer.data(), n, 1000) == n;
        soundAt += n;
        const int64_t until = soundAt * kSecond / kStoredSoundBytesPerSecond;
        for (; ok && picture * kPeriod < until; ++picture)
            ok = CAVStorage_WriteVideoData(store, picture * kPeriod, bytes,
                                           pictures[size_t(picture % kPicturesMade)].data()) ==
                 bytes;
        ok = ok && CAVStorage_FlushVideo(store);
    }
    w.closing = Clock::now();
    if (atClose) atClose();
    CAVStorage_SaveGain(store);
    CAVStorage_Deinit(store);
    w.closed = Clock::now();
    w.ok = ok;
    return w;
}

// What a job told on its thread: its submissions' sound and the moments that matter.
struct JobNews {
    std::atomic<int64_t> soundBytes{0};  // mono bytes of audio.dat handed to the encoder
    std::atomic<int64_t> lastSubmission{0};
    std::atomic<int64_t> ended{0};

    static int64_t stamp() { return Clock::now().time_since_epoch().count(); }
    static Clock::time_point at(int64_t stamp) { return Clock::time_point(Clock::duration(stamp)); }
    EncodeJob::Listener listener() {
        EncodeJob::Listener l;
        l.ended = [this] { ended = stamp(); };
        l.submitted = [this](EncodeJob& job, const uint8_t*, int64_t, int32_t, int32_t, int32_t,
                             const int16_t* samples, int32_t sampleBytes) {
            if (samples) soundBytes += sampleBytes / std::max(1, job.record().audioChannels);
            lastSubmission = stamp();
        };
        return l;
    }
};

// Where the time after the close (or, for the peer, after its last submission) went, in seconds
// from `from`, read from the media folder's events; negative where the event was not seen.
struct Phases {
    double rest = -1;          // the last submission to the encoder
    double readBackFrom = -1;  // the movie closed, its read-back opens it
    double readBackTo = -1;
    double listed = -1;
    double removalFrom = -1;  // the project's first file deleted
    double removed = -1;      // the project folder gone
    double rewriteFrom = -1;  // the rewrite's temporary file made
    double rewriteWritten = -1;
    double rewriteCheckFrom = -1;
    double renamed = -1;  // the rewritten movie under the movie's name
    double ended = -1;
};

Phases readPhases(const MediaWatch& watch, Clock::time_point from, const JobNews& news) {
    Phases p;
    auto rel = [&](Clock::time_point t) { return secondsBetween(from, t); };
    const Clock::time_point last = JobNews::at(news.lastSubmission);
    p.rest = rel(last);
    p.ended = rel(JobNews::at(news.ended));
    const std::vector<MediaWatch::Event> events = watch.since(std::min(from, last));
    auto part = [](const MediaWatch::Event& e) {
        return !e.inner && endsWith(e.name, ".mp4.part");
    };
    int named = 0;
    for (const MediaWatch::Event& e : events) {
        const double t = rel(e.at);
        if (MediaWatch::isMovieNamed(e)) {
            (named++ == 0 ? p.listed : p.renamed) = t;
        } else if (e.inner && (e.mask & IN_DELETE)) {
            if (p.removalFrom < 0) p.removalFrom = t;
        } else if (!e.inner && (e.mask & IN_DELETE) && (e.mask & IN_ISDIR)) {
            p.removed = t;
        } else if (part(e) && named == 0 && e.at >= last) {
            if ((e.mask & IN_OPEN) && p.readBackFrom < 0) p.readBackFrom = t;
            if ((e.mask & IN_CLOSE_NOWRITE) && p.readBackFrom >= 0 && p.readBackTo < 0)
                p.readBackTo = t;
        } else if (part(e) && named == 1) {
            if ((e.mask & IN_CREATE) && p.rewriteFrom < 0) p.rewriteFrom = t;
            if (e.mask & IN_CLOSE_WRITE) p.rewriteWritten = t;
            if (e.mask & IN_OPEN) p.rewriteCheckFrom = t;
        }
    }
    return p;
}

struct Timing {
    bool ok = false;
    double toListed = 0, toEnded = 0;
    double behindBytes = 0;   // at the close
    double writerSpeed = 0;   // recorded seconds per second of writing
    double closeSeconds = 0;  // the recording's own close (gain history, info, hold)
    double movieMegabytes = 0;
    Phases phases;
};

std::unique_ptr<ENCODE_CONFIG> jobRecord(FixedOwner& owner, const std::string& project) {
    return newEncodeJob(owner.config, cameraRectForVideoMode(VIDEO_MODE_320X240), &owner, project,
                        1);
}

// The movie a job made: kept as the result says, measured, removed.
bool takeMovie(const EncodeJobResult& result, Timing* o) {
    std::error_code ec;
    if (result.outcome != Outcome::Completed || !fs::exists(result.kept, ec)) {
        std::fprintf(stderr, "  the job did not make its movie: %s\n", result.problem.c_str());
        return false;
    }
    o->movieMegabytes = double(fs::file_size(result.kept, ec)) / 1e6;
    fs::remove(result.kept, ec);
    return true;
}

Timing followedRun(FixedOwner& owner, MediaWatch& watch, double seconds, double speed,
                   const std::vector<std::vector<uint8_t>>& pictures) {
    Timing o;
    const std::string media = owner.mediaDirectoryPath();
    const std::string project = createUniqueFolder(media.c_str(), "proj");
    if (project.empty()) return o;
    auto follow = std::make_shared<ProjectFollow>();
    JobNews news;
    EncodeJob job(jobRecord(owner, project), news.listener(), follow);
    EncodeJobResult result;
    std::thread thread([&] { result = EncodeThreadProc(job); });
    int64_t submittedAtClose = 0;
    const Written w = writeRecording(project, seconds, speed, follow.get(), pictures,
                                     [&] { submittedAtClose = news.soundBytes; });
    if (w.ok)
        job.confirm();  // as the window does once the store has closed
    else
        job.abandon();
    thread.join();
    watch.sync();
    if (!w.ok || !takeMovie(result, &o)) return o;
    const auto listed = watch.movieListed(w.closed, 0);
    if (!listed) return o;
    o.toListed = secondsBetween(w.closed, *listed);
    o.toEnded = secondsBetween(w.closed, JobNews::at(news.ended));
    o.behindBytes =
        double(int64_t(seconds * kStoredSoundBytesPerSecond) / 2 * 2 - submittedAtClose);
    o.writerSpeed = seconds / secondsBetween(w.begun, w.closing);
    o.closeSeconds = secondsBetween(w.closing, w.closed);
    o.phases = readPhases(watch, w.closed, news);
    o.ok = true;
    return o;
}

// The job alone over a 2 s project written beforehand, timed from its start.
Timing peerRun(FixedOwner& owner, MediaWatch& watch,
               const std::vector<std::vector<uint8_t>>& pictures) {
    Timing o;
    const std::string media = owner.mediaDirectoryPath();
    const std::string project = createUniqueFolder(media.c_str(), "proj");
    if (project.empty() || !writeRecording(project, 2, 0, nullptr, pictures).ok) return o;
    JobNews news;
    EncodeJob job(jobRecord(owner, project), news.listener());
    EncodeJobResult result;
    const Clock::time_point start = Clock::now();
    std::thread thread([&] { result = EncodeThreadProc(job); });
    thread.join();
    watch.sync();
    if (!takeMovie(result, &o)) return o;
    const auto listed = watch.movieListed(start, 0);
    if (!listed) return o;
    o.toListed = secondsBetween(start, *listed);
    o.toEnded = secondsBetween(start, JobNews::at(news.ended));
    o.writerSpeed = 0;
    o.phases = readPhases(watch, JobNews::at(news.lastSubmission), news);
    o.ok = true;
    return o;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? -1 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The disk's room for a recording of `seconds`: the project, the movie and its rewrite beside
// it, with a margin.
bool roomFor(const std::string& folder, double seconds, double* freeGb, double* neededGb) {
    struct statvfs s {};
    if (statvfs(folder.c_str(), &s) != 0) return false;
    const double pictures = seconds * 20 * (12.0 + pictureBytes());
    const double needed = pictures + seconds * kStoredSoundBytesPerSecond + 1e9;
    *freeGb = double(s.f_bavail) * double(s.f_frsize) / 1e9;
    *neededGb = needed / 1e9;
    return *freeGb >= *neededGb;
}

struct Row {
    double seconds = 0;
    std::vector<Timing> followed, peers;
    std::string skipped;
};

std::vector<double> each(const std::vector<Timing>& runs, double Timing::*field) {
    std::vector<double> v;
    for (const Timing& o : runs) v.push_back(o.*field);
    return v;
}

std::vector<double> eachPhase(const std::vector<Timing>& runs, double Phases::*field) {
    std::vector<double> v;
    for (const Timing& o : runs) v.push_back(o.phases.*field);
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    const double speed = benchhome::argValue(argc, argv, "--speed", 10);
    const std::vector<double> lengths =
        benchhome::argList(argc, argv, "--lengths", {10, 600, 3600});
    const int runs = std::max(1, int(benchhome::argValue(argc, argv, "--runs", 1)));
    const std::string home = benchhome::useOwnHome("kestrel-follow-bench");
    if (home.empty()) {
        std::fprintf(stderr, "no folder for the bench under TMPDIR\n");
        return 1;
    }
    Encoder_SetTrace();  // the codec library's chatter into the log, where it stays unshown
    FixedOwner owner(mediaDirectory());
    MediaWatch watch(owner.mediaDirectoryPath());
    if (!watch.ok()) {
        std::fprintf(stderr, "the media folder cannot be watched\n");
        return 1;
    }
    const std::vector<std::vector<uint8_t>> pictures = makePictures();
    std::fprintf(stderr, "media folder %s, writer at %.0fx real time\n",
                 owner.mediaDirectoryPath().c_str(), speed);

    std::vector<Row> rows;
    int failures = 0;
    const auto benchBegun = Clock::now();
    for (double seconds : lengths) {
        Row row;
        row.seconds = seconds;
        double freeGb = 0, neededGb = 0;
        if (!roomFor(home, seconds, &freeGb, &neededGb)) {
            char why[160];
            std::snprintf(why, sizeof why, "skipped: %.1f GB free under %s, %.1f GB needed", freeGb,
                          home.c_str(), neededGb);
            row.skipped = why;
            std::fprintf(stderr, "%.0f s %s\n", seconds, why);
            rows.push_back(row);
            continue;
        }
        for (int run = 0; run < runs; ++run) {
            // The peer on either side of each followed run, so that the machine's load touches
            // both alike.
            for (int turn = 0; turn < 3; ++turn) {
                const auto t = Clock::now();
                const Timing o = turn == 1 ? followedRun(owner, watch, seconds, speed, pictures)
                                           : peerRun(owner, watch, pictures);
                if (!o.ok) {
                    ++failures;
                    std::fprintf(stderr, "  a %s run failed\n", turn == 1 ? "followed" : "peer");
                    continue;
                }
                (turn == 1 ? row.followed : row.peers).push_back(o);
                std::fprintf(stderr,
                             "%.0f s run %d %s: to listed %.3f s, to ended %.3f s (%.0f s in "
                             "all)\n",
                             seconds, run + 1, turn == 1 ? "followed" : "peer", o.toListed,
                             o.toEnded, secondsBetween(t, Clock::now()));
            }
        }
        rows.push_back(row);
    }
    const double benchSeconds = secondsBetween(benchBegun, Clock::now());
    std::error_code ec;
    fs::remove_all(home, ec);

    std::printf(
        "\nThe encoding following a recording written at %.0fx real time (320x240, 20 pictures a "
        "second, 8000 Hz); medians of %d followed run(s), the peer's of two per followed run; "
        "%.0f s in all\n\n",
        speed, runs, benchSeconds);
    std::printf(
        "| recording s | writer's real speed | behind at close: bytes (s of sound) | close -> "
        "listed s | close -> ended s | peer 2 s: start -> listed s | peer: start -> ended s | "
        "listed - peer s | ended - peer s | movie MB |\n"
        "|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Row& r : rows) {
        if (!r.skipped.empty()) {
            std::printf("| %.0f | %s | | | | | | | | |\n", r.seconds, r.skipped.c_str());
            continue;
        }
        const double behind = median(each(r.followed, &Timing::behindBytes));
        const double listed = median(each(r.followed, &Timing::toListed));
        const double ended = median(each(r.followed, &Timing::toEnded));
        const double peerListed = median(each(r.peers, &Timing::toListed));
        const double peerEnded = median(each(r.peers, &Timing::toEnded));
        std::printf(
            "| %.0f | %.1fx | %.0f (%.3f) | %.3f | %.3f | %.3f | %.3f | %+.3f | %+.3f | %.1f |\n",
            r.seconds, median(each(r.followed, &Timing::writerSpeed)), behind,
            behind / kStoredSoundBytesPerSecond, listed, ended, peerListed, peerEnded,
            listed - peerListed, ended - peerEnded,
            median(each(r.followed, &Timing::movieMegabytes)));
    }

    // Each event's moment, from the close for a followed run, from the last submission for the
    // peer (whose encoding of its two seconds comes before).
    struct PhaseRow {
        const char* what;
        double Phases::*field;
    };
    const PhaseRow phases[] = {
        {"last submission to the encoder", &Phases::rest},
        {"movie closed: its read-back opens it", &Phases::readBackFrom},
        {"read-back done", &Phases::readBackTo},
        {"movie listed under its name", &Phases::listed},
        {"project: first file deleted", &Phases::removalFrom},
        {"project folder gone", &Phases::removed},
        {"rewrite (index at the front) begun", &Phases::rewriteFrom},
        {"rewrite written", &Phases::rewriteWritten},
        {"rewrite's read-back begun", &Phases::rewriteCheckFrom},
        {"rewritten movie renamed", &Phases::renamed},
        {"job ended", &Phases::ended},
    };
    std::printf(
        "\nWhere the time goes: seconds from the close (peer: from its last submission)\n\n");
    std::printf("| event |");
    for (const Row& r : rows)
        if (r.skipped.empty()) std::printf(" %.0f s |", r.seconds);
    std::printf(" peer 2 s |\n|---|");
    for (const Row& r : rows)
        if (r.skipped.empty()) std::printf("---|");
    std::printf("---|\n");
    std::vector<Timing> allPeers;
    for (const Row& r : rows) allPeers.insert(allPeers.end(), r.peers.begin(), r.peers.end());
    for (const PhaseRow& p : phases) {
        std::printf("| %s |", p.what);
        for (const Row& r : rows)
            if (r.skipped.empty()) std::printf(" %.3f |", median(eachPhase(r.followed, p.field)));
        std::printf(" %.3f |\n", median(eachPhase(allPeers, p.field)));
    }
    std::printf("\nthe recording's own close (gain history, info.dat, the hold handed over):");
    for (const Row& r : rows)
        if (r.skipped.empty())
            std::printf(" %.0f s: %.3f s;", r.seconds,
                        median(each(r.followed, &Timing::closeSeconds)));
    std::printf("\nfailed runs: %d\n", failures);
    return failures == 0 ? 0 : 1;
}
