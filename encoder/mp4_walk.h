#pragma once
// The picture size of a movie's first video track, read straight from its MP4/MOV box structure.

#include <cstdint>
#include <cstdio>

// Logs "Total_len N" (the file's length) as a trace line, then, when the file holds a video
// track whose sample description can be read, its width and height into the two places. The
// places are left alone otherwise; the caller sets them to 0 beforehand. Always returns 0.
int find_mdhat_extension2(const char* path, int32_t* width, int32_t* height);

// The same walk over an open, seekable stream; the diagnostic lines go to `diagnostics` (none when
// null). The stream's position is left anywhere.
int mp4_walk_stream(FILE* in, FILE* diagnostics, int32_t* width, int32_t* height);

// The same walk over an open stream, its diagnostic lines logged as trace lines.
void mp4_walk_logged(FILE* in, int32_t* width, int32_t* height);
