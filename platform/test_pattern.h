#pragma once
// The camera stand-in's picture: colour bars, a bar sweeping across every two seconds and the
// host clock as h:mm:ss.cc; the whole picture is white during the first 150 ms of every whole
// second of the host clock, the moments the test tone beeps.

#include <QImage>

#include <cstdint>

constexpr int kTestPatternWidth = 480;  // portrait, like a phone's camera
constexpr int kTestPatternHeight = 640;
constexpr int kTestPatternFramesPerSecond = 30;

struct AVFrame;

// The picture as it looks at host time `time` (100 ns units), Format_RGB32.
QImage renderTestPattern(uint64_t time);

// The same picture drawn into `frame` at the frame's own size, which must be AV_PIX_FMT_YUV420P
// (BT.601, studio range; the frame is marked so): bars, sweep and clock band scaled to the size,
// the digits by the smaller of the two scales so they keep their shape; white is Y 235. Row by
// row, cheap enough for 1080p at 30 a second. False for another format.
bool drawTestPatternYuv(uint64_t time, AVFrame* frame);
