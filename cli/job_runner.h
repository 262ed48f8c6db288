#pragma once
// Runs the project encoding job in the foreground of the command-line tool: a progress bar on a
// terminal (plain progress lines otherwise), Ctrl-C as the progress sheet's Stop.

#include <memory>

#include "config/encode_config.h"

class SleepInhibitor;
class StopSignals;

// Returns the exit status: 0 when the folder was fully encoded (and removed), 2 when it was
// stopped and keeps its resume point, 1 when it was refused or the movie could not be written.
// Ctrl-C, a termination request and a closed terminal (SIGINT, SIGTERM, SIGHUP), read from
// `stopSignals`, stop the job instead of ending the process.
int runEncodeJob(std::unique_ptr<ENCODE_CONFIG> job, StopSignals& stopSignals,
                 SleepInhibitor& inhibitor);
