#pragma once
// What a recording has made durable in its project folder so far, for the encoding that follows
// it: the recording's store tells (each sound buffer written, the pictures flushed, its close), the
// encoding waits for it and reads no further. It must never let the encoding read what a kill could
// still take back.
//
// Threads: the recording's audio thread and store thread tell, the encoding's thread waits, any
// thread may wake it (a Stop). Everything is under `lock_`, held for a few statements; no other
// lock is taken inside it.
//
// The folder's hold: the recording holds the folder while it writes; at its close it hands the
// hold over here, so that no other recording, encoding or deletion can take the folder between
// the recording and its encoding. The encoding takes it (`takeHold`); a hold that no follower
// wants any more is let go at once.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

class ProjectFollow {
  public:
    // What a follower may read: every byte and picture counted here is on the disk, in the
    // files' order, whole.
    struct Durable {
        bool closed = false;     // the recording is over: the counts are final
        int64_t soundBytes = 0;  // of audio.dat
        int32_t pictures = 0;    // whole records in the video files
    };

    ProjectFollow() = default;
    ~ProjectFollow();
    ProjectFollow(const ProjectFollow&) = delete;
    ProjectFollow& operator=(const ProjectFollow&) = delete;

    // The recording's side.
    void soundWritten(int64_t totalBytes);
    void picturesFlushed(int32_t total);
    // The recording is over; `holdFd` is its hold on the folder (-1: it never had one).
    void closed(int holdFd);

    // The follower's side. attach() before the recording can close (on the thread that starts
    // the follower); detach() when it is done, which lets go a hold it did not take.
    void attach();
    void detach();
    // Waits until `enough` holds for what is durable (asked under the lock) or the recording has
    // closed; returns what is durable then.
    Durable waitFor(const std::function<bool(const Durable&)>& enough);
    Durable now() const;
    // Waits until `said()` holds, asked under the lock whenever wake() is called.
    void waitForWord(const std::function<bool()>& said);
    // Wakes a waiter, so that it asks `enough` again (its Stop may have come).
    void wake();
    // The recording's hold, once it has closed; -1 before, after the first call, or when it had
    // none.
    int takeHold();

  private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    Durable durable_;
    int hold_ = -1;
    bool following_ = false;
};
