#pragma once
// The camera road: the camera's own pictures, at the mode's size, encoded into the movie while
// it is recorded. The sound comes with the audio engine's buffers; the pictures come from a tap
// on the camera feed (platform/camera_feed.h), taken on a thread of their own, each converted
// once to YUV 4:2:0 at the movie's size (the middle of the camera's picture at the movie's shape,
// scaled) and placed on the movie's grid by the time the camera took it, on the sound's clock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "config/app_config.h"

class CameraFeed;
class CameraFrameTap;
class MovieWriter;
struct RecordingSession;

// Past this many bytes of camera pictures waiting for the encoder, new ones are dropped and
// counted.
constexpr size_t kMaxCameraPictureBytes = size_t(96) << 20;

class CameraRoad {
  public:
    // Opens the movie and the tap on `feed`, before the sound starts so that the picture on show
    // at time zero is the first. Null, with the reason in `why`, when the movie cannot be made.
    static std::unique_ptr<CameraRoad> open(RecordingSession& session, CameraFeed& feed,
                                            const std::string& moviePath, int32_t videoMode,
                                            int framesPerSecond, int imageQuality, int audioKbps,
                                            uint32_t soundRate, int soundChannels,
                                            std::string* why);
    ~CameraRoad();  // joins the pictures' thread; a movie not finished stays as last flushed
    CameraRoad(const CameraRoad&) = delete;
    CameraRoad& operator=(const CameraRoad&) = delete;

    // Starts taking pictures (the thread).
    void start();
    // Waits, at most `patience`, for the camera's first picture since open(): started only
    // then, the sound's time zero has a picture to show. False when none came.
    bool waitForCamera(std::chrono::milliseconds patience);
    // Sound from the audio engine: 16-bit samples at the rate given to open(), in the movie's
    // channel count.
    bool addSound(const int16_t* samples, int frames);
    // After the session's endCapture(): waits for the pictures up to the sound's end and
    // finishes the movie, its last picture lasting to `soundSeconds`. False when the movie
    // could not be written whole.
    bool finish(double soundSeconds);

    // How far finish() has come, 0 to 1. Any thread may ask.
    double finishedFraction() const;
    bool writeFailed() const;
    // Pictures the camera gave that could not be kept (too many waited for the encoder, or one
    // could not be converted); complete once finish() has returned. Any thread may ask.
    uint64_t dropped() const;

  private:
    CameraRoad(RecordingSession& session, PictureSize size, int framesPerSecond);
    void run();

    RecordingSession& session_;
    const PictureSize size_;
    const int framesPerSecond_;
    std::unique_ptr<MovieWriter> movie_;
    std::unique_ptr<CameraFrameTap> tap_;
    std::thread thread_;
    std::atomic<bool> hadPicture_{false};
    std::atomic<uint64_t> dropped_{0};
};
