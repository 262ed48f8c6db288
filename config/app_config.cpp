/*
 * Keeps the recording settings as a fixed 32-byte little-endian record on disk and derives bit
 * rates, folder paths and picture rectangles from them. At start-up the media folder is made
 * first, because the settings file lives inside it; the file's bytes are then laid over the
 * defaults, decoded and checked field by field. Saving runs the same encoder and replaces the
 * whole file. The option tables are indexed by the stored mode and quality, so the checks made on
 * loading keep those lookups in range.
 */
#include "config/app_config.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>

#include "config/le.h"
#include "config/log.h"
#include "config/regular_file.h"

const float QUALITY_FACTOR[IMAGE_QUALITY_COUNT] = {0.2f, 0.5f, 1.0f, 1.5f};

// Indexed by the VIDEO_MODE_* number, so the order here must follow that enum.
const char* const VIDEO_MODE_LABELS[VIDEO_MODE_COUNT] = {
    "On the fly (low frame rate)", "Max picture size (320x416)", "Best performance (320x240)",
    "Best performance (240x320)",  "Camera SD (640x480)",        "Camera HD (1280x720)",
    "Camera Full HD (1920x1080)",
};

const char* const IMAGE_QUALITY_LABELS[IMAGE_QUALITY_COUNT] = {
    "Lowest (save disk space)",
    "Lower",
    "Better (default)",
    "Best ",
};

// Values and labels are parallel arrays: the position links them, and the settings file holds the
// value, not the position.
const int32_t AUDIO_BITRATE_VALUES[AUDIO_BITRATE_COUNT] = {16, 32, 64};
const char* const AUDIO_BITRATE_LABELS[AUDIO_BITRATE_COUNT] = {"32k bps", "64k bps", "128k bps"};

// Also the source of the replacement for each field that fails its check on loading, so these
// values must pass those checks themselves.
AppConfig defaultAppConfig() {
    AppConfig c{};
    c.spare0 = 1;
    c.spare1 = 2;
    c.audioBitrate = 32;
    c.recordingGain = 2.0f;
    c.reserved = 0;
    c.autoStartEncoding = 1;
    c.videoMode = VIDEO_MODE_240X320;
    c.imageQuality = 2;
    return c;
}

// Written field by field at fixed offsets, so the file does not depend on the machine's byte
// order. An offset changed here must change in decodeAppConfig too, and files already written
// would then be misread.
void encodeAppConfig(const AppConfig& c, uint8_t out[32]) {
    put_le32(out + 0, uint32_t(c.spare0));
    put_le32(out + 4, uint32_t(c.spare1));
    put_le32(out + 8, uint32_t(c.audioBitrate));
    put_le_float(out + 12, c.recordingGain);
    put_le32(out + 16, c.reserved);
    put_le32(out + 20, c.autoStartEncoding);
    put_le32(out + 24, uint32_t(c.videoMode));
    put_le32(out + 28, uint32_t(c.imageQuality));
}

AppConfig decodeAppConfig(const uint8_t in[32]) {
    AppConfig c{};
    c.spare0 = int32_t(get_le32(in + 0));
    c.spare1 = int32_t(get_le32(in + 4));
    c.audioBitrate = int32_t(get_le32(in + 8));
    c.recordingGain = get_le_float(in + 12);
    c.reserved = get_le32(in + 16);
    c.autoStartEncoding = get_le32(in + 20);
    c.videoMode = int32_t(get_le32(in + 24));
    c.imageQuality = int32_t(get_le32(in + 28));
    return c;
}

// Made only when nothing of that name exists yet ("wbx").
static bool createConfigFile(const AppConfig& config, const std::string& path) {
    FILE* f = openRegularFile(path, "wbx");
    if (!f) return false;
    uint8_t bytes[32];
    encodeAppConfig(config, bytes);
    bool ok = std::fwrite(bytes, sizeof bytes, 1, f) == 1;
    // fclose comes first in the condition so that the file is closed even after a failed write;
    // buffered bytes may also fail only at this point.
    return std::fclose(f) == 0 && ok;
}

void loadAppConfig(AppConfig* config, const std::string& path) {
    const AppConfig defaults = defaultAppConfig();
    uint8_t bytes[32];
    // The buffer starts as the encoded defaults, so whatever the file does not cover keeps them: a
    // 12-byte file sets the first three fields, and recordingGain onwards stay default.
    encodeAppConfig(defaults, bytes);

    // A pipe or device there would hold the program up: only a regular file is read (a link to
    // one is the user's own arrangement).
    if (FILE* f = openRegularFile(path, "rb", true)) {
        // A short file replaces only the leading bytes it has.
        (void)std::fread(bytes, 1, sizeof bytes, f);
        std::fclose(f);
        *config = decodeAppConfig(bytes);
    } else {
        *config = defaults;
        // Only a missing file is made anew: one that exists but cannot be read (permissions)
        // still holds the user's settings and must not be replaced by the defaults.
        if (errno == ENOENT)
            (void)createConfigFile(defaults, path);
        else if (errno == EINVAL)
            logLine(LogLevel::Warning, "config",
                    "%s is not a regular file: the default settings are used", path.c_str());
    }
    config->spare1 = 2;

    // A damaged file must not index the option tables out of range or scale sound by NaN.
    if (config->videoMode < 0 || config->videoMode >= VIDEO_MODE_COUNT)
        config->videoMode = defaults.videoMode;
    if (config->imageQuality < 0 || config->imageQuality >= IMAGE_QUALITY_COUNT)
        config->imageQuality = defaults.imageQuality;
    // The rate must equal a table entry; one in between, such as 48, goes back to 32 rather than
    // to its nearest neighbour.
    bool knownBitrate = false;
    for (int32_t value : AUDIO_BITRATE_VALUES)
        knownBitrate = knownBitrate || config->audioBitrate == value;
    if (!knownBitrate) config->audioBitrate = defaults.audioBitrate;
    // NaN compares false with both limits, so the range tests alone would let it through.
    if (!std::isfinite(config->recordingGain) || config->recordingGain < 0.2f ||
        config->recordingGain > 10.0f)
        config->recordingGain = defaults.recordingGain;
}

