#include "ui/thumbnailer.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QFile>
#include <QImageReader>

#include <algorithm>
#include <vector>

#include "config/regular_file.h"
#include "encoder/movie_still.h"
#include "platform/thumbnail_cache.h"
#include "store/cavstorage.h"

namespace {

constexpr thumbnails::Size kSize = thumbnails::Size::Normal;
// As low as a thread can ask for without privileges.
constexpr int kWorkerNice = 19;
// The picture chosen from a project: a third of the way in, at most this far.
constexpr int64_t kLatestProjectPicture = 100;

QImage imageOf(Still still) {
    if (still.width <= 0 || still.height <= 0) return {};
    // The image keeps the pixels alive for as long as it or a copy of it lives.
    auto* pixels = new std::vector<uint8_t>(std::move(still.pixels));
    return QImage(
        pixels->data(), still.width, still.height, still.width * 4, QImage::Format_RGB32,
        [](void* data) { delete static_cast<std::vector<uint8_t>*>(data); }, pixels);
}

}  // namespace

Thumbnailer::Thumbnailer(QObject* parent) : QObject(parent), worker_([this] { work(); }) {}

Thumbnailer::~Thumbnailer() {
    {
        // Under the lock, so that the worker cannot miss it between its look and its wait. A
        // picture being made is given up too: at the lowest priority on a busy machine, it could
        // take seconds to finish.
        std::lock_guard<std::mutex> guard(lock_);
        ending_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

const Thumbnailer::Entry& Thumbnailer::lookup(const QString& path, int64_t modified, Kind kind) {
    Entry& entry = known_[path];
    if (entry.asked && entry.modified == modified) return entry;
    // A file that changed keeps its old picture until the new one comes.
    entry.modified = modified;
    entry.asked = true;
    ++pending_;
    {
        std::lock_guard<std::mutex> guard(lock_);
        queue_.push_back({path, modified, kind});
    }
    wake_.notify_one();
    return entry;
}

int Thumbnailer::pending() const {
    return pending_;
}

void Thumbnailer::work() {
    // The pictures wait for an idle moment: a recording must never share its cores with them.
    // The decoder's threads, made from this one, take its priority.
    ::setpriority(PRIO_PROCESS, id_t(::gettid()), kWorkerNice);
    pthread_setname_np(pthread_self(), kWorkerName);
    for (;;) {
        Request request;
        {
            std::unique_lock<std::mutex> guard(lock_);
            wake_.wait(guard, [this] { return ending_ || !queue_.empty(); });
            if (ending_) return;
            request = queue_.front();
            queue_.pop_front();
        }
        const Made made = make(request);
        QMetaObject::invokeMethod(
            this, [this, request, made] { take(request, made); }, Qt::QueuedConnection);
    }
}

Thumbnailer::Made Thumbnailer::make(const Request& request) const {
    const std::string path = QFile::encodeName(request.path).toStdString();
    const int32_t edge = thumbnails::edgeOf(kSize);
    Made made;
    Still still;
    if (request.kind == Kind::Photo) return makeOfPhoto(request);
    if (request.kind == Kind::Project) {
        CAVStorageInfo info;
        std::vector<uint8_t> picture;
        auto aThirdIn = [](int64_t count) { return std::min(count / 3, kLatestProjectPicture); };
        if (CAVStorage_ReadPicture(path.c_str(), aThirdIn, &info, &picture) &&
            Picture_ToStill(picture.data(), info.width, info.height, edge, &still))
            made.image = imageOf(std::move(still));
        return made;
    }
    // A movie still being written has no picture yet: one made now would be of a part of it.
    if (isHeldByWriter(path)) return made;
    // A file manager's picture serves as well as one of ours.
    if (std::optional<thumbnails::Thumbnail> cached = thumbnails::find(request.path, kSize)) {
        made.image = cached->image;
        made.seconds = cached->lengthSeconds;
    }
    double seconds = 0;
    std::string why;
    if (!made.image.isNull()) {
        if (!made.seconds && Movie_ReadLength(path, &seconds, &why, &ending_))
            made.seconds = seconds;
    } else if (thumbnails::hasFailed(request.path)) {
        if (Movie_ReadLength(path, &seconds, &why, &ending_)) made.seconds = seconds;
    } else if (Movie_ReadStill(path, edge, &still, &seconds, &why, &ending_)) {
        made.image = imageOf(std::move(still));
        if (seconds >= 0) made.seconds = seconds;
        QString notStored;
        thumbnails::store(request.path, kSize, made.image, made.seconds,
                          QStringLiteral("video/mp4"), &notStored);
    } else if (!ending_) {
        thumbnails::markFailed(request.path);
        if (Movie_ReadLength(path, &seconds, &why, &ending_)) made.seconds = seconds;
    }
    return made;
}

Thumbnailer::Made Thumbnailer::makeOfPhoto(const Request& request) const {
    Made made;
    if (std::optional<thumbnails::Thumbnail> cached = thumbnails::find(request.path, kSize)) {
        made.image = cached->image;
        return made;
    }
    if (thumbnails::hasFailed(request.path)) return made;
    // Decoded at about the picture's size: a JPEG reader scales while it decodes, so a large
    // photo costs little more than a small one.
    QImageReader reader(request.path);
    reader.setAutoTransform(true);
    const int32_t edge = thumbnails::edgeOf(kSize);
    if (QSize size = reader.size(); size.isValid()) {
        size.scale(edge, edge, Qt::KeepAspectRatio);
        reader.setScaledSize(size);
    }
    QImage image = reader.read();
    if (image.isNull()) {
        if (!ending_) thumbnails::markFailed(request.path);
        return made;
    }
    if (image.width() > edge || image.height() > edge)
        image = image.scaled(edge, edge, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    made.image = image.convertToFormat(QImage::Format_RGB32);
    QString notStored;
    thumbnails::store(request.path, kSize, made.image, std::nullopt, QStringLiteral("image/jpeg"),
                      &notStored);
    return made;
}

void Thumbnailer::take(const Request& request, const Made& made) {
    --pending_;
    auto found = known_.find(request.path);
    // Only the answer for the file as it is now; an older one's successor is on its way.
    if (found == known_.end() || found->second.modified != request.modified) return;
    Entry& entry = found->second;
    entry.picture = made.image.isNull() ? QPixmap() : QPixmap::fromImage(made.image);
    entry.seconds = made.seconds;
    emit ready(request.path);
}
