/*
 * Defines the encoding job's shared atomics in their idle state.
 */
#include "config/shared_state.h"

std::atomic<bool> encodeExit{false};
std::atomic<int> curProgress{0};
std::atomic<bool> encodeJobRunning{false};
