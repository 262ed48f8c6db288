#pragma once
// A project folder: pictures exactly as converted, each with its capture time, the microphone
// sound unamplified, the gain history and the info block. This is the only code that writes
// these files; everything in them is little-endian.
//
//   info.dat        8 x int32: formatTag, width, height, frameBytes, sampleRate, channels,
//                   audioReadPos, videoReadFrames
//   audio.dat       mono 16-bit PCM at 8000 samples per second, no header
//   audio-gain.dat  pairs (uint32 gain x 1000, int32 end position in audio.dat), newest first,
//                   closed by (1000, 2147483647)
//   video-N.dat     up to 1000 records (int64 capture time, frameBytes picture bytes); N is the
//                   1-based number of the file's first frame: 1, 1001, 2001, ...
//   encoding.dat    while an encoding runs, or after one was cut off: the movie it is writing
//                   and how much of that movie the resume point in info.dat stands behind
//                   (int64 movie bytes, int32 audioReadPos, int32 videoReadFrames, the two
//                   positions info.dat held before the encoding, int64 sound samples and int64
//                   end of the pictures in 100 ns units, -1 for none, then the movie's path)

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "store/listex.h"

class ProjectFollow;

constexpr int32_t CAVSTORAGE_FORMAT_TAG = 1001;
constexpr int32_t CAVSTORAGE_FRAMES_PER_FILE = 1000;
constexpr int32_t CAVSTORAGE_MAX_SIDE = 4096;            // largest width or height accepted
constexpr int32_t CAVSTORAGE_AUDIO_BUFFER_BYTES = 8192;  // one recorded sound buffer
constexpr uint32_t CAVSTORAGE_LAST_GAIN = 1000;          // the pair that closes audio-gain.dat
constexpr int32_t CAVSTORAGE_LAST_POSITION = 2147483647;

struct CAVStorageInfo {
    int32_t formatTag;  // 1001
    int32_t width;      // picture size in pixels
    int32_t height;
    int32_t frameBytes;       // bytes of one stored picture (Y, U, V planes)
    int32_t sampleRate;       // 8000
    int32_t channels;         // channels asked for the movie's sound; the recording is mono
    int32_t audioReadPos;     // bytes of audio.dat already encoded
    int32_t videoReadFrames;  // stored frames already read by an encode
};

struct CAVStorage {
    char folderPath[1024] = {};
    char videoPath[1024] = {};  // the current video file's path
    FILE* audioFile = nullptr;
    FILE* videoFile = nullptr;
    ListEx gainValues;     // gains x 1000, newest at the head
    ListEx gainPositions;  // their end positions in audio.dat, same order
    ListEx pendingFrames;  // FrameRecord pointers waiting to be written; under pendingLock
    std::mutex pendingLock;
    std::condition_variable pendingWake;  // a frame was queued, or the writer's wait may be over
    int32_t frameIndex = 0;               // frames written (recording) or read (encoding) so far
    CAVStorageInfo info = {};
    int32_t audioTotal = 0;     // length of audio.dat in bytes
    uint32_t gainMilli = 1000;  // gain x 1000 that GetAudioData applies; set by the encoder
    int lockFd = -1;            // the folder itself, under an exclusive flock while open
    std::vector<int32_t> videoFileNumbers;  // reading: the video-N.dat there are, ascending
    // A write, flush or close of a file failed. From then on nothing more is written: sound
    // after a hole would be shifted against its pictures.
    std::atomic<bool> writeFailed{false};
    // Recording: the encoding that follows it, told what is on the disk (set before the sound
    // starts, never changed after). Reading: the recording followed, until its hold is taken
    // over; nothing beyond what it has told is read.
    ProjectFollow* tells = nullptr;
    ProjectFollow* follows = nullptr;
};

// Bytes of one YUV 4:2:0 picture of this size (chroma planes rounded up for odd sizes).
int64_t CAVStorage_PictureBytes(int32_t width, int32_t height);

// The stored sound: 8000 Hz, 16-bit mono.
constexpr int32_t kStoredSampleRate = 8000;
constexpr int64_t kStoredSoundBytesPerSecond = 2 * kStoredSampleRate;
// Bytes of audio.dat in `folder`: 0 when it is missing or no regular file (looked at by size
// alone, so that a pipe in its place holds no one up).
int64_t CAVStorage_SoundBytes(const char* folder);
// Bytes the project folder takes: its regular files' sizes (links not followed).
int64_t CAVStorage_Bytes(const char* folder);
// Whether `folder` is a directory that holds a recording's files.
bool CAVStorage_LooksLikeProject(const char* folder);

// True when the block describes a folder the readers can use safely; otherwise `why` (when
// given) says what is wrong.
bool CAVStorage_CheckInfo(const CAVStorageInfo& info, std::string* why);

// Reads the 32 bytes of `folder`/info.dat as they are, unchecked. False, with the reason in
// `why`, when the file is missing, not a regular file, unreadable or shorter than 32 bytes.
// A link is read through only when `followLinks` is set: for showing, never for writing back.
bool CAVStorage_ReadInfoBlock(const char* folder, CAVStorageInfo* out, bool followLinks = false,
                              std::string* why = nullptr);

