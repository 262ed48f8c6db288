#pragma once
// A photo: the camera feed's next whole picture (the camera's own, not the preview's), as a JPEG
// with its EXIF block, in the media folder under the movies' kind of name or at a path given.
// Written whole or not at all: to a temporary name, flushed to the disk, then given its name.
//
// Thread model: the owner makes a Photo, starts it (the shutter) and joins it, on any one
// thread; the photo's own thread waits for the picture, encodes and writes it, then calls the
// listener's `ended`, its last word, which only hands the news on (sets a value, wakes a waiter,
// queues a call) and never joins the photo. The photo's tap follows what the other taps wish
// and queues one picture, so a recording's taps lose nothing and the feed's lock is never held
// while the photo is encoded.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "config/work_result.h"
#include "platform/camera_feed.h"

class CameraFrameTap;

// The extension of photos, and of the temporary name they are written under first.
inline constexpr char kPhotoExtension[] = "jpg";
inline constexpr char kPartialPhotoSuffix[] = ".part";

// How long a photo waits for the camera's next picture: a device camera restarted for its
// largest format may take a few seconds (it is restarted after half a second without a
// picture, then for up to 4 s).
constexpr std::chrono::milliseconds kPhotoPatience{6000};

// What the camera is asked for when a photo is wanted and no recording runs: a device camera
// its largest listed format, the test pattern its largest picture (1920x1080), a stream or movie
// file its own size. For CameraController::setFormatWish before the preview starts, and for the
// photo's PhotoRequest::wish. `cameraId` as the controller takes it ("auto" included). On the
// main thread, as the device listings are.
CameraFeed::Wish photoWish(std::string_view cameraId);

// The camera's name for the photo's EXIF block: a device camera's description, "Kestrel test
// pattern", or the stream's address or the movie file's name. On the main thread.
std::string photoCameraName(std::string_view cameraId);

struct PhotoRequest {
    // When no other tap is open (no recording): what the photo's tap wishes of the sources
    // (photoWish). While one is open, the photo takes what it is given, at the size the camera
    // runs in.
    CameraFeed::Wish wish;
    std::string cameraName;      // for the EXIF block (photoCameraName)
    std::string mediaDirectory;  // the photo goes here as "Cam-YYYY-MM-DD HH-MM-SS[-N].jpg"
    std::string path;            // or, when not empty, exactly here (a file there is replaced)
    std::chrono::milliseconds patience = kPhotoPatience;
};

// What a photo tells its owner, on the photo's thread.
struct PhotoListener {
    // The photo is on the disk, or could not be taken: Photo::result() says which.
    std::function<void()> ended;
};

class Photo {
  public:
    // `feed` outlives the photo.
    Photo(CameraFeed& feed, PhotoRequest request, PhotoListener listener = {});
    ~Photo();  // joins
    Photo(const Photo&) = delete;
    Photo& operator=(const Photo&) = delete;

    // The shutter: the next picture the camera gives from now is the photo's. Once only.
    void start();
    // Waits for the photo's thread; result() is complete after it.
    void waitForEnd();
    // Started and not yet ended. Any thread.
    bool running() const { return running_; }
    // Completed with the photo's path in `kept`; Failed with the problem a person reads (no
    // picture came, the disk is full, the folder takes no file). Read after waitForEnd().
    const WorkResult& result() const { return result_; }
    // How long the photo took from start() to its name on the disk, of which waiting for the
    // camera's picture, and the picture's size; read after waitForEnd().
    std::chrono::nanoseconds duration() const { return duration_; }
    std::chrono::nanoseconds waited() const { return waited_; }
    int pictureWidth() const { return width_; }
    int pictureHeight() const { return height_; }

  private:
    void run();
    WorkResult take();

    CameraFeed& feed_;
    const PhotoRequest request_;
    const PhotoListener listener_;
    std::unique_ptr<CameraFrameTap> tap_;  // opened by start(), closed on the photo's thread
    std::thread thread_;
    std::chrono::steady_clock::time_point shutter_;
    std::atomic<bool> running_{false};
    // Written by the photo's thread before `ended`, read by the owner after waitForEnd().
    WorkResult result_;
    std::chrono::nanoseconds duration_{0};
    std::chrono::nanoseconds waited_{0};
    int width_ = 0, height_ = 0;
};
