#pragma once
// Pictures of the capture rectangle, taken from the preview's window image and converted to
// YUV 4:2:0: a loop on the store road, one grab per audio buffer on the live road.

#include <cstddef>
#include <cstdint>

class RecordingOwner;

// Past this many bytes of pictures waiting for the disk, new pictures are dropped (and
// counted) instead of exhausting memory.
constexpr size_t kMaxQueuedPictureBytes = size_t(256) << 20;

// Store road: the pause between two grabs, and the most a second of recording adds to the
// project (pictures and sound), for the disk-space guard.
int capturePauseMilliseconds(int32_t videoMode);
int64_t storedBytesPerSecond(int32_t videoMode);

// Store road: the capture thread's body. While the recording runs (time zero set, isRecording
// true) it looks at the preview once a pause and queues the camera pictures stored since, at
// most one a pause of their own times, on currentStorage, each stamped with the time it was
// taken; returns once captureExit is set.
void myThreadToCapture(RecordingOwner* owner);

// Live road: one picture for an audio buffer lasting `seconds`, into the open movie. Each is
// held until the next one arrives, which fixes its duration; finishLiveVideo() submits the last
// one and must come before the movie is closed.
void captureVideoLive(RecordingOwner* owner, float seconds);
void finishLiveVideo();
// Live road: where the last picture submitted ends, in seconds; -1 before the first. A new
// recording session starts at -1; resetLiveVideoEnd() starts over within one.
double liveVideoEnd();
void resetLiveVideoEnd();

// Pictures the current recording's capture dropped: too many were waiting, or the preview no
// longer held them when the capture thread came to look.
uint64_t captureDroppedFrames();
