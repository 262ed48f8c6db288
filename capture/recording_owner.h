#pragma once
// What the recording threads ask of whoever runs a recording (the recording controller, for the
// application and the command-line tool alike).

#include <cstdint>

#include "config/app_config.h"
#include "config/owner.h"

class RecordingOwner : public AppOwner {
  public:
    // The capture rectangle of the recording in progress; fixed while it runs.
    virtual CaptureRect cameraRect() = 0;
    // The shared picture buffer (307200 bytes) the grabs convert into.
    virtual uint8_t* vbuf() = 0;
    // The audio engine has tried to start its input, successfully or not.
    virtual void stopPreparing() = 0;
    // Live road: grab and encode the picture of a stretch of sound lasting `seconds` whose first
    // sample came at host time `shownAt` (100 ns units).
    virtual void captureVideo(float seconds, uint64_t shownAt) = 0;
    // Camera road: the most pictures a second asked of the camera, and the movie's rate.
    virtual int cameraFramesPerSecond() { return CAMERA_MODE_FRAMES_PER_SECOND; }
    // Camera road: the sound has ended and the movie is being finished (on another thread;
    // this one goes on serving events until it is).
    virtual void movieFinishing() {}
};