// Reads and checks `folder`/info.dat. False when it is missing, unreadable, short or invalid,
// with the reason in `why`. `out` receives the block whenever 32 bytes could be read.
bool CAVStorage_ReadInfo(const char* folder, CAVStorageInfo* out, std::string* why);

// For showing a project (the library's picture of it): the stored picture (from 0) that `choose`
// picks from the number the video files have room for, or the last when it picks beyond them (the
// first of the next file there is, when the one it was in is gone), with the checked info block
// that gives its size. Only regular files are read, never through a link, and nothing is held or
// changed. False when info.dat is missing or invalid or no whole picture is there.
bool CAVStorage_ReadPicture(const char* folder, const std::function<int64_t(int64_t count)>& choose,
                            CAVStorageInfo* info, std::vector<uint8_t>* picture);

// Creates (openExisting 0) or opens (openExisting 1) a folder and holds it (an advisory lock)
// until Deinit, so that no other recording or encoding, in this process or another, can use it
// meanwhile. Opening takes the info block from info.dat and starts at the resume point unless
// fromBeginning is set. When info.dat is missing, empty or cut short, the values given here are
// used, but only when the video files fit them. The result is null, one line on standard error
// and `refusal` (when given) say why, and nothing on disk changes when the folder is in use,
// is a link or not a folder, holds something other than a regular file under one of its file
// names, has an invalid info block or one that cannot be recovered, or has a resume point beyond
// its data.
CAVStorage* CAVStorage_Init(const char* folderPath, int32_t width, int32_t height,
                            int32_t frameBytes, int32_t sampleRate, int32_t channels,
                            int openExisting, int fromBeginning, std::string* refusal = nullptr);

// A recording's store tells `follow` what it makes durable from now on, and hands it its hold
// on the folder at its close (Deinit), where info.dat stays as the recording made it.
void CAVStorage_TellFollower(CAVStorage* store, ProjectFollow* follow);

// Opens a folder that a recording is writing, for an encoding that follows it, from the
// beginning and without a hold of its own: the recording holds the folder, and nothing of it is
// written meanwhile. Refused as CAVStorage_Init refuses (no info.dat the recording wrote, a
// link, a foreign file). The folder's hold is taken over once the recording has closed.
CAVStorage* CAVStorage_InitFollowing(const char* folderPath, ProjectFollow& follow,
                                     std::string* refusal = nullptr);
// Once the followed recording has closed: the store holds the folder from now on, as one that
// CAVStorage_Init opened, and reads to the recording's end. False when the recording left no
// hold (it never opened the folder).
bool CAVStorage_TakeOverHold(CAVStorage* store);

// Appends one frame record to the current video file. Returns the picture bytes written; 0
// when there is no file or the count is not the folder's picture size.
int32_t CAVStorage_WriteVideoData(CAVStorage* store, int64_t captureTime, int32_t byteCount,
                                  const uint8_t* picture);

// Hands what the current video file has been given to the system, so that a killed process
// loses none of it (the recording flushes whenever it has written every picture waiting).
// False when that failed, which counts as a failed write.
bool CAVStorage_FlushVideo(CAVStorage* store);

// Appends sound to audio.dat, flushed at once, and notes a change of gain in the history.
// Returns the bytes written.
int32_t CAVStorage_PutAudioData(CAVStorage* store, const void* samples, int32_t byteCount,
                                uint32_t gainMilli);

// Writes the gain history to audio-gain.dat; the lists are empty afterwards.
void CAVStorage_SaveGain(CAVStorage* store);
// Reads the gain history (or the default one when there is no file) into the lists.
void CAVStorage_LoadGain(CAVStorage* store);

// Reads the next stored picture into `picture` (at least frameBytes) and its capture time.
// Returns the picture bytes read; 0 when there are no more frames.
int32_t CAVStorage_GetVideoData(CAVStorage* store, int64_t* captureTime, uint8_t* picture);

// Reads up to maxBytes of sound, amplified by gainMilli with gain limiting over the whole
// block. Returns the bytes read; 0 at the end.
int32_t CAVStorage_GetAudioData(CAVStorage* store, void* buffer, int32_t maxBytes);

// Closes the files and deletes the folder as CAVStorage_RemoveProject does, under the store's
// own hold on it.
void CAVStorage_ClearFile(CAVStorage* store);

// Leaves the resume point in info.dat when sound is left, closes the files, lets the folder go
// and frees the record (and any frame records still queued). Safe on null and on a half-built
// record.
void CAVStorage_Deinit(CAVStorage* store);
// The same, but info.dat stays exactly as it was: for an encoding whose movie did not come out.
void CAVStorage_DeinitUnchanged(CAVStorage* store);

// True when the folder holds nothing an encoding could use: not one sample of sound and not one
// whole picture (of the size info.dat gives, or any bytes at all when it gives none).
bool CAVStorage_HoldsNothing(const char* folderPath);
// True when a whole picture is left to read from where the store opened for reading stands.
bool CAVStorage_PicturesLeft(const CAVStorage* store);

