#pragma once
// Runs the project encoding job in the foreground of the command-line tool: a progress bar on a
// terminal (plain progress lines otherwise), Ctrl-C as the progress sheet's Stop.

#include <memory>

#include "config/encode_config.h"

// Returns the exit status: 0 when the folder was fully encoded (and removed), 2 when it was
// stopped and keeps its resume point, 1 when it was refused or the movie could not be written.
int runEncodeJob(std::unique_ptr<ENCODE_CONFIG> job);

// Ctrl-C, a termination request and a closed terminal (SIGINT, SIGTERM, SIGHUP) ask the job (or
// recording) in progress to stop instead of ending the process. A SIGHUP ignored at the start
// stays ignored.
void installStopOnInterrupt();
bool interruptRequested();
