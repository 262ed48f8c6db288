#include "capture/photo.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "config/app_config.h"
#include "config/encode_config.h"
#include "config/log.h"
#include "config/regular_file.h"
#include "config/version.h"
#include "encoder/photo_jpeg.h"
#include "platform/devices.h"
#include "platform/host_clock.h"
#include "platform/stream_camera.h"

namespace {

// One picture is all a photo needs; the tap always lets its first in, whatever its size.
constexpr size_t kPhotoTapBytes = 1;

// The wall clock's second at which the camera took the picture stamped `time` (host time).
time_t wallTimeOf(uint64_t time) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const uint64_t host = hostTime100ns();
    const int64_t ago = host > time ? int64_t((host - time) / kHostTicksPerSecond) : 0;
    return time_t(now.tv_sec - ago);
}

std::string savingProblem(int error) {
    if (error == ENOSPC || error == EDQUOT) return "The disk is full: the photo was not saved.";
    return std::string("The photo could not be saved (") + std::strerror(error) + ").";
}

// A stream's address as a person may see it in the photo: without the name and password some
// addresses carry.
std::string withoutCredentials(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const size_t host = scheme + 3;
    const size_t end = url.find('/', host);
    const size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
    if (at == std::string::npos || at < host) return url;
    return url.substr(0, host) + url.substr(at + 1);
}

// The photo's bytes under the next free "Cam-" name of the moment it was taken; the name, or
// empty with the problem in `problem`.
std::string saveInMediaFolder(const std::vector<uint8_t>& jpeg, const std::string& directory,
                              time_t taken, std::string* problem) {
    int fd = -1;
    const std::string name = createNamedFile(
        directory.c_str(), uniqueNameAt(taken, kPhotoExtension), kPartialPhotoSuffix, &fd);
    if (name.empty() || fd < 0) {
        *problem = "The photo could not be saved: the folder " + directory +
                   " takes no new file (" + std::strerror(errno) + ").";
        return {};
    }
    const std::string temporary = name + kPartialPhotoSuffix;
    int error = writeAndSync(fd, jpeg.data(), jpeg.size());
    if (::close(fd) != 0 && error == 0) error = errno;
    std::string kept;
    if (error == 0) {
        kept = publishUniqueFile(temporary, name, directory.c_str());
        if (kept.empty()) error = errno;
    }
    if (error != 0) {
        ::unlink(temporary.c_str());
        *problem = savingProblem(error);
        return {};
    }
    syncFolderOf(kept);
    return kept;
}

}  // namespace

CameraFeed::Wish photoWish(std::string_view cameraId) {
    const std::string id = resolveCamera(cameraId).id;
    // The pattern draws any size a tap wishes: as its largest format, the largest camera mode's.
    if (id == "test") {
        const PictureSize largest = cameraModeSize(VIDEO_MODE_CAMERA_FULL_HD);
        return {largest.width, largest.height, CAMERA_MODE_FRAMES_PER_SECOND};
    }
    CameraFeed::Wish wish{0, 0, CAMERA_MODE_FRAMES_PER_SECOND};
    if (isStreamCamera(id)) return wish;
    // The largest listed; chooseCameraFormat then takes its best rate up to the wish's.
    for (const CameraFormatInfo& f : listCameraFormats(id)) {
        if (int64_t(f.width) * f.height > int64_t(wish.width) * wish.height) {
            wish.width = f.width;
            wish.height = f.height;
        }
    }
    return wish;
}

std::string photoCameraName(std::string_view cameraId) {
    const std::string id = resolveCamera(cameraId).id;
    if (id == "test") return "Kestrel test pattern";
    if (isStreamCamera(id)) {
        if (id.find("://") != std::string::npos) return withoutCredentials(id);
        return id.substr(id.rfind('/') + 1);
    }
    for (const DeviceInfo& device : listCameras())
        if (device.id == id) return device.description;
    return id;
}

Photo::Photo(CameraFeed& feed, PhotoRequest request, PhotoListener listener)
    : feed_(feed), request_(std::move(request)), listener_(std::move(listener)) {}

Photo::~Photo() {
    waitForEnd();
}

void Photo::start() {
    if (thread_.joinable() || tap_) return;  // once only: the tap is the thread's after that
    shutter_ = std::chrono::steady_clock::now();
    tap_ = feed_.openFollowingTap(request_.wish, kPhotoTapBytes);
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

void Photo::waitForEnd() {
    if (thread_.joinable()) thread_.join();
}

void Photo::run() {
    pthread_setname_np(pthread_self(), "kestrel-photo");
    result_ = take();
    duration_ = std::chrono::steady_clock::now() - shutter_;
    // The owner says what a person must read; this is for developers.
    logLine(LogLevel::Trace, "photo", "%dx%d in %.1f ms: %s", width_, height_,
            double(duration_.count()) / 1e6,
            result_.failed() ? result_.problem.c_str() : result_.kept.c_str());
    running_ = false;
    if (listener_.ended) listener_.ended();
}

WorkResult Photo::take() {
    WorkResult result;
    result.outcome = Outcome::Failed;
    CameraPicture picture;
    const bool given = tap_->takeBefore(&picture, shutter_ + request_.patience);
    waited_ = std::chrono::steady_clock::now() - shutter_;
    // Closed before the encoding: the feed's lock is never waited for meanwhile, and the
    // sources draw no more for this tap.
    tap_.reset();
    if (!given || !picture.frame) {
        result.problem = "The camera gave no picture: no photo was taken.";
        return result;
    }
    width_ = picture.frame->width;
    height_ = picture.frame->height;
    PhotoDetails details;
    details.cameraName = request_.cameraName;
    details.software = std::string("Kestrel ") + kKestrelVersion;
    details.taken = wallTimeOf(picture.time);
    std::vector<uint8_t> jpeg;
    std::string why;
    if (!encodePhotoJpeg(*picture.frame, details, kPhotoJpegQuality, &jpeg, &why)) {
        result.problem = "The photo could not be made: " + why + ".";
        return result;
    }
    picture.frame.reset();  // the camera's buffer goes back to it
    if (!request_.path.empty()) {
        if (!replaceFileAtomically(request_.path, jpeg.data(), jpeg.size(), &why)) {
            result.problem =
                errno == ENOSPC || errno == EDQUOT
                    ? savingProblem(errno)
                    : "The photo could not be saved as " + request_.path + " (" + why + ").";
            return result;
        }
        result.kept = request_.path;
    } else {
        result.kept =
            saveInMediaFolder(jpeg, request_.mediaDirectory, details.taken, &result.problem);
        if (result.kept.empty()) return result;
    }
    result.outcome = Outcome::Completed;
    return result;
}
