#pragma once
// How a piece of the engine's work ended (a recording, an encoding): what happened, what was
// kept, and what a person must read. The engine fills it in; the window turns it into a message,
// the command line into lines and an exit status, each once and at its edge.

#include <string>

enum class Outcome {
    Completed,  // everything asked for was done
    Stopped,    // stopped on request; what was done is kept (a project resumes where it stopped)
    Refused,    // could not begin (in use, damaged, nothing in it, no room, ...): nothing written
    Failed,     // went wrong on the way; what was made up to then is kept where it can be
};

struct WorkResult {
    Outcome outcome = Outcome::Completed;
    std::string kept;     // the movie or project folder that holds the work; empty: nothing
    std::string problem;  // what went wrong, in plain words; empty when all went as asked
    std::string notice;   // what a person should know that is no failure

    bool failed() const { return outcome == Outcome::Refused || outcome == Outcome::Failed; }
};

// The command line's exit status: 0 when completed, 2 when stopped with its work kept to go on
// from, 1 when refused or failed.
inline int exitStatusOf(const WorkResult& result) {
    switch (result.outcome) {
        case Outcome::Completed:
            return 0;
        case Outcome::Stopped:
            return 2;
        default:
            return 1;
    }
}
