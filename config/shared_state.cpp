#include "config/shared_state.h"

std::atomic<bool> isRecording{false};
std::atomic<bool> bAudioThread{false};
std::atomic<bool> bVideoThread{false};
std::atomic<bool> captureExit{false};
std::atomic<bool> encodeExit{false};
std::atomic<bool> myShouldExit{false};
std::atomic<uint64_t> encode_time_base{0};
std::atomic<uint64_t> stop_time_base{0};
std::atomic<CAVStorage*> currentStorage{nullptr};
std::atomic<int> curProgress{0};
std::atomic<bool> encodeJobRunning{false};
