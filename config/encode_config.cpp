#include "config/encode_config.h"

#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <string>

const double my_out_fr[FRAME_RATE_COUNT] = {
    24000.0 / 1001.0, 24, 25, 30000.0 / 1001.0, 30, 20, 10, 5, 100, 200};
const double out_fr[FRAME_RATE_COUNT] = {
    24000.0 / 1001.0, 24, 25, 30000.0 / 1001.0, 30, 20, 10, 5, 100, 200};
int fr_index = 5;

static bool nameExists(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

std::string findUniquePath(const char* directory, const char* extension) {
    if (!directory) directory = "";
    if (!extension) extension = "";

    // Taken once per call, so every candidate of one call carries the same date.
    char date[64];
    const time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    date[19] = '\0';

    const size_t dirLen = std::strlen(directory);
    const bool endsInSlash = dirLen > 0 && directory[dirLen - 1] == '/';

    // The path is not cut to a fixed size: a cut name would point somewhere else, and a cut
    // that falls inside the directory part would never become free.
    for (int n = 0;; ++n) {
        // The name is built apart from the directory so that only it loses its colons.
        std::string name = "Cam-";
        name += date;
        if (n > 0) {
            name += '-';
            name += std::to_string(n);
        }
        name += ".";
        name += extension;
        for (char& c : name)
            if (c == ':') c = '-';
        std::string path = directory;
        if (!endsInSlash) path += '/';
        path += name;
        if (!nameExists(path.c_str())) return path;
    }
}

std::unique_ptr<ENCODE_CONFIG> newEncodeJob(const AppConfig& config, const CaptureRect& rect,
                                            AppOwner* owner, const std::string& projectPath,
                                            int32_t fromBeginning) {
    auto job = std::make_unique<ENCODE_CONFIG>();
    std::memset(job.get(), 0, sizeof(ENCODE_CONFIG));
    job->width = int32_t(rect.width);
    job->height = int32_t(rect.height);
    job->spare = config.spare0;
    job->audioChannels = 2;
    job->audioBitrate = config.audioBitrate;
    job->frameRate = int32_t(my_out_fr[fr_index]);
    job->fromBeginning = fromBeginning;
    job->owner = owner;
    std::snprintf(job->projectPath, sizeof job->projectPath, "%s", projectPath.c_str());
    return job;
}
