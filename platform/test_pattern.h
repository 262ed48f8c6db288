#pragma once
// The camera stand-in's picture: colour bars, a bar sweeping across every two seconds and the
// host clock as h:mm:ss.cc; the whole picture is white during the first 150 ms of every whole
// second of the host clock, the moments the test tone beeps.

#include <QImage>

#include <cstdint>

constexpr int kTestPatternWidth = 480;  // portrait, like a phone's camera
constexpr int kTestPatternHeight = 640;
constexpr int kTestPatternFramesPerSecond = 30;

// The picture as it looks at host time `time` (100 ns units), Format_RGB32.
QImage renderTestPattern(uint64_t time);
