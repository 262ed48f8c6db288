#pragma once
// Waiting for a time while the thread goes on serving what it must: the main thread keeps
// processing Qt's events, any other thread sleeps. For tests and benchmarks that drive the
// program as a person would; the program itself waits on its events.

// Returns after `seconds`.
void runCurrentLoopFor(double seconds);
