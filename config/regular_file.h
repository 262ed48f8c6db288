#pragma once
// File access that cannot be turned against the program: only regular files are opened (a named
// pipe would block for ever, a device or folder is no data), links are not followed unless asked,
// and small critical files are replaced whole or not at all.

#include <cstdio>
#include <string>

// Opens `path` with an fopen `mode` ("rb", "wb", "ab", "r+b", "wbx") when it is, or becomes, a
// regular file. Null otherwise, with errno from the system (ENOENT for a missing file, ELOOP
// for a link when links are not followed) or EINVAL for something that is not a regular file;
// `why`, when given, then says what was wrong in a few words.
FILE* openRegularFile(const std::string& path, const char* mode, bool followLinks = false,
                      std::string* why = nullptr);

// True when `path` names a regular file itself (not through a link).
bool isRegularFile(const std::string& path);

// Replaces `path` with `bytes` through a temporary file beside it (`path` + ".new") that is
// written, flushed to the disk and renamed over it: a crash or a full disk leaves either the
// old file or the new one, never a part. A link at `path` is replaced, never written through.
// On failure errno says why (ENOSPC: the disk is full).
bool replaceFileAtomically(const std::string& path, const void* bytes, size_t count,
                           std::string* why = nullptr);

// Writes all of `bytes` at `fd`'s position and flushes the file to the disk. 0 once it is all
// there, else the errno of what failed (ENOSPC: the disk is full).
int writeAndSync(int fd, const void* bytes, size_t count);

// Flushes the folder holding `path` to the disk, so that a rename or a new name in it lasts.
void syncFolderOf(const std::string& path);

// Makes the folder `path` (mode 0755) and its parent where they are missing. False when it is
// not a folder afterwards, with what stood in the way in `why` ("the folder F cannot be made
// (Read-only file system)").
bool makeFolder(const std::string& path, std::string* why = nullptr);

// Makes the folder `path` and every missing folder above it, each mode 0700: for what is the
// user's own to see (the Trash, the thumbnail cache). False when it is not a folder afterwards,
// with the reason in `why` ("the folder F cannot be made (Permission denied)", "F is not a
// folder").
bool makePrivateFolders(const std::string& path, std::string* why = nullptr);

// True while someone holds an exclusive advisory lock (flock) on the file or folder at `path` (a
// recording writing its movie, a recording or an encoding using its project folder). Asked of the
// kernel's list of locks, so that asking never keeps a holder out, even for a moment; links are
// not followed, and a folder is asked for only when `folder` says so.
bool isHeldByWriter(const std::string& path, bool folder = false);

// The suffix of replaceFileAtomically's temporary file.
inline constexpr const char* kReplacementSuffix = ".new";
