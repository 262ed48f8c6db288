#pragma once
// The media folder as a file manager sees it, with the moment each change was seen: names made,
// opened, closed, renamed into it or deleted, and in each folder made in it (a project) the files
// written and deleted (inotify), so that a benchmark can tell when a movie is listed and where the
// time before it went, without a hook in the program. Reads nothing and holds nothing open in the
// folder.
//
// Threads: the watch's own thread blocks in poll() on the inotify descriptor and an eventfd that
// ends it, and stamps each batch of events as it reads it; any thread reads what was seen or
// waits for a movie's name, under `lock_`. The destructor ends and joins the thread.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace benchwatch {

using Clock = std::chrono::steady_clock;

inline double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

inline bool endsWith(const std::string& s, const char* tail) {
    const std::string t(tail);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

class MediaWatch {
  public:
    struct Event {
        Clock::time_point at;
        uint32_t mask = 0;
        std::string name;    // within the folder watched
        bool inner = false;  // in a folder made in the one watched (a project)
    };

    explicit MediaWatch(const std::string& folder)
        : folder_(folder),
          inotify_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)),
          end_(eventfd(0, EFD_CLOEXEC)) {
        if (inotify_ < 0 || end_ < 0) return;
        media_ = inotify_add_watch(inotify_, folder.c_str(),
                                   IN_CREATE | IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE |
                                       IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE);
        if (media_ >= 0) thread_ = std::thread([this] { read(); });
    }
    ~MediaWatch() {
        if (thread_.joinable()) {
            const uint64_t one = 1;
            if (::write(end_, &one, sizeof one) < 0) {
            }
            thread_.join();
        }
        if (inotify_ >= 0) ::close(inotify_);
        if (end_ >= 0) ::close(end_);
    }
    MediaWatch(const MediaWatch&) = delete;
    MediaWatch& operator=(const MediaWatch&) = delete;

    bool ok() const { return thread_.joinable(); }

    std::vector<Event> since(Clock::time_point from) const {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<Event> out;
        for (const Event& e : events_)
            if (e.at >= from) out.push_back(e);
        return out;
    }

    // Returns once every change made in the folder before the call has been seen: a mark made
    // there comes after them all. False when the mark could not be made or did not come.
    bool sync() {
        const std::string mark = folder_ + "/.watch-mark-" + std::to_string(++marks_);
        const Clock::time_point from = Clock::now();
        const int fd = ::open(mark.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        ::close(fd);
        ::unlink(mark.c_str());
        const std::string name = mark.substr(folder_.size() + 1);
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(10), [&] {
            for (auto e = events_.rbegin(); e != events_.rend() && e->at >= from; ++e)
                if (e->name == name && (e->mask & IN_DELETE)) return true;
            return false;
        });
    }

    // When a movie (".mp4") first got its name, at `from` or later; waits for it at most
    // `patience` seconds, nothing when it did not come.
    std::optional<Clock::time_point> movieListed(Clock::time_point from, double patience) const {
        std::unique_lock<std::mutex> guard(lock_);
        std::optional<Clock::time_point> found;
        changed_.wait_for(guard, std::chrono::duration<double>(patience), [&] {
            for (const Event& e : events_)
                if (e.at >= from && isMovieNamed(e)) {
                    found = e.at;
                    return true;
                }
            return false;
        });
        return found;
    }

    // A name a movie is given: renamed into the folder, or linked where the file system has no
    // rename that never replaces.
    static bool isMovieNamed(const Event& e) {
        return !e.inner && (e.mask & (IN_MOVED_TO | IN_CREATE)) && !(e.mask & IN_ISDIR) &&
               endsWith(e.name, ".mp4");
    }

  private:
    void read() {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            pollfd waits[2] = {{inotify_, POLLIN, 0}, {end_, POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0) continue;  // EINTR
            if (waits[1].revents) return;
            const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
            if (n <= 0) continue;
            const Clock::time_point now = Clock::now();
            std::lock_guard<std::mutex> guard(lock_);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                Event seen;
                seen.at = now;
                seen.mask = e->mask;
                seen.name = e->len > 0 ? std::string(e->name) : std::string();
                for (int wd : inner_) seen.inner |= wd == e->wd;
                // A project made in the folder: its files written and deleted are seen too.
                if (e->wd == media_ && (e->mask & IN_CREATE) && (e->mask & IN_ISDIR))
                    inner_.push_back(inotify_add_watch(
                        inotify_, (folder_ + "/" + seen.name).c_str(), IN_CLOSE_WRITE | IN_DELETE));
                events_.push_back(std::move(seen));
                at += ssize_t(sizeof(inotify_event) + e->len);
            }
            changed_.notify_all();
        }
    }

    const std::string folder_;
    const int inotify_;
    const int end_;
    int media_ = -1;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
    std::vector<int> inner_;  // watch descriptors of the folders made in it
    int marks_ = 0;
    std::thread thread_;
};

}  // namespace benchwatch
