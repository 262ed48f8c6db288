#pragma once
// The encode job record, the frame-rate tables and the names of new movies and projects.

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "config/app_config.h"

class AppOwner;

struct ENCODE_CONFIG {
    int32_t width;          // capture rectangle width, truncated
    int32_t height;         // capture rectangle height, truncated
    int32_t spare;          // copy of AppConfig::spare0
    int32_t audioChannels;  // always 2
    int32_t audioBitrate;   // kbit/s, copy of AppConfig::audioBitrate
    int32_t frameRate;      // (int)my_out_fr[fr_index]
    int32_t fromBeginning;  // 1: from the start; 0: from the resume point
    void* reserved1;
    void* reserved2;
    AppOwner* owner;         // asked for the settings through getAppConfig
    char projectPath[1024];  // UTF-8, zero-terminated
};

constexpr int FRAME_RATE_COUNT = 10;
extern const double my_out_fr[FRAME_RATE_COUNT];  // used by the application and the encode job
extern const double out_fr[FRAME_RATE_COUNT];     // used by the encoder
// The stored projects' and the live road's movie rate: 20 frames per second.
inline constexpr int fr_index = 5;

// A job record for the project at `projectPath`, from the settings and the capture rectangle as
// they are now: what the Record press and the library's encode requests hand to the job.
std::unique_ptr<ENCODE_CONFIG> newEncodeJob(const AppConfig& config, const CaptureRect& rect,
                                            AppOwner* owner, const std::string& projectPath,
                                            int32_t fromBeginning);

// A path "DIR/Cam-YYYY-MM-DD HH-MM-SS[-N].EXT" (local time) of which nothing exists yet.
std::string findUniquePath(const char* directory, const char* extension);

// The name "Cam-YYYY-MM-DD HH-MM-SS.EXT" for the local time `when`, without a folder: what
// createNamedFile takes for something made at that moment rather than now.
std::string uniqueNameAt(time_t when, std::string_view extension);

// Whether `fileName` (without its folder) is a name of that style with this extension.
bool isUniqueName(std::string_view fileName, std::string_view extension);

// Takes a new name instead of guessing one: creates "PATH" + `suffix` exclusively (mode 0644)
// for the first findUniquePath-style PATH of which neither form exists, and returns PATH with
// the open descriptor in `fd`. Another process can never be handed the same name. Empty, with
// errno, when the folder does not take new files.
std::string createUniqueFile(const char* directory, const char* extension, const char* suffix,
                             int* fd);

// The same for a new folder (mode 0755), made with mkdir: two processes in the same second
// always get two folders. Empty, with errno, when the directory does not take new folders.
std::string createUniqueFolder(const char* directory, const char* extension);

// The name of what is made from `source` (a path or a name): its own name with `extension` in
// place of its own, e.g. "Cam-2026-12-15 18-28-31.mp4" for that project folder, so that a movie
// keeps the date and time its recording began.
std::string nameAfter(std::string_view source, std::string_view extension);

// createUniqueFile for a chosen name: "DIRECTORY/WANTED" + `suffix`, or, when either form is
// taken, the next free one of the same rule, its count going on from `wanted`'s ("NAME-1.EXT",
// "Cam-DATE-3.EXT" after "Cam-DATE-2.EXT").
std::string createNamedFile(const char* directory, std::string_view wanted, const char* suffix,
                            int* fd);

// Gives the finished file `temporaryPath` the name `wanted` (or, when that has been taken
// meanwhile, the next free one after it by the same rule) without ever replacing a file.
// Returns the name it got; empty, with errno, on failure.
std::string publishUniqueFile(const std::string& temporaryPath, const std::string& wanted,
                              const char* directory);