// Writes the values as they are, without range checks; those are made by loadAppConfig at the next
// load.
bool saveAppConfig(const AppConfig& config, const std::string& path, std::string* why) {
    uint8_t bytes[32];
    encodeAppConfig(config, bytes);
    return replaceFileAtomically(path, bytes, sizeof bytes, why);
}

// An index outside the table counts as 2, factor 1.0. The four qualities give 120, 300, 600 and
// 900.
int32_t videoKbpsForQuality(int32_t imageQuality) {
    if (imageQuality < 0 || imageQuality >= IMAGE_QUALITY_COUNT) imageQuality = 2;
    const float kbps = float(BASE_VIDEO_BITRATE) * QUALITY_FACTOR[imageQuality];
    return int32_t(kbps);
}

float snapRecordingGain(float value) {
    // Widening matters at the edges: the float nearest 0.98 lies just above it and the one nearest
    // 1.02 just below, so both become 1.0.
    const double v = value;
    if (v > 0.98 && v < 1.02) return 1.0f;
    return value;
}

std::string homeDirectory() {
    const char* home = std::getenv("HOME");
    return home && *home ? std::string(home) : std::string("/");
}

std::string mediaParentDirectory() {
    std::string home = homeDirectory();
    // "/home/u/" and "/home/u" both give "/home/u/Media"; the size test leaves a bare "/" alone,
    // which the next line turns into "/Media" without a double slash.
    if (home.size() > 1 && home.back() == '/') home.pop_back();
    return home == "/" ? "/Media" : home + "/Media";
}

std::string mediaDirectory() {
    return mediaParentDirectory() + "/Kestrel";
}

std::string settingsFilePath() {
    return mediaDirectory() + "/.camera.d";
}

void createMediaDirectories() {
    (void)makeFolder(mediaDirectory());
}

void loadSettingsAtStartUp(AppConfig* config) {
    createMediaDirectories();
    loadAppConfig(config, settingsFilePath());
}

// Relies on the camera modes being numbered without gaps, from SD to Full HD.
bool isCameraMode(int32_t videoMode) {
    return videoMode >= VIDEO_MODE_CAMERA_SD && videoMode <= VIDEO_MODE_CAMERA_FULL_HD;
}

PictureSize cameraModeSize(int32_t videoMode) {
    switch (videoMode) {
        case VIDEO_MODE_CAMERA_SD:
            return {640, 480};
        case VIDEO_MODE_CAMERA_HD:
            return {1280, 720};
        case VIDEO_MODE_CAMERA_FULL_HD:
            return {1920, 1080};
        default:
            // Zero by zero for modes without a camera size, so a caller must not divide by it
            // unchecked.
            return {};
    }
}

CaptureRect cameraRectForVideoMode(int32_t videoMode, float windowWidth, float windowHeight,
                                   float navBarHeight) {
    switch (videoMode) {
        case VIDEO_MODE_MAX_PICTURE:
            return {0, 0, windowWidth, windowHeight - navBarHeight};
        case VIDEO_MODE_240X320:
            // Centred above the bar: in the default 320 x 460 window with a 44 bar, x is 40 and y
            // is (416 - 320) / 2 = 48.
            return {(windowWidth - 240) / 2, (windowHeight - navBarHeight - 320) / 2, 240, 320};
        case VIDEO_MODE_CAMERA_SD:
        case VIDEO_MODE_CAMERA_HD:
        case VIDEO_MODE_CAMERA_FULL_HD: {
            // The camera's picture in the window's width, at the mode's shape.
            const PictureSize size = cameraModeSize(videoMode);
            // For 1280 x 720 in a 320-wide window this is 180, which puts the top at 118.
            const float height = windowWidth * float(size.height) / float(size.width);
            return {0, (windowHeight - navBarHeight - height) / 2, windowWidth, height};
        }
        // Unknown modes share this full-width band 240 high, at y = 88 in the default window.
        case VIDEO_MODE_ON_THE_FLY:
        case VIDEO_MODE_320X240:
        default:
            return {0, (windowHeight - navBarHeight - 240) / 2, windowWidth, 240};
    }
}
