/*
 * Feeds camera pictures into a movie while the sound given to addSound() goes into the same one.
 * open() makes the movie writer and then the tap; start() lends the tap to the session and begins
 * the thread, where a PictureKeeper draws on the tap and hands over pictures to be cropped, scaled
 * and added. finish() joins that thread before it closes the movie, so the calls must keep this
 * order.
 */
#include "capture/camera_road.h"

#include <pthread.h>

#include <algorithm>

#include "capture/picture_keeper.h"
#include "capture/recording_session.h"
#include "encoder/movie_writer.h"
#include "platform/camera_feed.h"
#include "platform/ffmpeg_ptr.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

uint64_t takenAt(const CameraPicture& picture) {
    return picture.time;
}

namespace {

// One conversion per picture: the middle of the camera's picture at the movie's shape, scaled
// to the movie's size in YUV 4:2:0. A picture already of that size and form goes as it is.
// Bicubic, as the ffmpeg command line scales: bilinear made a 720p camera's 1080p movie 2 dB
// softer against the camera's pictures than the command line's.
class PictureConverter {
  public:
    explicit PictureConverter(PictureSize size) : size_(size) {}

    // The picture to encode, or null when the camera's cannot be converted.
    const AVFrame* convert(AVFrame& in) {
        if (in.width <= 0 || in.height <= 0) return nullptr;
        // Wider than the movie: its sides go; taller: its top and bottom. Even amounts, so a
        // subsampled format keeps its chroma in step.
        const int64_t wideBy = int64_t(in.width) * size_.height - int64_t(in.height) * size_.width;
        // The shapes are compared by cross-multiplying in 64 bits, so no rounding enters. A 1280 x
        // 960 picture for a 1920 x 1080 movie gives 1382400 - 1843200, below zero: 720 rows are
        // kept, and 120 go at the top and 120 at the bottom.
        if (wideBy > 0) {
            const int keep = int(int64_t(in.height) * size_.width / size_.height) & ~1;
            // Rounded down to even while the right side takes the rest, so the two may differ: 854
            // columns cut to 640 lose 106 on the left and 108 on the right.
            in.crop_left = size_t((in.width - keep) / 2) & ~size_t(1);
            in.crop_right = size_t(in.width - keep) - in.crop_left;
        } else if (wideBy < 0) {
            const int keep = int(int64_t(in.width) * size_.height / size_.width) & ~1;
            in.crop_top = size_t((in.height - keep) / 2) & ~size_t(1);
            in.crop_bottom = size_t(in.height - keep) - in.crop_top;
        }
        // Sets the frame's width and height to the cropped ones, which the lines below read.
        // Without the flag the left cut may be reduced to keep the data pointers aligned.
        if (av_frame_apply_cropping(&in, AV_FRAME_CROP_UNALIGNED) < 0) return nullptr;
        const auto format = AVPixelFormat(in.format);
        if (in.width == size_.width && in.height == size_.height &&
            (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P))
            return &in;
        if (!out_) {
            out_.reset(av_frame_alloc());
            if (!out_) return nullptr;
            out_->format = AV_PIX_FMT_YUV420P;
            out_->width = size_.width;
            out_->height = size_.height;
            if (av_frame_get_buffer(out_.get(), 0) < 0) {
                // Let go, so that the next picture tries again instead of finding a frame without
                // a buffer.
                out_.reset();
                return nullptr;
            }
        }
        // The encoder may still hold the last picture: it is written into a buffer of its own.
        if (av_frame_make_writable(out_.get()) < 0) return nullptr;
        // The same context comes back while sizes and format stay; otherwise it is freed and
        // replaced, so the camera may change either midway.
        scale_ =
            sws_getCachedContext(scale_, in.width, in.height, format, size_.width, size_.height,
                                 AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (!scale_) return nullptr;
        if (sws_scale(scale_, in.data, in.linesize, 0, in.height, out_->data, out_->linesize) <= 0)
            return nullptr;
        return out_.get();
    }

    ~PictureConverter() { sws_freeContext(scale_); }
    PictureConverter(const PictureConverter&) = delete;
    PictureConverter& operator=(const PictureConverter&) = delete;

  private:
    const PictureSize size_;
    SwsContext* scale_ = nullptr;
    FramePtr out_;
};

}  // namespace

CameraRoad::CameraRoad(RecordingSession& session, PictureSize size, int framesPerSecond)
    : session_(session), size_(size), framesPerSecond_(framesPerSecond) {}

std::unique_ptr<CameraRoad> CameraRoad::open(RecordingSession& session, CameraFeed& feed,
                                             const std::string& moviePath, int32_t videoMode,
                                             int framesPerSecond, int imageQuality, int audioKbps,
                                             uint32_t soundRate, int soundChannels,
                                             std::string* why) {
    const PictureSize size = cameraModeSize(videoMode);
    if (size.width <= 0) {
        if (why) *why = "the video mode is not a camera mode";
        return nullptr;
    }
    // At least 1, because run() divides by it.
    framesPerSecond = std::clamp(framesPerSecond, 1, CAMERA_MODE_FRAMES_PER_SECOND);
    std::unique_ptr<CameraRoad> road(new CameraRoad(session, size, framesPerSecond));
    MovieWriterSettings settings;
    settings.path = moviePath;
    settings.width = size.width;
    settings.height = size.height;
    settings.framesPerSecond = framesPerSecond;
    settings.imageQuality = imageQuality;
    settings.soundRate = int(soundRate);
    settings.soundChannels = soundChannels;
    settings.audioKbps = audioKbps;
    road->movie_ = MovieWriter::open(settings, why);
    if (!road->movie_) return nullptr;
    road->tap_ = feed.openTap({size.width, size.height, framesPerSecond}, kMaxCameraPictureBytes);
    return road;
}

CameraRoad::~CameraRoad() {
    // Ended before the join, since the thread works on the tap. A thread destroyed while still
    // joinable would terminate the program.
    if (tap_) tap_->end();
    if (thread_.joinable()) thread_.join();
}

void CameraRoad::start() {
    session_.setCameraTap(tap_.get());
    thread_ = std::thread([this] { run(); });
}

void CameraRoad::run() {
    pthread_setname_np(pthread_self(), "kestrel-camera");
    PictureConverter converter(size_);
    // The period is in 100 ns units, rounded down: 333333 at 30 frames a second.
    PictureKeeper<CameraPicture> keeper(session_, 10000000 / framesPerSecond_,
                                        [&](CameraPicture& picture, int64_t, int64_t period) {
                                            if (!picture.frame) return;
                                            const AVFrame* converted =
                                                converter.convert(*picture.frame);
                                            if (!converted) {
                                                ++dropped_;
                                                return;
                                            }
                                            // The flag is set only once the movie has accepted a
                                            // picture; without it finish() passes -1 in place of
                                            // the sound's length.
                                            if (movie_->addPicture(*converted, period))
                                                hadPicture_ = true;
                                        });
    keeper.run(*tap_);
}

bool CameraRoad::waitForCamera(std::chrono::milliseconds patience) {
    return tap_->waitForFirst(std::chrono::steady_clock::now() + patience);
}

bool CameraRoad::addSound(const int16_t* samples, int frames) {
    return movie_->addSound(samples, frames);
}

bool CameraRoad::finish(double soundSeconds) {
    // The join comes first because the thread still uses the tap and the drop count. The session's
    // pointer is cleared before the tap is destroyed, and the tap's own drops are added while it
    // exists.
    if (thread_.joinable()) thread_.join();
    session_.setCameraTap(nullptr);
    if (tap_) dropped_ += tap_->dropped();
    tap_.reset();
    return movie_->finish(hadPicture_ ? soundSeconds : -1.0);
}

double CameraRoad::finishedFraction() const {
    return movie_->finishedFraction();
}

bool CameraRoad::writeFailed() const {
    return movie_->writeFailed();
}

uint64_t CameraRoad::dropped() const {
    // Until finish() adds the tap's count, this holds only the pictures that failed to convert.
    return dropped_;
}