// A point an encoding has made safe: the first `movieBytes` of its partial movie are on the disk
// and hold everything up to the resume point, so that a crash costs no more than what came after.
struct CAVStorageCheckpoint {
    std::string moviePath;     // the movie being written (NAME.mp4.part)
    int64_t movieBytes = 0;    // how much of it the point covers
    int32_t audioReadPos = 0;  // the resume point it covers
    int32_t videoReadFrames = 0;
    int32_t priorAudioReadPos = 0;  // info.dat's resume point before the encoding began
    int32_t priorVideoReadFrames = 0;
    int64_t soundSamples = 0;  // sound in those bytes, samples
    int64_t pictureEnd = -1;   // where their pictures end, 100 ns units; -1 for none
};

// Saves a checkpoint of the encoding that holds the store: encoding.dat first (the point is
// made once it is there), then the resume point in info.dat. False when it could not be saved.
bool CAVStorage_SaveCheckpoint(CAVStorage* store, const CAVStorageCheckpoint& checkpoint);

enum class CAVStorageCheckpointRead { None, Read, Damaged };
// Reads `folder`/encoding.dat.
CAVStorageCheckpointRead CAVStorage_ReadCheckpoint(const char* folderPath,
                                                   CAVStorageCheckpoint* out);

// Deletes the checkpoint of the encoding that holds the store, once its movie is settled.
void CAVStorage_DropCheckpoint(CAVStorage* store);

// What became of a checkpoint's movie.
enum class CAVStorageCheckpointMovie {
    Kept,   // a finished movie holds what the checkpoint covers
    Lost,   // there is no such movie
    InUse,  // someone is working on it: nothing is to be done now
};
// Settles the checkpoint an encoding left when it was cut off: `keep` makes a finished movie of
// its partial movie; info.dat then gets the resume point the checkpoint covers when that movie
// was kept, the one from before the encoding when it was lost, and the checkpoint goes. The
// folder is held meanwhile. False, with nothing done, when there is no checkpoint, the folder is
// in use, or `keep` says the movie is.
using CAVStorageKeepMovie = std::function<CAVStorageCheckpointMovie(const CAVStorageCheckpoint&)>;
bool CAVStorage_SettleCheckpoint(const char* folderPath, const CAVStorageKeepMovie& keep);
// The same for the encoding that holds the store and gave up its movie midway.
bool CAVStorage_SettleCheckpoint(CAVStorage* store, const CAVStorageKeepMovie& keep);

// True while a recording or an encoding, of this or another process, holds the folder. Letting
// a folder go sets its times again as they are, so that a watch on the media folder (the
// library's) hears of it as of any other change.
bool CAVStorage_IsBusy(const char* folderPath);

// Deletes a project folder that nobody holds: its known files (info.dat, audio.dat and
// audio-gain.dat each announced as "deleting PATH" on the trace; every video-N.dat there is),
// then the folder when nothing else is left in it. A link in place of the folder is removed
// itself, never what it points to. False, with the reason in `why`, when the folder is in use
// or could not be removed whole.
bool CAVStorage_RemoveProject(const char* folderPath, std::string* why);

// Hands a project folder that nobody holds to `move` (the desktop's Trash), holding it
// meanwhile so that no recording or encoding can start in it; a link in place of the folder is
// handed over itself. False, with the reason in `why`, when it is in use or `move` says no.
bool CAVStorage_MoveProject(const char* folderPath,
                            const std::function<bool(std::string* why)>& move, std::string* why);

// A frame record: one heap block holding the 8-byte capture time, the 32-bit picture byte
// count and the picture bytes. It travels from the capture thread through the queue to the
// store thread, which frees it.
struct FrameRecord;
// Copies `picture` (or zero-fills when it is null). Null when memory ran out.
FrameRecord* FrameRecord_Make(int64_t captureTime, const uint8_t* picture, int32_t byteCount);
int64_t FrameRecord_Time(const FrameRecord* record);
int32_t FrameRecord_ByteCount(const FrameRecord* record);
uint8_t* FrameRecord_Picture(FrameRecord* record);
const uint8_t* FrameRecord_Picture(const FrameRecord* record);
void FrameRecord_Free(FrameRecord* record);

// The pending-frame queue, each step under the store's queue lock. Queueing hands the record
// over (false: not queued, the caller keeps it); taking returns the oldest or null.
bool CAVStorage_QueueFrame(CAVStorage* store, FrameRecord* record);
FrameRecord* CAVStorage_TakeFrame(CAVStorage* store);
int32_t CAVStorage_PendingFrameCount(CAVStorage* store);
// The writer's wait: returns once a frame is pending or `over` holds. `over` is asked under the
// queue's lock; whoever makes it hold calls CAVStorage_WakeFrameWriter afterwards.
void CAVStorage_WaitForFrame(CAVStorage* store, const std::function<bool()>& over);
void CAVStorage_WakeFrameWriter(CAVStorage* store);
