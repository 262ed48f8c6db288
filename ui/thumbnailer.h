#pragma once
// The library's pictures of its rows, made off the main thread so that a long list never holds
// the window up. A movie's comes from the desktop's shared thumbnail cache when a file manager,
// or Kestrel before, made one for the file as it is now; otherwise from a picture a third of the
// way in, which then goes into that cache for the file managers. With a movie's picture comes
// its length. A photo's picture is the photo made small, kept in that cache as a movie's is. A
// project's picture is one of its stored pictures, not cached: it changes while it is recorded,
// and file managers show a folder as a folder.
//
// Threads: lookup(), pending() and ready() belong to the thread that made the object (the main
// thread). One worker thread of its own, at the lowest priority, takes the requests from a queue,
// waiting on its condition, and hands each result back through the owner's event loop; the
// destructor ends and joins it.

#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

class Thumbnailer : public QObject {
    Q_OBJECT
  public:
    // The worker thread's name, as the system lists its threads.
    static constexpr char kWorkerName[] = "kestrel-thumbs";

    explicit Thumbnailer(QObject* parent = nullptr);
    ~Thumbnailer() override;
    Thumbnailer(const Thumbnailer&) = delete;
    Thumbnailer& operator=(const Thumbnailer&) = delete;

    struct Entry {
        int64_t modified = 0;  // the file's time it was asked for, ns since the epoch
        bool asked = false;
        QPixmap picture;                // null until it comes, or when the file has none to give
        std::optional<double> seconds;  // a movie's length
    };
    enum class Kind { Movie, Photo, Project };
    // What is known of the movie, photo or project folder at `path` as it was at `modified`;
    // when nothing is known of it as it is now, it is asked for and ready() follows.
    const Entry& lookup(const QString& path, int64_t modified, Kind kind);
    // Requests not yet taken up: all made when it is 0.
    int pending() const;

  signals:
    // A picture (or the finding that there is none) has come for `path`.
    void ready(const QString& path);

  private:
    struct Request {
        QString path;
        int64_t modified;
        Kind kind;
    };
    struct Made {
        QImage image;
        std::optional<double> seconds;
    };
    void work();
    Made make(const Request& request) const;
    Made makeOfPhoto(const Request& request) const;
    void take(const Request& request, const Made& made);

    // The owner's thread's own.
    std::map<QString, Entry> known_;
    int pending_ = 0;  // requests asked for whose result has not come back
    // The worker's wake: the queue, and the end, which is set under the lock and read by the
    // movie's reader at its every read.
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Request> queue_;
    std::atomic<bool> ending_{false};
    std::thread worker_;
};
