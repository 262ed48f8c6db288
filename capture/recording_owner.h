#pragma once
// What the recording threads ask of whoever runs a recording (the recording controller, for the
// application and the command-line tool alike), and what they tell it.

#include <cstdint>
#include <functional>

#include "config/app_config.h"
#include "config/owner.h"

class CameraController;

// What the audio engine tells the recording's owner as it goes, on the recording's own threads.
// Each may be left empty; none may block.
struct RecordingEvents {
    // The engine has tried to start its input, successfully or not.
    std::function<void()> inputTried;
    // Time zero: the input runs and the recording's clock has begun.
    std::function<void()> soundStarted;
    // Camera road: the sound has ended and the movie is being finished.
    std::function<void()> movieFinishing;
    // The sound has reached the pause going on: all of it from before the pause is recorded
    // (on the input's thread).
    std::function<void()> soundPaused;
};

class RecordingOwner : public AppOwner {
  public:
    // The capture rectangle of the recording in progress; fixed while it runs.
    virtual CaptureRect cameraRect() = 0;
    // The shared picture buffer the grabs convert into.
    virtual uint8_t* vbuf() = 0;
    // Camera road: the most pictures a second asked of the camera, and the movie's rate.
    virtual int cameraFramesPerSecond() { return CAMERA_MODE_FRAMES_PER_SECOND; }
    // The camera whose pictures are recorded: its preview image and its feed.
    virtual CameraController& camera() = 0;

    RecordingEvents events;
};

inline void tellOwner(const std::function<void()>& event) {
    if (event) event();
}
