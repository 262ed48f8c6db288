#pragma once
// The user's recording choices: one 32-byte record, kept verbatim in the settings file.

#include <cstddef>
#include <cstdint>
#include <string>

struct AppConfig {
    int32_t spare0;              // copied into every encode job record; nothing depends on it
    int32_t spare1;              // 2 after every load
    int32_t audioBitrate;        // kbit/s handed to the encoder: 16, 32 or 64
    float recordingGain;         // microphone amplification, 0.2 .. 10.0
    uint32_t reserved;           // unused; written back as read
    uint32_t autoStartEncoding;  // 0 or 1
    int32_t videoMode;           // VIDEO_MODE_*
    int32_t imageQuality;        // index into QUALITY_FACTOR
};
static_assert(sizeof(AppConfig) == 32);
static_assert(offsetof(AppConfig, spare0) == 0 && offsetof(AppConfig, spare1) == 4 &&
              offsetof(AppConfig, audioBitrate) == 8 && offsetof(AppConfig, recordingGain) == 12 &&
              offsetof(AppConfig, reserved) == 16 && offsetof(AppConfig, autoStartEncoding) == 20 &&
              offsetof(AppConfig, videoMode) == 24 && offsetof(AppConfig, imageQuality) == 28);

enum : int32_t {
    VIDEO_MODE_ON_THE_FLY = 0,   // live road
    VIDEO_MODE_MAX_PICTURE = 1,  // store road, 320 x 416
    VIDEO_MODE_320X240 = 2,      // store road
    VIDEO_MODE_240X320 = 3,      // store road
    // The camera's own picture, encoded while it is recorded (the camera road).
    VIDEO_MODE_CAMERA_SD = 4,       // 640 x 480
    VIDEO_MODE_CAMERA_HD = 5,       // 1280 x 720
    VIDEO_MODE_CAMERA_FULL_HD = 6,  // 1920 x 1080
};
constexpr int VIDEO_MODE_COUNT = 7;

// The camera road's modes, their picture sizes and rate; other modes have no such size.
struct PictureSize {
    int width = 0;
    int height = 0;
};
constexpr int CAMERA_MODE_FRAMES_PER_SECOND = 30;
bool isCameraMode(int32_t videoMode);
PictureSize cameraModeSize(int32_t videoMode);
constexpr int IMAGE_QUALITY_COUNT = 4;

constexpr int32_t BASE_VIDEO_BITRATE = 600;  // kbit/s
extern const float QUALITY_FACTOR[IMAGE_QUALITY_COUNT];
constexpr float VIDEO_BPP = 1.5f;
// The picture buffer a preview picture is converted into: room for 320 x 240 at 4 bytes a pixel.
constexpr size_t kVbufBytes = 307200;

extern const char* const VIDEO_MODE_LABELS[VIDEO_MODE_COUNT];
extern const char* const IMAGE_QUALITY_LABELS[IMAGE_QUALITY_COUNT];
constexpr int AUDIO_BITRATE_COUNT = 3;
extern const int32_t AUDIO_BITRATE_VALUES[AUDIO_BITRATE_COUNT];  // stored values 16, 32, 64
extern const char* const AUDIO_BITRATE_LABELS[AUDIO_BITRATE_COUNT];

AppConfig defaultAppConfig();

// Fills `config` from the defaults and the file at `path`, creating the file from the defaults
// when it is missing. Never fails: trouble with the file leaves the defaults in memory.
void loadAppConfig(AppConfig* config, const std::string& path);

// Writes the 32 bytes to `path` in place. Failures are silent; memory keeps the change.
// False, with the reason in `why`, when the file could not be written (the old one then stays).
bool saveAppConfig(const AppConfig& config, const std::string& path, std::string* why = nullptr);

// 32 little-endian bytes in record order, and back.
void encodeAppConfig(const AppConfig& config, uint8_t out[32]);
AppConfig decodeAppConfig(const uint8_t in[32]);

// Video bit rate in kbit/s for the configured quality, single precision, truncated.
int32_t videoKbpsForQuality(int32_t imageQuality);

// Slider value as it is stored: anything strictly between 0.98 and 1.02 (in double) becomes 1.0.
float snapRecordingGain(float value);

// The user's home: $HOME, or "/" without one. The media folder, the Trash and the thumbnail
// cache all stand under it.
std::string homeDirectory();
// "~/Media/Kestrel" with the tilde expanded (no trailing slash), and the settings file in it.
std::string mediaParentDirectory();  // "~/Media"
std::string mediaDirectory();
std::string settingsFilePath();

// Creates "~/Media" and "~/Media/Kestrel" with mode 0755 where they are missing; what cannot be
// made is said when it is used (a recording, the settings).
void createMediaDirectories();

// What every start makes and reads, the window's and the command line's alike: the media
// folders, then the settings from their file (created from the defaults when there is none).
void loadSettingsAtStartUp(AppConfig* config);

// The part of the camera preview above the capture screen's bottom bar that a recording grabs,
// in window coordinates.
struct CaptureRect {
    float x, y, width, height;
};
// The window, one pixel per point, and the height of a navigation bar at its default size:
// the capture screen's bottom bar, which the rectangles stay above.
constexpr int WINDOW_WIDTH = 320;
constexpr int WINDOW_HEIGHT = 460;
constexpr int NAV_BAR_HEIGHT = 44;
CaptureRect cameraRectForVideoMode(int32_t videoMode, float windowWidth = WINDOW_WIDTH,
                                   float windowHeight = WINDOW_HEIGHT,
                                   float navBarHeight = NAV_BAR_HEIGHT);
