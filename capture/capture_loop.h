#pragma once
// Pictures of the capture rectangle, taken from the preview's window image and converted to
// YUV 4:2:0: a loop on the store road, one grab per audio buffer on the live road.

#include <cstddef>
#include <cstdint>
#include <memory>

class CameraController;
class PictureTap;
class RecordingOwner;
struct RecordingSession;

// Past this many bytes of pictures waiting for the disk, new pictures are dropped (and
// counted) instead of exhausting memory; and past this many waiting to be converted.
constexpr size_t kMaxQueuedPictureBytes = size_t(256) << 20;
constexpr size_t kMaxTappedPictureBytes = size_t(128) << 20;

// Store road: the grid the capture keeps to (at most one picture a period of this many
// milliseconds), and the most a second of recording adds to the project (pictures and sound),
// for the disk-space guard.
int captureGridMilliseconds(int32_t videoMode);
int64_t storedBytesPerSecond(int32_t videoMode);

// Store road: the capture thread's body. It takes every picture the preview is given (it may
// fall behind, never skip one), and queues on the session's store those taken from time zero until
// the sound ends, stamped with when they were taken on the sound's clock, at most one a grid
// period (the grid of store/picture_grid.h); of those taken before time zero only the newest,
// at time zero. Returns once the session's endCapture() has said where the sound ends and the
// camera has passed that end (or given nothing more for a while). `tap` is what
// openCaptureTap() opened before the recording could begin, so that no picture is missed
// however late the thread starts; without one the thread opens its own.
void myThreadToCapture(RecordingOwner* owner, RecordingSession& session,
                       std::unique_ptr<PictureTap> tap = nullptr);
// A tap on the preview for the owner's capture rectangle; null when the rectangle does not lie
// inside the preview.
std::unique_ptr<PictureTap> openCaptureTap(RecordingOwner* owner);

// Live road: the picture of the next stretch of sound, which lasts `seconds` and whose first
// sample came at host time `shownAt`, into the session's open live movie at once: what the preview
// showed at that moment, placed where the stretch begins (the k-th of a recording at k stretches)
// and lasting until the next one's. When no picture can be taken, the last one stands again.
void captureVideoLive(RecordingOwner* owner, RecordingSession& session, float seconds,
                      uint64_t shownAt);
// Live road, while paused: the pictures taken up to host time `until` are passed over, none
// waited for, so that a long pause heaps none up; the newest stays at hand.
void passLivePictures(RecordingSession& session, uint64_t until);
// Live road: where the last picture submitted ends, in seconds; -1 before the first. A new
// recording session starts with no picture; startLivePictures() starts over within one and
// opens the tap on the preview that the grabs take their pictures from (before the sound
// starts, so that the picture on show at time zero is the first); endLivePictures() closes it.
double liveVideoEnd(const RecordingSession& session);
void startLivePictures(RecordingOwner* owner, RecordingSession& session);
void endLivePictures(RecordingSession& session);

// While a recording runs: the camera has given no picture for kCameraSilentTime (platform/
// camera.h). The recording goes on, the last picture standing until a new one comes.
bool cameraSilent(const RecordingSession& session, const CameraController& camera);

// Pictures the session's capture could not keep: too many were waiting.
uint64_t captureDroppedFrames(const RecordingSession& session);
