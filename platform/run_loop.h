#pragma once
// Waiting in slices while the thread goes on serving what it must: the application's main
// thread keeps processing Qt's events (so a Stop button still works), any other thread sleeps.

// Returns after `seconds`.
void runCurrentLoopFor(double seconds);
