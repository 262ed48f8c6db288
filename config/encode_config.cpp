#include "config/encode_config.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>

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

    char date[64];
    const time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    date[19] = '\0';

    const size_t dirLen = std::strlen(directory);
    const bool endsInSlash = dirLen > 0 && directory[dirLen - 1] == '/';

    char path[512];
    for (int n = 0;; ++n) {
        // The name is built apart from the directory so that only it loses its colons.
        char name[512];
        if (n == 0)
            std::snprintf(name, sizeof name, "Cam-%s.%s", date, extension);
        else
            std::snprintf(name, sizeof name, "Cam-%s-%d.%s", date, n, extension);
        for (char* c = name; *c; ++c)
            if (*c == ':') *c = '-';
        std::snprintf(path, sizeof path, endsInSlash ? "%s%s" : "%s/%s", directory, name);
        if (!nameExists(path)) return path;
    }
}
