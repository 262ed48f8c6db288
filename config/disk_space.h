#pragma once
// Room on the disk where recordings and movies go. Recording stops well before the disk is full
// (a full disk cuts files mid-write and leaves no room to finish them), and nothing starts that
// cannot be finished.

#include <cstdint>
#include <string>

// The least free space a recording starts with and keeps: 200 MB, or a minute of what the
// recording writes when that is more.
constexpr int64_t kMinimumFreeBytes = int64_t(200) * 1000 * 1000;

// Bytes the file system holding `path` has free for this user; -1 when it cannot be told.
int64_t freeDiskBytes(const std::string& path);

// "123 MB", for messages.
std::string describeBytes(int64_t bytes);
