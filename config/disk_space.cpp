/*
 * Asks the file system for free space and words byte counts in decimal megabytes.
 */
#include "config/disk_space.h"

#include <sys/statvfs.h>

#include <cstdio>

int64_t freeDiskBytes(const std::string& path) {
    struct statvfs st;
    if (::statvfs(path.c_str(), &st) != 0) return -1;
    // f_bavail excludes root's reserve and counts in f_frsize units.
    return int64_t(st.f_bavail) * int64_t(st.f_frsize);
}

std::string describeBytes(int64_t bytes) {
    char text[32];
    // Rounds to the nearest megabyte: 10500000 gives "11 MB".
    if (bytes >= 10 * 1000 * 1000)
        std::snprintf(text, sizeof text, "%lld MB", (long long)((bytes + 500000) / 1000000));
    else
        std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / 1e6);
    return text;
}
